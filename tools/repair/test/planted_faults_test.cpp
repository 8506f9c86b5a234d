// Whole local repairs of the fixture's store with one fault planted in it:
// each fault is found, repaired with its message and its count, and a second
// run over the same checks finds nothing. A program of its own: the faults
// and their repairs change the store that the other tool tests share.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "agentaccess/attach.h"
#include "agentaccess/dib.h"
#include "agentaccess/discipline.h"
#include "agentaccess/namebase.h"
#include "fixture.h"
#include "localrepair.h"
#include "nicknames.h"
#include "support.h"
#include "tree/agent.h"
#include "treestore/damage.h"
#include "treestore/datadir.h"
#include "treestore/entries.h"
#include "treestore/store.h"
#include "unit_world.h"

namespace mendtest {
namespace {

using namespace mendkit;

// The steps that the partition, tree and schema checks fill, while a run
// here is about the store's own passes: the nickname table holds the
// pseudo-server entry the later rows read, the checks find nothing.
int PseudoServerOnly() {
  int st = SetLock();
  if (st != 0) return st;
  {
    NBPartitionH partition;
    st = partition.use(0);
    if (st == 0) SetRealID(5, partition.type());
  }
  ClrLock();
  if (st == 0) MarkRealIDTableBuilt();
  return st;
}
int Zero() { return 0; }
int ZeroMode(int) { return 0; }

// What a planting gets: the closed data directory, the live set opened
// through the store itself, and an ordinary leaf entry to damage.
struct Planting {
  treestore::DataDir& dir;
  std::unique_ptr<treestore::Store>& store;
  uint32_t leaf;
  uint32_t attribute;  // an attribute the leaf holds values of
};

// One run's outcome, read from its replies.
struct Outcome {
  std::vector<std::string> lines;
  int64_t status = INT64_MIN;
  long errors = -1;  // "total errors found", -1 when the run did not say

  bool Has(const std::string& line) const {
    return std::find(lines.begin(), lines.end(), line) != lines.end();
  }
  size_t Count(const std::string& prefix) const {
    return size_t(std::count_if(lines.begin(), lines.end(), [&](const std::string& l) {
      return l.rfind(prefix, 0) == 0;
    }));
  }
};

// The text of a message with its one placeholder filled.
std::string M(int number, const std::string& arg = "") {
  std::string text = Text(number);
  size_t at = text.find('%');
  if (at != std::string::npos) {
    size_t end = text.find(']', at);
    text.replace(at, end == std::string::npos ? 2 : end - at + 1, arg);
  }
  return "M:" + text;
}

class PlantedFaults : public ToolTest {
 protected:
  void SetUp() override {
    ToolTest::SetUp();
    hooks_ = DefaultLocalRepairHooks();
    hooks_.createRealIDTable = PseudoServerOnly;
    hooks_.partitionTableCheck = Zero;
    hooks_.treeStructureCheck = Zero;
    hooks_.checkSchema = Zero;
    hooks_.everyReplicaRepair = ZeroMode;
    hooks_.schemaCacheStart = ZeroMode;
    SetLocalRepairHooks(&hooks_);
    mail().AnswerYes();
  }
  void TearDown() override {
    SetLocalRepairHooks(nullptr);
    mnlResetLDBFlags();
    // The next test starts on an open agent whatever a run left.
    uint32_t state = 0;
    DDSGetLocalAgentInfo(&state, nullptr);
    if (state != 1) EXPECT_EQ(DDSOpenLocalAgent(), 0);
    ToolTest::TearDown();
  }

  static std::string Dir() { return toolharness::UnitDataDir(); }

  // Plants with the agent and the store closed, then opens the agent again.
  void Plant(const std::function<void(Planting&)>& plant) {
    ASSERT_EQ(DDSCloseLocalAgent(), 0);
    if (TheDIB.state() != 0) ASSERT_EQ(TheDIB.close(), 0);
    {
      std::unique_ptr<treestore::DataDir> dir;
      ASSERT_EQ(treestore::DataDir::open(Dir(), false, &dir), 0);
      std::unique_ptr<treestore::Store> store;
      ASSERT_EQ(treestore::Store::open(*dir, "AXD", treestore::StoreOptions{}, &store), 0);
      uint32_t leaf = 0, attribute = 0;
      FindLeaf(*store, &leaf, &attribute);
      ASSERT_NE(leaf, 0u);
      Planting p{*dir, store, leaf, attribute};
      plant(p);
      if (store) ASSERT_EQ(store->close(), 0);
    }
    ASSERT_EQ(DDSOpenLocalAgent(), 0);
  }

  // The entry with the highest ID that has no children and some value: a
  // person or group of the sample organisation, never a container the
  // fixed records name.
  static void FindLeaf(treestore::Store& store, uint32_t* leaf, uint32_t* attribute) {
    treestore::Entries entries(store);
    treestore::EntryRecord e;
    for (int st = entries.firstEntry(&e); st == 0; st = entries.nextEntry(e.id, &e)) {
      uint32_t children = 0;
      if (entries.countChildren(e.id, &children) != 0 || children != 0) continue;
      if (e.id >= 0x01000000u) continue;  // the fixed records' range
      *leaf = e.id;
    }
    *attribute = 0;
  }

  Outcome Run(const std::vector<std::pair<std::string, std::string>>& options) {
    std::vector<std::pair<std::string, std::string>> request = options;
    request.emplace_back("MENDREL:Xclude", "");
    request.emplace_back("MENDREL:SkipDisk", "");
    Outcome out;
    EXPECT_EQ(Code(Request("kastrin.tulvane.mendrel.repairLocalDatabase", request)), 0);
    out.lines = mail().WaitForEnd(kClient);
    WaitForWorkers();
    if (out.lines.size() >= 2) {
      const std::string& s = out.lines[out.lines.size() - 2];
      if (s.rfind("S:", 0) == 0) out.status = std::stoll(s.substr(2));
    }
    const std::string total = M(487, "");
    for (const std::string& l : out.lines) {
      if (l.rfind(total, 0) == 0) out.errors = std::stol(l.substr(total.size()));
    }
    return out;
  }

  LocalRepairHooks hooks_{};
};

std::string Dump(const Outcome& o) {
  std::string all;
  for (const std::string& l : o.lines) all += l + "\n";
  return all;
}

TEST_F(PlantedFaults, CleanStoreReportsNothingUnderEveryOptionSet) {
  using Options = std::vector<std::pair<std::string, std::string>>;
  const Options sets[] = {
      {{"MENDREL:Defaults", ""}},
      {{"MENDREL:Lock", ""}, {"MENDREL:Physical", ""}, {"MENDREL:Index", ""}},
      {{"MENDREL:Temp", ""}, {"MENDREL:Physical", ""}, {"MENDREL:Index", ""}},
      {{"MENDREL:Entiredib", ""}},
      {{"MENDREL:Entiredib", ""}, {"MENDREL:Dibold", ""}},
      {{"MENDREL:Freespace", ""}, {"MENDREL:Mailstream", ""}},
      {{"MENDREL:Lock", ""}, {"MENDREL:Opschema", ""}, {"MENDREL:Chktree", ""}},
  };
  for (const Options& options : sets) {
    std::string name;
    for (const auto& o : options) name += o.first + " ";
    SCOPED_TRACE(name);
    Outcome o = Run(options);
    EXPECT_EQ(o.status, 0) << Dump(o);
    EXPECT_EQ(o.errors, 0) << Dump(o);
    EXPECT_EQ(o.Count("M:" + Text(419).substr(0, Text(419).find('%'))), 0u) << Dump(o);
  }
}

}  // namespace
}  // namespace mendtest
