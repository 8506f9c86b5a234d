#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "db.h"
#include "tables.h"
#include "fixture.h"
#include "treestore/damage.h"
#include "treestore/repair.h"
#include "treestore/schema.h"
#include "treestore/seed.h"
#include "treestore/values.h"

namespace treestore::test {
namespace {

struct Found {
  int status = 0;
  std::vector<RepairProblem> problems;
  RepairCounts counts;
  std::vector<int32_t> codes() const {
    std::vector<int32_t> c;
    for (const RepairProblem& p : problems) c.push_back(p.code);
    return c;
  }
};

class RepairTest : public StoreTest {
 protected:
  void SetUp() override {
    StoreTest::SetUp();
    SeedSample(&seeded_);
  }

  Found Check(int kind, bool agentOpen = true) {
    Found f;
    f.status = CheckSetPass(*store_, kind, agentOpen, Collect(&f), &f.counts);
    return f;
  }
  static RepairFn Collect(Found* f) {
    return [f](const RepairEvent& e) {
      if (e.status == kRsProblem) f->problems.push_back(*e.problem);
      return 0;
    };
  }
  // Rebuilds the live set into "AXT" with the store closed, then opens the
  // result as the store.
  Found Rebuild() {
    store_.reset();
    Found f;
    f.status = RebuildSetRecords(*dir_, kLiveSet, kTempSet, Collect(&f), &f.counts);
    EXPECT_EQ(Store::open(*dir_, kTempSet, StoreOptions{}, &store_), kOk);
    return f;
  }
  int64_t AValueOf(uint32_t entry) {
    detail::Stmt s(store_->db(), "SELECT min(id) FROM value WHERE entry=?1");
    EXPECT_EQ(s.bindU(1, entry).step(), 1);
    return s.i64(0);
  }
  int64_t Count(const char* sql) {
    detail::Stmt s(store_->db(), sql);
    EXPECT_EQ(s.step(), 1);
    return s.i64(0);
  }
  // Gives the user `n` values of `bytes` bytes each (at the end of the
  // value table).
  void ManyValues(int n, size_t bytes) {
    ASSERT_EQ(store_->begin(), kOk);
    for (int i = 0; i < n; ++i) {
      ValueRecord v;
      v.entry = seeded_.user;
      v.attr = 7;
      v.data.assign(bytes, uint8_t(i));
      v.data[0] = uint8_t(i >> 8);
      ASSERT_EQ(Values(*store_).insert(&v), kOk);
    }
    ASSERT_EQ(store_->commit(), kOk);
  }

  SeedResult seeded_;
};

TEST_F(RepairTest, ACleanStorePassesEveryCheck) {
  for (int kind : {1, 2})
    for (bool agentOpen : {true, false}) {
      Found f = Check(kind, agentOpen);
      EXPECT_EQ(f.status, kOk) << "kind " << kind;
      EXPECT_TRUE(f.problems.empty()) << "kind " << kind << ": " << f.problems[0].text;
    }
}

// Each planted fault: which pass finds it, with which code, and whether it
// makes the pass answer -618; then the repair that removes it, after which
// both checks pass.
TEST_F(RepairTest, PlantedFaultsAreFoundRepairedAndGone) {
  enum class Fix { kRebuild, kOperationalIndexes };
  struct Case {
    const char* name;
    std::function<void()> plant;
    int kind;           // the first check kind that finds it
    int32_t code;
    int status;         // that pass's answer
    Fix fix;
    int leftOut;        // problems the rebuild reports (records it left out)
  };
  const Case cases[] = {
      {"bad checksum",
       [this] {
         ASSERT_EQ(DamageBuilder(*store_).badChecksum("value", AValueOf(seeded_.user)), kOk);
       },
       1, kRcChecksum, kInconsistent, Fix::kRebuild, 1},
      // The rows the partition check trusts are summed as well; a partition
      // or time-stamp row that fails is left out as an entry row is, and the
      // back references are made again from the values.
      {"bad checksum of a partition row",
       [this] {
         ASSERT_EQ(DamageBuilder(*store_).badChecksum(
                       "partition", Count("SELECT max(id) FROM partition")),
                   kOk);
       },
       1, kRcChecksum, kInconsistent, Fix::kRebuild, 1},
      {"bad checksum of a reference row",
       [this] {
         ASSERT_EQ(DamageBuilder(*store_).badChecksum("reference",
                                                      Count("SELECT min(id) FROM reference")),
                   kOk);
       },
       1, kRcChecksum, kInconsistent, Fix::kRebuild, 0},
      {"bad checksum of a time-stamp row",
       [this] {
         TimeStamp ts{1000, 1, 1};
         ASSERT_EQ(Entries(*store_).setAttributeDTS(seeded_.user, 7, ts), kOk);
         ASSERT_EQ(DamageBuilder(*store_).badChecksum("attr_dts",
                                                      Count("SELECT max(id) FROM attr_dts")),
                   kOk);
       },
       1, kRcChecksum, kInconsistent, Fix::kRebuild, 1},
      {"damaged page",
       [this] {
         store_.reset();
         ASSERT_EQ(DamageBuilder::corruptIndexPage(*dir_, kLiveSet, "entry_rdn"), kOk);
         ASSERT_EQ(Store::open(*dir_, kLiveSet, StoreOptions{}, &store_), kOk);
       },
       1, kRcPage, kInconsistent, Fix::kRebuild, 0},
      {"value without entry",
       [this] {
         int64_t id;
         ASSERT_EQ(DamageBuilder(*store_).orphanValue(0x00FFFFF0, 7, {1, 2, 3}, &id), kOk);
       },
       1, kRcValueWithoutEntry, kInconsistent, Fix::kRebuild, 1},
      {"stale index",
       [this] { ASSERT_EQ(DamageBuilder(*store_).staleIndex(seeded_.user), kOk); },
       2, kRcFoldedName, kInconsistent, Fix::kRebuild, 0},
      {"dropped operational index",
       [this] {
         ASSERT_EQ(DamageBuilder(*store_).dropOperationalIndex("value_attr"), kOk);
       },
       2, kRcOperationalIndexMissing, kOk, Fix::kOperationalIndexes, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TearDown();
    SetUp();
    c.plant();
    if (c.kind == 2) {
      Found first = Check(1);
      EXPECT_EQ(first.status, kOk);
      EXPECT_TRUE(first.problems.empty());
    }
    Found f = Check(c.kind);
    EXPECT_EQ(f.status, c.status);
    ASSERT_FALSE(f.problems.empty());
    EXPECT_EQ(f.problems[0].code, c.code);
    if (c.fix == Fix::kRebuild) {
      Found r = Rebuild();
      EXPECT_EQ(r.status, kOk);
      EXPECT_EQ(r.problems.size(), size_t(c.leftOut));
      EXPECT_EQ(r.counts.counted, 0);
    } else {
      std::vector<std::pair<int, std::string>> events;
      ASSERT_EQ(RecreateOperationalIndexes(*store_,
                                           [&](const RepairEvent& e) {
                                             events.emplace_back(e.status, e.name);
                                             return 0;
                                           }),
                kOk);
      ASSERT_EQ(events.size(), 5u);
      EXPECT_EQ(events.front().first, kRsIndexStart);
      EXPECT_EQ(events[3], std::make_pair(int(kRsIndex), std::string("value_attr")));
      EXPECT_EQ(events.back().first, kRsIndexDone);
    }
    for (int kind : {1, 2}) {
      Found again = Check(kind);
      EXPECT_EQ(again.status, kOk) << "kind " << kind;
      EXPECT_TRUE(again.problems.empty())
          << "kind " << kind << ": " << (again.problems.empty() ? "" : again.problems[0].text);
    }
  }
}

TEST_F(RepairTest, EachSummedTableNamesItsChecksumProblem) {
  struct Case {
    const char* table;
    uint16_t number;  // the table's number in the problem
  };
  TimeStamp ts{1000, 1, 1};
  ASSERT_EQ(Entries(*store_).setAttributeDTS(seeded_.user, 7, ts), kOk);
  for (const Case& c : {Case{"entry", 3}, Case{"partition", 2}, Case{"attr_dts", 5},
                        Case{"value", 6}, Case{"reference", 7}}) {
    SCOPED_TRACE(c.table);
    // A statement of its own: the store keeps its statements by literal.
    std::string sql = std::string("SELECT max(id) FROM ") + c.table;
    sqlite3_stmt* q = nullptr;
    ASSERT_EQ(sqlite3_prepare_v2(store_->db().raw(), sql.c_str(), -1, &q, nullptr), SQLITE_OK);
    ASSERT_EQ(sqlite3_step(q), SQLITE_ROW);
    int64_t row = sqlite3_column_int64(q, 0);
    sqlite3_finalize(q);
    ASSERT_EQ(DamageBuilder(*store_).badChecksum(c.table, row), kOk);
    Found f = Check(1);
    ASSERT_EQ(f.problems.size(), 1u);
    EXPECT_EQ(f.problems[0].code, kRcChecksum);
    EXPECT_EQ(f.problems[0].table, c.number);
    EXPECT_EQ(f.problems[0].row, row);
    // Back as it was: the row's own sum again.
    std::string fix = std::string("UPDATE ") + c.table + " SET crc=(crc+4294967295)%4294967296";
    ASSERT_EQ(store_->db().execScript((fix + " WHERE id=" + std::to_string(row)).c_str()), kOk);
    EXPECT_TRUE(Check(1).problems.empty());
  }
  EXPECT_EQ(DamageBuilder(*store_).badChecksum("changelog", 1), kInvalidParameter);
}

// A leaf page of the value table that cannot be read: the check finds the
// page, the rebuild keeps every row but the ones on it and says where it
// lost them.
TEST_F(RepairTest, ADamagedTablePageLosesOnlyItsRecords) {
  // The last leaf pages hold these values alone.
  ManyValues(300, 400);
  int64_t entries = Count("SELECT count(*) FROM entry");
  int64_t values = Count("SELECT count(*) FROM value");
  store_.reset();
  int64_t lost = 0;
  ASSERT_EQ(DamageBuilder::corruptTablePage(*dir_, kLiveSet, "value", &lost), kOk);
  ASSERT_GT(lost, 0);
  Reopen();
  Found f = Check(1);
  EXPECT_EQ(f.status, kInconsistent);
  ASSERT_FALSE(f.problems.empty());
  EXPECT_EQ(f.problems[0].code, kRcPage);
  Found r = Rebuild();
  EXPECT_EQ(r.status, kOk);
  EXPECT_EQ(r.codes(), std::vector<int32_t>{kRcUnreadable});
  EXPECT_EQ(r.counts.counted, 0);
  EXPECT_EQ(Count("SELECT count(*) FROM entry"), entries);
  EXPECT_EQ(Count("SELECT count(*) FROM value"), values - lost);
  for (int kind : {1, 2}) {
    Found again = Check(kind);
    EXPECT_EQ(again.status, kOk) << "kind " << kind;
    EXPECT_TRUE(again.problems.empty()) << "kind " << kind << ": " << again.problems[0].text;
  }
}

// An index whose rows are no longer its table's: the index check names it,
// the rebuild makes it from the table.
TEST_F(RepairTest, AnIndexThatDiffersFromItsTableIsFoundAndMadeAgain) {
  int64_t cts = 0;
  {
    detail::Stmt s(store_->db(), "SELECT cts FROM entry WHERE id=?1");
    ASSERT_EQ(s.bindU(1, seeded_.user).step(), 1);
    cts = s.i64(0);
  }
  store_.reset();
  ASSERT_EQ(DamageBuilder::divergentIndex(*dir_, kLiveSet, seeded_.user), kOk);
  Reopen();
  Found f = Check(2);
  EXPECT_EQ(f.status, kInconsistent);
  auto differs = std::find_if(f.problems.begin(), f.problems.end(), [](const RepairProblem& p) {
    return p.code == kRcIndexDiffers;
  });
  ASSERT_NE(differs, f.problems.end());
  EXPECT_NE(differs->text.find("entry_cts"), std::string::npos) << differs->text;
  Found r = Rebuild();
  EXPECT_EQ(r.status, kOk);
  EXPECT_TRUE(r.problems.empty());
  // The table's row wins.
  detail::Stmt s(store_->db(), "SELECT cts FROM entry WHERE id=?1");
  ASSERT_EQ(s.bindU(1, seeded_.user).step(), 1);
  EXPECT_EQ(s.i64(0), cts + (int64_t(1) << 32));
  for (int kind : {1, 2}) EXPECT_TRUE(Check(kind).problems.empty()) << "kind " << kind;
}

// A subordinate count is of the present children: a child that is not
// present counts for nothing, in the store's upkeep, in its check and in
// its rebuild alike.
TEST_F(RepairTest, SubordinateCountsArePresentChildren) {
  auto countOf = [&](uint32_t id) {
    EntryRecord e;
    EXPECT_EQ(Entries(*store_).get(id, &e), kOk);
    return e.subordinateCount;
  };
  uint32_t parent = Add(store_->topId(), u"O=counts");
  uint32_t gone = Add(parent, u"CN=gone", 0);
  uint32_t here = Add(parent, u"CN=here");
  EXPECT_EQ(countOf(parent), 1u);
  EXPECT_TRUE(Check(2).problems.empty());
  // A move takes along what the child counted for.
  uint32_t other = Add(store_->topId(), u"O=other");
  for (uint32_t child : {gone, here}) {
    EntryRecord e;
    ASSERT_EQ(Entries(*store_).get(child, &e), kOk);
    e.parent = other;
    ASSERT_EQ(Entries(*store_).update(e), kOk);
  }
  EXPECT_EQ(countOf(parent), 0u);
  EXPECT_EQ(countOf(other), 1u);
  ASSERT_EQ(Entries(*store_).purge(gone), kOk);
  EXPECT_EQ(countOf(other), 1u);
  EXPECT_TRUE(Check(2).problems.empty());
  // A count of every child is a problem, which the rebuild mends.
  Add(other, u"CN=gone again", 0);
  ASSERT_EQ(DamageBuilder(*store_).wrongSubordinateCount(other, 2), kOk);
  Found f = Check(2);
  EXPECT_EQ(f.codes(), std::vector<int32_t>{kRcSubordinateCount});
  EXPECT_EQ(f.problems[0].row, other);
  EXPECT_EQ(Rebuild().status, kOk);
  EXPECT_EQ(countOf(other), 1u);
  EXPECT_TRUE(Check(2).problems.empty());
}

// A set of the format before: its counts were of every child and three
// tables had no sums. Opening it recounts and sums them.
TEST_F(RepairTest, OpeningAnOlderFormatRecountsAndSums) {
  uint32_t parent = Add(store_->topId(), u"O=counts");
  Add(parent, u"CN=gone", 0);
  Add(parent, u"CN=here");
  ASSERT_EQ(store_->db().execScript(
                "DROP TRIGGER partition_crc_INSERT; DROP TRIGGER partition_crc_UPDATE;"
                "UPDATE partition SET crc=NULL; UPDATE meta SET value=4 WHERE key='format';"),
            kOk);
  ASSERT_EQ(DamageBuilder(*store_).wrongSubordinateCount(parent, 2), kOk);
  EXPECT_FALSE(Check(2).problems.empty());
  Reopen();
  EXPECT_EQ(Count("SELECT value FROM meta WHERE key='format'"), detail::kFormatVersion);
  EntryRecord e;
  ASSERT_EQ(Entries(*store_).get(parent, &e), kOk);
  EXPECT_EQ(e.subordinateCount, 1u);
  for (int kind : {1, 2}) EXPECT_TRUE(Check(kind).problems.empty()) << "kind " << kind;
  // The triggers are back: a changed row keeps its sum.
  ASSERT_EQ(store_->db().execScript("UPDATE partition SET flags=flags+1"), kOk);
  EXPECT_TRUE(Check(1).problems.empty());
}

TEST_F(RepairTest, AMissingOperationalIndexCountsOnlyWhileTheAgentIsOpen) {
  ASSERT_EQ(DamageBuilder(*store_).dropOperationalIndex("entry_cts"), kOk);
  EXPECT_EQ(DamageBuilder(*store_).dropOperationalIndex("entry_rdn"), kInvalidParameter);
  Found open = Check(2, true);
  EXPECT_EQ(open.status, kOk);
  EXPECT_EQ(open.codes(), std::vector<int32_t>{kRcOperationalIndexMissing});
  EXPECT_EQ(open.counts.counted, 0);
  Found closed = Check(2, false);
  EXPECT_EQ(closed.status, kOk);
  EXPECT_TRUE(closed.problems.empty());
  // Any other missing index is a structure problem.
  ASSERT_EQ(store_->db().execScript("DROP INDEX entry_rdn"), kOk);
  Found other = Check(2, false);
  EXPECT_EQ(other.status, kInconsistent);
  EXPECT_EQ(other.codes(), std::vector<int32_t>{kRcIndexMissing});
}

TEST_F(RepairTest, DerivedColumnsAreRecomputedAndCompared) {
  struct Case {
    const char* name;
    const char* sql;  // run with ?1 = the user entry
    int32_t code;
  };
  const Case cases[] = {
      {"sibling number taken",
       "UPDATE entry SET sib=(SELECT min(o.sib) FROM entry o WHERE o.parent=entry.parent) "
       "WHERE id=?1",
       kRcSiblingOrder},
      {"subordinate count", "UPDATE entry SET subcount=subcount+3 WHERE id=parent_of", kRcSubordinateCount},
      {"back reference gone", "DELETE FROM reference WHERE source=?1", kRcBackReference},
      {"back reference without value",
       "INSERT INTO reference(target,source,attr,value) VALUES(?1,?1,7,987654321)", kRcBackReference},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TearDown();
    SetUp();
    std::string sql = c.sql;
    uint32_t user = seeded_.user;
    if (sql.find("parent_of") != std::string::npos) {
      detail::Stmt p(store_->db(), "SELECT parent FROM entry WHERE id=?1");
      ASSERT_EQ(p.bindU(1, user).step(), 1);
      user = p.u32(0);
      sql.replace(sql.find("parent_of"), 9, "?1");
    }
    {
      // The statement goes before the rebuild closes its connection.
      detail::Stmt s(store_->db(), sql.c_str());
      ASSERT_EQ(s.bindU(1, user).exec(), kOk);
      ASSERT_GT(store_->db().changes(), 0);
    }
    EXPECT_EQ(Check(1).status, kOk);
    Found f = Check(2);
    EXPECT_EQ(f.status, kInconsistent);
    ASSERT_FALSE(f.problems.empty());
    EXPECT_EQ(f.problems[0].code, c.code);
    Found r = Rebuild();
    EXPECT_EQ(r.status, kOk);
    EXPECT_EQ(Check(2).status, kOk);
  }
}

TEST_F(RepairTest, AnswersStopThePass) {
  ASSERT_EQ(DamageBuilder(*store_).badChecksum("entry", seeded_.user), kOk);
  ASSERT_EQ(DamageBuilder(*store_).badChecksum("entry", seeded_.admin), kOk);
  struct Case {
    int answer;
    int status;
    int calls;
  };
  for (const Case& c : {Case{1, kInconsistent, 1}, Case{-750, -750, 1}, Case{0, kInconsistent, 2}}) {
    int calls = 0;
    RepairCounts counts;
    int st = CheckSetPass(*store_, 1, true,
                          [&](const RepairEvent&) {
                            ++calls;
                            return c.answer;
                          },
                          &counts);
    EXPECT_EQ(st, c.status) << "answer " << c.answer;
    EXPECT_EQ(calls, c.calls) << "answer " << c.answer;
  }
  // Stopped before any problem: cancelled.
  store_.reset();
  RepairCounts counts;
  EXPECT_EQ(RebuildSetRecords(*dir_, kLiveSet, kTempSet, [](const RepairEvent&) { return 1; },
                              &counts),
            kCancelled);
  EXPECT_FALSE(dir_->exists(kTempSet));
}

TEST_F(RepairTest, RebuildReportsItsPhasesAndKeepsEveryGoodRecord) {
  int64_t entries = Count("SELECT count(*) FROM entry");
  int64_t values = Count("SELECT count(*) FROM value");
  int64_t refs = Count("SELECT count(*) FROM reference");
  int64_t victim = AValueOf(seeded_.admin);
  ASSERT_EQ(DamageBuilder(*store_).badChecksum("value", victim), kOk);
  store_.reset();
  std::vector<int64_t> phases;
  RepairCounts counts;
  ASSERT_EQ(RebuildSetRecords(*dir_, kLiveSet, kLiveSet,
                              [&](const RepairEvent& e) {
                                if (e.status == kRsPhase) phases.push_back(e.number);
                                if (e.status == kRsProblem) EXPECT_EQ(e.problem->row, victim);
                                return 0;
                              },
                              &counts),
            kOk);
  EXPECT_EQ(phases, (std::vector<int64_t>{1, 2, 3}));
  EXPECT_EQ(counts.problems, 1);
  Reopen();
  EXPECT_EQ(Count("SELECT count(*) FROM entry"), entries);
  EXPECT_EQ(Count("SELECT count(*) FROM value"), values - 1);
  EXPECT_LE(Count("SELECT count(*) FROM reference"), refs);
  EXPECT_EQ(Check(2).status, kOk);
  // The rebuilt file is the owner's only.
  struct stat sb;
  ASSERT_EQ(::stat(dir_->setFile(kLiveSet).c_str(), &sb), 0);
  EXPECT_EQ(sb.st_mode & 077, 0u);
}

// The structure check right after a whole record check does not read the
// rows again; a change in between, on this connection or another, makes it.
TEST_F(RepairTest, AChangeAfterAWholeRecordCheckIsFoundByTheStructureCheck) {
  const struct {
    const char* name;
    bool otherConnection;
  } cases[] = {{"this connection", false}, {"another connection", true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TearDown();
    SetUp();
    EXPECT_TRUE(Check(1).problems.empty());
    int64_t value = AValueOf(seeded_.user);
    std::unique_ptr<Store> other;
    if (c.otherConnection) ASSERT_EQ(Store::open(*dir_, kLiveSet, StoreOptions{}, &other), kOk);
    ASSERT_EQ(DamageBuilder(other ? *other : *store_).badChecksum("value", value), kOk);
    other.reset();
    Found f = Check(2);
    EXPECT_EQ(f.status, kInconsistent);
    EXPECT_EQ(f.codes(), std::vector<int32_t>{kRcChecksum});
  }
}

// A set that compacts to no fewer pages is not written: its file change
// counter (bytes 24 to 27 of the header) stays as it was.
TEST_F(RepairTest, ACompactionThatGainsNothingLeavesTheFileAlone) {
  ASSERT_EQ(store_->reclaimSpace(), kOk);
  auto counter = [&] {
    std::ifstream in(dir_->setFile(kLiveSet), std::ios::binary);
    char b[4] = {};
    in.seekg(24);
    in.read(b, 4);
    return std::string(b, 4);
  };
  std::string before = counter();
  auto size = std::filesystem::file_size(dir_->setFile(kLiveSet));
  ASSERT_EQ(store_->reclaimSpace(), kOk);
  EXPECT_EQ(counter(), before);
  EXPECT_EQ(std::filesystem::file_size(dir_->setFile(kLiveSet)), size);
  EXPECT_TRUE(Check(2).problems.empty());
}

TEST_F(RepairTest, CompactionShrinksTheFileAfterABulkDelete) {
  ASSERT_EQ(DamageBuilder(*store_).bulkDelete(seeded_.user, 7, 400, 4000), kOk);
  auto size = [&] { return std::filesystem::file_size(dir_->setFile(kLiveSet)); };
  auto before = size();
  EXPECT_EQ(Check(2).status, kOk);
  ASSERT_EQ(store_->reclaimSpace(), kOk);
  EXPECT_LT(size(), before / 2);
  EXPECT_EQ(Check(2).status, kOk);
}

TEST_F(RepairTest, OrphanStreamFilesAreListedAndPurged) {
  std::string name;
  ASSERT_EQ(DamageBuilder(*store_).orphanStreamFile(&name), kOk);
  Values values(*store_);
  std::vector<std::string> names;
  ASSERT_EQ(values.orphanedStreamFiles(&names), kOk);
  EXPECT_EQ(names, std::vector<std::string>{name});
  EXPECT_EQ(values.purgeStreamFile("../AXD.db"), kInvalidParameter);
  EXPECT_EQ(values.purgeStreamFile(name), kOk);
  ASSERT_EQ(values.orphanedStreamFiles(&names), kOk);
  EXPECT_TRUE(names.empty());
}

TEST_F(RepairTest, AStreamIsValidOnlyWithItsFile) {
  ValueRecord v;
  v.entry = seeded_.user;
  v.attr = 7;
  v.data = {1};
  ASSERT_EQ(Values(*store_).insert(&v), kOk);
  Values values(*store_);
  EXPECT_EQ(values.validateStream(v.id), kStreamNotFound);  // no stream value
  ASSERT_EQ(values.createStream(v.id), kOk);
  EXPECT_EQ(values.validateStream(v.id), kOk);
  std::filesystem::remove(values.streamPath(v.id));
  EXPECT_EQ(values.validateStream(v.id), kStreamNotFound);
}

TEST_F(RepairTest, TheTemporarySetLeftCurrentGivesWayToTheLiveSet) {
  store_.reset();
  ASSERT_EQ(DamageBuilder::axtLeftCurrent(*dir_), kOk);
  std::string cur;
  ASSERT_EQ(dir_->current(&cur), kOk);
  EXPECT_EQ(cur, kTempSet);
  ASSERT_EQ(dir_->settleCurrent(&cur), kOk);
  EXPECT_EQ(cur, kLiveSet);
  // A missing current set too; a sound one stays.
  ASSERT_EQ(dir_->copy(kLiveSet, "AXB", false), kOk);
  ASSERT_EQ(dir_->select("AXB"), kOk);
  ASSERT_EQ(dir_->settleCurrent(&cur), kOk);
  EXPECT_EQ(cur, "AXB");
  ASSERT_EQ(dir_->remove("AXB"), kOk);
  ASSERT_EQ(dir_->settleCurrent(&cur), kOk);
  EXPECT_EQ(cur, kLiveSet);
}

TEST_F(RepairTest, AnOlderFormatGetsItsChecksumsAtOpen) {
  ASSERT_EQ(store_->db().execScript(
                "DROP TRIGGER entry_crc_INSERT; DROP TRIGGER entry_crc_UPDATE;"
                "DROP TRIGGER value_crc_INSERT; DROP TRIGGER value_crc_UPDATE;"
                "ALTER TABLE entry DROP COLUMN crc; ALTER TABLE value DROP COLUMN crc;"
                "UPDATE meta SET value=2 WHERE key='format';"),
            kOk);
  Reopen();
  EXPECT_EQ(Count("SELECT value FROM meta WHERE key='format'"), detail::kFormatVersion);
  EXPECT_EQ(Count("SELECT count(*) FROM entry WHERE crc IS NULL"), 0);
  EXPECT_EQ(Check(2).status, kOk);
  // The triggers came with it: a later write keeps its sum.
  ASSERT_EQ(store_->db().execScript("UPDATE entry SET flags=flags WHERE id>0"), kOk);
  EXPECT_EQ(Check(1).status, kOk);
}

// A child process runs one step of a repair with the crash point armed and
// dies there. A fault is planted first (a subordinate count the rebuild
// mends), so that the set found after the restart shows which it is: the
// original (the fault still there) or the whole repaired one (the fault
// gone), and never a mixture.
TEST_F(RepairTest, ACrashAtEachPointLeavesTheOriginalOrTheRepairedSet) {
  struct Case {
    const char* point;
    std::function<int()> step;  // in the child, store closed
    const char* named;          // the current set the control file names
    bool repaired;
  };
  const Case cases[] = {
      {"copy", [this] { return dir_->copy(kLiveSet, kTempSet, true); }, kLiveSet, false},
      {"rebuild",
       [this] {
         RepairCounts counts;
         return RebuildSetRecords(*dir_, kLiveSet, kLiveSet, nullptr, &counts);
       },
       kLiveSet, true},
      {"select",
       [this] {
         RepairCounts counts;
         int st = RebuildSetRecords(*dir_, kLiveSet, kTempSet, nullptr, &counts);
         return st ? st : dir_->select(kTempSet);
       },
       kTempSet, false},
      {"rename",
       [this] {
         int st = DamageBuilder::axtLeftCurrent(*dir_);
         RepairCounts counts;
         if (!st) st = RebuildSetRecords(*dir_, kTempSet, kTempSet, nullptr, &counts);
         return st ? st : dir_->rename(kTempSet, kLiveSet, true);
       },
       kLiveSet, true},
      {"reclaim",
       [this] {
         std::unique_ptr<Store> s;
         int st = Store::open(*dir_, kLiveSet, StoreOptions{}, &s);
         if (!st) st = DamageBuilder(*s).bulkDelete(seeded_.user, 7, 200, 2000);
         return st ? st : s->reclaimSpace();
       },
       kLiveSet, false},
      {"schema",
       [this] {
         std::unique_ptr<Store> s;
         int st = Store::open(*dir_, kLiveSet, StoreOptions{}, &s);
         AttributeDef d;
         d.name = u"Crash Attribute";
         d.syntax = kSynCIString;
         return st ? st : Schema(*s).createAttribute(&d);
       },
       kLiveSet, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.point);
    TearDown();
    SetUp();
    // More than one step of the compaction's copy-back.
    ManyValues(100, 16000);
    EntryRecord user;
    ASSERT_EQ(Entries(*store_).get(seeded_.user, &user), kOk);
    ASSERT_EQ(DamageBuilder(*store_).wrongSubordinateCount(user.parent, 77), kOk);
    int64_t entries = Count("SELECT count(*) FROM entry");
    int64_t values = Count("SELECT count(*) FROM value");
    store_.reset();
    pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      SetCrashPoint(c.point);
      int st = c.step();
      ::_exit(st == kOk ? 0 : 1);  // not reached when the point fired
    }
    int wstatus = 0;
    ASSERT_EQ(::waitpid(pid, &wstatus, 0), pid);
    ASSERT_TRUE(WIFEXITED(wstatus));
    EXPECT_EQ(WEXITSTATUS(wstatus), kCrashExitCode);
    // The pointer as a bare open finds it (what a reader that does not
    // settle sees), then what the server does at its start, then the checks.
    std::unique_ptr<DataDir> dir;
    ASSERT_EQ(DataDir::open(root_ + "/data", false, &dir), kOk);
    std::string cur;
    ASSERT_EQ(dir->current(&cur), kOk);
    EXPECT_EQ(cur, c.named);
    ASSERT_EQ(dir->settleCurrent(&cur), kOk);
    EXPECT_EQ(cur, kLiveSet);
    ASSERT_EQ(Store::open(*dir, cur, StoreOptions{}, &store_), kOk);
    Found records = Check(1);
    EXPECT_TRUE(records.problems.empty()) << records.problems[0].text;
    Found f = Check(2);
    if (c.repaired) {
      EXPECT_TRUE(f.problems.empty()) << f.problems[0].text;
    } else {
      ASSERT_EQ(f.codes(), std::vector<int32_t>{kRcSubordinateCount});
      EXPECT_EQ(f.problems[0].row, user.parent);
    }
    EXPECT_EQ(Count("SELECT count(*) FROM entry"), entries);
    EXPECT_EQ(Count("SELECT count(*) FROM value"), values);
    uint32_t id = 0;
    EXPECT_EQ(Schema(*store_).findByName(false, u"Crash Attribute", &id), kNoSuchEntry);
    store_.reset();
  }
}

}  // namespace
}  // namespace treestore::test
