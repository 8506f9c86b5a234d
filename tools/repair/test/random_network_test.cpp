// Seeded random sequences on the sample network: ordinary writes on A and
// B, each holding a read/write replica of a partition the other masters
// (overwrites, adds and clears of one attribute, also on both before a
// round among them), rounds, a server switched off and on again, damage of
// every kind the planted-fault table knows on A, then the replica check
// (which mends as A's own writes what it can, and ends non-zero where it
// cannot), the local repair, a receive from the master, an epoch with
// every value, and stores closed and opened again. After each sequence,
// and rounds until the copies agree, every holder of a partition holds the
// same entries, classes, flags and present values, an attribute only ever
// overwritten or cleared holds at most one present value, and both the
// replica check and the local repair find nothing. Damage a check could
// not mend stays A's: A's record of that entry may differ, but no other
// holder ever takes it. A failing case names its seed and its steps.
//
// The seeds: 1 to MENDKIT_RANDOM_SEEDS (4 when unset); MENDKIT_RANDOM_FIRST
// moves the first one, so one failing seed can be run alone.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <memory>
#include <random>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "dirclient/servers.h"
#include "fixture.h"
#include "mendkit/mendkit.h"
#include "operations.h"
#include "repair_run.h"
#include "tool.h"
#include "schemaengine/engine.h"
#include "tree/agent.h"
#include "tree/dslogin.h"
#include "tree/tkc.h"
#include "treestore/compare.h"
#include "treestore/datadir.h"
#include "treestore/entries.h"
#include "treestore/partitions.h"
#include "treestore/schema.h"
#include "treestore/store.h"
#include "treestore/types.h"
#include "treestore/values.h"
#include "unit_world.h"

namespace mendtest {
namespace {

#define T0 u"T=TULVANE_TREE"
constexpr char16_t kRoot[] = T0;
constexpr char16_t kOrg[] = u"O=Org." T0;
constexpr char16_t kSales[] = u"OU=Sales.O=Org." T0;

const uint16_t* U(const std::u16string& s) { return reinterpret_cast<const uint16_t*>(s.c_str()); }

std::string Utf8(const std::u16string& s) {
  std::string out;
  for (char16_t c : s) out += static_cast<char>(c);
  return out;
}

struct Environment : ::testing::Environment {
  void SetUp() override {
    toolharness::UnitWorldSetup setup{"mendkit", mendkitGetBuiltInMsgTable(), "",
                                      ProgressMethods(), {}};
    setup.network = true;
    toolharness::StartUnitWorld(setup);
    toolharness::UnitLangMgr().AddMessage("common", "en", 219, "No such entry");
  }
  void TearDown() override { toolharness::StopUnitWorld(); }
};
[[maybe_unused]] auto* env = ::testing::AddGlobalTestEnvironment(new Environment);

std::vector<uint32_t> Seeds() {
  auto number = [](const char* name, uint32_t fallback) {
    const char* text = std::getenv(name);
    return text != nullptr && *text != 0 ? static_cast<uint32_t>(std::strtoul(text, nullptr, 10))
                                         : fallback;
  };
  const uint32_t first = number("MENDKIT_RANDOM_FIRST", 1);
  const uint32_t count = number("MENDKIT_RANDOM_SEEDS", 4);
  std::vector<uint32_t> out;
  for (uint32_t i = 0; i < count; ++i) out.push_back(first + i);
  return out;
}

// The entries the writes change, each with the partition that holds it.
struct Target {
  const char16_t* name;
  const char16_t* partition;
};
const Target kTargets[] = {
    {u"O=Depot." T0, kRoot},
    {u"CN=Staff.O=Depot." T0, kRoot},
    {u"CN=user.O=Org." T0, kOrg},
    {u"OU=Sales.O=Org." T0, kSales},
};

// Damage planted in A's copies, every kind of the planted-fault table: the
// checks mend each as a write of A's own or report it, and a receive gives
// A the good copy back (of "O=Org" from B, its master; of the root, whose
// master A is, from a partner of its ring). Stamps a year ahead are left
// out: they are a change like any other, which A's next write sends on,
// and the check only names the operator's remedy for them.
struct Damage {
  const char* label;
  uint32_t kind;
  const char16_t* entry;    // the damaged entry
  const char* other = nullptr;  // the kind's second name, if it takes one
};
#define USER u"CN=user.O=Org." T0
#define SELLER u"CN=Seller.OU=Sales.O=Org." T0
const Damage kDamages[] = {
    {"illegal class", TREE_DAMAGE_BAD_CLASS, u"O=Depot." T0},
    {"illegal class", TREE_DAMAGE_BAD_CLASS, u"CN=Staff.O=Depot." T0},
    {"illegal class", TREE_DAMAGE_BAD_CLASS, USER},
    {"parent not a container", TREE_DAMAGE_PARENT_NOT_CONTAINER, u"O=Depot." T0},
    {"class not effective", TREE_DAMAGE_NOT_EFFECTIVE_CLASS, USER},
    {"class not effective", TREE_DAMAGE_NOT_EFFECTIVE_CLASS, u"O=Depot." T0},
    {"class Unknown", TREE_DAMAGE_UNKNOWN_CLASS, USER},
    {"class Unknown", TREE_DAMAGE_UNKNOWN_CLASS, u"O=Depot." T0},
    {"illegal containment", TREE_DAMAGE_BAD_CONTAINMENT, USER},
    {"illegal containment", TREE_DAMAGE_BAD_CONTAINMENT, u"O=Depot." T0},
    {"no mandatory value", TREE_DAMAGE_NO_MANDATORY, USER},
    {"disallowed attribute", TREE_DAMAGE_DISALLOWED_ATTRIBUTE, USER},
    {"no Object Class", TREE_DAMAGE_NO_OBJECT_CLASS, USER},
    {"deleted class value", TREE_DAMAGE_DELETED_CLASS_VALUE, USER},
    {"base class flag", TREE_DAMAGE_BASE_CLASS_FLAG, USER},
    {"not present with values", TREE_DAMAGE_NOT_PRESENT_VALUES, USER},
    {"not present with values", TREE_DAMAGE_NOT_PRESENT_VALUES, u"O=Depot." T0},
    {"undefined attribute", TREE_DAMAGE_UNDEFINED_ATTRIBUTE, USER},
    {"illegal syntax", TREE_DAMAGE_BAD_SYNTAX, USER},
    {"short key", TREE_DAMAGE_SHORT_KEY, USER},
    {"damaged optional value", TREE_DAMAGE_DAMAGED_VALUE, USER, "Group Membership"},
    {"damaged mandatory value", TREE_DAMAGE_DAMAGED_VALUE, USER, "CN"},
    {"old address", TREE_DAMAGE_OLD_ADDRESS, u"CN=L.O=Org." T0},
    {"present obituary", TREE_DAMAGE_OBITUARY, USER},
    {"bad ID in a list", TREE_DAMAGE_BAD_ID_IN_LIST, USER},
    {"naming flag on another value", TREE_DAMAGE_NAMING_FLAG_INVALID, USER},
    {"no naming value", TREE_DAMAGE_NO_NAMING_VALUE, USER},
    {"alias of another class", TREE_DAMAGE_ALIAS_CLASS, USER, "CN=Staff.O=Depot.T=TULVANE_TREE"},
    {"stale modification stamp", TREE_DAMAGE_STALE_MOD_STAMP, USER},
    {"duplicate inherited rights", TREE_DAMAGE_DUPLICATE_INHERITED_ACL, USER},
    // A holds "CN=Seller" as an external reference, of no replica of its.
    {"external reference not present", TREE_DAMAGE_EXTREF_NOT_PRESENT, SELLER},
    {"external reference unlinked", TREE_DAMAGE_EXTREF_UNLINKED, SELLER},
    {"external reference linked, no class", TREE_DAMAGE_EXTREF_LINKED_NO_CLASS, SELLER},
    {"external reference with a value", TREE_DAMAGE_EXTREF_EXTRA_VALUE, SELLER},
};
#undef USER
#undef SELLER

class RandomNetwork : public LocalRepairTest, public ::testing::WithParamInterface<uint32_t> {
 protected:
  void SetUp() override {
    ASSERT_NO_FATAL_FAILURE(toolharness::RestoreUnitWorld());
    ASSERT_NO_FATAL_FAILURE(LogIn());
    LocalRepairTest::SetUp();
  }
  void TearDown() override {
    const TreeSampleNetwork& n = Net();
    for (int32_t s : {n.b, n.c}) TreeServerSetOnline(s, 1);
    LocalRepairTest::TearDown();
    if (login_ != TKC_NO_CONTEXT) TKCFreeContext(login_);
  }

  void LogIn() {
    if (login_ != TKC_NO_CONTEXT) TKCFreeContext(login_);
    login_ = TKC_NO_CONTEXT;
    uint32_t entry = 0;
    ASSERT_EQ(TreeLoginContext(U(u".TULVANE_TREE."), U(u"admin.Org"),
                               toolharness::UnitPassword().c_str(), &login_, &entry),
              0);
    Manager().loggedIn = {kClient, kOther};
    Manager().loginContext = login_;
    Manager().userName = u"CN=admin.O=Org.T=TULVANE_TREE";
  }

  static const TreeSampleNetwork& Net() { return toolharness::UnitNetwork(); }

  // What happened so far, for a failure's message.
  std::string Trace() const {
    std::string out = "seed " + std::to_string(GetParam()) + " (MENDKIT_RANDOM_FIRST=" +
                      std::to_string(GetParam()) + " MENDKIT_RANDOM_SEEDS=1), steps:\n";
    for (size_t i = 0; i < steps_.size(); ++i)
      out += "  " + std::to_string(i + 1) + ". " + steps_[i] + "\n";
    return out;
  }
  void Step(const std::string& what) { steps_.push_back(what); }

  // A request of the tool run to its end: its lines.
  std::vector<std::string> Method(const std::string& method, const toolharness::Children& children) {
    EXPECT_EQ(Code(Request("kastrin.tulvane.mendrel." + method, children)), 0) << Trace();
    std::vector<std::string> lines = mail().WaitForEnd(kClient);
    WaitForWorkers();
    return lines;
  }
  static std::string Status(const std::vector<std::string>& lines) {
    return lines.size() >= 2 ? lines[lines.size() - 2] : std::string();
  }

  // The replica check of every replica A holds: the errors it counted.
  long ReplicaCheck(std::string* status, std::string* all = nullptr) {
    mendkit::ResetTotalErrors();
    const std::vector<std::string> lines = Method("repairEveryReplica", {{"MENDREL:Xclude", ""}});
    *status = Status(lines);
    if (all != nullptr) *all = Joined(lines);
    return mendkit::TotalErrors();
  }

  // Changes the entry's "Description" on A or B, as that server: an
  // overwrite, an added value or a clear.
  int Describe(bool onB, const std::u16string& entry, const std::u16string& text,
               uint32_t operation = TKC_MODIFY_OVERWRITE) {
    if (operation == TKC_MODIFY_ADD_VALUE) added_.insert(entry);
    return ChangeDescription(operation, entry, text, onB ? u"CN=B.O=Org." T0 : u"CN=A.O=Org." T0);
  }
  static const char* OperationName(uint32_t operation) {
    return operation == TKC_MODIFY_ADD_VALUE        ? "add"
           : operation == TKC_MODIFY_CLEAR_ATTRIBUTE ? "clear"
                                                     : "overwrite";
  }

  // One server's store, opened for the test alone while the servers idle.
  struct View {
    std::unique_ptr<treestore::DataDir> dir;
    std::unique_ptr<treestore::Store> store;
  };
  View Open(int32_t server) {
    std::string path = toolharness::UnitDataDir();
    if (server == Net().b) path = toolharness::UnitRoot() + "/network/b";
    if (server == Net().c) path = toolharness::UnitRoot() + "/network/c";
    View v;
    EXPECT_EQ(treestore::DataDir::open(path, false, &v.dir), 0) << path;
    if (v.dir) EXPECT_EQ(treestore::Store::open(*v.dir, "", treestore::StoreOptions{}, &v.store), 0);
    return v;
  }
  static uint32_t PartitionOf(treestore::Store& s, const std::u16string& root) {
    uint32_t id = 0;
    treestore::PartitionRecord p;
    if (treestore::Entries(s).resolve(root, &id) != 0) return 0;
    if (treestore::Partitions(s).byRoot(id, &p) != 0) return 0;
    return p.id;
  }

  // Where the copies of every partition differ in what a reader sees (the
  // entries, their classes and flags, their present values, not the
  // stamps), and each entry whose "Description" holds more than one
  // present value; "" when nowhere.
  std::string Differences() {
    struct Holding {
      const char16_t* root;
      std::vector<int32_t> holders;
    };
    const Holding holdings[] = {{kRoot, {Net().a, Net().b, Net().c}},
                                {kOrg, {Net().a, Net().b}},
                                {kSales, {Net().c, Net().b}}};
    const char* names[] = {"A", "B", "C"};
    auto name = [&](int32_t s) {
      return std::string(s == Net().a ? names[0] : s == Net().b ? names[1] : names[2]);
    };
    std::string out;
    for (const Holding& h : holdings) {
      std::vector<View> views;
      for (int32_t s : h.holders) views.push_back(Open(s));
      for (View& v : views)
        if (!v.store) return "a store did not open";
      for (size_t k = 0; k + 1 < views.size(); ++k)
      for (size_t i = k + 1; i < views.size(); ++i) {
        std::string text;
        const int st = treestore::ComparePartitionCopies(
            *views[k].store, PartitionOf(*views[k].store, h.root), *views[i].store,
            PartitionOf(*views[i].store, h.root), &text);
        if (st != 0) {
          out += "compare " + std::to_string(st) + "\n";
          continue;
        }
        // Stamps are each write's own: what differs in them alone is left
        // out, and a value counts when its bytes are missing on the other
        // side.
        std::multiset<std::string> left, right;
        std::string kept;
        size_t at = 0;
        while (at < text.size()) {
          size_t end = text.find('\n', at);
          if (end == std::string::npos) end = text.size();
          const std::string line = text.substr(at, end - at);
          at = end + 1;
          if (line.find(": creation ") != std::string::npos ||
              line.find(": modification ") != std::string::npos)
            continue;
          // A's record of an entry whose damage no check could mend.
          if ((h.holders[k] == Net().a || h.holders[i] == Net().a) && UnmendedLine(line)) continue;
          const size_t first_side = line.find(": value only in the first copy: ");
          const size_t second_side = line.find(": value only in the second copy: ");
          const size_t cut = line.find(" created ");
          if (first_side != std::string::npos)
            left.insert(line.substr(0, first_side) + ": " +
                        line.substr(first_side + 32, cut - first_side - 32));
          else if (second_side != std::string::npos)
            right.insert(line.substr(0, second_side) + ": " +
                         line.substr(second_side + 33, cut - second_side - 33));
          else
            kept += line + "\n";
        }
        for (const std::string& v : left)
          if (!right.count(v)) kept += "value only on " + name(h.holders[k]) + ": " + v + "\n";
        for (const std::string& v : right)
          if (!left.count(v)) kept += "value only on " + name(h.holders[i]) + ": " + v + "\n";
        if (!kept.empty())
          out += Utf8(h.root) + " " + name(h.holders[k]) + "/" + name(h.holders[i]) + ":\n" + kept;
      }
      // An overwrite leaves one value of the attribute on every holder, as
      // long as no value was added to it.
      for (size_t i = 0; i < views.size(); ++i) {
        treestore::Store& s = *views[i].store;
        uint32_t description = 0;
        if (treestore::Schema(s).findByName(false, u"Description", &description) != 0) continue;
        for (const Target& t : kTargets) {
          if (std::u16string(t.partition) != h.root || added_.count(t.name)) continue;
          uint32_t id = 0;
          if (treestore::Entries(s).resolve(t.name, &id) != 0) continue;
          int present = 0;
          treestore::Values(s).forEachInPartition(
              PartitionOf(s, h.root), [&](const treestore::ValueRecord& v) {
                if (v.entry == id && v.attr == description && (v.flags & treestore::kValuePresent))
                  ++present;
                return 0;
              });
          if (present > 1)
            out += name(h.holders[i]) + ": " + Utf8(t.name) + " holds " + std::to_string(present) +
                   " present Description values\n";
        }
      }
    }
    return out;
  }

  // Every holder's entries of the three partitions: "server partition
  // entry" and its class's name and flags. The sequences remove no entry
  // and change no entry's class: what this gives after them is what it gave
  // before, but for the entries they made and A's record of damage no check
  // could mend.
  std::map<std::string, std::string> Classes() {
    const std::pair<const char16_t*, std::vector<int32_t>> holdings[] = {
        {kRoot, {Net().a, Net().b, Net().c}}, {kOrg, {Net().a, Net().b}}, {kSales, {Net().b, Net().c}}};
    std::map<std::string, std::string> out;
    for (const auto& [root, holders] : holdings) {
      for (int32_t server : holders) {
        View v = Open(server);
        if (!v.store) continue;
        treestore::Entries entries(*v.store);
        const std::string who = server == Net().a ? "A " : server == Net().b ? "B " : "C ";
        entries.forEachInPartition(PartitionOf(*v.store, root), [&](const treestore::EntryRecord& e) {
          std::u16string dn;
          treestore::EntryRecord cls;
          entries.distinguishedName(e.id, &dn);
          const std::string name = entries.get(e.classId, &cls) == 0 ? Utf8(cls.rdn) : "(none)";
          out[who + Utf8(dn)] = name + " flags 0x" + [&] {
            char b[16];
            std::snprintf(b, sizeof b, "%x", e.flags);
            return std::string(b);
          }();
          return 0;
        });
      }
    }
    return out;
  }
  std::string ClassChanges(const std::map<std::string, std::string>& before,
                           const std::map<std::string, std::string>& after) const {
    std::string out;
    for (const auto& [entry, cls] : before) {
      if (entry.rfind("A ", 0) == 0 && unmended_.count(std::u16string(entry.begin() + 2, entry.end())))
        continue;
      auto it = after.find(entry);
      if (it == after.end()) out += entry + ": gone (was " + cls + ")\n";
      else if (it->second != cls) out += entry + ": " + cls + " -> " + it->second + "\n";
    }
    // The entries a sequence made ("OU=s<seed>e<n>") are compared across holders.
    for (const auto& [entry, cls] : after)
      if (!before.count(entry) && entry.find(" OU=s") == std::string::npos)
        out += entry + ": new, " + cls + "\n";
    return out;
  }

  // Every server on and rounds until the copies agree (at most eight).
  std::string Settle() {
    for (int32_t s : {Net().b, Net().c}) EXPECT_EQ(TreeServerSetOnline(s, 1), 0);
    std::string differences;
    for (int round = 0; round < 8; ++round) {
      TreeNetworkSyncRound();
      differences = Differences();
      if (differences.empty()) break;
    }
    return differences;
  }

  // The schema tool's global schema update on A, with the schema tool's
  // hooks, on the agent interface the repair tool attaches.
  static int SchemaUpdate() {
    int rc = mendkit::mnlAcquireCIALock();
    if (rc != 0) return rc;
    const EngineHooks repair = CurrentEngineHooks();
    SetEngineHooks(SchemaToolHooks());
    rc = GlobalSchemaUpdate();
    SetEngineHooks(repair);
    const int released = mendkit::mnlReleaseCIALock();
    return rc != 0 ? rc : released;
  }

  // What a write of `entry`'s "Description" may answer besides 0: on A, for
  // an entry that damage made not present there, or below one (the check
  // mends its values to match), -601 until a copy gives it back.
  int WriteCode(bool onB, const std::u16string& entry) {
    if (onB || notPresentOnA_.empty()) return 0;
    View v = Open(Net().a);
    if (!v.store) return 0;
    treestore::Entries entries(*v.store);
    uint32_t id = 0;
    if (entries.resolve(entry, &id) != 0) return 0;
    for (treestore::EntryRecord e; id != 0 && entries.get(id, &e) == 0; id = e.parent) {
      std::u16string dn;
      if (entries.distinguishedName(id, &dn) == 0 && notPresentOnA_.count(dn) &&
          !(e.flags & treestore::kEntryPresent))
        return DS_ERR_NO_SUCH_ENTRY;
    }
    return 0;
  }

  // The name of the class of A's record of `dn`.
  std::string ClassOnA(const std::u16string& dn) {
    View v = Open(Net().a);
    if (!v.store) return "";
    treestore::Entries entries(*v.store);
    uint32_t id = 0;
    treestore::EntryRecord e, cls;
    if (entries.resolve(dn, &id) != 0 || entries.get(id, &e) != 0) return "";
    return entries.get(e.classId, &cls) == 0 ? Utf8(cls.rdn) : "(none)";
  }

  // Whether a line of the comparison is of an entry whose damage on A no
  // check could mend.
  bool UnmendedLine(const std::string& line) const {
    for (const std::u16string& dn : unmended_) {
      const std::string head = Utf8(dn) + ": ";
      if (line.compare(0, head.size(), head) == 0) return true;
    }
    return false;
  }

  int32_t login_ = TKC_NO_CONTEXT;
  std::vector<std::string> steps_;
  std::set<std::u16string> added_;     // entries whose "Description" had a value added
  std::set<std::u16string> damaged_;   // entries damaged on A
  std::set<std::u16string> notPresentOnA_;  // entries damage made not present on A
  std::set<std::u16string> unmended_;  // entries whose damage on A a check could not mend
};

TEST_P(RandomNetwork, CopiesAgreeAndChecksFindNothing) {
  std::mt19937 random(GetParam());
  auto pick = [&](uint32_t n) { return static_cast<uint32_t>(random() % n); };
  const int32_t servers[] = {Net().a, Net().b, Net().c};
  const char* serverNames[] = {"A", "B", "C"};
  int32_t off = -1;  // B or C while switched off
  int written = 0, made = 0;
  bool depotDamaged = false;  // A's O=Depot damaged in this sequence
  auto text = [&] {
    ++written;
    const std::string s = "s" + std::to_string(GetParam()) + "w" + std::to_string(written);
    return std::u16string(s.begin(), s.end());
  };
  const std::map<std::string, std::string> classes = Classes();
  ASSERT_FALSE(classes.empty());
  const uint32_t operations[] = {TKC_MODIFY_OVERWRITE, TKC_MODIFY_OVERWRITE, TKC_MODIFY_ADD_VALUE,
                                 TKC_MODIFY_CLEAR_ATTRIBUTE};
  auto operation = [&] { return operations[pick(4)]; };

  const int count = 8 + static_cast<int>(pick(6));
  for (int i = 0; i < count; ++i) {
    switch (pick(12)) {
      case 0:
      case 1: {  // one change, on A or B
        const Target& t = kTargets[pick(4)];
        // "OU=Sales" is held by B (and C), not by A.
        bool onB = pick(2) == 1 || std::u16string(t.partition) == kSales;
        if (onB && off == Net().b) {
          if (std::u16string(t.partition) == kSales) break;
          onB = false;
        }
        const std::u16string value = text();
        const uint32_t op = operation();
        const int rc = Describe(onB, t.name, value, op);
        Step(std::string(OperationName(op)) + " on " + (onB ? "B " : "A ") + Utf8(t.name) +
             " Description " + Utf8(value) + " -> " + std::to_string(rc));
        EXPECT_TRUE(rc == 0 || rc == WriteCode(onB, t.name)) << rc << "\n" << Trace();
        break;
      }
      case 2: {  // changes of one attribute on A and on B before a round
        if (off == Net().b) break;
        const Target& t = kTargets[pick(3)];
        const bool bFirst = pick(2) == 1;
        const std::u16string first = text(), second = text();
        const uint32_t op1 = operation(), op2 = operation();
        const int rc1 = Describe(bFirst, t.name, first, op1);
        const int rc2 = Describe(!bFirst, t.name, second, op2);
        Step(std::string("changes of ") + Utf8(t.name) + " Description: " +
             (bFirst ? "B " : "A ") + OperationName(op1) + " " + Utf8(first) + ", then " +
             (bFirst ? "A " : "B ") + OperationName(op2) + " " + Utf8(second) + " -> " +
             std::to_string(rc1) + "/" + std::to_string(rc2));
        EXPECT_TRUE(rc1 == 0 || rc1 == WriteCode(bFirst, t.name)) << rc1 << "\n" << Trace();
        EXPECT_TRUE(rc2 == 0 || rc2 == WriteCode(!bFirst, t.name)) << rc2 << "\n" << Trace();
        break;
      }
      case 3:
      case 4:
        Step("round -> " + std::to_string(TreeNetworkSyncRound()));
        break;
      case 5: {  // B or C off, or back on
        if (off >= 0) {
          Step(std::string(off == Net().b ? "B" : "C") + " on");
          EXPECT_EQ(TreeServerSetOnline(off, 1), 0) << Trace();
          off = -1;
        } else {
          off = pick(2) == 0 ? Net().b : Net().c;
          Step(std::string(off == Net().b ? "B" : "C") + " off");
          EXPECT_EQ(TreeServerSetOnline(off, 0), 0) << Trace();
        }
        break;
      }
      case 6: {  // damage on A, then the replica check
        const Damage& d = kDamages[pick(sizeof kDamages / sizeof kDamages[0])];
        const int rc = TreeServerDamage(Net().a, d.kind, Utf8(d.entry).c_str(), d.other);
        if (std::u16string(d.entry) == u"O=Depot." T0) depotDamaged = true;
        std::string status;
        const long errors = ReplicaCheck(&status);
        Step(std::string("damage on A: ") + d.label + " of " + Utf8(d.entry) + " -> " +
             std::to_string(rc) + "; repairEveryReplica: " + std::to_string(errors) +
             " errors, " + status);
        if (rc == 0) damaged_.insert(d.entry);
        if (rc == 0 && d.kind == TREE_DAMAGE_NOT_PRESENT_VALUES) notPresentOnA_.insert(d.entry);
        // Presence changed on disk leaves the parent's count of present
        // children behind, which the local repair mends: the operator runs it.
        if (rc == 0 && (d.kind == TREE_DAMAGE_NOT_PRESENT_VALUES ||
                        d.kind == TREE_DAMAGE_EXTREF_NOT_PRESENT)) {
          const Outcome o = Run({{"MENDREL:Defaults", ""}});
          Step("repairLocalDatabase on A: " + std::to_string(o.errors) + " errors, status " +
               std::to_string(o.status));
        }
        if (rc == 0 && status.rfind("S:0:", 0) != 0) unmended_.insert(d.entry);
        // -601: nothing of the kind left to damage, as on an entry an
        // earlier check converted to Unknown (it has no mandatory value).
        EXPECT_TRUE(rc == 0 || rc == DS_ERR_NO_SUCH_ENTRY) << rc << "\n" << Trace();
        // An operator's next change of that entry, made on A (where A holds
        // it in a replica).
        if (pick(2) == 0 && std::u16string(d.entry).find(u"OU=Sales") == std::u16string::npos) {
          const std::u16string value = text();
          const int written = Describe(false, d.entry, value);
          Step("write on A " + Utf8(d.entry) + " Description " + Utf8(value) + " -> " +
               std::to_string(written));
          EXPECT_TRUE(written == 0 || written == WriteCode(false, d.entry))
              << written << "\n" << Trace();
        }
        break;
      }
      case 7: {  // the local repair, or the receive of "O=Org" from B
        if (pick(2) == 0) {
          const Outcome o = Run({{"MENDREL:Defaults", ""}});
          Step("repairLocalDatabase on A: " + std::to_string(o.errors) + " errors, status " +
               std::to_string(o.status));
        } else {
          if (off == Net().b) break;
          const std::vector<std::string> lines =
              Method("receiveAllObjectsFromMaster",
                     {{"MENDREL:partitionDN", "O=Org"}, {"MENDREL:serverDN", "CN=A.O=Org"}});
          Step("receiveAllObjectsFromMaster O=Org on A: " + Status(lines));
        }
        break;
      }
      case 8: {  // an epoch of the root, every value stamped anew
        if (off >= 0) break;
        const std::vector<std::string> lines =
            Method("declareNewEpoch", {{"MENDREL:partitionDN", "TULVANE_TREE"},
                                       {"MENDREL:AllValues", ""},
                                       {"MENDREL:Xclude", ""}});
        Step("declareNewEpoch TULVANE_TREE AllValues on A: " + Status(lines));
        break;
      }
      case 9: {  // a server's store closed and opened again
        const uint32_t which = pick(3);
        const int32_t s = servers[which];
        if (s == off) break;
        const int closed = TreeServerSetDatabaseOpen(s, 0);
        const int opened = TreeServerSetDatabaseOpen(s, 1);
        Step(std::string("restart of ") + serverNames[which] + "'s store -> " +
             std::to_string(closed) + "/" + std::to_string(opened));
        EXPECT_EQ(closed, 0) << Trace();
        EXPECT_EQ(opened, 0) << Trace();
        break;
      }
      case 10: {  // a new container below O=Depot, made on A or B, that no round carried yet
        const bool onB = pick(2) == 1;
        if (onB && off == Net().b) break;
        // A's own containment check would refuse it below a damaged O=Depot.
        if (!onB && depotDamaged) break;
        const std::string rdn = "OU=s" + std::to_string(GetParam()) + "e" + std::to_string(++made);
        const int rc = TreeServerPlantEntry(onB ? Net().b : Net().a, "O=Depot.T=TULVANE_TREE",
                                            rdn.c_str(), "Organizational Unit", nullptr);
        Step(std::string("new entry on ") + (onB ? "B " : "A ") + rdn + ".O=Depot -> " +
             std::to_string(rc));
        EXPECT_EQ(rc, 0) << Trace();
        break;
      }
      case 11: {  // the global schema update on A, with what is in flight
        const int rc = SchemaUpdate();
        Step("global schema update on A -> " + std::to_string(rc));
        EXPECT_EQ(rc, 0) << Trace();
        break;
      }
    }
    if (HasFatalFailure()) return;
  }
  off = -1;
  // Every server on and two rounds; then the good copies of "O=Org" and of
  // the root, for what A mended as its own.
  for (int32_t s : {Net().b, Net().c}) EXPECT_EQ(TreeServerSetOnline(s, 1), 0);
  for (int round = 0; round < 2; ++round) TreeNetworkSyncRound();
  Step("(end) every server on, two rounds");
  for (const char* partition : {"O=Org", "TULVANE_TREE"}) {
    const std::vector<std::string> lines =
        Method("receiveAllObjectsFromMaster",
               {{"MENDREL:partitionDN", partition}, {"MENDREL:serverDN", "CN=A.O=Org"}});
    Step(std::string("(end) receiveAllObjectsFromMaster ") + partition + " on A: " + Status(lines));
  }
  // What a check ended non-zero on, or left as class Unknown once A took
  // the good copies back (raw Unknown names no class to give back), stays
  // A's alone.
  for (const std::u16string& dn : damaged_)
    if (ClassOnA(dn) == "Unknown") unmended_.insert(dn);
  std::string differences = Settle();
  Step("(end) rounds until the copies agree");
  EXPECT_EQ(differences, "") << Trace();
  EXPECT_EQ(ClassChanges(classes, Classes()), "") << Trace();
  // The checks find nothing, but damage of A's they could not mend, which
  // they report again.
  std::string status, report;
  const long replicaErrors = ReplicaCheck(&status, &report);
  if (unmended_.empty()) EXPECT_EQ(replicaErrors, 0) << report << "\n" << Trace();
  const Outcome local = Run({{"MENDREL:Defaults", ""}});
  if (unmended_.empty()) EXPECT_EQ(local.errors, 0) << Dump(local) << Trace();
  EXPECT_EQ(local.status, 0) << Dump(local) << Trace();
  // What the checks wrote changes no other copy.
  Step("(end) repairEveryReplica and repairLocalDatabase on A, then rounds");
  differences = Settle();
  EXPECT_EQ(differences, "") << Trace();
  EXPECT_EQ(ClassChanges(classes, Classes()), "") << Trace();
}

INSTANTIATE_TEST_SUITE_P(Seeds, RandomNetwork, ::testing::ValuesIn(Seeds()),
                         [](const ::testing::TestParamInfo<uint32_t>& info) {
                           return "seed" + std::to_string(info.param);
                         });

}  // namespace
}  // namespace mendtest
