/*
 * Damages a small store in known ways and expects the checker to report it, or a reader or the
 * open to refuse it. The fixture builds two nested entries and one attribute definition, which the
 * cases then spoil through DamageBuilder or raw SQL. Record faults are checked on the open store
 * through Check(), while faults in the database file need store_ closed first and are then seen
 * through Store::open or CheckSet.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <string>

#include "db.h"
#include "fixture.h"
#include "treestore/check.h"
#include "treestore/damage.h"
#include "treestore/schema.h"
#include "treestore/values.h"

namespace treestore::test {
namespace {

class CheckTest : public StoreTest {
 protected:
  void SetUp() override {
    StoreTest::SetUp();
    org_ = Add(store_->topId(), u"O=org");
    // The only child of org_, so a right subordinate count there is 1 and the planted 5 is wrong.
    leaf_ = Add(org_, u"CN=leaf");
    AttributeDef d;
    d.name = u"Mail";
    d.syntax = kSynCIString;
    ASSERT_EQ(Schema(*store_).createAttribute(&d), kOk);
    def_ = d.id;
  }
  // Gathers the kinds in the order they are reported. The callback returns 0 each time, since any
  // stop would end the check early, and the checker's own count must match the number of
  // callbacks.
  std::vector<ProblemKind> Check(int* status) {
    std::vector<ProblemKind> kinds;
    int found = 0;
    *status = CheckStore(*store_, [&](const Problem& p) {
      kinds.push_back(p.kind);
      return 0;
    }, &found);
    EXPECT_EQ(size_t(found), kinds.size());
    return kinds;
  }
  uint32_t org_ = 0, leaf_ = 0, def_ = 0;
};

TEST_F(CheckTest, CleanStorePasses) {
  int st;
  EXPECT_TRUE(Check(&st).empty());
  EXPECT_EQ(st, kOk);
}

TEST_F(CheckTest, EachPlantedRecordFaultIsFound) {
  DamageBuilder damage(*store_);
  int64_t valueId = 0;
  struct Case {
    const char* what;
    std::function<int()> plant;
    ProblemKind kind;
  } cases[] = {
      {"dangling parent", [&] { return damage.danglingParent(leaf_); },
       ProblemKind::kDanglingParent},
      {"unknown partition", [&] { return damage.unknownPartition(leaf_, 77); },
       ProblemKind::kUnknownPartition},
      {"missing partition root", [&] { return damage.missingPartitionRoot(9); },
       ProblemKind::kMissingPartitionRoot},
      {"subordinate count", [&] { return damage.wrongSubordinateCount(org_, 5); },
       ProblemKind::kSubordinateCount},
      {"value without owner", [&] { return damage.orphanValue(0x00FFFFF0, 1, {0}, &valueId); },
       ProblemKind::kOrphanValue},
      {"dangling reference", [&] { return damage.danglingReference(org_, 1); },
       ProblemKind::kDanglingReference},
      {"broken definition", [&] { return damage.brokenDefinition(def_, {1, 2}); },
       ProblemKind::kDamagedDefinition},
      {"second top entry",
       [&] {
         // No builder call is used here: a plain row with parent 0 is enough to stand as another
         // top beside the real one.
         return store_->db().execScript(
             "INSERT INTO entry(partition,parent,class,flags,iflags,cts,mts,rdn,rdn_key,name_key,"
             "sib,subcount) VALUES(2,0,1,1,0,0,0,'x','x','x',1,0)");
       },
       ProblemKind::kExtraTop},
  };
  for (const Case& c : cases) {
    // Every case starts from the same undamaged store, because the rollback at the end of the
    // round takes the planted fault out again. Without it, a kind could be found that an earlier
    // case had left.
    ASSERT_EQ(store_->savepoint(), 1);
    ASSERT_EQ(c.plant(), kOk) << c.what;
    int st;
    std::vector<ProblemKind> kinds = Check(&st);
    EXPECT_EQ(st, kInconsistent) << c.what;
    // Looks for the kind anywhere in the list, so a fault that also upsets other rules still
    // passes.
    EXPECT_NE(std::find(kinds.begin(), kinds.end(), c.kind), kinds.end()) << c.what;
    ASSERT_EQ(store_->rollbackSavepoint(), kOk);
  }
  int st;
  EXPECT_TRUE(Check(&st).empty());
  EXPECT_EQ(damage.danglingParent(0x00FFFFF0), kNoSuchEntry);  // nothing to damage
}

TEST_F(CheckTest, DamagedDefinitionIsReportedByTheReader) {
  ASSERT_EQ(DamageBuilder(*store_).brokenDefinition(def_, {1, 2}), kOk);
  AttributeDef d;
  EXPECT_EQ(Schema(*store_).readAttribute(def_, &d), kInconsistent);
  uint32_t syntax;
  EXPECT_EQ(Schema(*store_).attributeSyntax(def_, &syntax), kInconsistent);
  // Whether a new value of that attribute names an entry cannot be told, so
  // the write is refused rather than stored without its back reference.
  ValueRecord v;
  v.entry = org_;
  v.attr = def_;
  // Together one little-endian word, 0x04030201. The owner org_ exists, so the refusal comes from
  // the unreadable definition.
  v.data = {1, 2, 3, 4};
  EXPECT_EQ(Values(*store_).insert(&v), kInconsistent);
}

TEST_F(CheckTest, MissingIndexIsFoundAndMadeAgain) {
  ASSERT_EQ(store_->db().execScript("DROP INDEX entry_rdn"), kOk);
  int st;
  std::vector<ProblemKind> kinds = Check(&st);
  EXPECT_EQ(st, kInconsistent);
  // An exact match: dropping an index leaves the rows alone, so no other kind may appear.
  EXPECT_EQ(kinds, std::vector<ProblemKind>{ProblemKind::kMissingIndex});
  // The physical pass alone does not look at the store's own records.
  int found = 0;
  EXPECT_EQ(CheckStore(*store_, nullptr, &found, CheckPasses::kPhysical), kOk);
  ASSERT_EQ(store_->repairIndexes(), kOk);
  EXPECT_TRUE(Check(&st).empty());
  EXPECT_EQ(st, kOk);
}

TEST_F(CheckTest, StopsWhenTheReporterAsks) {
  DamageBuilder damage(*store_);
  ASSERT_EQ(damage.wrongSubordinateCount(org_, 5), kOk);
  // With a second fault planted, a checker that ignored the callback's 1 would count past the
  // first problem.
  ASSERT_EQ(damage.unknownPartition(leaf_, 77), kOk);
  int found = 0;
  EXPECT_EQ(CheckStore(*store_, [](const Problem&) { return 1; }, &found), kCancelled);
  EXPECT_EQ(found, 1);
}

TEST_F(CheckTest, DamagedPageFailsIntegrityCheck) {
  // The file may not be altered under an open store, hence the reset before the second try.
  EXPECT_EQ(DamageBuilder::corruptIndexPage(*dir_, "AXD", "entry_class"), kInUse);
  store_.reset();
  ASSERT_EQ(DamageBuilder::corruptIndexPage(*dir_, "AXD", "entry_class"), kOk);
  // The set still opens; only the check finds the damage.
  ASSERT_EQ(Store::open(*dir_, "AXD", StoreOptions{}, &store_), kOk);
  store_.reset();
  std::vector<ProblemKind> kinds;
  int found = 0;
  EXPECT_EQ(CheckSet(*dir_, "AXD", [&](const Problem& p) {
              kinds.push_back(p.kind);
              return 0;
            }, &found),
            kInconsistent);
  ASSERT_FALSE(kinds.empty());
  // Only the first kind is fixed; what else the broken page brings up is left open.
  EXPECT_EQ(kinds[0], ProblemKind::kPhysical);
}

TEST_F(CheckTest, DamagedHeaderFailsOpen) {
  std::string file = dir_->setFile("AXD");
  store_.reset();
  // Overwrites the start of the file, where SQLite keeps its 16-byte magic string.
  Poke(file, 0, "this is no database");
  std::unique_ptr<Store> s;
  EXPECT_EQ(Store::open(*dir_, "AXD", StoreOptions{}, &s), kInconsistent);
  EXPECT_FALSE(dir_->anyOpen());  // the failed open left no count behind
  int found = 0;
  EXPECT_EQ(CheckSet(*dir_, "AXD", nullptr, &found), kInconsistent);
}

TEST_F(CheckTest, ForeignDatabaseFailsOpenAsWrongFormat) {
  std::string file = dir_->setFile("AXD");
  // The file stays a sound SQLite database and only its recorded format differs, so the open must
  // answer kDatabaseFormat, not kInconsistent as for a broken header.
  ASSERT_EQ(store_->db().execScript("UPDATE meta SET value=99 WHERE key='format'"), kOk);
  store_.reset();
  std::unique_ptr<Store> s;
  EXPECT_EQ(Store::open(*dir_, "AXD", StoreOptions{}, &s), kDatabaseFormat);
}

}  // namespace
}  // namespace treestore::test
