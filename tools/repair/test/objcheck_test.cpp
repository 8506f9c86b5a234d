// The object checks of the replica repair on the sample network's local
// server A: its healthy store gives no finding and no write at either
// interface version, and each fault planted with the damage builder is
// found with its messages, repaired, and gone on a second check. Each case
// starts from a copy of A's data directory as the network built it.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "access.h"
#include "builtstore.h"
#include "agentaccess/attach.h"
#include "agentaccess/dib.h"
#include "agentaccess/discipline.h"
#include "agentaccess/helpers.h"
#include "agentaccess/namebase.h"
#include "agentaccess/ring.h"
#include "agentaccess/schema.h"
#include "classcheck.h"
#include "dirclient/servers.h"
#include "fixture.h"
#include "localrepair.h"
#include "nicknames.h"
#include "objchecks.h"
#include "pmx/pmx.h"
#include "realid.h"
#include "refcache.h"
#include "replicacheck.h"
#include "server_copies.h"
#include "status.h"
#include "tree/agent.h"
#include "tree/codes.h"
#include "tree/dsutil.h"
#include "tree/dslogin.h"
#include "tree/paramstore.h"
#include "tree/tkc.h"
#include "tree/unitext.h"
#include "treestore/compare.h"
#include "treestore/datadir.h"
#include "treestore/entries.h"
#include "treestore/entry_rules.h"
#include "treestore/values.h"
#include "treestore/partitions.h"
#include "treestore/schema.h"
#include "treestore/store.h"
#include "tvpaths.h"
#include "unit_world.h"

namespace mendtest {
namespace {

using mendkit::CheckAttributes;
using mendkit::CheckBaseClassFlags;
using mendkit::ErrorPurgeAttr;
using mendkit::PartitionCheck;
using mendkit::MNLValidateIDFromAuxClass;
using mendkit::CheckBacklinkObituary;
using mendkit::CheckClass;
using mendkit::CheckObituary;
using mendkit::FAppendDV;
using mendkit::mnlSetAttrPerReplicaFlag;
using mendkit::ObjCheckBacklinkSyntax;
using mendkit::ObjCheckNetAddr;
using mendkit::ObjClearFlags;
using mendkit::ObjCorrectNaming;
using mendkit::ObjDamagedValue;
using mendkit::ObjLookUpObjectInTree;
using mendkit::MNLCheckInheritedACL;
using mendkit::SMIsHardEID;
using mendkit::TreeWalkToCopyPPK;
using mendkit::CreateRealIDTable;
using mendkit::FParseRDN;
using mendkit::kErrBadRDN;
using mendkit::MarkRealIDTableBuilt;
using mendkit::mnlAcquireCIALock;
using mendkit::mnlReleaseCIALock;
using mendkit::mnlSetAbortOperation;
using mendkit::NickToID;
using mendkit::Repaired;
using mendkit::ResetTotalErrors;
using mendkit::StartLocalRun;
using mendkit::TotalErrors;

constexpr unsigned kNickFormerClass = 116;
constexpr unsigned kNickUnknown = 144;
constexpr unsigned kNickObjectClass = 64;
constexpr unsigned kNickACL = 8;
constexpr unsigned kNickInheritedACL = 36;
constexpr unsigned kNickPublicKey = 90;
constexpr unsigned kNickPrivateKey = 88;

class ObjectChecks : public WorkerBlockTest {
 protected:
  void SetUp() override {
    ToolTest::SetUp();
    ASSERT_NO_FATAL_FAILURE(StartFromTheBuiltDirectory());
    ASSERT_EQ(mnlAcquireCIALock(), 0);
    ASSERT_NO_FATAL_FAILURE(OpenBlock());
    ASSERT_NO_FATAL_FAILURE(StartRun());
    // A partition's count of illegal stamps, which the attribute checks
    // report up to ten of: each case starts as a partition's walk does.
    mendkit::BadTimeStamps = 0;
    // The reference check only where a case asks for it; its cache goes to
    // A's data directory, the server's, as a running server names it.
    mendkit::CheckReferences = 0;
    mail().Take(kClient);
  }
  void TearDown() override {
    mendkit::CheckReferences = 0;
    // Back to the world's data directory after a case that moved it.
    TreeParamSet("q7r.server.vardir", toolharness::UnitDataDir().c_str());
    mnlSetAbortOperation(0);
    CloseBlock();
    mnlReleaseCIALock();
    ToolTest::TearDown();
  }

  // Logs the test and the tool in again at an interface version (null: the
  // agent's own).
  void AtVersion(const char* version) {
    CloseBlock();
    mnlReleaseCIALock();
    ASSERT_EQ(LoginAtVersion(version), 0);
    ASSERT_NO_FATAL_FAILURE(OpenBlock());
  }

  static void StartFromTheBuiltDirectory() { mendtest::StartFromTheBuiltDirectory(); }

  // An ordinary write of the entry's "Description" on A, as a client's,
  // outside this test's worker block; *rc gets its code.
  void WriteOnA(const std::u16string& entry, const std::u16string& text, int* rc) {
    CloseBlock();
    mnlReleaseCIALock();
    *rc = OverwriteDescription(entry, text);
    ASSERT_EQ(mnlAcquireCIALock(), 0);
    ASSERT_NO_FATAL_FAILURE(OpenBlock());
  }
  static uint32_t IdOf(const std::u16string& name) { return IdOfName(name); }

  // The entries of the replicas A holds (partitions above 3) and its
  // external references (partition 2).
  static std::vector<uint32_t> WalkedEntries() {
    std::vector<uint32_t> out;
    EXPECT_EQ(SetLock(), 0);
    NBPartitionH top;
    std::vector<uint32_t> stack;
    if (top.use(mendkit::kExtrefPartition) == 0) stack.push_back(top.rootID());
    while (!stack.empty()) {
      const uint32_t id = stack.back();
      stack.pop_back();
      NBEntryH entry;
      if (entry.use(id) != 0) continue;
      const uint32_t partition = entry.partitionID();
      if (partition == 1) continue;
      if (partition > 3 || partition == mendkit::kExtrefPartition) out.push_back(id);
      for (int st = entry.child(); st == 0; st = entry.sibling()) stack.push_back(entry.id());
    }
    ClrLock();
    return out;
  }

  // The class check (or the attribute checks) of one entry under the
  // shared lock; the client's lines.
  std::vector<std::string> Check(uint32_t id, int* status = nullptr, bool attributes = false) {
    EXPECT_EQ(SetLock(), 0);
    NBEntryH entry;
    NBPartitionH partition;
    int st = entry.use(id);
    if (st == 0 && attributes) {
      int values = 0;
      st = partition.use(entry.partitionID());
      if (st == 0) st = CheckAttributes(entry, partition, nullptr, 0, &values, GetRootID());
    } else if (st == 0) {
      st = CheckClass(entry, 0);
    }
    EXPECT_EQ(GetLock(), 1) << "the check gives back the shared lock";
    ClrLock();
    if (status != nullptr) *status = st;
    return mail().Take(kClient);
  }

  // A check of the entry again finds nothing and says nothing.
  void ExpectNothingFound(uint32_t id, bool attributes = false) {
    ResetTotalErrors();
    int st = -1;
    std::vector<std::string> lines = Check(id, &st, attributes);
    lines.erase(std::remove(lines.begin(), lines.end(), "M:"), lines.end());
    EXPECT_EQ(st, 0);
    EXPECT_TRUE(lines.empty()) << Joined(lines);
    EXPECT_EQ(TotalErrors(), 0);
  }

  // The inherited rights check of one entry under the shared lock.
  std::vector<std::string> CheckAcl(uint32_t id, int* status) {
    EXPECT_EQ(SetLock(), 0);
    *status = MNLCheckInheritedACL(id);
    EXPECT_EQ(GetLock(), 1) << "the check gives back the shared lock";
    ClrLock();
    return mail().Take(kClient);
  }

  // The entry's present values of an attribute, as bytes.
  static std::vector<std::vector<uint8_t>> Present(uint32_t id, unsigned nickname) {
    return PresentValues(id, nickname);
  }

  static bool Has(const std::vector<std::string>& lines, int number) {
    const std::string prefix = Prefix(number);
    return std::any_of(lines.begin(), lines.end(),
                       [&](const std::string& l) { return l.rfind(prefix, 0) == 0; });
  }
};

TEST(ParseRDN, Table) {
  struct Case {
    std::u16string text;
    long result;
  };
  const Case cases[] = {
      {u"CN=a", 0},           {u"CN=a.O=b", 4},        {u"CN=.O=b", kErrBadRDN},
      {u"CN=", kErrBadRDN},   {u"CN=a\\.b", 0},        {u"CN=a+L=b", 0},
      {u"CN=a+L=", kErrBadRDN}, {u"+L=b", kErrBadRDN}, {u"CN=a\\x", kErrBadRDN},
      {u"CN=a\\", kErrBadRDN}, {u"=a", kErrBadRDN},    {u"CN", kErrBadRDN},
      {u"CN=a=b", kErrBadRDN}, {std::u16string(u"CN=") + std::u16string(124, u'x'), 0},
      {std::u16string(u"CN=") + std::u16string(125, u'x'), kErrBadRDN},
  };
  for (const Case& c : cases) {
    std::vector<unsigned short> text(c.text.begin(), c.text.end());
    text.push_back(0);
    EXPECT_EQ(FParseRDN(text.data()), c.result) << std::string(c.text.begin(), c.text.end());
  }
}

// Every entry of A's replicas passes the attribute and class checks
// untouched, at the agent's interface version and at 104.
TEST_F(ObjectChecks, TheBuiltStoreGivesNoFindingAtEitherInterfaceVersion) {
  for (const char* version : {static_cast<const char*>(nullptr), "104"}) {
    SCOPED_TRACE(version == nullptr ? "current" : version);
    ASSERT_NO_FATAL_FAILURE(AtVersion(version));
    EXPECT_EQ(RegisteredCIAVersion, version == nullptr ? 105u : 104u);
    Repaired = 0;
    ResetTotalErrors();
    const std::vector<uint32_t> entries = WalkedEntries();
    EXPECT_GT(entries.size(), 20u);
    for (const uint32_t id : entries) {
      int st = -1;
      std::vector<std::string> lines = Check(id, &st, true);
      EXPECT_EQ(st, 0) << std::hex << id;
      // The rights check opens with a line break and says nothing more.
      lines.erase(std::remove(lines.begin(), lines.end(), "M:"), lines.end());
      EXPECT_TRUE(lines.empty()) << std::hex << id << "\n" << Joined(lines);
      lines = Check(id, &st);
      EXPECT_EQ(st, 0) << std::hex << id;
      EXPECT_TRUE(lines.empty()) << std::hex << id << "\n" << Joined(lines);
      if (Present(id, kNickInheritedACL).empty()) continue;
      // The rights check opens with a line break and says nothing more.
      for (const std::string& line : CheckAcl(id, &st)) EXPECT_EQ(line, "M:") << std::hex << id;
      EXPECT_EQ(st, 0) << std::hex << id;
    }
    EXPECT_EQ(TotalErrors(), 0);
    EXPECT_EQ(Repaired, 0);
  }
}

// One planted fault per row: the check finds it with these messages,
// repairs it, and a second check finds nothing.
struct FaultRow {
  const char* label;
  uint32_t kind;
  std::u16string target;   // below the tree root
  std::u16string checked;  // the entry checked: the target when empty
  std::vector<int> messages;
  bool settles = true;      // a second check finds nothing
  bool attributes = false;  // the attribute checks (else the class check)
  const char* other = nullptr;  // the damage's other entry or attribute
  bool repairs = true;      // false: reported only
};

// Plants the row's fault in A's store (its other entry, when it names one,
// by its full name).
void Plant(const FaultRow& row) {
  const std::string other = row.other != nullptr && std::string(row.other).find('=') != std::string::npos
                                ? Full(std::u16string(row.other, row.other + std::strlen(row.other)))
                                : std::string(row.other != nullptr ? row.other : "");
  ASSERT_EQ(TreeServerDamage(toolharness::UnitNetwork().a, row.kind, Full(row.target).c_str(),
                             row.other != nullptr ? other.c_str() : nullptr),
            0);
}

// Rows whose rounds and later writes change B's and C's stores: each starts
// from the network as first opened.
template <class Row>
class OnTheFirstNetwork : public ObjectChecks, public ::testing::WithParamInterface<Row> {
 protected:
  void SetUp() override {
    ASSERT_NO_FATAL_FAILURE(toolharness::RestoreUnitWorld());
    ObjectChecks::SetUp();
  }
};

using PlantedFault = OnTheFirstNetwork<FaultRow>;

// A server's store against the copy kept of it: "" when it holds what it held.
std::string ChangedOn(int32_t server) {
  std::vector<char> text(1 << 14);
  uint32_t count = 0;
  const int st = TreeServerCompareKept(server, text.data(), static_cast<uint32_t>(text.size()),
                                       &count);
  if (st != 0) return "not compared: " + std::to_string(st);
  return count == 0 ? "" : text.data();
}

// What a reader of B's or C's store sees changed since the copy kept of it,
// in every replica it holds, but the entry's "Description" (and the
// entry's modification stamp) that `written` names as written since; with
// `stamps` false, a value whose bytes stayed and whose stamps changed is
// left out too.
std::string ChangedOnBesides(int32_t server, const std::u16string& written, bool stamps = true) {
  const TreeSampleNetwork& n = toolharness::UnitNetwork();
  const std::string dir = toolharness::UnitRoot() + (server == n.b ? "/network/b" : "/network/c");
  std::unique_ptr<treestore::DataDir> nowDir, keptDir;
  std::unique_ptr<treestore::Store> now, kept;
  if (treestore::DataDir::open(dir, false, &nowDir) != 0 ||
      treestore::DataDir::open(dir + ".kept", false, &keptDir) != 0 ||
      treestore::Store::open(*nowDir, "", treestore::StoreOptions{}, &now) != 0 ||
      treestore::Store::open(*keptDir, "", treestore::StoreOptions{}, &kept) != 0)
    return "not opened";
  const std::string name(written.begin(), written.end());
  std::string out;
  treestore::PartitionRecord p;
  for (int st = treestore::Partitions(*kept).first(&p); st == 0;
       st = treestore::Partitions(*kept).next(p.id, &p)) {
    if (p.id < 4) continue;
    std::string text;
    if (treestore::ComparePartitionCopies(*kept, p.id, *now, p.id, &text) != 0) continue;
    // A value's line without its stamps, and how many of the other copy's
    // lines name the same bytes.
    auto bytesOf = [](const std::string& line) {
      std::string out = line.substr(0, line.find(" created "));
      for (const char* side : {"value only in the first copy: ", "value only in the second copy: "}) {
        const size_t at = out.find(side);
        if (at != std::string::npos) out.replace(at, std::strlen(side), "value ");
      }
      return out;
    };
    std::map<std::string, int> sides;
    for (size_t at = 0; !stamps && at < text.size();) {
      size_t end = text.find('\n', at);
      if (end == std::string::npos) end = text.size();
      const std::string line = text.substr(at, end - at);
      at = end + 1;
      if (line.find(": value only in the first copy: ") != std::string::npos) ++sides[bytesOf(line)];
      if (line.find(": value only in the second copy: ") != std::string::npos) --sides[bytesOf(line)];
    }
    size_t at = 0;
    while (at < text.size()) {
      size_t end = text.find('\n', at);
      if (end == std::string::npos) end = text.size();
      const std::string line = text.substr(at, end - at);
      at = end + 1;
      if (!stamps && (line.find(": modification ") != std::string::npos ||
                      (line.find(": value only in the ") != std::string::npos &&
                       sides[bytesOf(line)] == 0)))
        continue;
      const bool ofWritten = !written.empty() && line.rfind(name + ": ", 0) == 0;
      const std::string what = ofWritten ? line.substr(name.size() + 2) : "";
      if (ofWritten && (what.rfind("modification ", 0) == 0 ||
                        what.rfind("value only in the first copy: Description ", 0) == 0 ||
                        what.rfind("value only in the second copy: Description ", 0) == 0))
        continue;
      out += line + "\n";
    }
  }
  return out;
}

// Whether the row's fault makes A's copy of the entry an external
// reference, which A cannot write.
bool ExternalOnA(const FaultRow& row) {
  return row.kind >= TREE_DAMAGE_EXTREF_NOT_PRESENT && row.kind <= TREE_DAMAGE_EXTREF_EXTRA_VALUE;
}

// Whether the row's fault is planted as a write of its own (a value
// rewritten or removed with a new stamp), which the rounds would carry to
// B and C as they carry any write: those rows keep B's and C's copies
// before the planting and run no round until A's check has mended it.
bool PlantedAsWrite(const FaultRow& row) {
  return row.kind == TREE_DAMAGE_BAD_SYNTAX || row.kind == TREE_DAMAGE_NO_NAMING_VALUE ||
         row.kind == TREE_DAMAGE_OBITUARY;
}

// What a later ordinary write on A of the row's entry ends with: an entry
// that is not present on A does not exist for a client there, so the write
// is refused as one to a missing entry, and the record stays A's alone.
int LaterWriteCode(const FaultRow& row) {
  return row.kind == TREE_DAMAGE_NOT_PRESENT_VALUES ? DS_ERR_NO_SUCH_ENTRY : DS_OK;
}

// Rounds, the row's fault planted on A, and B's and C's stores kept once the
// rounds have carried what the planting itself carries (a fault planted as a
// new value reaches B and C as any write does, and is theirs to find).
void PlantAndKeep(const FaultRow& row, const std::function<int()>& more = nullptr) {
  const TreeSampleNetwork& n = toolharness::UnitNetwork();
  for (int round = 0; round < 2; ++round) ASSERT_EQ(TreeNetworkSyncRound(), 0);
  if (PlantedAsWrite(row)) {
    for (int32_t s : {n.b, n.c}) ASSERT_EQ(TreeServerKeepStore(s), 0);
  }
  ASSERT_NO_FATAL_FAILURE(Plant(row));
  if (more) {
    ASSERT_EQ(more(), 0);
  }
  if (!PlantedAsWrite(row)) {
    for (int round = 0; round < 2; ++round) TreeNetworkSyncRound();
    for (int32_t s : {n.b, n.c}) ASSERT_EQ(TreeServerKeepStore(s), 0);
  }
}

// What the checks write on the strength of A's own damage stays on A: the
// rounds that follow carry none of it, so B's and C's stores hold what they
// held; and an ordinary write of the entry on A afterwards carries that
// write alone, not the mend (one to an entry not present on A is refused,
// and carries nothing). The copies are kept once the rounds have
// carried what a planting itself carries (a fault planted as a new value
// reaches B and C as any write does, and is theirs to find).
TEST_P(PlantedFault, IsFoundRepairedAndGone) {
  const FaultRow& row = GetParam();
  const TreeSampleNetwork& n = toolharness::UnitNetwork();
  ASSERT_NO_FATAL_FAILURE(PlantAndKeep(row));
  const std::u16string checked = Tree(row.checked.empty() ? row.target : row.checked);
  const uint32_t id = IdOf(checked);
  ASSERT_NE(id, kNoEntry);
  int st = -1;
  std::vector<std::string> lines = Check(id, &st, row.attributes);
  EXPECT_EQ(st, 0);
  for (const int number : row.messages) {
    EXPECT_TRUE(Has(lines, number)) << number << "\n" << Joined(lines);
  }
  EXPECT_GE(TotalErrors(), 1);
  EXPECT_EQ(Repaired, row.repairs ? 1 : 0);
  for (int round = 0; round < 2; ++round) TreeNetworkSyncRound();
  // A fault planted as a write reaches B and C restamped or removed, as any
  // write would: what a reader of their copies sees stays as it was.
  const bool stamps = !PlantedAsWrite(row);
  EXPECT_EQ(stamps ? ChangedOn(n.b) : ChangedOnBesides(n.b, u"", false), "") << "B";
  EXPECT_EQ(stamps ? ChangedOn(n.c) : ChangedOnBesides(n.c, u"", false), "") << "C";
  if (row.settles) {
    ResetTotalErrors();
    lines = Check(id, &st, row.attributes);
    lines.erase(std::remove(lines.begin(), lines.end(), "M:"), lines.end());
    EXPECT_EQ(st, 0);
    EXPECT_TRUE(lines.empty()) << Joined(lines);
    EXPECT_EQ(TotalErrors(), 0);
  }
  // A later ordinary write on A of the entry the check mended (of the
  // damaged one where the check deleted it).
  if (ExternalOnA(row)) return;
  const std::u16string written = Tree(row.settles ? (row.checked.empty() ? row.target : row.checked)
                                                  : row.target);
  int rc = -1;
  ASSERT_NO_FATAL_FAILURE(WriteOnA(written, u"written after the repair", &rc));
  EXPECT_EQ(rc, LaterWriteCode(row));
  for (int round = 0; round < 2; ++round) TreeNetworkSyncRound();
  EXPECT_EQ(ChangedOnBesides(n.b, written, stamps), "") << "B";
  EXPECT_EQ(ChangedOnBesides(n.c, written, stamps), "") << "C";
}

const FaultRow kRows[] = {
    {"ParentNotContainer", TREE_DAMAGE_PARENT_NOT_CONTAINER, u"O=Depot", u"CN=Staff.O=Depot",
     {1247, 1249, 1248, 1181}},
    {"IllegalClass", TREE_DAMAGE_BAD_CLASS, u"CN=user.O=Org", u"", {1250, 1248, 1249}},
    {"NotEffective", TREE_DAMAGE_NOT_EFFECTIVE_CLASS, u"CN=user.O=Org", u"", {1251, 1248, 1249}},
    {"IllegalContainment", TREE_DAMAGE_BAD_CONTAINMENT, u"CN=user.O=Org", u"", {1252, 1248}},
    {"MissingMandatory", TREE_DAMAGE_NO_MANDATORY, u"CN=user.O=Org", u"", {1255, 1248, 1249}},
    {"DisallowedAttribute", TREE_DAMAGE_DISALLOWED_ATTRIBUTE, u"CN=user.O=Org", u"",
     {1220, 1187, 1181}},
    {"NoObjectClass", TREE_DAMAGE_NO_OBJECT_CLASS, u"CN=user.O=Org", u"", {1258, 1181}},
    {"DeletedClassValue", TREE_DAMAGE_DELETED_CLASS_VALUE, u"CN=user.O=Org", u"", {1450, 1181}},
    {"BaseClassFlag", TREE_DAMAGE_BASE_CLASS_FLAG, u"CN=user.O=Org", u"", {1260, 1262, 1261}},
    {"ExtrefNotPresent", TREE_DAMAGE_EXTREF_NOT_PRESENT, u"CN=user.O=Org", u"",
     {1264, 1266, 1181}},
    {"ExtrefUnlinked", TREE_DAMAGE_EXTREF_UNLINKED, u"CN=user.O=Org", u"",
     {1265, 1266, 1181}},
    {"ExtrefLinkedNoClass", TREE_DAMAGE_EXTREF_LINKED_NO_CLASS, u"CN=user.O=Org",
     u"", {1267, 1181}},
    {"ExtrefServerNoKey", TREE_DAMAGE_EXTREF_SERVER_NO_KEY, u"CN=user.O=Org", u"",
     {1263, 1273, 1266}},
    {"ExtrefExtraValue", TREE_DAMAGE_EXTREF_EXTRA_VALUE, u"CN=user.O=Org", u"",
     {1221, 1187, 1181}},
    // A leaf's illegal name deletes it; the name stays, so it is found again.
    {"ExtrefEmptyName", TREE_DAMAGE_EMPTY_NAME, u"CN=Seller.OU=Sales.O=Org", u"CN=.OU=Sales.O=Org",
     {1269, 1270, 1181}, false},
    // The attribute checks.
    {"ValuesOfNotPresentEntry", TREE_DAMAGE_NOT_PRESENT_VALUES, u"CN=user.O=Org", u"", {1219},
     true, true},
    {"UndefinedAttribute", TREE_DAMAGE_UNDEFINED_ATTRIBUTE, u"CN=user.O=Org", u"", {1220},
     true, true},
    {"IllegalSyntax", TREE_DAMAGE_BAD_SYNTAX, u"CN=user.O=Org", u"", {1232}, true, true},
    {"ShortKey", TREE_DAMAGE_SHORT_KEY, u"CN=user.O=Org", u"", {1232}, true, true},
    {"DamagedOptional", TREE_DAMAGE_DAMAGED_VALUE, u"CN=user.O=Org", u"", {1237}, true, true,
     "Group Membership"},
    {"DamagedMandatory", TREE_DAMAGE_DAMAGED_VALUE, u"CN=user.O=Org", u"", {1228}, true, true,
     "CN"},
    {"OldAddressOfALegacyServer", TREE_DAMAGE_OLD_ADDRESS, u"CN=L.O=Org", u"", {1226}, true,
     true},
    {"PresentObituary", TREE_DAMAGE_OBITUARY, u"CN=user.O=Org", u"", {1186, 1190}, true, true},
    {"IllegalStamps", TREE_DAMAGE_FUTURE_STAMP, u"CN=user.O=Org", u"", {1199, 1200, 1201},
     false, true, nullptr, false},
    {"BadIdInList", TREE_DAMAGE_BAD_ID_IN_LIST, u"CN=user.O=Org", u"", {1222}, true, true},
    {"NamingFlagOnInvalidAttribute", TREE_DAMAGE_NAMING_FLAG_INVALID, u"CN=user.O=Org", u"",
     {1203, 1204, 1181}, true, true},
    {"NoNamingValues", TREE_DAMAGE_NO_NAMING_VALUE, u"CN=user.O=Org", u"", {1212}, true, true},
    {"AliasClass", TREE_DAMAGE_ALIAS_CLASS, u"CN=user.O=Org", u"", {1205, 1206, 1207, 1208},
     true, true, "CN=Staff.O=Depot"},
    {"StaleModificationStamp", TREE_DAMAGE_STALE_MOD_STAMP, u"CN=user.O=Org", u"", {1209}, true,
     true},
    {"DuplicateInheritedRights", TREE_DAMAGE_DUPLICATE_INHERITED_ACL, u"CN=user.O=Org", u"",
     {1528, 1541}, true, true},
};

INSTANTIATE_TEST_SUITE_P(Rows, PlantedFault, ::testing::ValuesIn(kRows),
                         [](const ::testing::TestParamInfo<FaultRow>& info) {
                           return std::string(info.param.label);
                         });

// An entry lacking a mandatory attribute ends as class Unknown, flagged
// 0x200, its former class's name kept, with an "Object Class" value of
// Unknown carrying the base-class flag.
TEST_F(ObjectChecks, AnEntryWithoutAMandatoryAttributeBecomesUnknown) {
  const std::string target = Full(u"CN=user.O=Org");
  const uint32_t id = IdOf(Tree(u"CN=user.O=Org"));
  ASSERT_NE(id, kNoEntry);
  ASSERT_EQ(SetLock(), 0);
  NBEntryH entry;
  ASSERT_EQ(entry.use(id), 0);
  const uint32_t former = entry.classID();
  ClrLock();
  ASSERT_EQ(TreeServerDamage(toolharness::UnitNetwork().a, TREE_DAMAGE_NO_MANDATORY,
                             target.c_str(), nullptr),
            0);
  Check(id);
  ASSERT_EQ(SetLock(), 0);
  ASSERT_EQ(entry.use(id), 0);
  EXPECT_EQ(entry.classID(), NickToID(kNickUnknown));
  EXPECT_TRUE(entry.flags() & mendkit::kEntryClassReplaced);
  NBValueH value;
  ASSERT_EQ(entry.getAttribute(&value, NickToID(kNickFormerClass)), 0);
  uint16_t expected[kSchemaNameUnits] = {0};
  mendkit::DefinitionName(former, expected);
  const auto* kept = static_cast<const uint16_t*>(value.data(static_cast<unsigned long>(-1)));
  ASSERT_NE(kept, nullptr);
  EXPECT_EQ(std::u16string(reinterpret_cast<const char16_t*>(kept)),
            std::u16string(reinterpret_cast<const char16_t*>(expected)));
  bool base = false;
  for (int st = entry.getAttribute(&value, NickToID(kNickObjectClass)); st == 0;
       st = value.next()) {
    uint32_t cls = 0;
    const void* data = value.data(4);
    if (data != nullptr && value.size() >= 4) std::memcpy(&cls, data, 4);
    if (cls == NickToID(kNickUnknown)) base = (value.flags() & mendkit::kValueBaseClass) != 0;
  }
  ClrLock();
  EXPECT_TRUE(base);
}

// An attribute's definition ID by name.
uint32_t Attr(const std::u16string& name) {
  EXPECT_EQ(SetLock(), 0);
  SchemaH def;
  std::vector<uint16_t> text(name.begin(), name.end());
  text.push_back(0);
  const uint32_t id = def.use(false, text.data()) == 0 ? def.id() : kNoEntry;
  ClrLock();
  return id;
}

// Runs `repair` under the shared lock on the entry's first value of the
// attribute whose flags hold `mask`; the repair's status, or the lookup's.
int OnValue(uint32_t id, uint32_t attribute, uint32_t mask,
            const std::function<int(NBEntryH&, NBValueH&)>& repair) {
  EXPECT_EQ(SetLock(), 0);
  NBEntryH entry;
  NBValueH value;
  int st = entry.use(id);
  if (st == 0) st = entry.getAttribute(&value, attribute);
  while (st == 0 && (value.flags() & mask) != mask) st = value.next();
  if (st == 0) st = repair(entry, value);
  EXPECT_EQ(GetLock(), 1);
  ClrLock();
  return st;
}

// Whether the entry has a value of the attribute whose flags hold `mask`.
bool HasValue(uint32_t id, uint32_t attribute, uint32_t mask) {
  return OnValue(id, attribute, mask, [](NBEntryH&, NBValueH&) { return 0; }) == 0;
}

// One planted fault per row for the repairs of one value: the repair's
// messages, and the fault gone.
struct ValueRow {
  const char* label;
  uint32_t kind;
  std::u16string target;
  const char* other;  // the attribute the damage picks, or null
  std::vector<int> messages;
  std::function<int(uint32_t id)> repair;
  std::function<bool(uint32_t id)> gone;
  // What the planting changes further on A's copy (kept stamps, as damage
  // on disk), or null.
  std::function<int(uint32_t id)> more = nullptr;
};

class ValueRepair : public ObjectChecks, public ::testing::WithParamInterface<ValueRow> {};

TEST_P(ValueRepair, FindsAndMendsThePlantedFault) {
  const ValueRow& row = GetParam();
  ASSERT_EQ(TreeServerDamage(toolharness::UnitNetwork().a, row.kind, Full(row.target).c_str(),
                             row.other),
            0);
  const uint32_t id = IdOf(Tree(row.target));
  ASSERT_NE(id, kNoEntry);
  if (row.more) {
    ASSERT_EQ(row.more(id), 0);
  }
  EXPECT_EQ(row.repair(id), 0);
  const std::vector<std::string> lines = mail().Take(kClient);
  for (const int number : row.messages) {
    EXPECT_TRUE(Has(lines, number)) << number << "\n" << Joined(lines);
  }
  EXPECT_GE(TotalErrors(), 1);
  EXPECT_EQ(Repaired, 1);
  EXPECT_TRUE(row.gone(id));
}

int EveryObituary(uint32_t id) {
  EXPECT_EQ(SetLock(), 0);
  NBEntryH entry;
  NBValueH value;
  NBPartitionH partition;
  int st = entry.use(id);
  if (st == 0) st = partition.use(entry.partitionID());
  for (st = st == 0 ? entry.getAttribute(&value, NickToID(mendkit::kNickObituary)) : st;
       st == 0;) {
    NBValueH next(value);
    const int moved = next.next();
    if ((st = CheckObituary(entry, value, partition, moved)) != 0) break;
    st = moved;
    value = next;
  }
  ClrLock();
  return st == CIA_ERR_NO_MORE_VALUES ? 0 : st;
}

// The flags of every present value of the entry cleared, value by value, as
// the attribute checks clear them on an entry that is not present.
int ClearEveryPresentValue(uint32_t id) {
  EXPECT_EQ(SetLock(), 0);
  NBEntryH entry;
  NBValueH value;
  int st = entry.use(id);
  for (st = st == 0 ? entry.getAttribute(&value) : st; st == 0;) {
    if ((value.flags() & kValuePresent) && (st = ObjClearFlags(entry, value)) != 0) break;
    NBValueH next(value);
    st = next.next();
    if (st == 0) {
      value = next;
    } else {
      st = entry.nextAttribute(&value);
    }
  }
  ClrLock();
  return st == CIA_ERR_NO_MORE_VALUES || st == CIA_ERR_NO_SUCH_VALUE ? 0 : st;
}

// The entry's "Back Link" value made to name its parent, an entry that is
// no server, keeping its stamp.
int BackLinkToTheParent(uint32_t id) {
  return mendkit::WriteExclusive([&]() -> int {
    NBEntryH entry;
    NBValueH value;
    int st = entry.use(id);
    if (st == 0) st = entry.getAttribute(&value, Attr(u"Back Link"));
    if (st != 0) return st;
    const unsigned long size = value.size();
    const auto* data = static_cast<const uint8_t*>(value.data(size));
    if (data == nullptr || size < 4) return ACCESS_ERR_VALUE_NO_DATA;
    std::vector<uint8_t> bytes(data, data + size);
    const uint32_t parent = entry.parentID();
    std::memcpy(bytes.data(), &parent, sizeof parent);
    const TIMESTAMP own = value.mts();
    if ((st = value.mts(own)) != 0) return st;
    return value.setData(bytes.size(), bytes.data());
  });
}

const ValueRow kValueRows[] = {
    {"PresentObituary", TREE_DAMAGE_OBITUARY, u"CN=user.O=Org", nullptr, {1186, 1187, 1190},
     EveryObituary,
     [](uint32_t id) { return !HasValue(id, NickToID(mendkit::kNickObituary), kValuePresent); }},
    {"OldNameObituary", TREE_DAMAGE_OBITUARY, u"CN=user.O=Org", nullptr, {1193, 1194, 1190},
     [](uint32_t id) {
       EXPECT_EQ(SetLock(), 0);
       NBEntryH entry;
       int st = entry.use(id);
       if (st == 0) st = CheckBacklinkObituary(entry);
       ClrLock();
       return st;
     },
     [](uint32_t id) {
       return OnValue(id, NickToID(mendkit::kNickObituary), 0, [](NBEntryH&, NBValueH& v) {
                const auto* data = static_cast<const uint8_t*>(v.data(4));
                return data != nullptr && data[2] == 4 ? 0 : 1;
              }) == 0;
     }},
    {"OldAddress", TREE_DAMAGE_OLD_ADDRESS, u"CN=B.O=Org", nullptr, {1226},
     [](uint32_t id) {
       return OnValue(id, Attr(u"Network Address"), kValuePresent, ObjCheckNetAddr);
     },
     [](uint32_t id) { return !HasValue(id, Attr(u"Network Address"), kValuePresent); }},
    {"FlagsOfNotPresentEntry", TREE_DAMAGE_NOT_PRESENT_VALUES, u"CN=user.O=Org", nullptr, {1224},
     ClearEveryPresentValue,
     [](uint32_t id) {
       return OnValue(id, Attr(u"CN"), 0,
                      [](NBEntryH&, NBValueH& v) { return v.flags() == 0 ? 0 : 1; }) == 0;
     }},
    {"DamagedOptional", TREE_DAMAGE_DAMAGED_VALUE, u"CN=user.O=Org", "Group Membership", {1237, 1181},
     [](uint32_t id) {
       return OnValue(id, Attr(u"Group Membership"), 0x800000, [](NBEntryH& e, NBValueH& v) {
         SchemaH def;
         int purged = 0;
         int st = def.use(e.classID());
         if (st == 0) st = ObjDamagedValue(e, v, def, &purged);
         return st == 0 && purged == 1 ? 0 : 1;
       });
     },
     [](uint32_t id) { return !HasValue(id, Attr(u"Group Membership"), 0x800000); }},
    {"DamagedMandatory", TREE_DAMAGE_DAMAGED_VALUE, u"CN=user.O=Org", "CN", {1228},
     [](uint32_t id) {
       return OnValue(id, Attr(u"CN"), 0x800000, [](NBEntryH& e, NBValueH& v) {
         SchemaH def;
         int purged = 0;
         int st = def.use(e.classID());
         if (st == 0) st = ObjDamagedValue(e, v, def, &purged);
         return st == 0 && purged == 0 ? 0 : 1;
       });
     },
     [](uint32_t id) {
       return !HasValue(id, Attr(u"CN"), 0x800000) &&
              OnValue(id, Attr(u"CN"), 0, [](NBEntryH&, NBValueH& v) {
                return v.mts().seconds == 0 ? 0 : 1;
              }) == 0;
     }},
    {"BackLinkWithoutServer", TREE_DAMAGE_BACK_LINK_NO_SERVER, u"CN=user.O=Org", nullptr, {1231},
     [](uint32_t id) {
       return OnValue(id, Attr(u"Back Link"), kValuePresent, [](NBEntryH& e, NBValueH& v) {
         int purged = 0;
         const int st = ObjCheckBacklinkSyntax(e, v, &purged);
         return st == 0 && purged == 1 ? 0 : 1;
       });
     },
     [](uint32_t id) {
       return OnValue(id, Attr(u"Back Link"), 0, [](NBEntryH&, NBValueH& v) {
                const auto* data = static_cast<const uint8_t*>(v.data(4));
                return data != nullptr && data[0] == 0xFF && data[3] == 0xFF ? 0 : 1;
              }) != 0;
     }},
    {"BackLinkToAnEntryNotAServer", TREE_DAMAGE_BACK_LINK_NO_SERVER, u"CN=user.O=Org", nullptr,
     {1227},
     [](uint32_t id) {
       return OnValue(id, Attr(u"Back Link"), kValuePresent, [](NBEntryH& e, NBValueH& v) {
         int purged = 0;
         const int st = ObjCheckBacklinkSyntax(e, v, &purged);
         return st == 0 && purged == 0 ? 0 : 1;
       });
     },
     [](uint32_t id) { return !HasValue(id, Attr(u"Back Link"), kValuePresent); },
     BackLinkToTheParent},
    {"NoNamingValues", TREE_DAMAGE_NO_NAMING_VALUE, u"CN=user.O=Org", nullptr, {1212, 1181},
     [](uint32_t id) {
       EXPECT_EQ(SetLock(), 0);
       NBEntryH entry;
       SchemaH def;
       int st = entry.use(id);
       if (st == 0) st = def.use(entry.classID());
       if (st == 0) st = ObjCorrectNaming(entry, def, entry.classID(), u"");
       ClrLock();
       return st;
     },
     [](uint32_t id) { return HasValue(id, Attr(u"CN"), mendkit::kValueNaming); }},
};

INSTANTIATE_TEST_SUITE_P(Rows, ValueRepair, ::testing::ValuesIn(kValueRows),
                         [](const ::testing::TestParamInfo<ValueRow>& info) {
                           return std::string(info.param.label);
                         });

// The value rows whose mends write on the strength of A's own data: the
// flags of a not-present entry's values cleared, a damaged value purged or
// its flag cleared, a back link purged or made not present, and the naming
// values added again.
std::vector<ValueRow> MendedValueRows() {
  std::vector<ValueRow> out;
  for (const ValueRow& row : kValueRows) {
    const std::string label = row.label;
    if (label == "FlagsOfNotPresentEntry" || label.rfind("Damaged", 0) == 0 ||
        label.rfind("BackLink", 0) == 0 || label == "NoNamingValues")
      out.push_back(row);
  }
  return out;
}

using ValueMend = OnTheFirstNetwork<ValueRow>;

// The fault planted on A between rounds, the row's mend, then rounds: B's
// and C's stores hold what they held (a fault planted as a write reaches
// them as any write does, and what a reader sees of their copies stays).
// Then what carries A's entry: a later ordinary write of it, which carries
// that write alone (one to an entry not present on A is refused), and an
// epoch with every value, which restamps and sends all but A's own writes;
// what a reader of B's and C's copies sees stays as it was.
TEST_P(ValueMend, StaysOnAThroughTheRounds) {
  const ValueRow& row = GetParam();
  const TreeSampleNetwork& n = toolharness::UnitNetwork();
  const FaultRow planted{row.label, row.kind, row.target, u"", {}, true, true, row.other};
  const std::u16string entry = Tree(row.target);
  ASSERT_NO_FATAL_FAILURE(PlantAndKeep(planted, row.more ? std::function<int()>([&] {
    return row.more(IdOf(entry));
  }) : nullptr));
  const uint32_t id = IdOf(entry);
  ASSERT_NE(id, kNoEntry);
  EXPECT_EQ(row.repair(id), 0);
  mail().Take(kClient);
  EXPECT_EQ(Repaired, 1);
  EXPECT_TRUE(row.gone(id));
  for (int round = 0; round < 2; ++round) TreeNetworkSyncRound();
  for (int32_t s : {n.b, n.c}) {
    EXPECT_EQ(PlantedAsWrite(planted) ? ChangedOnBesides(s, u"", false) : ChangedOn(s), "")
        << "mend, " << (s == n.b ? "B" : "C");
  }
  int rc = -1;
  ASSERT_NO_FATAL_FAILURE(WriteOnA(entry, u"written after the mend", &rc));
  EXPECT_EQ(rc, LaterWriteCode(planted));
  for (int round = 0; round < 2; ++round) TreeNetworkSyncRound();
  for (int32_t s : {n.b, n.c}) {
    EXPECT_EQ(ChangedOnBesides(s, entry, false), "") << "write, " << (s == n.b ? "B" : "C");
  }
  const std::vector<std::string> epoch = RunToEnd(
      "declareNewEpoch",
      {{"MENDREL:partitionDN", "O=Org"}, {"MENDREL:AllValues", ""}, {"MENDREL:Xclude", ""}});
  EXPECT_EQ(CountStarting(epoch, "S:0:"), 1u) << Joined(epoch);
  for (int round = 0; round < 2; ++round) TreeNetworkSyncRound();
  for (int32_t s : {n.b, n.c}) {
    EXPECT_EQ(ChangedOnBesides(s, entry, false), "") << "epoch, " << (s == n.b ? "B" : "C");
  }
}

INSTANTIATE_TEST_SUITE_P(Rows, ValueMend, ::testing::ValuesIn(MendedValueRows()),
                         [](const ::testing::TestParamInfo<ValueRow>& info) {
                           return std::string(info.param.label);
                         });

TEST_F(ObjectChecks, LookUpInTreeTellsTheFixedPartitionsApart) {
  const uint32_t user = IdOf(Tree(u"CN=user.O=Org"));
  ASSERT_EQ(SetLock(), 0);
  EXPECT_EQ(ObjLookUpObjectInTree(user), 0);
  EXPECT_EQ(ObjLookUpObjectInTree(NickToID(mendkit::kNickPseudoServer)), -1);
  EXPECT_EQ(ObjLookUpObjectInTree(NickToID(3)), -1);
  EXPECT_EQ(ObjLookUpObjectInTree(0x00FFFFFEu), -601);
  ClrLock();
}

// The naming text grows with each naming value, escaped; an Unknown
// entry's "Bindery Type" part stays last.
TEST_F(ObjectChecks, NamingTextGrowsEscaped) {
  struct Case {
    std::u16string entry;
    std::u16string before;
    bool unknown;
    std::u16string after;
  };
  const Case cases[] = {
      {u"CN=user.O=Org", u"", false, u"CN=user"},
      {u"CN=user.O=Org", u"L=x", false, u"L=x+CN=user"},
      {u"CN=10\\.0\\.0\\.9.O=Org", u"", false, u"CN=10\\.0\\.0\\.9"},
      {u"CN=user.O=Org", u"Bindery Type=3", true, u"CN=user+Bindery Type=3"},
      {u"CN=user.O=Org", std::u16string(600, u'x') + u"=y", false,
       std::u16string(600, u'x') + u"=y+CN=user"},
  };
  for (const Case& c : cases) {
    const uint32_t id = IdOf(Tree(c.entry));
    ASSERT_NE(id, kNoEntry);
    std::u16string text = c.before;
    const int st = OnValue(id, Attr(u"CN"), mendkit::kValueNaming, [&](NBEntryH& e, NBValueH& v) {
      SchemaH def;
      const int s = def.use(c.unknown ? NickToID(kNickUnknown) : e.classID());
      return s != 0 ? s : FAppendDV(v, text, def);
    });
    EXPECT_EQ(st, 0);
    EXPECT_TRUE(text == c.after) << std::string(text.begin(), text.end());
  }
}

// The per-replica bits go on every value of the attribute.
TEST_F(ObjectChecks, PerReplicaFlagOnEveryValue) {
  const uint32_t id = IdOf(Tree(u"CN=user.O=Org"));
  const uint32_t objectClass = NickToID(kNickObjectClass);
  ASSERT_EQ(SetLock(), 0);
  EXPECT_EQ(mnlSetAttrPerReplicaFlag(id, objectClass, 0x40000), 0);
  EXPECT_EQ(GetLock(), 1);
  ClrLock();
  EXPECT_FALSE(OnValue(id, objectClass, 0, [](NBEntryH&, NBValueH& v) {
                 int st = 0;
                 for (; st == 0; st = v.next()) {
                   if (!(v.flags() & 0x40000)) return 1;
                 }
                 return 0;
               }) != 0);
}

// Writes a value under the exclusive lock, stamped anew.
void AddValue(uint32_t id, uint32_t attribute, uint32_t flags, const void* data, size_t size) {
  ASSERT_EQ(SetLockExclusive(), 0);
  NBEntryH entry;
  TIMESTAMP ts{};
  int st = entry.use(id);
  if (st == 0) st = mendkit::mnlGetTimeStamps(1, entry.partitionID(), id, &ts);
  if (st == 0) st = entry.insertAttributeValue(attribute, flags, &ts, size, data, nullptr);
  if (st != 0) AbortTransaction();
  ClrLock();
  ASSERT_EQ(st, 0);
}

// The purge routine by its code: below 100 one value, 100 to 399 none, 400
// and above the value and the later ones of its attribute; an "Obituary"
// value stays unless Killer3 is set.
TEST_F(ObjectChecks, ErrorPurgeAttrByCode) {
  struct Case {
    int code;
    bool obituary;
    bool killer3;
    size_t left;  // of three values, the second one given
    int message;
  };
  const Case cases[] = {
      {8, false, false, 2, 1232},  {210, false, false, 3, 1226}, {500, false, false, 1, 1219},
      {700, true, false, 3, 1221}, {700, true, true, 1, 1221},   {77, false, false, 2, 1238},
  };
  const uint32_t id = IdOf(Tree(u"CN=user.O=Org"));
  const uint32_t description = Attr(u"Description");
  const uint32_t obituary = NickToID(mendkit::kNickObituary);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.code);
    const uint32_t attribute = c.obituary ? obituary : description;
    for (uint8_t n = 0; n < 3; ++n) {
      std::vector<uint8_t> data(32, 0);
      data[0] = 4;  // an old-name obituary, or a text of one unit
      data[2] = n;
      if (!c.obituary) data = {uint8_t('a' + n), 0, 0, 0};
      ASSERT_NO_FATAL_FAILURE(AddValue(id, attribute, kValuePresent, data.data(), data.size()));
    }
    block_.advancedOptions = c.killer3 ? mendkit::kAdvKiller3 : 0;
    ResetTotalErrors();
    EXPECT_EQ(OnValue(id, attribute, 0, [&](NBEntryH& e, NBValueH& v) {
                const int st = v.next();
                return st != 0 ? st : ErrorPurgeAttr(e, v, c.code, 7);
              }),
              0);
    EXPECT_EQ(TotalErrors(), 1);
    EXPECT_TRUE(Has(mail().Take(kClient), c.message));
    size_t left = 0;
    OnValue(id, attribute, 0, [&](NBEntryH&, NBValueH& v) {
      for (int st = 0; st == 0; st = v.next()) ++left;
      return 0;
    });
    EXPECT_EQ(left, c.left);
    // The next case starts without values of the attribute.
    ASSERT_EQ(SetLockExclusive(), 0);
    NBEntryH entry;
    NBValueH value;
    ASSERT_EQ(entry.use(id), 0);
    while (entry.getAttribute(&value, attribute) == 0) ASSERT_EQ(value.purge(), 0);
    ClrLock();
  }
}

// An auxiliary class's "Object Class" value gets its mark, and the class
// then admits itself under rule 0.
TEST_F(ObjectChecks, AuxiliaryClassValuesAreMarked) {
  const uint32_t id = IdOf(Tree(u"CN=user.O=Org"));
  // An auxiliary class below Top that admits "Network Address".
  std::vector<std::vector<uint32_t>> rules(CIA_RULE_COUNT);
  rules[RULE_SUPER_CLASSES] = {NickToID(143)};
  rules[RULE_OPTIONAL] = {NickToID(61)};
  unsigned int* lists[CIA_RULE_COUNT];
  for (unsigned r = 0; r < CIA_RULE_COUNT; ++r) {
    rules[r].push_back(kNoEntry);
    lists[r] = rules[r].data();
  }
  const std::u16string name = u"Badge";
  std::vector<uint16_t> text(name.begin(), name.end());
  text.push_back(0);
  uint32_t cls = kNoEntry;
  ASSERT_EQ(SetLockExclusive(), 0);
  ASSERT_EQ(SchemaH::beginTransaction(), 0);
  const int made = CreateClassDefinition(text.data(), 0, mendkit::kClassAuxiliary, lists, nullptr,
                                         nullptr, -1, nullptr, &cls);
  if (made == 0) {
    EXPECT_EQ(SchemaH::endTransaction(), 0);
  } else {
    SchemaH::abortTransaction();
    AbortTransaction();
  }
  ClrLock();
  ASSERT_EQ(made, 0);
  ASSERT_NO_FATAL_FAILURE(AddValue(id, NickToID(kNickObjectClass), kValuePresent, &cls, 4));
  const uint8_t address[] = {9, 0, 0, 0, 4, 0, 0, 0, 10, 0, 0, 1};
  ASSERT_NO_FATAL_FAILURE(AddValue(id, NickToID(61), kValuePresent, address, sizeof address));
  ASSERT_EQ(SetLock(), 0);
  EXPECT_EQ(MNLValidateIDFromAuxClass(id, cls, RULE_SUPER_CLASSES), 0);
  EXPECT_EQ(CheckBaseClassFlags(id), 0);
  EXPECT_EQ(MNLValidateIDFromAuxClass(id, cls, RULE_SUPER_CLASSES), 1);
  EXPECT_EQ(MNLValidateIDFromAuxClass(id, NickToID(61), RULE_MANDATORY), 1);
  EXPECT_EQ(MNLValidateIDFromAuxClass(id, NickToID(90), RULE_OPTIONAL), 0);
  EXPECT_EQ(GetLock(), 1);
  ClrLock();
  const std::vector<std::string> lines = mail().Take(kClient);
  EXPECT_TRUE(Has(lines, 1181) && Has(lines, 1204)) << Joined(lines);
  EXPECT_TRUE(HasValue(id, NickToID(kNickObjectClass), mendkit::kValueAuxiliary));
  // The class check keeps the marked value and the address: the auxiliary
  // class admits both.
  ResetTotalErrors();
  EXPECT_TRUE(Check(id).empty());
  EXPECT_EQ(TotalErrors(), 0);
  EXPECT_TRUE(HasValue(id, NickToID(61), kValuePresent));
}

// An "Object Class" value naming no class is found and purged whether it is
// present or not (a schema update may leave one removed): no server can
// take it, and while it was there its removal was sent in every round. A
// second check finds nothing.
TEST_F(ObjectChecks, AClassValueNamingNoClassGoesPresentOrNot) {
  const uint32_t id = IdOf(Tree(u"CN=user.O=Org"));
  const uint32_t none = 0x00FFFFFE;
  for (const uint32_t flags : {0u, kValuePresent}) {
    SCOPED_TRACE(flags);
    ASSERT_NO_FATAL_FAILURE(AddValue(id, NickToID(kNickObjectClass), flags, &none, sizeof none));
    ResetTotalErrors();
    Repaired = 0;
    int st = -1;
    std::vector<std::string> lines = Check(id, &st);
    EXPECT_EQ(st, 0);
    EXPECT_TRUE(Has(lines, 1450)) << Joined(lines);
    EXPECT_GE(TotalErrors(), 1);
    EXPECT_EQ(Repaired, 1);
    ExpectNothingFound(id);
  }
}

// The partitions of A's replicas (above 3), by their roots.
std::vector<uint32_t> ReplicaPartitions() {
  std::vector<uint32_t> out;
  EXPECT_EQ(SetLock(), 0);
  SMPartitionHandle partition;
  for (int st = TheDIB.firstPartition(partition); st == 0; st = TheDIB.nextPartition(partition)) {
    if (partition.id() > 3) out.push_back(partition.id());
  }
  ClrLock();
  return out;
}

uint32_t PartitionOf(uint32_t id) {
  EXPECT_EQ(SetLock(), 0);
  NBEntryH entry;
  const uint32_t partition = entry.use(id) == 0 ? entry.partitionID() : kNoEntry;
  ClrLock();
  return partition;
}

// Every replica of A walks clean: its heading and totals, nothing else.
// The subordinate reference "OU=Sales" is walked too, with the sample's
// two external references below it.
TEST_F(ObjectChecks, EveryReplicaWalksClean) {
  const std::vector<uint32_t> partitions = ReplicaPartitions();
  ASSERT_GE(partitions.size(), 3u);
  const uint32_t sales = PartitionOf(IdOf(Tree(u"OU=Sales.O=Org")));
  ASSERT_NE(std::find(partitions.begin(), partitions.end(), sales), partitions.end());
  int ordinal = 0;
  for (const uint32_t partition : partitions) {
    EXPECT_EQ(PartitionCheck(++ordinal, static_cast<int>(partitions.size()), partition), 0);
    EXPECT_EQ(GetLock(), 0);
    std::vector<std::string> lines = mail().Take(kClient);
    lines.erase(std::remove(lines.begin(), lines.end(), "M:"), lines.end());
    ASSERT_EQ(lines.size(), 2u) << Joined(lines);
    EXPECT_TRUE(Has(lines, 1176) && Has(lines, 1174)) << Joined(lines);
  }
  EXPECT_EQ(TotalErrors(), 0);
  EXPECT_EQ(Repaired, 0);
}

// One planted fault per row that the walk itself mends, found in the
// partition of `walked`; a second walk finds nothing.
struct WalkRow {
  const char* label;
  uint32_t kind;
  std::u16string target;
  std::u16string walked;  // the root of the partition walked
  std::vector<int> messages;
};

class WalkFault : public ObjectChecks, public ::testing::WithParamInterface<WalkRow> {};

TEST_P(WalkFault, IsMendedByTheWalk) {
  const WalkRow& row = GetParam();
  const uint32_t partition = PartitionOf(IdOf(Tree(row.walked)));
  ASSERT_NE(partition, kNoEntry);
  ASSERT_EQ(TreeServerDamage(toolharness::UnitNetwork().a, row.kind, Full(row.target).c_str(),
                             nullptr),
            0);
  EXPECT_EQ(PartitionCheck(1, 1, partition), 0);
  std::vector<std::string> lines = mail().Take(kClient);
  for (const int number : row.messages) {
    EXPECT_TRUE(Has(lines, number)) << number << "\n" << Joined(lines);
  }
  EXPECT_EQ(Repaired, 1);
  ResetTotalErrors();
  EXPECT_EQ(PartitionCheck(1, 1, partition), 0);
  lines = mail().Take(kClient);
  lines.erase(std::remove(lines.begin(), lines.end(), "M:"), lines.end());
  EXPECT_EQ(lines.size(), 2u) << Joined(lines);
  EXPECT_EQ(TotalErrors(), 0);
}

const WalkRow kWalkRows[] = {
    {"IllegalContainment", TREE_DAMAGE_FOREIGN_PARTITION, u"CN=user.O=Org", u"O=Org",
     {1182, 1283, 1183, 1181}},
    {"ForeignEntryUnderASubordinateReference", TREE_DAMAGE_FOREIGN_PARTITION,
     u"CN=Seller.OU=Sales.O=Org", u"OU=Sales.O=Org", {1179, 1180, 1181}},
    {"IllegalReplicaNumber", TREE_DAMAGE_ILLEGAL_REPLICA, u"CN=user.O=Org", u"O=Org",
     {1185, 1181}},
};

INSTANTIATE_TEST_SUITE_P(Rows, WalkFault, ::testing::ValuesIn(kWalkRows),
                         [](const ::testing::TestParamInfo<WalkRow>& info) {
                           return std::string(info.param.label);
                         });

using WalkMend = OnTheFirstNetwork<WalkRow>;

// The fault planted on A between rounds, the walk, then rounds: what the
// walk writes on the strength of A's own data (an entry taken back into its
// partition, an entry's stamp mended from its values, no new stamp taken)
// stays on A, so B's and C's stores hold what they held; a later ordinary
// write of the entry on A carries that write alone (one to an entry the walk
// made an external reference, which A holds no data of, is refused and
// carries nothing).
TEST_P(WalkMend, StaysOnAThroughTheRounds) {
  const WalkRow& row = GetParam();
  const TreeSampleNetwork& n = toolharness::UnitNetwork();
  const uint32_t partition = PartitionOf(IdOf(Tree(row.walked)));
  ASSERT_NE(partition, kNoEntry);
  ASSERT_NO_FATAL_FAILURE(PlantAndKeep(FaultRow{row.label, row.kind, row.target, u"", {}}));
  EXPECT_EQ(PartitionCheck(1, 1, partition), 0);
  const std::vector<std::string> lines = mail().Take(kClient);
  for (const int number : row.messages) {
    EXPECT_TRUE(Has(lines, number)) << number << "\n" << Joined(lines);
  }
  EXPECT_EQ(Repaired, 1);
  for (int round = 0; round < 2; ++round) TreeNetworkSyncRound();
  EXPECT_EQ(ChangedOn(n.b), "") << "B";
  EXPECT_EQ(ChangedOn(n.c), "") << "C";
  const std::u16string entry = Tree(row.target);
  int rc = -1;
  const bool external = PartitionOf(IdOf(entry)) == mendkit::kExtrefPartition;
  ASSERT_NO_FATAL_FAILURE(WriteOnA(entry, u"written after the walk", &rc));
  EXPECT_EQ(rc, external ? TKC_ERR_ENTRY_NOT_LOCAL : 0);
  for (int round = 0; round < 2; ++round) TreeNetworkSyncRound();
  for (int32_t s : {n.b, n.c}) {
    EXPECT_EQ(ChangedOnBesides(s, entry), "") << (s == n.b ? "B" : "C");
  }
}

INSTANTIATE_TEST_SUITE_P(Rows, WalkMend, ::testing::ValuesIn(kWalkRows),
                         [](const ::testing::TestParamInfo<WalkRow>& info) {
                           return std::string(info.param.label);
                         });

TEST(HardEntryIDs, AreTheReservedOnes) {
  EXPECT_TRUE(SMIsHardEID(0xFF000000u));
  EXPECT_TRUE(SMIsHardEID(0xFFFFFFFFu));
  EXPECT_FALSE(SMIsHardEID(0xFEFFFFFFu));
  EXPECT_FALSE(SMIsHardEID(0x00100000u));
}

// Two inherited rights of one trustee on one reserved attribute: the older
// is made not present, the rights of the other stay; a second check finds
// nothing.
TEST_F(ObjectChecks, DuplicateInheritedRightsKeepOne) {
  const uint32_t id = IdOf(Tree(u"CN=user.O=Org"));
  ASSERT_NE(id, kNoEntry);
  ASSERT_EQ(TreeServerDamage(toolharness::UnitNetwork().a, TREE_DAMAGE_DUPLICATE_INHERITED_ACL,
                             Full(u"CN=user.O=Org").c_str(), nullptr),
            0);
  const size_t before = Present(id, kNickInheritedACL).size();
  int st = -1;
  std::vector<std::string> lines = CheckAcl(id, &st);
  EXPECT_EQ(st, 0);
  EXPECT_TRUE(Has(lines, 1528) && Has(lines, 1541)) << Joined(lines);
  EXPECT_EQ(TotalErrors(), 1);
  EXPECT_EQ(Present(id, kNickInheritedACL).size(), before - 1);
  ResetTotalErrors();
  lines = CheckAcl(id, &st);
  EXPECT_EQ(st, 0);
  EXPECT_FALSE(Has(lines, 1528)) << Joined(lines);
  EXPECT_EQ(TotalErrors(), 0);
}

// Rights on an attribute ID that names no attribute definition (an entry
// outside the schema, and 0xFFFFFFFF, checked like any ID) are purged.
TEST_F(ObjectChecks, RightsOnNoAttributeArePurged) {
  const uint32_t id = IdOf(Tree(u"CN=user.O=Org"));
  const uint32_t org = IdOf(Tree(u"O=Org"));
  ASSERT_NE(id, kNoEntry);
  ASSERT_EQ(SetLockExclusive(), 0);
  NBEntryH entry;
  ASSERT_EQ(entry.use(id), 0);
  for (const uint32_t attribute : {org, kNoEntry}) {
    const uint32_t acl[3] = {org, attribute, 0x1};
    TIMESTAMP ts{};
    ASSERT_EQ(mendkit::mnlGetTimeStamps(1, entry.partitionID(), id, &ts), 0);
    ASSERT_EQ(entry.insertAttributeValue(NickToID(kNickInheritedACL), kValuePresent, &ts,
                                         sizeof acl, acl, nullptr),
              0);
  }
  ASSERT_EQ(ClrLock(), 0);
  int st = -1;
  const std::vector<std::string> lines = CheckAcl(id, &st);
  EXPECT_EQ(st, 0);
  EXPECT_EQ(std::count_if(lines.begin(), lines.end(),
                          [](const std::string& l) { return l.rfind(Prefix(1236), 0) == 0; }),
            2)
      << Joined(lines);
  EXPECT_EQ(TotalErrors(), 2);
  EXPECT_TRUE(Present(id, kNickInheritedACL).empty());
}

// The key copy gives every user of "O=Org" the sample server's keys; a user
// that has a public key already gets only the private one.
TEST_F(ObjectChecks, TheKeyCopyFillsTheMissingKeys) {
  const uint32_t server = IdOf(Tree(u"CN=A.O=Org"));
  const uint32_t admin = IdOf(Tree(u"CN=admin.O=Org"));
  const uint32_t user = IdOf(Tree(u"CN=user.O=Org"));
  ASSERT_NE(server, kNoEntry);
  ASSERT_NE(admin, kNoEntry);
  ASSERT_NE(user, kNoEntry);
  ASSERT_EQ(TreeServerDamage(toolharness::UnitNetwork().a, TREE_DAMAGE_SHORT_KEY,
                             Full(u"CN=admin.O=Org").c_str(), nullptr),
            0);
  const auto ownKey = Present(admin, kNickPublicKey);
  ASSERT_EQ(ownKey.size(), 1u);
  ASSERT_EQ(SetLock(), 0);
  NBEntryH entry;
  ASSERT_EQ(entry.use(user), 0);
  block_.secondID = server;
  block_.classID = entry.classID();
  const uint32_t partition = entry.partitionID();
  ClrLock();
  EXPECT_EQ(TreeWalkToCopyPPK(partition), 0);
  EXPECT_EQ(GetLock(), 0);
  const std::vector<std::string> lines = mail().Take(kClient);
  EXPECT_TRUE(Has(lines, 1645)) << Joined(lines);
  const auto publicKey = Present(server, kNickPublicKey);
  const auto privateKey = Present(server, kNickPrivateKey);
  ASSERT_EQ(publicKey.size(), 1u);
  ASSERT_EQ(privateKey.size(), 1u);
  EXPECT_EQ(Present(user, kNickPublicKey), publicKey);
  EXPECT_EQ(Present(user, kNickPrivateKey), privateKey);
  EXPECT_EQ(Present(admin, kNickPublicKey), ownKey);
  EXPECT_EQ(Present(admin, kNickPrivateKey), privateKey);
}

// ---- the drivers of the replica check and their rows ----

using mendkit::FixedStampsExamined;
using mendkit::PerformRepairEveryReplica;
using mendkit::PerformRepairSelectedReplica;
using mendkit::SingleObjectRepair;

using Lines = std::vector<std::string>;

std::string Hex(uint32_t id) {
  char text[16];
  std::snprintf(text, sizeof text, "%x", id);
  return text;
}

const std::vector<std::pair<std::string, std::string>> kEveryReplicaOptions = {
    {"MENDREL:Xclude", ""}};

// What a check could change in one entry: its record and every value's
// flags, stamp and size.
struct EntryState {
  uint32_t partition, classID, flags, parent;
  uint32_t mtsSeconds, mtsReplica;
  std::vector<uint64_t> values;
  bool operator==(const EntryState&) const = default;
};

// Every entry from the top down and every partition record's flags and
// last-issued stamp, but the pseudo-server entry and its partition, whose
// status history a run extends.
struct StoreState {
  std::map<uint32_t, EntryState> entries;
  std::map<uint32_t, std::pair<uint32_t, uint32_t>> partitions;
  bool operator==(const StoreState&) const = default;
};

StoreState StateOfTheStore() {
  StoreState out;
  const uint32_t pseudo = NickToID(mendkit::kNickPseudoServer);
  EXPECT_EQ(SetLock(), 0);
  NBEntryH entry;
  uint32_t pseudoPartition = kNoEntry;
  if (entry.use(pseudo) == 0) pseudoPartition = entry.partitionID();
  SMPartitionHandle partition;
  std::vector<uint32_t> stack;
  for (int st = TheDIB.firstPartition(partition); st == 0; st = TheDIB.nextPartition(partition)) {
    if (partition.id() == mendkit::kExtrefPartition) stack.push_back(partition.rootID());
    if (partition.id() == pseudoPartition) continue;
    out.partitions[partition.id()] = {partition.flags(), partition.lastTimeStampIssued().seconds};
  }
  while (!stack.empty()) {
    const uint32_t id = stack.back();
    stack.pop_back();
    if (entry.use(id) != 0) continue;
    if (id != pseudo) {
      EntryState e{entry.partitionID(), entry.classID(), entry.flags(), entry.parentID(),
                   entry.mts().seconds, entry.mts().replicaNum, {}};
      std::vector<uint32_t> attributes;
      mendkit::EntryAttributes(entry, &attributes);
      for (const uint32_t attribute : attributes) {
        NBValueH value;
        for (int st = entry.getAttribute(&value, attribute); st == 0; st = value.next()) {
          e.values.push_back((uint64_t{attribute} << 32) ^ (uint64_t{value.flags()} << 16) ^
                             (uint64_t{value.mts().seconds} << 8) ^ value.size());
        }
      }
      out.entries[id] = std::move(e);
    }
    for (int st = entry.child(); st == 0; st = entry.sibling()) stack.push_back(entry.id());
    entry.use(id);
  }
  ClrLock();
  return out;
}

// Whether the repair status history holds a record of an every-replica
// check made at `since` or later (its time in word 2, the check's mode bit in
// word 21). Two runs in one second write the same record once.
bool EveryReplicaRecorded(uint32_t since) {
  bool found = false;
  EXPECT_EQ(SetLock(), 0);
  NBEntryH entry;
  NBValueH value;
  if (entry.use(NickToID(mendkit::kNickPseudoServer)) == 0) {
    for (int st = entry.getAttribute(&value, mendkit::StatusAttribute()); st == 0 && !found;
         st = value.next()) {
      uint32_t words[mendkit::kStatusWords] = {0};
      const void* data = value.data(sizeof words);
      if (data == nullptr || value.size() < sizeof words) continue;
      std::memcpy(words, data, sizeof words);
      found = words[2] >= since && words[21] == 0x8000000u;
    }
  }
  ClrLock();
  return found;
}

// The lines that report a defect.
size_t Errors(const Lines& lines) { return CountStarting(lines, "M:ERROR"); }

class ReplicaCheck : public ObjectChecks {
 protected:
  Lines EveryReplicaRow() { return RunToEnd("repairEveryReplica", kEveryReplicaOptions); }
};

// What a run may change in one entry: its entry row, and its values (and
// the back references they hold) of these attributes (none listed: of any).
struct Allowed {
  uint32_t entry;
  std::vector<uint32_t> attributes;
};

// The rows in which A's store differs from the copy kept of it, as the
// console's "same" lists them, less what `allowed` and the records of
// `partitions` let change.
std::vector<std::string> ChangedRowsBut(const std::vector<Allowed>& allowed,
                                        const std::vector<uint32_t>& partitions) {
  std::vector<char> text(1 << 16);
  uint32_t count = 0;
  EXPECT_EQ(TreeServerCompareKept(toolharness::UnitNetwork().a, text.data(),
                                  static_cast<uint32_t>(text.size()), &count),
            0);
  auto lets = [&](uint32_t entry, const uint32_t* attribute) {
    return std::any_of(allowed.begin(), allowed.end(), [&](const Allowed& a) {
      return a.entry == entry &&
             (attribute == nullptr || a.attributes.empty() ||
              std::find(a.attributes.begin(), a.attributes.end(), *attribute) !=
                  a.attributes.end());
    });
  };
  std::vector<std::string> out;
  size_t listed = 0;
  const std::string all(text.data());
  for (size_t at = 0; at < all.size();) {
    size_t end = all.find('\n', at);
    if (end == std::string::npos) end = all.size();
    const std::string line = all.substr(at, end - at);
    at = end + 1;
    ++listed;
    // "<table> <key>: new|gone|now (<row>)...": a value row begins entry,
    // attribute; a back reference target, source, attribute.
    const size_t space = line.find(' '), open = line.find('(');
    const std::string table = line.substr(0, space);
    std::vector<uint32_t> fields;
    for (size_t f = open; f != std::string::npos && f < line.size() && fields.size() < 3;
         f = line.find(',', f + 1)) {
      fields.push_back(static_cast<uint32_t>(std::strtoul(line.c_str() + f + 1, nullptr, 10)));
    }
    const uint32_t key = static_cast<uint32_t>(std::strtoul(line.c_str() + space + 1, nullptr, 10));
    bool let = false;
    if (table == "partition") {
      let = std::find(partitions.begin(), partitions.end(), key) != partitions.end();
    } else if (table == "entry") {
      let = lets(key, nullptr);
    } else if (table == "value" && fields.size() >= 2) {
      let = lets(fields[0], &fields[1]);
    } else if (table == "reference" && fields.size() >= 3) {
      let = lets(fields[1], &fields[2]);
    }
    if (!let) out.push_back(line);
  }
  EXPECT_EQ(listed, count) << "every difference listed";
  return out;
}

// The healthy store through the every-replica row, at the agent's version
// and at 104: every replica walked, no finding, and nothing written but the
// run's record in the status history.
TEST_F(ReplicaCheck, CleanTreeGivesNoFindingAndWritesOnlyTheStatus) {
  const size_t replicas = ReplicaPartitions().size();
  for (const char* version : {static_cast<const char*>(nullptr), "104"}) {
    SCOPED_TRACE(version == nullptr ? "current" : version);
    ASSERT_NO_FATAL_FAILURE(AtVersion(version));
    ResetTotalErrors();
    const StoreState before = StateOfTheStore();
    ASSERT_EQ(TreeServerKeepStore(toolharness::UnitNetwork().a), 0);
    const uint32_t start = TMTime();
    const Lines lines = EveryReplicaRow();
    // Questions skipped: the opening lines, then the check.
    ASSERT_GE(lines.size(), 6u) << Joined(lines);
    EXPECT_EQ(Lines(lines.begin(), lines.begin() + 4),
              (Lines{MessageLine(5), MessageLine(139), MessageLine(128), MessageLine(3)}));
    EXPECT_EQ(lines[4].rfind(Prefix(821), 0), 0u) << lines[4];
    EXPECT_EQ(lines[5], MessageLine(1311));
    EXPECT_EQ(CountStarting(lines, "S:0:"), 1u) << Joined(lines);
    EXPECT_EQ(Errors(lines), 0u) << Joined(lines);
    EXPECT_EQ(CountStarting(lines, Prefix(1176)), replicas) << Joined(lines);
    EXPECT_EQ(CountStarting(lines, Prefix(1174)), replicas + 1) << Joined(lines);
    EXPECT_EQ(CountStarting(lines, Prefix(1463)), 1u) << "the pseudo-server entry";
    EXPECT_EQ(TotalErrors(), 0);
    EXPECT_EQ(Repaired, 0);
    EXPECT_TRUE(StateOfTheStore() == before);
    EXPECT_TRUE(EveryReplicaRecorded(start));
    // Every row of the store as kept, but the run's record on the
    // pseudo-server entry.
    const uint32_t pseudo = NickToID(mendkit::kNickPseudoServer);
    const std::vector<std::string> changed =
        ChangedRowsBut({{pseudo, {mendkit::StatusAttribute()}}}, {});
    EXPECT_TRUE(changed.empty()) << Joined(changed);
  }
}

// Rights on an object are attributes every class admits. On the healthy
// tree the rights of the root (its objects browse it, the administrator
// manages it) and of "O=Org" pass the check untouched;
// two equal "ACL" values planted on a user are folded to one, and of two
// inherited rights of one trustee the older goes.
// The check writes nothing beyond the user's rights, the marks of the
// partitions it repaired and its own record.
TEST_F(ReplicaCheck, RightsAreKeptAndNothingElseChanges) {
  const uint32_t user = IdOf(Tree(u"CN=user.O=Org"));
  const uint32_t root = IdOf(u"T=" TREE_SAMPLE_T0);
  const uint32_t org = IdOf(Tree(u"O=Org"));
  ASSERT_NE(user, kNoEntry);
  ASSERT_NE(root, kNoEntry);
  const auto rootRights = Present(root, kNickACL);
  const auto orgRights = Present(org, kNickACL);
  const auto orgInherited = Present(org, kNickInheritedACL);
  ASSERT_EQ(rootRights.size(), 2u) << "the tree's objects browse the root, the administrator "
                                      "manages it";
  ASSERT_EQ(orgRights.size(), 1u) << "the administrator manages the organisation";
  ASSERT_EQ(orgInherited.size(), 1u) << "the root's, inherited";
  for (const uint32_t kind : {TREE_DAMAGE_DUPLICATE_ACL, TREE_DAMAGE_DUPLICATE_INHERITED_ACL}) {
    ASSERT_EQ(TreeServerDamage(toolharness::UnitNetwork().a, kind, Full(u"CN=user.O=Org").c_str(),
                               nullptr),
              0);
  }
  const auto planted = Present(user, kNickACL);
  ASSERT_EQ(planted.size(), 2u);
  const size_t inherited = Present(user, kNickInheritedACL).size();
  ASSERT_GE(inherited, 2u);
  ASSERT_EQ(TreeServerKeepStore(toolharness::UnitNetwork().a), 0);

  const Lines lines = EveryReplicaRow();
  EXPECT_EQ(CountStarting(lines, "S:0:"), 1u) << Joined(lines);
  EXPECT_TRUE(Has(lines, 1528) && Has(lines, 1541)) << Joined(lines);
  EXPECT_FALSE(Has(lines, 1220) || Has(lines, 1236)) << "no valid right purged\n" << Joined(lines);
  // The two equal rights are folded to one.
  EXPECT_EQ(CountStarting(lines, Prefix(1238)), 1u) << Joined(lines);
  const auto kept = Present(user, kNickACL);
  ASSERT_EQ(kept.size(), 1u);
  EXPECT_EQ(kept[0], planted[0]);
  EXPECT_EQ(Present(user, kNickInheritedACL).size(), inherited - 1);
  EXPECT_EQ(Present(root, kNickACL), rootRights);
  EXPECT_EQ(Present(org, kNickACL), orgRights);
  EXPECT_EQ(Present(org, kNickInheritedACL), orgInherited);
  // The partitions the run repaired are marked so, the user's and the
  // pseudo-server's, which holds the run's record.
  const uint32_t pseudo = NickToID(mendkit::kNickPseudoServer);
  const std::vector<std::string> changed =
      ChangedRowsBut({{user, {NickToID(kNickACL), NickToID(kNickInheritedACL)}}, {pseudo, {}}},
                     {PartitionOf(user), PartitionOf(pseudo)});
  EXPECT_TRUE(changed.empty()) << Joined(changed);

  // A second run finds nothing.
  ResetTotalErrors();
  EXPECT_EQ(Errors(EveryReplicaRow()), 0u);
  EXPECT_EQ(Present(user, kNickACL), kept);

  // The same damage again before a round, while the user still waits in the
  // change cache from the first mend: mended the same way.
  ASSERT_EQ(TreeServerDamage(toolharness::UnitNetwork().a, TREE_DAMAGE_DUPLICATE_INHERITED_ACL,
                             Full(u"CN=user.O=Org").c_str(), nullptr),
            0);
  const Lines again = EveryReplicaRow();
  EXPECT_EQ(CountStarting(again, "S:0:"), 1u) << Joined(again);
  EXPECT_TRUE(Has(again, 1528)) << Joined(again);
  EXPECT_EQ(Present(user, kNickInheritedACL).size(), inherited - 1);
}

// The check table's faults through the every-replica row. The external
// reference faults sit below the subordinate reference "OU=Sales", where
// external references belong (under a replica the walk takes such an entry
// back into the replica first). A fault that gives an entry a class its
// name does not fit meets the walk's naming check first; the class check
// then makes the class Unknown (this server's own write) and the naming
// values are added: the walk goes on. The walk reaches the entry a
// ParentNotContainer fault changes before its children, so it finds that
// entry's class not allowed under its parent; a missing naming attribute
// (MissingMandatory) is added again by the naming check.
std::vector<FaultRow> EveryReplicaRows() {
  std::vector<FaultRow> out;
  for (FaultRow row : kRows) {
    const std::string label = row.label;
    if (label == "ParentNotContainer") {
      row.checked = row.target;
      row.messages = {1211, 1252, 1248, 1212};
    } else if (label == "NotEffective") {
      row.messages = {1211, 1251, 1248, 1212};
    } else if (label == "MissingMandatory") {
      row.messages = {1212};
    }
    if (label.rfind("Extref", 0) == 0) row.target = u"CN=Seller.OU=Sales.O=Org";
    out.push_back(row);
  }
  return out;
}

class EveryReplicaFault : public ObjectChecks, public ::testing::WithParamInterface<FaultRow> {};

// Each fault is found by the row with its messages, and a second run finds
// nothing.
TEST_P(EveryReplicaFault, IsFoundByTheRow) {
  const FaultRow& row = GetParam();
  ASSERT_NO_FATAL_FAILURE(Plant(row));
  Lines lines = RunToEnd("repairEveryReplica", kEveryReplicaOptions);
  EXPECT_EQ(CountStarting(lines, "S:0:"), 1u) << Joined(lines);
  for (const int number : row.messages) {
    EXPECT_TRUE(Has(lines, number)) << number << "\n" << Joined(lines);
  }
  EXPECT_GE(TotalErrors(), 1);
  if (!row.settles) return;
  ResetTotalErrors();
  lines = RunToEnd("repairEveryReplica", kEveryReplicaOptions);
  EXPECT_EQ(Errors(lines), 0u) << Joined(lines);
  EXPECT_EQ(TotalErrors(), 0);
}

INSTANTIATE_TEST_SUITE_P(Rows, EveryReplicaFault, ::testing::ValuesIn(EveryReplicaRows()),
                         [](const ::testing::TestParamInfo<FaultRow>& info) {
                           return std::string(info.param.label);
                         });

// What carries an entry of A's to B and C after a check: an ordinary write
// of it, an epoch with every value, or A's mark of a server's status on its
// copy of that server's object (server C switched off and on).
enum class Carrier { kLaterWrite, kEpoch, kStatusMark };

struct CarriedRow {
  FaultRow row;
  Carrier carrier;
  std::string label;
};

std::vector<CarriedRow> CarriedRows() {
  std::vector<CarriedRow> out;
  for (const FaultRow& row : EveryReplicaRows()) {
    // A's copy of an external reference is no replica's: no write, epoch or
    // status of A's carries it.
    if (ExternalOnA(row)) continue;
    out.push_back({row, Carrier::kLaterWrite, std::string(row.label) + "_LaterWrite"});
    out.push_back({row, Carrier::kEpoch, std::string(row.label) + "_Epoch"});
    // The kinds planted on the user alone, planted on C's server object.
    if (row.target == u"CN=user.O=Org" && row.checked.empty() && row.other == nullptr) {
      CarriedRow c{row, Carrier::kStatusMark, std::string(row.label) + "_StatusMark"};
      c.row.target = u"CN=C.O=Org";
      out.push_back(c);
    }
  }
  return out;
}

// The record of `name` (below the tree root) in a server's store as it is
// now, or in the copy kept of it.
treestore::EntryRecord RecordOn(int32_t server, const std::u16string& name, bool kept) {
  std::string dir = ServerDataDir(server);
  if (kept) dir += ".kept";
  treestore::EntryRecord e;
  std::unique_ptr<treestore::DataDir> data;
  std::unique_ptr<treestore::Store> store;
  uint32_t id = 0;
  if (treestore::DataDir::open(dir, false, &data) != 0 ||
      treestore::Store::open(*data, "", treestore::StoreOptions{}, &store) != 0 ||
      treestore::Entries(*store).resolve(Tree(name), &id) != 0)
    return e;
  treestore::Entries(*store).get(id, &e);
  return e;
}

using CarriedFault = OnTheFirstNetwork<CarriedRow>;

// Every kind of the planted-fault table on A, as damage on disk that no
// write made, then the operator's every-replica check, then what carries
// the entry, then rounds. The check mends as A's own writes what it reports
// (or ends non-zero), and the sync never sends a record A's own schema
// calls damaged: B's and C's stores hold what they held, but for what the
// carrier itself wrote, and B and C hold the entry's class and flags they
// had.
TEST_P(CarriedFault, NeitherTheMendNorTheDamageLeavesA) {
  const FaultRow& row = GetParam().row;
  const Carrier carrier = GetParam().carrier;
  const TreeSampleNetwork& n = toolharness::UnitNetwork();
  ASSERT_NO_FATAL_FAILURE(PlantAndKeep(row));
  const Lines checked = RunToEnd("repairEveryReplica", kEveryReplicaOptions);
  ASSERT_EQ(CountStarting(checked, "S:"), 1u) << Joined(checked);
  const std::u16string entry = row.settles ? (row.checked.empty() ? row.target : row.checked)
                                           : row.target;
  std::u16string written;
  switch (carrier) {
    case Carrier::kLaterWrite: {
      written = Tree(entry);
      int rc = -1;
      ASSERT_NO_FATAL_FAILURE(WriteOnA(written, u"written after the check", &rc));
      EXPECT_EQ(rc, LaterWriteCode(row));
      break;
    }
    case Carrier::kEpoch: {
      const bool inOrg = entry.size() > 6 && entry.compare(entry.size() - 6, 6, u".O=Org") == 0;
      const Lines epoch =
          RunToEnd("declareNewEpoch", {{"MENDREL:partitionDN", inOrg ? "O=Org" : "TULVANE_TREE"},
                                       {"MENDREL:AllValues", ""},
                                       {"MENDREL:Xclude", ""}});
      EXPECT_EQ(CountStarting(epoch, "S:0:"), 1u) << Joined(epoch);
      break;
    }
    case Carrier::kStatusMark:
      ASSERT_EQ(TreeServerSetOnline(n.c, 0), 0);
      TreeNetworkSyncRound();
      ASSERT_EQ(TreeServerSetOnline(n.c, 1), 0);
      break;
  }
  for (int round = 0; round < 2; ++round) TreeNetworkSyncRound();
  for (int32_t s : {n.b, n.c}) {
    SCOPED_TRACE(s == n.b ? "B" : "C");
    const treestore::EntryRecord before = RecordOn(s, entry, true), now = RecordOn(s, entry, false);
    EXPECT_EQ(now.id, before.id);  // a server that held no copy holds none
    EXPECT_EQ(now.classId, before.classId);
    EXPECT_EQ(now.flags & ~treestore::kEntryPartitionRoot,
              before.flags & ~treestore::kEntryPartitionRoot);
    // What a reader of the store sees (an epoch restamps what it sends, and
    // naming values the check adds again meet B's and C's copies of the same
    // bytes); a status mark is A's write of C's object.
    if (carrier != Carrier::kStatusMark) {
      EXPECT_EQ(ChangedOnBesides(s, written, false), "");
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Rows, CarriedFault, ::testing::ValuesIn(CarriedRows()),
                         [](const ::testing::TestParamInfo<CarriedRow>& info) {
                           return info.param.label;
                         });

class BehindServer : public ObjectChecks {
 protected:
  void SetUp() override {
    ASSERT_NO_FATAL_FAILURE(toolharness::RestoreUnitWorld());
    ObjectChecks::SetUp();
  }
};

// A record whose flags contradict its values (not present, its values
// present) does not reach a server that was behind: C, off while B took a
// write of "O=Depot", keeps its present copy when it comes back, and so it
// does after A's check has made the values not present as A's own write.
TEST_F(BehindServer, NeverTakesARecordThatContradictsItself) {
  const TreeSampleNetwork& n = toolharness::UnitNetwork();
  for (int round = 0; round < 2; ++round) ASSERT_EQ(TreeNetworkSyncRound(), 0);
  ASSERT_EQ(TreeServerSetOnline(n.c, 0), 0);
  int written = -1;
  ASSERT_NO_FATAL_FAILURE(WriteOnA(Tree(u"O=Depot"), u"while C was off", &written));
  ASSERT_EQ(written, 0);
  TreeNetworkSyncRound();
  ASSERT_EQ(TreeServerDamage(n.a, TREE_DAMAGE_NOT_PRESENT_VALUES, Full(u"O=Depot").c_str(),
                             nullptr),
            0);
  ASSERT_EQ(TreeServerSetOnline(n.c, 1), 0);
  for (int round = 0; round < 2; ++round) TreeNetworkSyncRound();
  for (int32_t s : {n.b, n.c}) {
    EXPECT_NE(RecordOn(s, u"O=Depot", false).flags & treestore::kEntryPresent, 0u)
        << (s == n.b ? "B" : "C");
  }
  const Lines checked = RunToEnd("repairEveryReplica", kEveryReplicaOptions);
  EXPECT_TRUE(Has(checked, 1219)) << Joined(checked);
  for (int round = 0; round < 2; ++round) TreeNetworkSyncRound();
  for (int32_t s : {n.b, n.c}) {
    EXPECT_NE(RecordOn(s, u"O=Depot", false).flags & treestore::kEntryPresent, 0u)
        << (s == n.b ? "B" : "C");
  }
}

// What breaks the rules of entries (entry_rules.h) in a server's store,
// one line per finding: "" when every entry is whole.
std::string RuleBreaksOn(int32_t server) {
  const TreeSampleNetwork& n = toolharness::UnitNetwork();
  const std::string dir = server == n.a   ? toolharness::UnitDataDir()
                          : server == n.b ? toolharness::UnitRoot() + "/network/b"
                                          : toolharness::UnitRoot() + "/network/c";
  std::unique_ptr<treestore::DataDir> data;
  std::unique_ptr<treestore::Store> store;
  std::vector<std::string> breaks;
  if (treestore::DataDir::open(dir, false, &data) != 0 ||
      treestore::Store::open(*data, "", treestore::StoreOptions{}, &store) != 0 ||
      treestore::FindRuleBreaks(*store, &breaks) != 0)
    return "not read";
  std::string out;
  for (const std::string& line : breaks) out += line + "\n";
  return out;
}

class EveryHolder : public BehindServer {};

// "Top" missing from O=Depot on A, B and C alike (damage every holder
// shares; the entry's class as the tree holds it): A's check adds it once,
// as a change of the tree, and the rounds carry it, so A, B and C each hold
// the entry whole, one value of it each, and A's next check finds nothing.
TEST_F(EveryHolder, LacksNoClassValueOnceACheckAddedIt) {
  const TreeSampleNetwork& n = toolharness::UnitNetwork();
  for (int round = 0; round < 2; ++round) ASSERT_EQ(TreeNetworkSyncRound(), 0);
  for (int32_t s : {n.a, n.b, n.c}) {
    ASSERT_EQ(TreeServerDamage(s, TREE_DAMAGE_NO_SUPERCLASS_VALUE, Full(u"O=Depot").c_str(),
                               nullptr),
              0);
    ASSERT_NE(RuleBreaksOn(s), "");
  }
  const uint32_t id = IdOf(Tree(u"O=Depot"));
  ASSERT_NE(id, kNoEntry);
  int st = -1;
  const std::vector<std::string> lines = Check(id, &st);
  EXPECT_EQ(st, 0);
  EXPECT_TRUE(Has(lines, 1258)) << Joined(lines);
  for (int round = 0; round < 2; ++round) TreeNetworkSyncRound();
  for (int32_t s : {n.a, n.b, n.c}) {
    EXPECT_EQ(RuleBreaksOn(s), "") << (s == n.a ? "A" : s == n.b ? "B" : "C");
  }
  ExpectNothingFound(id);
}

// An entry A holds not present with present values, after an ordinary
// write of it on A that B, switched off, missed: the check purges the
// values, as A's own write on the strength of A's own damage. Its presence
// stays A's: the rounds that follow leave B's (and C's) copy present, and
// the receive of the partition gives A the good copy back, so that every
// holder holds the same copy.
struct PurgedPresenceRow {
  const char* label;
  std::u16string entry;     // below the tree root
  const char* partitionDN;  // as the receive names it
  std::u16string root;      // the partition's root below the tree root; empty: the tree root
  bool onC;                 // C holds the partition too
};

const PurgedPresenceRow kPurgedPresenceRows[] = {
    {"User", u"CN=user.O=Org", "O=Org", u"O=Org", false},
    {"Organization", u"O=Depot", "TULVANE_TREE", u"", true},
};

using PurgedPresence = OnTheFirstNetwork<PurgedPresenceRow>;

// The full name of a row's partition root.
std::u16string Partition(const std::u16string& root) {
  return root.empty() ? std::u16string(u"T=" TREE_SAMPLE_T0) : Tree(root);
}

TEST_P(PurgedPresence, StaysOnAUntilAGoodCopyComesBack) {
  const PurgedPresenceRow& row = GetParam();
  const TreeSampleNetwork& n = toolharness::UnitNetwork();
  std::vector<int32_t> holders{n.a, n.b};
  if (row.onC) holders.push_back(n.c);
  for (int round = 0; round < 2; ++round) ASSERT_EQ(TreeNetworkSyncRound(), 0);
  ASSERT_EQ(TreeServerSetOnline(n.b, 0), 0);
  int written = -1;
  ASSERT_NO_FATAL_FAILURE(WriteOnA(Tree(row.entry), u"while B was off", &written));
  ASSERT_EQ(written, 0);
  TreeNetworkSyncRound();
  ASSERT_EQ(TreeServerDamage(n.a, TREE_DAMAGE_NOT_PRESENT_VALUES, Full(row.entry).c_str(),
                             nullptr),
            0);
  const Lines checked = RunToEnd("repairEveryReplica", kEveryReplicaOptions);
  ASSERT_TRUE(Has(checked, 1219)) << Joined(checked);
  ASSERT_EQ(TreeServerSetOnline(n.b, 1), 0);
  for (int round = 0; round < 2; ++round) TreeNetworkSyncRound();
  for (int32_t s : holders) {
    if (s == n.a) continue;
    SCOPED_TRACE(s == n.b ? "B" : "C");
    EXPECT_NE(RecordOn(s, row.entry, false).flags & treestore::kEntryPresent, 0u);
    EXPECT_EQ(CopiesDiffer(n.b, s, Partition(row.root)), "");
  }
  const Lines received = RunToEnd(
      "receiveAllObjectsFromMaster",
      {{"MENDREL:partitionDN", row.partitionDN}, {"MENDREL:serverDN", "CN=A.O=Org"}});
  EXPECT_EQ(CountStarting(received, "S:0:"), 1u) << Joined(received);
  for (int round = 0; round < 2; ++round) TreeNetworkSyncRound();
  EXPECT_NE(RecordOn(n.a, row.entry, false).flags & treestore::kEntryPresent, 0u);
  for (size_t i = 1; i < holders.size(); ++i) {
    SCOPED_TRACE(i == 1 ? "A/B" : "A/C");
    EXPECT_EQ(CopiesDiffer(n.a, holders[i], Partition(row.root)), "");
  }
}

INSTANTIATE_TEST_SUITE_P(Rows, PurgedPresence, ::testing::ValuesIn(kPurgedPresenceRows),
                         [](const ::testing::TestParamInfo<PurgedPresenceRow>& info) {
                           return std::string(info.param.label);
                         });

// An alias value naming an entry that A's check converted to class Unknown
// (A's mend of A's own damage): Unknown names no class the entry could
// take, so the entry keeps its own, and the value, which that class does
// not allow, is purged. Nothing of it reaches B, whatever later write
// carries the entry; the receive leaves A holding B's copy, and the next
// check finds nothing of the entry.
TEST_F(BehindServer, AnAliasOfAnEntryConvertedToUnknownKeepsItsClass) {
  const TreeSampleNetwork& n = toolharness::UnitNetwork();
  const std::u16string user = u"CN=user.O=Org";
  for (int round = 0; round < 2; ++round) ASSERT_EQ(TreeNetworkSyncRound(), 0);
  ASSERT_EQ(TreeServerDamage(n.a, TREE_DAMAGE_BAD_CLASS, Full(u"CN=Staff.O=Depot").c_str(),
                             nullptr),
            0);
  const Lines converted = RunToEnd("repairEveryReplica", kEveryReplicaOptions);
  ASSERT_EQ(CountStarting(converted, "S:0:"), 1u) << Joined(converted);
  for (int round = 0; round < 2; ++round) TreeNetworkSyncRound();
  ASSERT_EQ(TreeServerKeepStore(n.b), 0);
  const uint32_t userClass = RecordOn(n.a, user, false).classId;
  ASSERT_EQ(TreeServerDamage(n.a, TREE_DAMAGE_ALIAS_CLASS, Full(user).c_str(),
                             Full(u"CN=Staff.O=Depot").c_str()),
            0);
  const Lines checked = RunToEnd("repairEveryReplica", kEveryReplicaOptions);
  EXPECT_FALSE(Has(checked, 1205)) << Joined(checked);
  EXPECT_EQ(RecordOn(n.a, user, false).classId, userClass);
  int written = -1;
  ASSERT_NO_FATAL_FAILURE(WriteOnA(Tree(user), u"after the check", &written));
  ASSERT_EQ(written, 0);
  for (int round = 0; round < 2; ++round) TreeNetworkSyncRound();
  EXPECT_EQ(ChangedOnBesides(n.b, Tree(user), false), "");
  const Lines received =
      RunToEnd("receiveAllObjectsFromMaster",
               {{"MENDREL:partitionDN", "O=Org"}, {"MENDREL:serverDN", "CN=A.O=Org"}});
  EXPECT_EQ(CountStarting(received, "S:0:"), 1u) << Joined(received);
  for (int round = 0; round < 2; ++round) TreeNetworkSyncRound();
  EXPECT_EQ(CopiesDiffer(n.a, n.b, Tree(u"O=Org")), "");
  const Lines again = RunToEnd("repairEveryReplica", kEveryReplicaOptions);
  const std::string named = "DN: " + Full(user);
  EXPECT_FALSE(std::any_of(again.begin(), again.end(), [&](const std::string& l) {
    return l.find(named) != std::string::npos;
  })) << Joined(again);
}

// The walk's own faults, through the every-replica row.
TEST_P(WalkFault, IsMendedByTheEveryReplicaRow) {
  const WalkRow& row = GetParam();
  ASSERT_EQ(TreeServerDamage(toolharness::UnitNetwork().a, row.kind, Full(row.target).c_str(),
                             nullptr),
            0);
  Lines lines = RunToEnd("repairEveryReplica", kEveryReplicaOptions);
  for (const int number : row.messages) {
    EXPECT_TRUE(Has(lines, number)) << number << "\n" << Joined(lines);
  }
  ResetTotalErrors();
  lines = RunToEnd("repairEveryReplica", kEveryReplicaOptions);
  EXPECT_EQ(Errors(lines), 0u) << Joined(lines);
  EXPECT_EQ(TotalErrors(), 0);
}

// The totals line counts the entries of the partition and its Unknown ones.
TEST_F(ReplicaCheck, TotalsCountTheEntriesAndTheUnknownOnes) {
  const uint32_t partition = PartitionOf(IdOf(Tree(u"O=Org")));
  size_t entries = 0;
  for (const uint32_t id : WalkedEntries()) entries += PartitionOf(id) == partition ? 1 : 0;
  ASSERT_EQ(TreeServerDamage(toolharness::UnitNetwork().a, TREE_DAMAGE_UNKNOWN_CLASS,
                             Full(u"CN=user.O=Org").c_str(), nullptr),
            0);
  const Lines lines =
      RunToEnd("repairSelectedReplica", {{"MENDREL:partitionID", Hex(partition)}});
  const std::string expected = "M:\nTotal Objects = " + std::to_string(entries) +
                               ", UNKNOWN class objects = 1, Total Values = ";
  EXPECT_EQ(CountStarting(lines, expected), 1u) << Joined(lines);
  // Damage on disk, which the check reports and leaves (below).
  EXPECT_EQ(CountStarting(lines, "S:-618:"), 1u) << Joined(lines);
}

// A record of class Unknown that no check of A's wrote (damage on disk)
// names no class to give back, and a local write of one would stay A's
// alone: every operator's check reports it (its class ID, the entry, "not
// repaired"), leaves its record and values as they are (the sync holds it
// back until a good copy mends it), goes on past it and ends -618, run
// after run; so does the local repair, whose every-replica step meets it. A's own conversion to Unknown ends 0 (EveryReplicaFault).
TEST_F(ReplicaCheck, RawUnknownIsReportedLeftAndEndsNonZero) {
  const uint32_t depot = IdOf(Tree(u"O=Depot"));
  const uint32_t staff = IdOf(Tree(u"CN=Staff.O=Depot"));
  auto classOf = [](uint32_t id) {
    EXPECT_EQ(SetLock(), 0);
    NBEntryH entry;
    const uint32_t cls = entry.use(id) == 0 ? entry.classID() : kNoEntry;
    ClrLock();
    return cls;
  };
  ASSERT_NE(depot, kNoEntry);
  ASSERT_NE(staff, kNoEntry);
  ASSERT_EQ(TreeServerDamage(toolharness::UnitNetwork().a, TREE_DAMAGE_UNKNOWN_CLASS,
                             Full(u"O=Depot").c_str(), nullptr),
            0);
  // Mendable damage the walk meets after it.
  ASSERT_EQ(TreeServerDamage(toolharness::UnitNetwork().a, TREE_DAMAGE_DUPLICATE_ACL,
                             Full(u"CN=Staff.O=Depot").c_str(), nullptr),
            0);
  ASSERT_EQ(Present(staff, kNickACL).size(), 2u);
  const auto classes = Present(depot, kNickObjectClass);
  const auto notes = Present(depot, kNickFormerClass);
  struct Run {
    const char* method;
    std::vector<std::pair<std::string, std::string>> options;
  };
  const Run runs[] = {
      {"repairEveryReplica", kEveryReplicaOptions},
      {"repairSelectedReplica", {{"MENDREL:partitionID", Hex(PartitionOf(depot))}}},
      {"repairSingleObject", {{"MENDREL:objectDN", "O=Depot"}}},
      {"repairLocalDatabase", {{"MENDREL:Defaults", ""}}},
      {"repairEveryReplica", kEveryReplicaOptions},
  };
  for (const Run& run : runs) {
    SCOPED_TRACE(run.method);
    ResetTotalErrors();
    const Lines lines = RunToEnd(run.method, run.options);
    EXPECT_EQ(CountStarting(lines, "S:-618:"), 1u) << Joined(lines);
    EXPECT_TRUE(Has(lines, 1201) && Has(lines, 503)) << Joined(lines);
    EXPECT_FALSE(Has(lines, 1258) || Has(lines, 1259)) << Joined(lines);
    EXPECT_GE(TotalErrors(), 1);
    EXPECT_EQ(classOf(depot), NickToID(kNickUnknown));
    EXPECT_EQ(Present(depot, kNickObjectClass), classes);
    EXPECT_EQ(Present(depot, kNickFormerClass), notes);
  }
  // The walk went on: the rights below it were folded to one.
  EXPECT_EQ(Present(staff, kNickACL).size(), 1u);
}

// Sets the entry's modification stamp's replica number.
void SetReplicaNumber(uint32_t id, uint16_t replica) {
  EXPECT_EQ(mendkit::WriteExclusive([&] {
              NBEntryH entry;
              if (int st = entry.use(id)) return st;
              TIMESTAMP ts = entry.mts();
              ts.replicaNum = replica;
              return entry.mts(ts);
            }),
            0);
}

uint16_t ReplicaNumber(uint32_t id) {
  EXPECT_EQ(SetLock(), 0);
  NBEntryH entry;
  const uint16_t replica = entry.use(id) == 0 ? entry.mts().replicaNum : 0;
  ClrLock();
  return replica;
}

// The legal replica numbers' edges are kept; the illegal ones' edges are
// stamped anew.
TEST_F(ReplicaCheck, ReplicaNumberEdges) {
  const uint32_t id = IdOf(Tree(u"CN=user.O=Org"));
  ASSERT_NE(id, kNoEntry);
  const uint32_t partition = PartitionOf(id);
  const struct {
    uint16_t replica;
    bool reissued;
  } cases[] = {{1024, false}, {65520, false}, {1025, true}, {65519, true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.replica);
    SetReplicaNumber(id, c.replica);
    ResetTotalErrors();
    mail().Take(kClient);
    EXPECT_EQ(PerformRepairSelectedReplica(partition), 0);
    const Lines lines = mail().Take(kClient);
    EXPECT_EQ(Has(lines, 1185), c.reissued) << Joined(lines);
    EXPECT_EQ(TotalErrors(), c.reissued ? 1 : 0);
    EXPECT_EQ(ReplicaNumber(id) == c.replica, !c.reissued);
  }
}

// The selected-replica row: a planted fault found in the named partition
// alone; a fixed partition refused before the run.
TEST_F(ReplicaCheck, SelectedReplicaRow) {
  ASSERT_EQ(TreeServerDamage(toolharness::UnitNetwork().a, TREE_DAMAGE_ILLEGAL_REPLICA,
                             Full(u"CN=user.O=Org").c_str(), nullptr),
            0);
  const uint32_t partition = PartitionOf(IdOf(Tree(u"O=Org")));
  Lines lines = RunToEnd("repairSelectedReplica", {{"MENDREL:partitionID", Hex(partition)}});
  EXPECT_TRUE(Has(lines, 141)) << Joined(lines);
  EXPECT_EQ(CountStarting(lines, Prefix(1176)), 1u) << Joined(lines);
  EXPECT_TRUE(Has(lines, 1185)) << Joined(lines);
  EXPECT_EQ(CountStarting(lines, "S:0:"), 1u) << Joined(lines);
  lines = RunToEnd("repairSelectedReplica", {{"MENDREL:partitionID", "3"}});
  ASSERT_EQ(lines.size(), 3u) << Joined(lines);
  EXPECT_EQ(lines[0].rfind(Prefix(1617) + "3,", 0), 0u) << lines[0];
  EXPECT_EQ(lines[1].rfind("S:-702:", 0), 0u) << lines[1];
}

// A last-issued stamp in the future on the system partition is set to now
// by the first every-replica check after the tool is loaded, and left
// alone by later ones.
TEST_F(ReplicaCheck, FixedPartitionStampMendedOncePerLoad) {
  const auto setFuture = [] {
    return mendkit::WriteExclusive([] {
      NBPartitionH p;
      if (int st = p.use(0)) return st;
      TIMESTAMP ts = p.lastTimeStampIssued();
      ts.seconds = TMTime() + 86400;
      return p.lastTimeStampIssued(ts);
    });
  };
  const auto seconds = [] {
    EXPECT_EQ(SetLock(), 0);
    NBPartitionH p;
    const uint32_t s = p.use(0) == 0 ? p.lastTimeStampIssued().seconds : 0;
    ClrLock();
    return s;
  };
  ASSERT_EQ(FixedStampsExamined, 0);
  for (const bool mended : {true, false}) {
    SCOPED_TRACE(mended ? "first run" : "second run");
    ASSERT_EQ(setFuture(), 0);
    mail().Take(kClient);
    EXPECT_EQ(PerformRepairEveryReplica(0), 0);
    const Lines lines = mail().Take(kClient);
    EXPECT_EQ(Has(lines, 1550), mended) << Joined(lines);
    if (mended) {
      EXPECT_EQ(CountStarting(lines, Prefix(1550) + Text(1545)), 1u) << "the partition's name";
    }
    EXPECT_EQ(seconds() <= TMTime(), mended);
  }
  EXPECT_EQ(FixedStampsExamined, 2) << "partitions 0 and 3";
}

// A's replica of the partition read/write, in its record and its own ring
// value, as a master designated on another server leaves it: the master's
// replica cannot be destroyed. (Each case starts from A's store as built.)
int MakeOwnReplicaReadWrite(uint32_t root) {
  return mendkit::WriteExclusive([&] {
    NBEntryH entry;
    NBPartitionH partition;
    int st = entry.use(root);
    if (st == 0) st = partition.use(entry.partitionID());
    if (st == 0) st = partition.type(1);
    NBValueH value;
    if (st == 0) st = entry.getAttribute(&value, NNID(94));
    for (; st == 0; st = value.next()) {
      std::vector<unsigned char> data(value.size());
      unsigned long done = 0;
      if ((st = value.getData(data.size(), &done, data.data()))) return st;
      if (data.size() < 8 || ReplicaWord(data.data()) != GetServerID()) continue;
      PutReplicaWord(data.data() + 4, (ReplicaWord(data.data() + 4) & ~0xFFFFu) | 1);
      return mendkit::SMUpdateValueRecord(value, value.flags(), data.size(), data.data());
    }
    return st;
  });
}

// Without a replica of the tree root here, the external references below
// the top are walked as one more partition, and those that the destroy of
// the root's replica left pass the checks; Killer2 leaves them out.
TEST_F(ReplicaCheck, ExternalReferencesWalkedWithoutARootReplica) {
  const uint32_t root = IdOf(u"T=" TREE_SAMPLE_T0);
  ASSERT_NE(root, kNoEntry);
  const size_t before = ReplicaPartitions().size();
  // With the root replica here, partition 2 is not walked.
  mail().Take(kClient);
  EXPECT_EQ(PerformRepairEveryReplica(0), 0);
  Lines lines = mail().Take(kClient);
  EXPECT_EQ(CountStarting(lines, Prefix(1176)), before) << Joined(lines);
  ASSERT_EQ(MakeOwnReplicaReadWrite(root), 0);
  lines = RunToEnd("destroySelectedReplica",
                   {{"MENDREL:partitionID", Hex(PartitionOf(root))}, {"MENDREL:Xclude", ""}});
  // The replica is destroyed here; the ring made read/write above names no
  // master to take this server out of it, and the run says so (258).
  ASSERT_EQ(CountStarting(lines, Prefix(258)), 1u) << Joined(lines);
  ASSERT_EQ(PartitionOf(root), mendkit::kExtrefPartition);
  const size_t replicas = ReplicaPartitions().size();
  for (const uint32_t killer2 : {0u, mendkit::kAdvKiller2}) {
    SCOPED_TRACE(killer2);
    block_.advancedOptions = killer2;
    ResetTotalErrors();
    mail().Take(kClient);
    EXPECT_EQ(PerformRepairEveryReplica(0), 0);
    lines = mail().Take(kClient);
    EXPECT_EQ(CountStarting(lines, Prefix(1176)), replicas + (killer2 ? 0 : 1)) << Joined(lines);
    const std::string external = "] " + Text(1171) + ": ";
    EXPECT_EQ(std::count_if(lines.begin(), lines.end(),
                            [&](const std::string& l) { return l.find(external) != l.npos; }),
              killer2 ? 0 : 1)
        << Joined(lines);
    EXPECT_EQ(Errors(lines), 0u) << Joined(lines);
    EXPECT_EQ(TotalErrors(), 0);
  }
}

// The repair of one object by its kind.
TEST_F(ReplicaCheck, SingleObjectRepairByKind) {
  const uint32_t user = IdOf(Tree(u"CN=user.O=Org"));
  const uint32_t vroot = NickToID(mendkit::kNickVirtualRoot);
  ASSERT_NE(user, kNoEntry);
  EXPECT_EQ(SingleObjectRepair(0x01000000u), -702);
  EXPECT_EQ(SingleObjectRepair(vroot), 1472);
  EXPECT_EQ(SingleObjectRepair(NickToID(kNickObjectClass)), 1470) << "a schema entry";
  EXPECT_EQ(SingleObjectRepair(0x7FFFFFF0u), -601);
  // The virtual root of another class gets its own back.
  ASSERT_EQ(mendkit::WriteExclusive([&] {
              NBEntryH entry;
              const int st = entry.use(vroot);
              return st != 0 ? st : entry.classID(NickToID(kNickUnknown));
            }),
            0);
  EXPECT_EQ(SingleObjectRepair(vroot), -628);
  EXPECT_EQ(SingleObjectRepair(vroot), 1472);
  // An entry's own fault: checked, repaired, and its partition's change
  // cache marked.
  SetReplicaNumber(user, 1025);
  mail().Take(kClient);
  Repaired = 0;
  EXPECT_EQ(SingleObjectRepair(user), 0);
  const Lines lines = mail().Take(kClient);
  for (const int number : {1463, 176, 1185, 1174}) {
    EXPECT_TRUE(Has(lines, number)) << number << "\n" << Joined(lines);
  }
  EXPECT_NE(ReplicaNumber(user), 1025);
  EXPECT_EQ(GetLock(), 0);
  EXPECT_EQ(SetLock(), 0);
  NBPartitionH partition;
  ASSERT_EQ(partition.use(PartitionOf(user)), 0);
  EXPECT_NE(partition.flags() & 0x2u, 0u);
  ClrLock();
  // A replica's root: checked, then its ring.
  mail().Take(kClient);
  EXPECT_EQ(SingleObjectRepair(IdOf(Tree(u"O=Org"))), 0);
  const Lines root = mail().Take(kClient);
  EXPECT_TRUE(Has(root, 1174)) << Joined(root);
  EXPECT_TRUE(Has(root, 243)) << Joined(root);
  EXPECT_EQ(Errors(root), 0u) << Joined(root);
}

// A cancel while the selected replica's walk waits on its first repair:
// the walk stops after that repair (of two planted, one is left), the run
// ends with 1647 and -750, no lock is left behind, and the next request
// runs and mends the other.
TEST_F(ReplicaCheck, CancelMidWalk) {
  const uint32_t user = IdOf(Tree(u"CN=user.O=Org"));
  const uint32_t admin = IdOf(Tree(u"CN=admin.O=Org"));
  ASSERT_NE(user, kNoEntry);
  ASSERT_NE(admin, kNoEntry);
  const uint32_t partition = PartitionOf(user);
  ASSERT_EQ(PartitionOf(admin), partition);
  SetReplicaNumber(user, 1025);
  SetReplicaNumber(admin, 1025);
  // The test's shared lock holds the walk's repair write back.
  HeldLock lock;
  ASSERT_TRUE(lock.held());
  ASSERT_EQ(Code(Request(mendkit::kMethodPrefix + std::string("repairSelectedReplica"),
                         {{"MENDREL:partitionID", Hex(partition)}})),
            0);
  ASSERT_TRUE(mail().WaitForLine(Prefix(1185)));
  EXPECT_EQ(Code(Request(mendkit::kMethodPrefix + std::string("cancelCurrentThread"), {})), 0);
  lock.Release();
  Lines lines = mail().WaitForEnd(kClient);
  WaitForWorkers();
  ASSERT_GE(lines.size(), 3u) << Joined(lines);
  EXPECT_EQ(lines[lines.size() - 3], MessageLine(1647)) << Joined(lines);
  EXPECT_EQ(lines[lines.size() - 2].rfind("S:-750:", 0), 0u) << Joined(lines);
  EXPECT_EQ((ReplicaNumber(user) == 1025) + (ReplicaNumber(admin) == 1025), 1)
      << "one repair made, the other entry not reached";
  // Nothing held: the exclusive lock is granted at once.
  ASSERT_EQ(SetLockExclusive(), 0);
  EXPECT_EQ(ClrLock(), 0);
  lines = RunToEnd("repairSelectedReplica", {{"MENDREL:partitionID", Hex(partition)}});
  EXPECT_EQ(CountStarting(lines, "S:0:"), 1u) << Joined(lines);
  EXPECT_EQ(CountStarting(lines, Prefix(1185)), 1u) << Joined(lines);
  EXPECT_NE(ReplicaNumber(user), 1025);
  EXPECT_NE(ReplicaNumber(admin), 1025);
}


// A schema update that gives classes a new superclass, as the global
// update gives "Organization" and "Organizational Unit" one, written through
// the agent's class definition call as the update writes it: the entries A
// holds list the new class at once, so the check after the update finds
// nothing, and the next neither.
TEST_F(ReplicaCheck, AfterAClassGainsASuperclassTheCheckFindsNothing) {
  std::vector<treestore::ClassDef> classes;
  {
    std::unique_ptr<treestore::DataDir> dir;
    std::unique_ptr<treestore::Store> store;
    ASSERT_EQ(treestore::DataDir::open(toolharness::UnitDataDir(), false, &dir), 0);
    ASSERT_EQ(treestore::Store::open(*dir, "", treestore::StoreOptions{}, &store), 0);
    for (const char16_t* name : {u"Organization", u"Organizational Unit"}) {
      treestore::ClassDef c;
      ASSERT_EQ(treestore::Schema(*store).findByName(true, name, &c.id), 0);
      ASSERT_EQ(treestore::Schema(*store).readClass(c.id, &c), 0);
      classes.push_back(std::move(c));
    }
  }
  auto text = [](const std::u16string& name) {
    std::vector<unsigned short> t(name.begin(), name.end());
    t.push_back(0);
    return t;
  };
  ASSERT_EQ(SetLockExclusive(), 0);
  const std::vector<unsigned short> added = text(u"Container Login Props");
  uint8_t oid[32] = {};
  TIMESTAMP ts{};
  unsigned props = 0;
  int st = mnlGetSchemaSyncTimeStamps(1, &ts);
  if (st == 0)
    st = CIA->createClassDefinition(added.data(), 0, 0x32, nullptr, nullptr, oid, -1, &ts, &props);
  for (const treestore::ClassDef& c : classes) {
    std::vector<unsigned> lists[treestore::kRuleCount];
    unsigned* rules[treestore::kRuleCount];
    for (int r = 0; r < treestore::kRuleCount; ++r) {
      lists[r].assign(c.rules[r].begin(), c.rules[r].end());
      if (r == treestore::kRuleSuper) lists[r].push_back(props);
      lists[r].push_back(0xFFFFFFFFu);
      rules[r] = lists[r].data();
    }
    std::vector<DSACL> templates;
    for (const treestore::AclTemplate& t : c.templates)
      templates.push_back({t.trustee, t.attr, t.privileges});
    templates.push_back({0xFFFFFFFFu, 0, 0});
    const std::vector<unsigned short> name = text(c.name);
    unsigned id = 0;
    if (st == 0) st = mnlGetSchemaSyncTimeStamps(1, &ts);
    if (st == 0)
      st = CIA->createClassDefinition(name.data(), 9, c.flags, rules, templates.data(),
                                      c.oid.data(), c.nickname, &ts, &id);
  }
  if (st != 0) AbortTransaction();
  ClrLock();
  ASSERT_EQ(st, 0);

  for (const char* run : {"first run", "second run"}) {
    SCOPED_TRACE(run);
    ResetTotalErrors();
    const Lines lines = EveryReplicaRow();
    EXPECT_EQ(CountStarting(lines, "S:0:"), 1u) << Joined(lines);
    EXPECT_EQ(Errors(lines), 0u) << Joined(lines);
    EXPECT_EQ(TotalErrors(), 0);
  }
}

// A schema nickname's entry: the fixed objects from the real-ID table, the
// others from the agent's lookup; both agree with the table where it holds
// the nickname. Called under a lock, as the walk holds one.
TEST_F(ReplicaCheck, FNNIDByTableOrAgent) {
  ASSERT_EQ(SetLock(), 0);
  for (const unsigned nickname : {2u, 3u, 5u, 12u, 64u, 130u, 144u, 147u}) {
    SCOPED_TRACE(nickname);
    EXPECT_EQ(mendkit::FNNID(nickname), NickToID(nickname));
  }
  EXPECT_EQ(mendkit::FNNID(144), NNID(144));
  ClrLock();
}

// Stamps every value of the entry with an illegal replica number.
void StampValuesIllegal(uint32_t id) {
  EXPECT_EQ(mendkit::WriteExclusive([&] {
              NBEntryH entry;
              if (int st = entry.use(id)) return st;
              std::vector<uint32_t> attributes;
              if (int st = mendkit::EntryAttributes(entry, &attributes)) return st;
              for (const uint32_t attribute : attributes) {
                NBValueH value;
                for (int st = entry.getAttribute(&value, attribute); st == 0; st = value.next()) {
                  TIMESTAMP ts = value.mts();
                  ts.replicaNum = 2000;
                  if (int s = value.mts(ts)) return s;
                }
              }
              return 0;
            }),
            0);
}

// More than ten illegal stamps in one partition: ten are reported one by
// one, and 1549 tells how many more there were.
TEST_F(ReplicaCheck, IllegalStampsPastTenAreCounted) {
  const uint32_t partition = PartitionOf(IdOf(Tree(u"O=Org")));
  std::vector<uint32_t> entries;
  for (const uint32_t id : WalkedEntries()) {
    if (PartitionOf(id) == partition) entries.push_back(id);
  }
  // The attribute checks of the entries count the stamps they find.
  mendkit::BadTimeStamps = 0;
  for (const uint32_t id : entries) {
    StampValuesIllegal(id);
    Check(id, nullptr, true);
  }
  const int32_t found = mendkit::BadTimeStamps;
  ASSERT_GT(found, 10);
  mail().Take(kClient);
  EXPECT_EQ(PerformRepairSelectedReplica(partition), 0);
  const Lines lines = mail().Take(kClient);
  EXPECT_EQ(CountStarting(lines, Prefix(1201)), 10u) << Joined(lines);
  EXPECT_EQ(CountStarting(lines, MessageLine(1549, std::to_string(found - 10))), 1u)
      << Joined(lines);
}
// ---- the every-replica row with the reference check ----

namespace fs = std::filesystem;

// Where a run keeps its reference cache: the server's data directory.
fs::path CacheFile() {
  char dir[1024] = {0};
  EXPECT_EQ(GetTulvaneDIBPath(dir), 0);
  EXPECT_NE(dir[0], '\0');
  return fs::path(dir) / mendkit::mnlcache;
}

constexpr unsigned kNickReferenceValue = 148;

class ReferenceStep : public ReplicaCheck {
 protected:
  // The every-replica row with the reference check asked for; no cache
  // file is left behind.
  Lines RunWithReferences() {
    mendkit::CheckReferences = 1;
    Lines lines = EveryReplicaRow();
    EXPECT_FALSE(fs::exists(fs::symlink_status(CacheFile()))) << "the cache outlived its run";
    return lines;
  }
  static size_t Count(const Lines& lines, int number) { return CountStarting(lines, Prefix(number)); }
};

// The healthy store with the reference check: every record agrees with the
// other end of each reference; no finding, nothing written but the status.
TEST_F(ReferenceStep, CleanTreeGivesNoFinding) {
  ResetTotalErrors();
  const StoreState before = StateOfTheStore();
  const Lines lines = RunWithReferences();
  EXPECT_EQ(CountStarting(lines, "S:0:"), 1u) << Joined(lines);
  EXPECT_EQ(Count(lines, 1594), 1u) << Joined(lines);
  EXPECT_EQ(Errors(lines), 0u) << Joined(lines);
  EXPECT_EQ(Count(lines, 1672), 0u) << Joined(lines);
  EXPECT_EQ(TotalErrors(), 0);
  EXPECT_EQ(Repaired, 0);
  EXPECT_TRUE(StateOfTheStore() == before);
}

// A link planted at the cache's path is replaced, its target untouched; the
// run goes on with the reference check and leaves nothing at the path.
TEST_F(ReferenceStep, ALinkAtTheCachePathLeavesItsTargetAlone) {
  // (Not "kept": the world's restore keeps its copy there.)
  const fs::path target = fs::path(toolharness::UnitRoot()) / "link-target";
  { std::ofstream(target) << "keep"; }
  fs::create_symlink(target, CacheFile());
  const Lines lines = RunWithReferences();
  EXPECT_EQ(Count(lines, 1594), 1u) << Joined(lines);
  EXPECT_EQ(Count(lines, 1557), 0u) << Joined(lines);
  std::ifstream in(target);
  EXPECT_EQ(std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>()),
            "keep");
  fs::remove(target);
}

// A cache path over 256 characters: the objects are checked without the
// reference check (1557), and the run, whose messages say the reference
// check could not run, ends with that code.
TEST_F(ReferenceStep, NoCacheFileMeansNoReferenceCheck) {
  const fs::path deep = fs::path(toolharness::UnitRoot()) / std::string(250, 'd');
  fs::create_directories(deep);
  ASSERT_EQ(TreeParamSet("q7r.server.vardir", deep.c_str()), 0);
  mendkit::CheckReferences = 1;
  const Lines lines = EveryReplicaRow();
  EXPECT_EQ(Count(lines, 1557), 1u) << Joined(lines);
  EXPECT_EQ(Count(lines, 1594), 0u) << Joined(lines);
  EXPECT_EQ(Count(lines, 1311), 1u) << Joined(lines);
  EXPECT_EQ(CountStarting(lines, "S:0:"), 0u) << Joined(lines);
  EXPECT_EQ(CountStarting(lines, "S:" + std::to_string(PMX_ERR_BAD_PARAM) + ":"), 1u)
      << Joined(lines);
  EXPECT_EQ(mendkit::CheckReferences, 0);
  EXPECT_FALSE(fs::exists(deep / mendkit::mnlcache));
}

// A run cancelled mid-walk: the cache file is there while the walk runs,
// and gone after the run.
TEST_F(ReferenceStep, ACancelledRunLeavesNoCache) {
  const uint32_t user = IdOf(Tree(u"CN=user.O=Org"));
  ASSERT_NE(user, kNoEntry);
  const uint32_t partition = PartitionOf(user);
  SetReplicaNumber(user, 1025);
  mendkit::CheckReferences = 1;
  // The test's shared lock holds the walk's repair write back.
  ASSERT_EQ(SetLock(), 0);
  EXPECT_EQ(Code(Request(mendkit::kMethodPrefix + std::string("repairSelectedReplica"),
                         {{"MENDREL:partitionID", Hex(partition)}})),
            0);
  EXPECT_TRUE(mail().WaitForLine(Prefix(1185)));
  EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(CacheFile())));
  EXPECT_EQ(Code(Request(mendkit::kMethodPrefix + std::string("cancelCurrentThread"), {})), 0);
  ClrLock();
  const Lines lines = mail().WaitForEnd(kClient);
  WaitForWorkers();
  EXPECT_EQ(CountStarting(lines, "S:-750:"), 1u) << Joined(lines);
  EXPECT_FALSE(fs::exists(fs::symlink_status(CacheFile())));
}

// The selected-replica row checks the references of its partition: a back
// reference with no value behind it (O=Org listed as referring to CN=user,
// both in the replica) is reported for a rebuild.
TEST_F(ReferenceStep, SelectedReplicaChecksItsPartitionsReferences) {
  ASSERT_EQ(TreeServerDamage(toolharness::UnitNetwork().a, TREE_DAMAGE_UNBACKED_REFERENCE,
                             Full(u"CN=user.O=Org").c_str(), nullptr),
            0);
  const uint32_t partition = PartitionOf(IdOf(Tree(u"CN=user.O=Org")));
  mendkit::CheckReferences = 1;
  const Lines lines = RunToEnd("repairSelectedReplica", {{"MENDREL:partitionID", Hex(partition)}});
  EXPECT_EQ(CountStarting(lines, "S:0:"), 1u) << Joined(lines);
  EXPECT_EQ(Count(lines, 1594), 1u) << Joined(lines);
  EXPECT_EQ(CountStarting(lines, Prefix(1672) + "O=Org"), 1u) << Joined(lines);
  EXPECT_FALSE(fs::exists(fs::symlink_status(CacheFile())));
}

// One reference fault of CN=user per row, found by the every-replica row
// with the reference check on; a mended one is gone on a second run, one
// only a rebuild mends is reported again.
struct ReferenceRow {
  const char* label;
  const char* version;  // the interface version (null: the agent's own)
  uint32_t kind;
  int message;          // the finding's message (0: a value added, none said)
  bool mended;
};

class ReferenceFault : public ReferenceStep, public ::testing::WithParamInterface<ReferenceRow> {};

TEST_P(ReferenceFault, IsFoundByTheRow) {
  const ReferenceRow& row = GetParam();
  ASSERT_NO_FATAL_FAILURE(AtVersion(row.version));
  ASSERT_EQ(TreeServerDamage(toolharness::UnitNetwork().a, row.kind,
                             Full(u"CN=user.O=Org").c_str(), nullptr),
            0);
  const uint32_t user = IdOf(Tree(u"CN=user.O=Org"));
  const uint32_t org = IdOf(Tree(u"O=Org"));
  ResetTotalErrors();
  Repaired = 0;
  Lines lines = RunWithReferences();
  EXPECT_EQ(CountStarting(lines, "S:0:"), 1u) << Joined(lines);
  EXPECT_EQ(Count(lines, 1594), 1u) << Joined(lines);
  EXPECT_EQ(Count(lines, 1561), 0u) << Joined(lines);
  if (row.message != 0) {
    EXPECT_EQ(Count(lines, row.message), 1u) << Joined(lines);
  } else {
    EXPECT_TRUE(HoldsID(org, NickToID(kNickReferenceValue), user)) << Joined(lines);
  }
  EXPECT_EQ(Repaired, row.mended ? 1 : 0);
  ResetTotalErrors();
  lines = RunWithReferences();
  EXPECT_EQ(Count(lines, 1594), 1u) << Joined(lines);
  if (row.mended) {
    EXPECT_EQ(Errors(lines), 0u) << Joined(lines);
    EXPECT_EQ(TotalErrors(), 0);
  }
  if (row.message != 0) EXPECT_EQ(Count(lines, row.message), row.mended ? 0u : 1u) << Joined(lines);
}

const ReferenceRow kReferenceRows[] = {
    {"BackLinkWithoutServer", nullptr, TREE_DAMAGE_BACK_LINK_NO_SERVER, 1231, true},
    {"ValueNamingADeletedEntry", nullptr, TREE_DAMAGE_DANGLING_REFERENCE, 1231, true},
    {"StaleBackReference", nullptr, TREE_DAMAGE_UNBACKED_REFERENCE, 1672, false},
    {"StaleReferenceValueAt104", "104", TREE_DAMAGE_STALE_REFERENCE, 1230, true},
    {"MissingReferenceValueAt104", "104", TREE_DAMAGE_UNINDEXED_REFERENCE, 0, true},
};

INSTANTIATE_TEST_SUITE_P(Rows, ReferenceFault, ::testing::ValuesIn(kReferenceRows),
                         [](const ::testing::TestParamInfo<ReferenceRow>& info) {
                           return std::string(info.param.label);
                         });

}  // namespace
}  // namespace mendtest
