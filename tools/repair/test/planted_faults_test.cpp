// Whole local repairs of the fixture's store with one fault planted in it:
// each fault is found, repaired with its message and its count, and a second
// run over the same checks finds nothing. A program of its own: the faults
// and their repairs change the store that the other tool tests share.
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "agentaccess/attach.h"
#include "agentaccess/dib.h"
#include "dirclient/servers.h"
#include "fixture.h"
#include "localrepair.h"
#include "repair_run.h"
#include "tree/agent.h"
#include "tree/paramstore.h"
#include "treestore/damage.h"
#include "treestore/datadir.h"
#include "treestore/entries.h"
#include "treestore/partitions.h"
#include "treestore/repair.h"
#include "treestore/schema.h"
#include "treestore/store.h"
#include "treestore/syntax.h"
#include "treestore/values.h"
#include "unit_world.h"

namespace mendtest {
namespace {

using mendkit::mnlAcquireCIALock;
using mendkit::mnlReleaseCIALock;

// What a planting gets: the closed data directory, the live set opened
// through the store itself, and an ordinary leaf entry to damage.
struct Planting {
  treestore::DataDir& dir;
  std::unique_ptr<treestore::Store>& store;
  uint32_t leaf;
  uint32_t attribute;  // "Description"

  uint32_t Find(const std::u16string& name) const {
    uint32_t id = 0;
    EXPECT_EQ(treestore::Entries(*store).resolve(name, &id), 0);
    return id;
  }

  // The first value row of the leaf, read from the set's file.
  int64_t LeafValue() const {
    sqlite3* db = nullptr;
    sqlite3_stmt* st = nullptr;
    int64_t row = 0;
    std::string file = toolharness::UnitDataDir() + "/AXD.db";
    if (sqlite3_open_v2(file.c_str(), &db, SQLITE_OPEN_READONLY, nullptr) == SQLITE_OK &&
        sqlite3_prepare_v2(db, "SELECT min(id) FROM value WHERE entry=?1", -1, &st, nullptr) ==
            SQLITE_OK) {
      sqlite3_bind_int64(st, 1, leaf);
      if (sqlite3_step(st) == SQLITE_ROW) row = sqlite3_column_int64(st, 0);
    }
    sqlite3_finalize(st);
    sqlite3_close(db);
    return row;
  }
};

// Entries of a partition, read from the live set's file.
long EntriesInPartition(uint32_t partition) {
  sqlite3* db = nullptr;
  sqlite3_stmt* st = nullptr;
  long n = -1;
  std::string file = toolharness::UnitDataDir() + "/AXD.db";
  if (sqlite3_open_v2(file.c_str(), &db, SQLITE_OPEN_READONLY, nullptr) == SQLITE_OK &&
      sqlite3_prepare_v2(db, "SELECT count(*) FROM entry WHERE partition=?1", -1, &st,
                         nullptr) == SQLITE_OK) {
    sqlite3_bind_int64(st, 1, partition);
    if (sqlite3_step(st) == SQLITE_ROW) n = sqlite3_column_int64(st, 0);
  }
  sqlite3_finalize(st);
  sqlite3_close(db);
  return n;
}

class PlantedFaults : public LocalRepairTest {
 protected:
  void SetUp() override {
    LocalRepairTest::SetUp();
    ASSERT_NO_FATAL_FAILURE(StartFromTheSeededDirectory());
  }

  static std::string Dir() { return toolharness::UnitDataDir(); }

  static void CloseAgentAndStore() {
    ASSERT_EQ(DDSCloseLocalAgent(), 0);
    ASSERT_EQ(mnlAcquireCIALock(), 0);
    int closed = TheDIB.state() != 0 ? TheDIB.close() : 0;
    mnlReleaseCIALock();
    ASSERT_EQ(closed, 0);
  }

  // The faults and their repairs change the whole data directory (sets,
  // streams, the control file): each case starts from a copy of it as the
  // world seeded it, taken before the first case.
  static void StartFromTheSeededDirectory() {
    namespace fs = std::filesystem;
    const fs::path seeded = fs::path(toolharness::UnitRoot()) / "seeded";
    ASSERT_NO_FATAL_FAILURE(CloseAgentAndStore());
    std::error_code ec;
    if (!fs::exists(seeded)) {
      fs::copy(Dir(), seeded, fs::copy_options::recursive, ec);
    } else {
      fs::remove_all(Dir(), ec);
      if (!ec) fs::copy(seeded, Dir(), fs::copy_options::recursive, ec);
    }
    EXPECT_FALSE(ec) << ec.message();
    ASSERT_EQ(DDSOpenLocalAgent(), 0);
  }

  // Plants with the agent and the store closed, then opens the agent again.
  void Plant(const std::function<void(Planting&)>& plant) {
    ASSERT_NO_FATAL_FAILURE(CloseAgentAndStore());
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

  // The sample organisation's plain user: a leaf with values, named by
  // nothing the fixed records or the schema hold.
  static void FindLeaf(treestore::Store& store, uint32_t* leaf, uint32_t* attribute) {
    EXPECT_EQ(treestore::Entries(store).resolve(u"CN=user.O=org.T=MENDTEST", leaf), 0);
    EXPECT_EQ(treestore::Schema(store).findByName(false, u"Description", attribute), 0);
  }

};

TEST_F(PlantedFaults, CleanStoreReportsNothingUnderEveryOptionSet) {
  const Options sets[] = {
      {{"MENDREL:Defaults", ""}},
      {{"MENDREL:Lock", ""}, {"MENDREL:Physical", ""}, {"MENDREL:Index", ""}},
      {{"MENDREL:Temp", ""}, {"MENDREL:Physical", ""}, {"MENDREL:Index", ""}},
      {{"MENDREL:Entiredib", ""}},
      {{"MENDREL:Entiredib", ""}, {"MENDREL:Dibold", ""}},
      {{"MENDREL:Freespace", ""}, {"MENDREL:Mailstream", ""}},
      {{"MENDREL:Lock", ""}, {"MENDREL:Chktree", ""}},
  };
  for (const Options& options : sets) {
    std::string name;
    for (const auto& o : options) name += o.first + " ";
    SCOPED_TRACE(name);
    Outcome o = Run(options);
    EXPECT_EQ(o.status, 0) << Dump(o);
    EXPECT_EQ(o.errors, 0) << Dump(o);
    EXPECT_EQ(o.Count(Prefix(419)), 0u) << Dump(o);
  }
  // The first run of this load moved "Database Volume Name" of "QELP
  // Manager" to the optional attributes, as the print-manager table does;
  // the operational rebuild compares with the built-in record as that change
  // leaves it, so it finds nothing to put back, now or on the next run.
  const Options opschema = {{"MENDREL:Lock", ""}, {"MENDREL:Opschema", ""}, {"MENDREL:Chktree", ""}};
  for (const char* run : {"first", "second"}) {
    SCOPED_TRACE(run);
    Outcome o = Run(opschema);
    EXPECT_EQ(o.status, 0) << Dump(o);
    EXPECT_EQ(o.errors, 0) << Dump(o);
  }
}

const std::pair<std::string, std::string> kPhysical{"MENDREL:Physical", ""};
const std::pair<std::string, std::string> kIndex{"MENDREL:Index", ""};
const std::pair<std::string, std::string> kRebuild{"MENDREL:Entiredib", ""};
const std::pair<std::string, std::string> kLock{"MENDREL:Lock", ""};
const std::pair<std::string, std::string> kFreespace{"MENDREL:Freespace", ""};
const std::pair<std::string, std::string> kStreams{"MENDREL:Mailstream", ""};

std::string FoundPrefix() { return Prefix(419); }

TEST_F(PlantedFaults, StoreFaultsAreFoundRepairedAndGoneOnASecondRun) {
  struct Case {
    const char* name;
    std::function<void(Planting&)> plant;
    Options repair;        // the run that finds and repairs it
    size_t found;          // "Error found" lines of that run
    long errors;           // its total
    std::vector<std::string> messages;  // more lines that run shows
  } cases[] = {
      {"bad checksum of a value row",
       [](Planting& p) {
         ASSERT_EQ(treestore::DamageBuilder(*p.store).badChecksum("value", p.LeafValue()), 0);
       },
       {kPhysical, kRebuild}, 1, 1, {M(419, "2"), M(416, "3")}},
      {"bad checksum of an entry row",
       [](Planting& p) {
         ASSERT_EQ(treestore::DamageBuilder(*p.store).badChecksum(
                       "entry", p.Find(u"CN=Backup.CN=Tulvane Roles.O=org.T=MENDTEST")),
                   0);
       },
       // The rebuild leaves out the entry and its three values (two "Object
       // Class" values and its naming value).
       {kPhysical, kRebuild}, 1, 4, {M(419, "2"), M(416, "3")}},
      {"damaged page of an index",
       [](Planting& p) {
         ASSERT_EQ(p.store->close(), 0);
         p.store.reset();
         ASSERT_EQ(treestore::DamageBuilder::corruptIndexPage(p.dir, "AXD", "entry_rdn"), 0);
       },
       {kPhysical, kRebuild}, 1, 0, {M(419, "1"), M(416, "3")}},
      {"value without entry",
       [](Planting& p) {
         int64_t id = 0;
         ASSERT_EQ(treestore::DamageBuilder(*p.store).orphanValue(treestore::kMissingEntryId,
                                                                   p.attribute, {1, 2, 3}, &id),
                   0);
       },
       {kPhysical, kRebuild}, 1, 1, {M(419, "4"), M(416, "3")}},
      {"stale folded-name index",
       [](Planting& p) { ASSERT_EQ(treestore::DamageBuilder(*p.store).staleIndex(p.leaf), 0); },
       {kIndex, kRebuild}, 1, 0, {M(419, "7"), M(416, "3")}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Plant(c.plant);
    if (HasFatalFailure()) return;
    Outcome first = Run(c.repair);
    EXPECT_EQ(first.status, 0) << Dump(first);
    // Found by the check, then once more for each record the rebuild left out.
    EXPECT_EQ(first.Count(FoundPrefix()), c.found + size_t(c.errors)) << Dump(first);
    EXPECT_EQ(first.errors, c.errors) << Dump(first);
    for (const std::string& m : c.messages) EXPECT_TRUE(first.Has(m)) << m << "\n" << Dump(first);
    Outcome second = Run({kPhysical, kIndex});
    EXPECT_EQ(second.status, 0) << Dump(second);
    EXPECT_EQ(second.Count(FoundPrefix()), 0u) << Dump(second);
    EXPECT_EQ(second.errors, 0) << Dump(second);
  }
}

TEST_F(PlantedFaults, DroppedOperationalIndexAsksForALockedRunThatMakesItAgain) {
  Plant([](Planting& p) {
    ASSERT_EQ(treestore::DamageBuilder(*p.store).dropOperationalIndex("entry_class"), 0);
  });
  Outcome live = Run({kIndex});
  EXPECT_TRUE(live.Has(M(1326))) << Dump(live);
  EXPECT_EQ(live.status, -618) << Dump(live);
  Outcome locked = Run({kLock, kIndex});
  EXPECT_TRUE(locked.Has(M(1282))) << Dump(locked);
  EXPECT_EQ(locked.Count(Prefix(424)), 0u) << Dump(locked);
  EXPECT_EQ(locked.status, 0) << Dump(locked);
  EXPECT_EQ(locked.errors, 0) << Dump(locked);
  Outcome again = Run({kIndex});
  EXPECT_FALSE(again.Has(M(1326))) << Dump(again);
  EXPECT_EQ(again.Count(FoundPrefix()), 0u) << Dump(again);
  EXPECT_EQ(again.status, 0) << Dump(again);
}

TEST_F(PlantedFaults, BulkDeletedPagesAreGivenBackAndTheFileShrinks) {
  Plant([](Planting& p) {
    ASSERT_EQ(treestore::DamageBuilder(*p.store).bulkDelete(p.leaf, p.attribute, 300, 4000), 0);
  });
  const std::string file = Dir() + "/AXD.db";
  uintmax_t before = std::filesystem::file_size(file);
  Outcome o = Run({kFreespace});
  EXPECT_TRUE(o.Has(M(418))) << Dump(o);
  EXPECT_EQ(o.status, 0) << Dump(o);
  EXPECT_EQ(o.errors, 0) << Dump(o);
  uintmax_t after = std::filesystem::file_size(file);
  // 300 rows of 4000 bytes were freed: at least a megabyte comes back.
  EXPECT_LT(after + 1000000, before) << before << " -> " << after;
  Outcome again = Run({kPhysical, kIndex});
  EXPECT_EQ(again.status, 0) << Dump(again);
  EXPECT_EQ(again.errors, 0) << Dump(again);
}

// Persistent data of the pseudo-server entry names partition roots: a value
// whose root is gone is purged with its message, one naming a real root or
// of a kind that names none stays.
TEST_F(PlantedFaults, PersistentDataNamingAMissingRootIsPurged) {
  constexpr uint32_t kGone = 0x00FFFFF0u;
  auto Data = [](uint32_t type, uint32_t root) {
    std::vector<uint8_t> d(8);
    for (int i = 0; i < 4; ++i) {
      d[size_t(i)] = uint8_t(type >> (8 * i));
      d[size_t(4 + i)] = uint8_t(root >> (8 * i));
    }
    return d;
  };
  // The agent keeps persistent data under its reserved attribute, the ID
  // it answers for nickname 232.
  constexpr uint32_t attribute = 0xFF000008u;
  uint32_t server = 0;
  std::vector<std::vector<uint8_t>> kept;
  Plant([&](Planting& p) {
    treestore::PartitionRecord fixed, own;
    ASSERT_EQ(treestore::Partitions(*p.store).get(0, &fixed), 0);
    treestore::EntryRecord leaf;
    ASSERT_EQ(treestore::Entries(*p.store).get(p.leaf, &leaf), 0);
    ASSERT_EQ(treestore::Partitions(*p.store).get(leaf.partition, &own), 0);
    server = fixed.type;  // record 0 names the pseudo-server entry
    kept = {Data(1, own.root), Data(3, kGone)};
    ASSERT_EQ(p.store->begin(), 0);
    for (const std::vector<uint8_t>& d : {Data(1, kGone), kept[0], kept[1]}) {
      treestore::ValueRecord v;
      v.entry = server;
      v.attr = attribute;
      v.data = d;
      ASSERT_EQ(treestore::Values(*p.store).insert(&v), 0);
    }
    ASSERT_EQ(p.store->commit(), 0);
  });
  Outcome first = Run({kPhysical});
  EXPECT_EQ(first.status, 0) << Dump(first);
  EXPECT_EQ(first.Count(Prefix(1525)), 1u) << Dump(first);
  EXPECT_EQ(first.errors, 1) << Dump(first);
  Outcome second = Run({kPhysical});
  EXPECT_EQ(second.Count(Prefix(1525)), 0u) << Dump(second);
  EXPECT_EQ(second.errors, 0) << Dump(second);
  // What stays, read from the closed set; then gone again, as the store is
  // the program's.
  std::vector<std::vector<uint8_t>> left;
  Plant([&](Planting& p) {
    treestore::Values values(*p.store);
    treestore::ValueRecord v;
    std::vector<int64_t> ids;
    for (int st = values.firstOf(server, attribute, &v); st == 0; st = values.next(v, &v)) {
      left.push_back(v.data);
      ids.push_back(v.id);
    }
    // The later tests start without them (one names a root they take away).
    ASSERT_EQ(p.store->begin(), 0);
    for (int64_t id : ids) EXPECT_EQ(values.purge(id), 0);
    ASSERT_EQ(p.store->commit(), 0);
  });
  EXPECT_EQ(left, kept);
}

TEST_F(PlantedFaults, OrphanStreamFileIsNamedAndPurged) {
  std::string name;
  std::filesystem::path path;
  Plant([&](Planting& p) {
    ASSERT_EQ(treestore::DamageBuilder(*p.store).orphanStreamFile(&name), 0);
    path = std::filesystem::path(p.store->streamDir()) / name;
  });
  ASSERT_TRUE(std::filesystem::exists(path)) << path;
  Outcome o = Run({kStreams});
  EXPECT_TRUE(o.Has(M(338))) << Dump(o);
  EXPECT_EQ(o.Count(M(339)), 1u) << Dump(o);
  EXPECT_EQ(o.status, 0) << Dump(o);
  Outcome again = Run({kStreams});
  EXPECT_TRUE(again.Has(M(338))) << Dump(again);
  EXPECT_EQ(again.Count(M(339)), 0u) << Dump(again);
  EXPECT_FALSE(std::filesystem::exists(path)) << path;
  EXPECT_EQ(again.status, 0) << Dump(again);
}

// Also where the set opens only restricted: the recovery opens it so.
TEST_F(PlantedFaults, TemporarySetLeftCurrentIsDroppedBeforeTheRun) {
  for (const char* restricted : {static_cast<const char*>(nullptr), "1"}) {
    SCOPED_TRACE(restricted != nullptr ? "restricted" : "plain");
    Plant([](Planting& p) {
      ASSERT_EQ(p.store->close(), 0);
      p.store.reset();
      ASSERT_EQ(treestore::DamageBuilder::axtLeftCurrent(p.dir), 0);
    });
    ASSERT_EQ(TreeParamSet("q7r.test.store.restricted", restricted), 0);
    Outcome o = Run({kPhysical});
    EXPECT_TRUE(o.Has(M(1569, "AXT") + "\n") || o.Has(M(1569, "AXT"))) << Dump(o);
    EXPECT_TRUE(o.Has(M(1573, "AXD") + "\n") || o.Has(M(1573, "AXD"))) << Dump(o);
    EXPECT_EQ(o.Count(Prefix(1571)), 0u) << Dump(o);
    EXPECT_EQ(o.status, 0) << Dump(o);
    EXPECT_EQ(o.errors, 0) << Dump(o);
    EXPECT_FALSE(std::filesystem::exists(Dir() + "/AXT.db"));
    Outcome again = Run({kPhysical});
    EXPECT_EQ(again.Count(Prefix(1569)), 0u) << Dump(again);
    EXPECT_EQ(again.status, 0) << Dump(again);
    ASSERT_EQ(TreeParamSet("q7r.test.store.restricted", nullptr), 0);
  }
}

// A rebuild with "GetStreams" carries the stream files onto the live set
// it replaces.
TEST_F(PlantedFaults, AStreamValueStillValidatesAfterARebuildWithStreams) {
  int64_t stream = 0;
  Plant([&](Planting& p) {
    treestore::ValueRecord v;
    v.entry = p.leaf;
    v.attr = p.attribute;
    v.data = treestore::EncodeString(u"streamed");
    ASSERT_EQ(treestore::Values(*p.store).insert(&v), 0);
    ASSERT_EQ(treestore::Values(*p.store).createStream(v.id), 0);
    ASSERT_EQ(treestore::Values(*p.store).writeStream(v.id, 0, "abc", 3), 0);
    stream = v.id;
  });
  Outcome o = Run({kRebuild, {"MENDREL:GetStreams", ""}});
  EXPECT_EQ(o.status, 0) << Dump(o);
  EXPECT_TRUE(o.Has(M(411))) << Dump(o);
  Plant([&](Planting& p) {
    EXPECT_EQ(treestore::Values(*p.store).validateStream(stream), 0);
    EXPECT_EQ(treestore::Values(*p.store).purge(stream), 0);
  });
}

// The tree check and the store's index check count a subordinate count
// alike (present children): a child that is not present sets neither off,
// and neither undoes what the other did.
TEST_F(PlantedFaults, TreeCheckAndIndexCheckAgreeOnSubordinateCounts) {
  uint32_t absent = 0;
  Plant([&](Planting& p) {
    treestore::EntryRecord leaf;
    ASSERT_EQ(treestore::Entries(*p.store).get(p.leaf, &leaf), 0);
    treestore::EntryRecord e;
    e.rdn = u"CN=absent";
    e.classId = leaf.classId;
    e.flags = 0;
    ASSERT_EQ(treestore::Entries(*p.store).insertChild(leaf.parent, &e), 0);
    absent = e.id;
  });
  for (int round = 1; round <= 2; ++round) {
    SCOPED_TRACE(round);
    Outcome tree = Run({kLock, {"MENDREL:Chktree", ""}});
    EXPECT_EQ(tree.status, 0) << Dump(tree);
    EXPECT_EQ(tree.Count(Prefix(517)), 0u) << Dump(tree);
    EXPECT_EQ(tree.errors, 0) << Dump(tree);
    Outcome index = Run({kIndex});
    EXPECT_EQ(index.status, 0) << Dump(index);
    EXPECT_EQ(index.Count(FoundPrefix()), 0u) << Dump(index);
    EXPECT_EQ(index.errors, 0) << Dump(index);
  }
  Plant([&](Planting& p) { EXPECT_EQ(treestore::Entries(*p.store).purge(absent), 0); });
}

// A leaf page of the value table that cannot be read: the physical check
// finds it, the rebuild loses the rows on it alone and says so, and a second
// run finds nothing.
TEST_F(PlantedFaults, ADamagedTablePageLosesOnlyItsRecords) {
  std::vector<int64_t> planted;
  int64_t lost = 0;
  long values = 0;
  auto leafValues = [](Planting& p) {
    std::vector<int64_t> ids;
    treestore::Values values(*p.store);
    treestore::ValueRecord v;
    for (int st = values.firstOf(p.leaf, p.attribute, &v); st == 0; st = values.next(v, &v))
      ids.push_back(v.id);
    return ids;
  };
  Plant([&](Planting& p) {
    ASSERT_EQ(p.store->begin(), 0);
    for (int i = 0; i < 300; ++i) {
      treestore::ValueRecord v;
      v.entry = p.leaf;
      v.attr = p.attribute;
      v.data = treestore::EncodeString(u"filler " + std::u16string(180, u'x') +
                                       std::u16string(1, char16_t(u'A' + i % 26)) +
                                       std::u16string(1, char16_t(u'A' + i / 26)));
      ASSERT_EQ(treestore::Values(*p.store).insert(&v), 0);
    }
    ASSERT_EQ(p.store->commit(), 0);
    values = long(leafValues(p).size());
    ASSERT_EQ(p.store->close(), 0);
    p.store.reset();
    ASSERT_EQ(treestore::DamageBuilder::corruptTablePage(p.dir, "AXD", "value", &lost), 0);
  });
  ASSERT_GT(lost, 0);
  Outcome first = Run({kPhysical, kRebuild});
  EXPECT_EQ(first.status, 0) << Dump(first);
  EXPECT_TRUE(first.Has(M(419, "1"))) << Dump(first);   // the page
  EXPECT_TRUE(first.Has(M(419, "12"))) << Dump(first);  // the rows the rebuild could not read
  EXPECT_TRUE(first.Has(M(416, "3"))) << Dump(first);
  Outcome second = Run({kPhysical, kIndex});
  EXPECT_EQ(second.status, 0) << Dump(second);
  EXPECT_EQ(second.Count(FoundPrefix()), 0u) << Dump(second);
  EXPECT_EQ(second.errors, 0) << Dump(second);
  Plant([&](Planting& p) {
    std::vector<int64_t> left = leafValues(p);
    EXPECT_EQ(long(left.size()), values - lost);
    ASSERT_EQ(p.store->begin(), 0);
    for (int64_t id : left) {
      treestore::ValueRecord v;
      ASSERT_EQ(treestore::Values(*p.store).get(id, &v), 0);
      if (v.data.size() > 300) EXPECT_EQ(treestore::Values(*p.store).purge(id), 0);
    }
    ASSERT_EQ(p.store->commit(), 0);
  });
}

// An index whose rows are no longer its table's: the index check names it
// (after the integrity check's own line for it) and cannot mend it alone,
// the rebuild makes it from the table, a second run finds nothing.
TEST_F(PlantedFaults, AnIndexAtOddsWithItsTableIsFoundAndMadeAgain) {
  Plant([](Planting& p) {
    ASSERT_EQ(p.store->close(), 0);
    p.store.reset();
    ASSERT_EQ(treestore::DamageBuilder::divergentIndex(p.dir, "AXD", p.leaf), 0);
  });
  Outcome found = Run({kIndex});
  EXPECT_TRUE(found.Has(M(419, "1"))) << Dump(found);
  EXPECT_TRUE(found.Has(M(419, "6"))) << Dump(found);
  EXPECT_TRUE(found.Has(M(423))) << Dump(found);
  EXPECT_EQ(found.status, -618) << Dump(found);
  Outcome first = Run({kIndex, kRebuild});
  EXPECT_EQ(first.status, 0) << Dump(first);
  EXPECT_TRUE(first.Has(M(416, "3"))) << Dump(first);
  EXPECT_EQ(first.errors, 0) << Dump(first);
  Outcome second = Run({kPhysical, kIndex});
  EXPECT_EQ(second.status, 0) << Dump(second);
  EXPECT_EQ(second.Count(FoundPrefix()), 0u) << Dump(second);
}

// "Dibold" keeps the set as it was before the run in AXO: its fault is
// still there, while the live set is repaired.
TEST_F(PlantedFaults, TheOldSetHoldsTheSetFromBeforeTheRun) {
  auto foldedNameProblems = [](treestore::DataDir& dir, const std::string& set) {
    std::unique_ptr<treestore::Store> s;
    treestore::StoreOptions o;
    o.readOnly = true;
    EXPECT_EQ(treestore::Store::open(dir, set, o, &s), 0);
    int found = 0;
    treestore::RepairCounts counts;
    if (s) {
      treestore::CheckSetPass(*s, 2, false,
                              [&](const treestore::RepairEvent& e) {
                                if (e.status == treestore::kRsProblem &&
                                    e.problem->code == treestore::kRcFoldedName)
                                  ++found;
                                return 0;
                              },
                              &counts);
    }
    return found;
  };
  uint32_t leaf = 0;
  Plant([&](Planting& p) {
    ASSERT_EQ(treestore::DamageBuilder(*p.store).staleIndex(p.leaf), 0);
    leaf = p.leaf;
    // An old set kept from an earlier run would be kept again.
    ASSERT_EQ(p.store->close(), 0);
    p.store.reset();
    if (p.dir.exists("AXO")) ASSERT_EQ(p.dir.remove("AXO"), 0);
  });
  Outcome o = Run({kIndex, kRebuild, {"MENDREL:Dibold", ""}});
  EXPECT_EQ(o.status, 0) << Dump(o);
  EXPECT_TRUE(o.Has(M(413))) << Dump(o);
  Plant([&](Planting& p) {
    ASSERT_EQ(p.store->close(), 0);
    p.store.reset();
    EXPECT_EQ(foldedNameProblems(p.dir, "AXO"), 1);
    EXPECT_EQ(foldedNameProblems(p.dir, "AXD"), 0);
    // The old set is the whole tree of before, not a part of it.
    for (const char* sql : {"SELECT count(*) FROM entry", "SELECT count(*) FROM value"}) {
      auto count = [&](const std::string& set) {
        sqlite3* db = nullptr;
        sqlite3_stmt* q = nullptr;
        int64_t n = -1;
        std::string file = p.dir.setFile(set);
        if (sqlite3_open_v2(file.c_str(), &db, SQLITE_OPEN_READONLY, nullptr) == SQLITE_OK &&
            sqlite3_prepare_v2(db, sql, -1, &q, nullptr) == SQLITE_OK &&
            sqlite3_step(q) == SQLITE_ROW)
          n = sqlite3_column_int64(q, 0);
        sqlite3_finalize(q);
        sqlite3_close(db);
        return n;
      };
      EXPECT_EQ(count("AXO"), count("AXD")) << sql;
    }
    std::unique_ptr<treestore::Store> old;
    treestore::StoreOptions ro;
    ro.readOnly = true;
    ASSERT_EQ(treestore::Store::open(p.dir, "AXO", ro, &old), 0);
    treestore::EntryRecord before;
    ASSERT_EQ(treestore::Entries(*old).get(leaf, &before), 0);
    EXPECT_EQ(before.rdn, u"CN=user");
  });
}

// Directory faults planted in the live store through the server's damage
// call, each found by the run's own steps and gone on a second run.
TEST_F(PlantedFaults, DirectoryFaultsAreFoundRepairedAndGoneOnASecondRun) {
  struct Case {
    const char* name;
    uint32_t kind;
    const char* target;
    Options repair;
    std::vector<int> messages;
    long errors;  // -1: one per entry of the tree's partition, and its root's flag
  } cases[] = {
      {"orphan", TREE_DAMAGE_ORPHAN, "CN=user.O=org.T=MENDTEST", {{"MENDREL:Chktree", ""}},
       {526, 525, 517}, 2},
      {"second root", TREE_DAMAGE_SECOND_ROOT, "CN=Tulvane Operators.O=org.T=MENDTEST",
       {{"MENDREL:Chktree", ""}}, {}, 1},
      // Last: the tree's partition loses its record, and its entries go to
      // the partition above.
      {"partition record naming no entry", TREE_DAMAGE_PARTITION_RECORD, "T=MENDTEST",
       {{"MENDREL:Chktree", ""}}, {1284, 1286}, -1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const long errors = c.errors >= 0 ? c.errors : EntriesInPartition(4) + 1;
    ASSERT_EQ(TreeServerDamage(TreeServerGetLocal(), c.kind, c.target, nullptr), 0);
    Outcome first = Run(c.repair);
    EXPECT_EQ(first.status, 0) << Dump(first);
    for (int m : c.messages) {
      EXPECT_GE(first.Count(Prefix(m)), 1u) << m << "\n" << Dump(first);
    }
    EXPECT_EQ(first.errors, errors) << Dump(first);
    Outcome second = Run(c.repair);
    EXPECT_EQ(second.status, 0) << Dump(second);
    EXPECT_EQ(second.errors, 0) << Dump(second);
  }
}

}  // namespace
}  // namespace mendtest
