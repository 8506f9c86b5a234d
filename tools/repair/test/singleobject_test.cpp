// The rows of one object on the sample network's local server A, each case
// from a copy of A's store as built: "repairSingleObject" run as a client
// asks for it (the object's checks, its ring when it roots a partition, the
// reference check of it alone), and the key-pair copy "cloneGS" over a
// class of 4096 objects.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "access.h"
#include "agentaccess/attach.h"
#include "agentaccess/discipline.h"
#include "agentaccess/helpers.h"
#include "agentaccess/namebase.h"
#include "builtstore.h"
#include "dirclient/servers.h"
#include "fixture.h"
#include "handlers.h"
#include "localrepair.h"
#include "nicknames.h"
#include "objchecks.h"
#include "objectrows.h"
#include "refcache.h"
#include "tree/paramstore.h"
#include "tree/unitext.h"
#include "tvpaths.h"
#include "unit_world.h"

namespace mendtest {
namespace {

namespace fs = std::filesystem;

using mendkit::isDigitHex;
using mendkit::mnlAcquireCIALock;
using mendkit::mnlcache;
using mendkit::mnlReleaseCIALock;
using mendkit::mnlSetAbortOperation;
using mendkit::NickToID;
using mendkit::WriteExclusive;

using Lines = std::vector<std::string>;

constexpr unsigned kSoNickObjectClass = 64;
constexpr unsigned kSoNickUnknown = 144;
constexpr unsigned kSoNickPublicKey = 90;
constexpr unsigned kSoNickPrivateKey = 88;
constexpr unsigned kSoNickReference = 148;

std::string HexID(uint32_t id) {
  char text[16];
  std::snprintf(text, sizeof text, "%x", id);
  return text;
}

bool Has(const Lines& lines, int number) { return CountStarting(lines, Prefix(number)) > 0; }
size_t ErrorLines(const Lines& lines) { return CountStarting(lines, "M:ERROR"); }

class ObjectRows : public WorkerBlockTest {
 protected:
  void SetUp() override {
    ToolTest::SetUp();
    ASSERT_NO_FATAL_FAILURE(StartFromTheBuiltDirectory());
    // The reference cache goes to the data directory: one of the world's.
    char old[1024] = {0};
    GetTulvaneDIBPath(old);
    oldDataDir_ = old;
    dataDir_ = fs::path(toolharness::UnitRoot()) / "var";
    fs::create_directories(dataDir_);
    TreeParamSet("q7r.server.vardir", dataDir_.c_str());
    ASSERT_EQ(mnlAcquireCIALock(), 0);
    ASSERT_NO_FATAL_FAILURE(OpenBlock());
    ASSERT_NO_FATAL_FAILURE(StartRun());
    mail().Take(kClient);
  }
  void TearDown() override {
    mnlSetAbortOperation(0);
    CloseBlock();
    mnlReleaseCIALock();
    TreeParamSet("q7r.server.vardir", oldDataDir_.empty() ? nullptr : oldDataDir_.c_str());
    ToolTest::TearDown();
  }

  // The single object repair of `id` as a client asks for it: every line
  // of the run. No cache file outlives it.
  Lines RepairObject(uint32_t id) {
    Lines lines = RunToEnd("repairSingleObject", {{"MENDREL:objectID", HexID(id)}});
    EXPECT_FALSE(fs::exists(fs::symlink_status(dataDir_ / mnlcache))) << "the cache outlived its run";
    EXPECT_EQ(mendkit::hashTable, nullptr);
    EXPECT_EQ(mendkit::listNumber, 0u);
    return lines;
  }

  // Logs the test and the tool in again at an interface version.
  void AtVersion(const char* version) {
    CloseBlock();
    mnlReleaseCIALock();
    ASSERT_EQ(LoginAtVersion(version), 0);
    ASSERT_NO_FATAL_FAILURE(OpenBlock());
  }

  static void Plant(uint32_t kind, const std::u16string& target) {
    ASSERT_EQ(TreeServerDamage(toolharness::UnitNetwork().a, kind, Full(target).c_str(), nullptr),
              0);
  }

  static uint16_t ReplicaNumber(uint32_t id) {
    EXPECT_EQ(SetLock(), 0);
    NBEntryH entry;
    const uint16_t replica = entry.use(id) == 0 ? entry.mts().replicaNum : 0;
    ClrLock();
    return replica;
  }

  // Whether a present "Reference" value of the entry names `id`.
  static bool ListsReference(uint32_t entryID, uint32_t id) {
    for (const std::vector<uint8_t>& value : PresentValues(entryID, kSoNickReference)) {
      uint32_t word = 0;
      if (value.size() < sizeof word) continue;
      std::memcpy(&word, value.data(), sizeof word);
      if (word == id) return true;
    }
    return false;
  }

  static int SetClass(uint32_t id, uint32_t classID) {
    return WriteExclusive([&] {
      NBEntryH entry;
      const int st = entry.use(id);
      return st != 0 ? st : entry.classID(classID);
    });
  }

  fs::path dataDir_;
  std::string oldDataDir_;
};

std::string Opening() { return MessageLine(1461); }

// An entry with a fault of its own and a reference its referenced entry
// does not list: its checks mend the stamp and mark the partition's change
// cache, then the reference check of it alone adds the missing
// "Reference" value at interface version 104 (above it, reports that only a
// rebuild mends it), and a second run finds nothing.
TEST_F(ObjectRows, AFaultyObjectIsRepaired) {
  const uint32_t user = IdOfName(Tree(u"CN=user.O=Org"));
  const uint32_t org = IdOfName(Tree(u"O=Org"));
  ASSERT_NE(user, kNoEntry);
  Plant(TREE_DAMAGE_UNINDEXED_REFERENCE, u"CN=user.O=Org");
  Lines lines = RepairObject(user);
  EXPECT_EQ(CountStarting(lines, Prefix(1672)), 1u) << Joined(lines);
  EXPECT_FALSE(ListsReference(org, user)) << "above 104 nothing is written";

  ASSERT_NO_FATAL_FAILURE(AtVersion("104"));
  Plant(TREE_DAMAGE_ILLEGAL_REPLICA, u"CN=user.O=Org");
  lines = RepairObject(user);
  ASSERT_GE(lines.size(), 5u) << Joined(lines);
  EXPECT_EQ(Lines(lines.begin(), lines.begin() + 4),
            (Lines{Opening(), MessageLine(3), lines[2], MessageLine(1463)}));
  EXPECT_EQ(lines[2].rfind(Prefix(821), 0), 0u) << lines[2];
  for (const int number : {1185, 1174, 1594}) {
    EXPECT_EQ(CountStarting(lines, Prefix(number)), 1u) << number << "\n" << Joined(lines);
  }
  EXPECT_EQ(CountStarting(lines, Prefix(1672)), 0u) << Joined(lines);
  EXPECT_LT(std::find_if(lines.begin(), lines.end(),
                         [](const std::string& l) { return l.rfind(Prefix(1174), 0) == 0; }),
            std::find(lines.begin(), lines.end(), MessageLine(1594)))
      << "the object's checks, then its references";
  EXPECT_EQ(Lines(lines.end() - 2, lines.end()),
            (Lines{"S:0:" + Text(1652), "M:*** END *** END"}));
  EXPECT_LT(ReplicaNumber(user), 1025);
  EXPECT_TRUE(ListsReference(org, user)) << "the missing reference is added";
  EXPECT_EQ(SetLock(), 0);
  NBPartitionH partition;
  NBEntryH entry;
  ASSERT_EQ(entry.use(user), 0);
  ASSERT_EQ(partition.use(entry.partitionID()), 0);
  EXPECT_NE(partition.flags() & 0x2u, 0u) << "the change cache is marked";
  ClrLock();
  lines = RepairObject(user);
  EXPECT_EQ(ErrorLines(lines), 0u) << Joined(lines);
  EXPECT_EQ(CountStarting(lines, Prefix(1185)), 0u) << Joined(lines);
  const auto check = std::find(lines.begin(), lines.end(), MessageLine(1594));
  ASSERT_NE(check, lines.end()) << Joined(lines);
  EXPECT_EQ(check[1].rfind("S:0:", 0), 0u) << "nothing found by the reference check";
}

// A replica's root: its checks, then its ring, then its references.
TEST_F(ObjectRows, APartitionRootsRingIsRepairedAfterItsCheck) {
  const uint32_t org = IdOfName(Tree(u"O=Org"));
  ASSERT_NE(org, kNoEntry);
  const Lines lines = RepairObject(org);
  const auto at = [&](int number) {
    return std::find_if(lines.begin(), lines.end(),
                        [&](const std::string& l) { return l.rfind(Prefix(number), 0) == 0; });
  };
  ASSERT_NE(at(1174), lines.end()) << Joined(lines);
  ASSERT_NE(at(243), lines.end()) << Joined(lines);
  EXPECT_LT(at(1174), at(243)) << Joined(lines);
  EXPECT_LT(at(243), at(1594)) << Joined(lines);
  EXPECT_EQ(ErrorLines(lines), 0u) << Joined(lines);
  EXPECT_EQ(CountStarting(lines, "S:0:"), 1u) << Joined(lines);
}

// The objects that are not repaired, or only in part: each run's report
// after the opening lines, and its status.
TEST_F(ObjectRows, ObjectsByKind) {
  const uint32_t vroot = NickToID(mendkit::kNickVirtualRoot);
  const uint32_t schemaObject = NickToID(kSoNickObjectClass);
  const std::string supervisor =
      Prefix(1467) + std::to_string(0x01000000) + " was not found,  Error: -702";
  const struct Case {
    const char* what;
    uint32_t id;
    uint32_t vrootClass;  // the virtual root's class before the run (0: as it is)
    std::string report;   // the line after the opening three (empty: none)
    int status;
  } cases[] = {
      {"the Supervisor", 0x01000000u, 0, supervisor, -702},
      {"the virtual root of another class", vroot, NickToID(kSoNickUnknown),
       MessageLine(1473, "-628"), -628},
      {"the virtual root", vroot, 0, MessageLine(1472), 0},
      {"a schema object", schemaObject, 0, MessageLine(1470), 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    if (c.vrootClass != 0) ASSERT_EQ(SetClass(vroot, c.vrootClass), 0);
    const Lines lines = RepairObject(c.id);
    ASSERT_EQ(lines.size(), 6u) << Joined(lines);
    EXPECT_EQ(lines[0], Opening());
    EXPECT_EQ(lines[3], c.report);
    EXPECT_EQ(lines[4].rfind("S:" + std::to_string(c.status) + ":", 0), 0u) << lines[4];
    EXPECT_EQ(Has(lines, 1594), false) << "no reference check after a refusal";
  }
  EXPECT_EQ(SetLock(), 0);
  NBEntryH entry;
  ASSERT_EQ(entry.use(vroot), 0);
  EXPECT_EQ(entry.classID(), mendkit::kReservedClassB) << "the class was set right";
  ClrLock();
}

// A target that does not exist: nothing repaired, no reference check, its
// store error as the status.
TEST_F(ObjectRows, AMissingObjectIsNotRepaired) {
  const Lines lines = RepairObject(0x7FFFFFF0u);
  ASSERT_EQ(lines.size(), 5u) << Joined(lines);
  EXPECT_EQ(lines[0], Opening());
  EXPECT_EQ(lines[3].rfind("S:-601:", 0), 0u) << lines[3];
  EXPECT_FALSE(Has(lines, 1463)) << Joined(lines);
}

// Names of entries this server holds only as references (B and C hold
// their replicas) give this server's IDs: the external reference "Seller"
// is repaired by its name as by its ID, and the partition of the
// subordinate reference "OU=Sales" is found by its root's name.
TEST_F(ObjectRows, NamesOfReferencesHeldHereGiveThisServersIDs) {
  const uint32_t seller = IdOfName(Tree(u"CN=Seller.OU=Sales.O=Org"));
  const uint32_t sales = IdOfName(Tree(u"OU=Sales.O=Org"));
  ASSERT_NE(seller, kNoEntry);
  ASSERT_NE(sales, kNoEntry);
  uint32_t salesPartition = kNoEntry;
  ASSERT_EQ(SetLock(), 0);
  {
    NBEntryH entry;
    EXPECT_EQ(entry.use(sales), 0);
    salesPartition = entry.partitionID();
  }
  ClrLock();
  uint32_t id = 0;
  EXPECT_EQ(mendkit::mnlGetIDFromDN("CN=Seller.OU=Sales.O=Org", &id), 0);
  EXPECT_EQ(id, seller);
  EXPECT_EQ(mendkit::mnlGetPartitionIDFromDN("OU=Sales.O=Org", &id), 0);
  EXPECT_EQ(id, salesPartition);

  const Lines byName =
      RunToEnd("repairSingleObject", {{"MENDREL:objectDN", "CN=Seller.OU=Sales.O=Org"}});
  const Lines byID = RepairObject(seller);
  ASSERT_GE(byName.size(), 2u) << Joined(byName);
  EXPECT_EQ(byName[byName.size() - 2].rfind("S:0:", 0), 0u) << Joined(byName);
  EXPECT_TRUE(Has(byName, 1594)) << Joined(byName);
  EXPECT_EQ(byName.size(), byID.size()) << Joined(byName) << "\n---\n" << Joined(byID);
  EXPECT_EQ(byName.back(), byID.back());
}

// A link planted at the cache's path is removed, never followed: its
// target keeps its bytes.
TEST_F(ObjectRows, APlantedLinkIsNotFollowed) {
  const fs::path target = dataDir_ / "kept";
  { std::ofstream(target) << "kept bytes"; }
  fs::create_symlink(target, dataDir_ / mnlcache);
  const Lines lines = RepairObject(IdOfName(Tree(u"CN=user.O=Org")));
  EXPECT_EQ(CountStarting(lines, "S:0:"), 1u) << Joined(lines);
  std::ifstream in(target);
  std::string kept;
  std::getline(in, kept);
  EXPECT_EQ(kept, "kept bytes");
  fs::remove(target);
}

// A cache path over 256 characters is refused: no cache, and no repair;
// the run says why and ends with that code.
TEST_F(ObjectRows, NoCacheNoRepair) {
  const uint32_t user = IdOfName(Tree(u"CN=user.O=Org"));
  TreeParamSet("q7r.server.vardir", ("/" + std::string(300, 'd')).c_str());
  const Lines lines = RunToEnd("repairSingleObject", {{"MENDREL:objectID", HexID(user)}});
  ASSERT_EQ(lines.size(), 7u) << Joined(lines);
  EXPECT_EQ(lines[3], MessageLine(1557, std::to_string(PMX_ERR_BAD_PARAM)));
  EXPECT_EQ(lines[4], MessageLine(1561, std::to_string(PMX_ERR_BAD_PARAM)));
  EXPECT_EQ(lines[5].rfind("S:" + std::to_string(PMX_ERR_BAD_PARAM) + ":", 0), 0u) << lines[5];
}

// A cancel while the object's repair waits on its write: the run ends
// with 1647 and -750, and neither the cache nor its index nor a lock
// outlives it.
TEST_F(ObjectRows, ACancelledRunLeavesNoCache) {
  Plant(TREE_DAMAGE_ILLEGAL_REPLICA, u"CN=user.O=Org");
  const uint32_t user = IdOfName(Tree(u"CN=user.O=Org"));
  // The test's shared lock holds the repair's write back.
  HeldLock lock;
  ASSERT_TRUE(lock.held());
  ASSERT_EQ(Code(Request(mendkit::kMethodPrefix + std::string("repairSingleObject"),
                         {{"MENDREL:objectID", HexID(user)}})),
            0);
  ASSERT_TRUE(mail().WaitForLine(Prefix(1185)));
  EXPECT_TRUE(fs::exists(dataDir_ / mnlcache)) << "the run holds its cache";
  EXPECT_EQ(Code(Request(mendkit::kMethodPrefix + std::string("cancelCurrentThread"), {})), 0);
  lock.Release();
  const Lines lines = mail().WaitForEnd(kClient);
  WaitForWorkers();
  ASSERT_GE(lines.size(), 3u) << Joined(lines);
  EXPECT_EQ(lines[lines.size() - 3], MessageLine(1647)) << Joined(lines);
  EXPECT_EQ(lines[lines.size() - 2].rfind("S:-750:", 0), 0u) << Joined(lines);
  EXPECT_FALSE(fs::exists(fs::symlink_status(dataDir_ / mnlcache)));
  EXPECT_EQ(mendkit::hashTable, nullptr);
  ASSERT_EQ(SetLockExclusive(), 0) << "no lock is left held";
  EXPECT_EQ(ClrLock(), 0);
}

TEST(HexDigits, AreTheSixteen) {
  std::string digits;
  for (int ch = 0; ch < 256; ++ch) {
    if (isDigitHex(ch)) digits += static_cast<char>(ch);
  }
  EXPECT_EQ(digits, "0123456789ABCDEFabcdef");
  EXPECT_FALSE(isDigitHex(-1));
}

// ---- the key-pair copy ----

// The entries of a partition of one class, the sample left out.
size_t OfClass(uint32_t partitionID, uint32_t classID, uint32_t sample) {
  EXPECT_EQ(SetLock(), 0);
  NBPartitionH partition;
  size_t count = 0;
  std::vector<uint32_t> stack;
  if (partition.use(partitionID) == 0) stack.push_back(partition.rootID());
  while (!stack.empty()) {
    NBEntryH entry;
    if (entry.use(stack.back()) != 0) break;
    stack.pop_back();
    if (entry.partitionID() != partitionID) continue;
    if (entry.classID() == classID && entry.id() != sample) ++count;
    for (int st = entry.child(); st == 0; st = entry.sibling()) stack.push_back(entry.id());
  }
  ClrLock();
  return count;
}

// "cloneGS" over a class with 4096 objects in the partition: the count is
// told after 2048 and 4096 objects and at the end; each object gains the
// sample server's keys, and one that has a public key of its own gains only
// the private key.
TEST_F(ObjectRows, KeyCopyOverFourThousandObjects) {
  const uint32_t org = IdOfName(Tree(u"O=Org"));
  const uint32_t user = IdOfName(Tree(u"CN=user.O=Org"));
  const uint32_t server = IdOfName(Tree(u"CN=A.O=Org"));
  ASSERT_NE(org, kNoEntry);
  ASSERT_NE(user, kNoEntry);
  ASSERT_NE(server, kNoEntry);
  ASSERT_EQ(SetLock(), 0);
  NBEntryH entry;
  ASSERT_EQ(entry.use(user), 0);
  const uint32_t userClass = entry.classID();
  const uint32_t partition = entry.partitionID();
  ClrLock();
  const size_t present = OfClass(partition, userClass, server);
  constexpr size_t kObjects = 4096;
  ASSERT_LT(present, kObjects);
  const std::string ownKey = "a public key of its own";
  uint32_t withKey = 0;
  ASSERT_EQ(WriteExclusive([&] {
              NBEntryH parent;
              if (int st = parent.use(org)) return st;
              for (size_t i = present; i < kObjects; ++i) {
                std::vector<uint16_t> name = {u'C', u'N', u'=', u'k'};
                for (const char digit : std::to_string(i)) name.push_back(static_cast<uint16_t>(digit));
                name.push_back(0);
                NBEntryH child;
                if (int st = parent.insertChild(name.data(), DotDelims, userClass, kEntryPresent,
                                                nullptr, child)) {
                  return st;
                }
                if (withKey == 0) withKey = child.id();
              }
              NBEntryH keyed;
              if (int st = keyed.use(withKey)) return st;
              TIMESTAMP ts{};
              if (int st = mendkit::mnlGetTimeStamps(1, keyed.partitionID(), withKey, &ts)) return st;
              return keyed.insertAttributeValue(NickToID(kSoNickPublicKey), kValuePresent, &ts,
                                                ownKey.size(), ownKey.data(), nullptr);
            }),
            0);
  ASSERT_EQ(OfClass(partition, userClass, server), kObjects);
  ASSERT_EQ(Code(Request("cloneGS", {{"rangenum", HexID(partition)},
                                     {"embryonum", HexID(server)},
                                     {"clonefactor", "User"}})),
            0);
  const Lines lines = mail().WaitForEnd(kClient);
  WaitForWorkers();
  const Lines expected = {MessageLine(1641),       MessageLine(3),
                          MessageLine(1645, "2048"), MessageLine(1645, "4096"),
                          MessageLine(1645, "4096")};
  ASSERT_GE(lines.size(), 8u) << Joined(lines);
  EXPECT_EQ(Lines(lines.begin(), lines.begin() + 2), Lines(expected.begin(), expected.begin() + 2));
  EXPECT_EQ(Lines(lines.begin() + 3, lines.end() - 2), Lines(expected.begin() + 2, expected.end()));
  EXPECT_EQ(lines[lines.size() - 2].rfind("S:0:", 0), 0u) << Joined(lines);
  const auto publicKey = PresentValues(server, kSoNickPublicKey);
  const auto privateKey = PresentValues(server, kSoNickPrivateKey);
  ASSERT_EQ(publicKey.size(), 1u);
  ASSERT_EQ(privateKey.size(), 1u);
  EXPECT_EQ(PresentValues(user, kSoNickPublicKey), publicKey);
  EXPECT_EQ(PresentValues(user, kSoNickPrivateKey), privateKey);
  EXPECT_EQ(PresentValues(withKey, kSoNickPublicKey),
            (std::vector<std::vector<uint8_t>>{{ownKey.begin(), ownKey.end()}}));
  EXPECT_EQ(PresentValues(withKey, kSoNickPrivateKey), privateKey);
  EXPECT_EQ(PresentValues(withKey + 1, kSoNickPublicKey), publicKey);
}

}  // namespace
}  // namespace mendtest
