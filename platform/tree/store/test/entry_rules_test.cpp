// What every entry of a replica holds (entry_rules.h): its "Object Class"
// values, its naming values flagged, a modification stamp not older than its
// newest value; the top entry's class and first child. A set of the format
// before is made so when opened, alike on every replica.
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

#include "db.h"
#include "fixture.h"
#include "tables.h"
#include "treestore/compare.h"
#include "treestore/entry_rules.h"
#include "treestore/partitions.h"
#include "treestore/schema.h"
#include "treestore/seed.h"
#include "treestore/sync.h"
#include "treestore/syntax.h"
#include "treestore/values.h"

namespace treestore::test {
namespace {

std::string Lines(const std::vector<std::string>& lines) {
  std::string out;
  for (const std::string& l : lines) out += l + "\n";
  return out;
}

class EntryRulesTest : public StoreTest {
 protected:
  void Seed(Store& s, SeedResult* r) {
    SeedOptions o;
    o.adminPassword = "x-admin-secret";
    o.passwordIterations = 1000;
    ASSERT_EQ(SeedSampleTree(s, o, r), kOk);
  }
  uint32_t ClassId(Store& s, const char16_t* name) {
    uint32_t id = 0;
    EXPECT_EQ(Schema(s).findByName(true, name, &id), kOk);
    return id;
  }
  uint32_t ObjectClassAttr(Store& s) {
    uint32_t id = 0;
    EXPECT_EQ(Schema(s).findByNickname(kNicknameObjectClass, &id), kOk);
    return id;
  }
  // The entry's "Object Class" values: class -> flags.
  std::vector<std::pair<uint32_t, uint32_t>> Classes(Store& s, uint32_t entry) {
    std::vector<std::pair<uint32_t, uint32_t>> out;
    uint32_t attr = ObjectClassAttr(s);
    ValueRecord v;
    int st;
    for (st = Values(s).firstOf(entry, attr, &v); st == kOk; st = Values(s).next(v, &v)) {
      uint32_t c = 0;
      EXPECT_EQ(DecodeU32(v.data.data(), v.data.size(), &c), kOk);
      out.emplace_back(c, v.flags);
    }
    std::sort(out.begin(), out.end());
    return out;
  }
  std::vector<std::string> Breaks(Store& s) {
    std::vector<std::string> out;
    EXPECT_EQ(FindRuleBreaks(s, &out), kOk);
    return out;
  }
  // The set as format 6 left it: no "Object Class" values, no naming flags,
  // no naming values on the roles and their tasks, entries stamped at their
  // creation, the top entry of the schema containers' class and the tree root
  // after the fixed entries.
  void BackToFormat6(Store& s) {
    AclsInTheOldOrder(s);
    uint32_t task = ClassId(s, u"rbsTask"), role = ClassId(s, u"rbsRole");
    detail::Stmt drop(s.db(), "DELETE FROM value WHERE attr=?1 OR (flags & 1 AND entry IN "
                              "(SELECT id FROM entry WHERE class IN (?2,?3)))");
    ASSERT_EQ(drop.bindU(1, ObjectClassAttr(s)).bindU(2, task).bindU(3, role).exec(), kOk);
    ASSERT_EQ(s.db().execScript("UPDATE value SET flags=flags & ~1 & ~262144;"
                                "UPDATE entry SET mts=cts WHERE partition>=4;"
                                "UPDATE meta SET value=6 WHERE key='format';"),
              kOk);
    detail::Stmt top(s.db(), "UPDATE entry SET class=?1 WHERE id=?2");
    ASSERT_EQ(top.bindU(1, kClassSchemaContainer).bindU(2, s.topId()).exec(), kOk);
    detail::Stmt last(s.db(), "UPDATE entry SET sib=(SELECT max(sib)+1 FROM entry WHERE parent=?1) "
                              "WHERE parent=?1 AND id NOT IN (?2,?3)");
    ASSERT_EQ(last.bindU(1, s.topId()).bindU(2, s.schemaRootId()).bindU(3, s.pseudoServerId())
                  .exec(),
              kOk);
  }
};

TEST_F(EntryRulesTest, ASeededTreeIsWhole) {
  SeedResult r;
  Seed(*store_, &r);
  EXPECT_EQ(Breaks(*store_), std::vector<std::string>{}) << Lines(Breaks(*store_));
  const uint32_t top = ClassId(*store_, u"Top"), user = ClassId(*store_, u"User");
  EXPECT_EQ(Classes(*store_, r.admin),
            (std::vector<std::pair<uint32_t, uint32_t>>{
                {top, kValuePresent}, {user, kValuePresent | kValueBaseClass}}));
  // A role had no naming value before: it gets one from its name.
  uint32_t cn = 0;
  ASSERT_EQ(Schema(*store_).findByName(false, u"CN", &cn), kOk);
  ValueRecord v;
  ASSERT_EQ(Values(*store_).firstOf(r.adminRole, cn, &v), kOk);
  EXPECT_EQ(v.data, EncodeString(u"Tulvane Administrator"));
  EXPECT_EQ(v.flags, kValuePresent | kValueNaming);
  EntryRecord top_entry, first;
  ASSERT_EQ(Entries(*store_).get(store_->topId(), &top_entry), kOk);
  EXPECT_EQ(top_entry.classId, kClassVirtualRoot);
  ASSERT_EQ(Entries(*store_).firstChild(store_->topId(), &first), kOk);
  EXPECT_EQ(first.id, r.treeRoot);
}

TEST_F(EntryRulesTest, ObjectClassValuesAreTheSuperclassesThenTheClass) {
  ASSERT_EQ(SeedSchema(*store_), kOk);
  const uint32_t top = ClassId(*store_, u"Top"), unknown = ClassId(*store_, u"Unknown");
  uint32_t cn = 0;
  ASSERT_EQ(Schema(*store_).findByName(false, u"CN", &cn), kOk);
  struct Case {
    const char* what;
    uint32_t cls;
    int status;
    std::vector<ObjectClassValue> values;
  } cases[] = {
      {"a class below Top", unknown, kOk,
       {{top, kValuePresent}, {unknown, kValuePresent | kValueBaseClass}}},
      {"Top itself", top, kOk, {{top, kValuePresent | kValueBaseClass}}},
      {"an attribute", cn, kNoSuchClass, {}},
      {"no definition", 0x00ABCDEF, kNoSuchClass, {}},
      {"a reserved class", kClassVirtualRoot, kNoSuchClass, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::vector<ObjectClassValue> got;
    EXPECT_EQ(ObjectClassValues(*store_, c.cls, &got), c.status);
    ASSERT_EQ(got.size(), c.values.size());
    for (size_t i = 0; i < got.size(); ++i) {
      EXPECT_EQ(got[i].classId, c.values[i].classId);
      EXPECT_EQ(got[i].flags, c.values[i].flags);
    }
  }
}

// A class changed on an entry already whole: the new class's value comes
// with a new stamp, the old one leaves presence with a new stamp, and the
// entry's stamp follows.
TEST_F(EntryRulesTest, AChangedClassTakesItsOldValueOutWithANewStamp) {
  SeedResult r;
  Seed(*store_, &r);
  const uint32_t top = ClassId(*store_, u"Top"), user = ClassId(*store_, u"User"),
                 group = ClassId(*store_, u"Group");
  EntryRecord e;
  ASSERT_EQ(Entries(*store_).get(r.user, &e), kOk);
  const TimeStamp before = e.mts;
  e.classId = group;
  ASSERT_EQ(Entries(*store_).update(e), kOk);
  ASSERT_EQ(CompleteEntry(*store_, r.user), kOk);
  EXPECT_EQ(Classes(*store_, r.user),
            (std::vector<std::pair<uint32_t, uint32_t>>{
                {top, kValuePresent}, {user, 0}, {group, kValuePresent | kValueBaseClass}}));
  ASSERT_EQ(Entries(*store_).get(r.user, &e), kOk);
  EXPECT_GT(e.mts.order(), before.order());
  EXPECT_EQ(Breaks(*store_), std::vector<std::string>{}) << Lines(Breaks(*store_));
  // Whole already: a second run changes nothing.
  const TimeStamp after = e.mts;
  ASSERT_EQ(CompleteEntry(*store_, r.user), kOk);
  ASSERT_EQ(Entries(*store_).get(r.user, &e), kOk);
  EXPECT_EQ(e.mts, after);
}

// A client's overwrite stamps its values anew: the entry's stamp follows,
// and each server's own values (a report of a sync) leave it as it is.
TEST_F(EntryRulesTest, AnOverwriteRaisesTheEntrysStampAndAServersOwnValueDoesNot) {
  SeedResult r;
  Seed(*store_, &r);
  uint32_t description = 0;
  ASSERT_EQ(Schema(*store_).findByName(false, u"Description", &description), kOk);
  const std::vector<uint8_t> text = EncodeString(u"a note");
  ASSERT_EQ(Values(*store_).overwrite(r.admin, description, text.data(), text.size()), kOk);
  EXPECT_EQ(Breaks(*store_), std::vector<std::string>{}) << Lines(Breaks(*store_));
  EntryRecord root;
  ASSERT_EQ(Entries(*store_).get(r.treeRoot, &root), kOk);
  PartitionStatus report;
  report.server = u"CN=ELSEWHERE";
  report.kind = kStatusSynchronized;
  ASSERT_EQ(RecordPartitionStatus(*store_, r.partition, report), kOk);
  EntryRecord after;
  ASSERT_EQ(Entries(*store_).get(r.treeRoot, &after), kOk);
  EXPECT_EQ(after.mts, root.mts);
  EXPECT_EQ(Breaks(*store_), std::vector<std::string>{}) << Lines(Breaks(*store_));
}

// The ring is values of the partition's root that every server holds: each
// change to it (a server added, its state changed, a server taken out)
// raises the root's stamp, so a sync carries the stamp with the ring.
TEST_F(EntryRulesTest, EveryChangeToARingRaisesItsRootsStamp) {
  SeedResult r;
  Seed(*store_, &r);
  Partitions partitions(*store_);
  ReplicaRecord added{r.partition, r.user, 1, 64, 9, 0, {}};
  ReplicaRecord on = added;
  on.state = 0;
  const std::function<int()> changes[] = {
      [&] { return partitions.setReplica(added); },
      [&] { return partitions.setReplica(on); },
      [&] { return partitions.removeReplica(r.partition, r.user); },
  };
  for (size_t i = 0; i < std::size(changes); ++i) {
    SCOPED_TRACE(i);
    EntryRecord before, after;
    ASSERT_EQ(Entries(*store_).get(r.treeRoot, &before), kOk);
    ASSERT_EQ(changes[i](), kOk);
    ASSERT_EQ(Entries(*store_).get(r.treeRoot, &after), kOk);
    EXPECT_GT(after.mts.order(), before.mts.order());
    detail::Stmt newest(store_->db(),
                        "SELECT max(mts) FROM value WHERE entry=?1 AND (flags & ?2)=0");
    ASSERT_EQ(newest.bindU(1, r.treeRoot).bindU(2, kValuePerReplica).step(), 1);
    EXPECT_EQ(after.mts, TimeStamp::unpack(newest.i64(0)));
    EXPECT_EQ(Breaks(*store_), std::vector<std::string>{}) << Lines(Breaks(*store_));
  }
}

// External references and the fixed entries keep what they hold.
TEST_F(EntryRulesTest, EntriesOutsideTheRulesAreLeftAlone) {
  SeedResult r;
  Seed(*store_, &r);
  EntryRecord ref;
  ref.rdn = u"CN=Elsewhere";
  ref.classId = ClassId(*store_, u"User");
  ref.partition = kPartitionExternal;
  ref.flags = kEntryPresent;
  ASSERT_EQ(Entries(*store_).insertChild(r.organisation, &ref), kOk);
  for (uint32_t id : {ref.id, store_->topId(), store_->pseudoServerId(), kSupervisorId}) {
    SCOPED_TRACE(id);
    auto count = [&] {
      detail::Stmt q(store_->db(), "SELECT count(*),coalesce(sum(flags),0) FROM value WHERE entry=?1");
      EXPECT_EQ(q.bindU(1, id).step(), 1);
      return std::pair{q.i64(0), q.i64(1)};
    };
    const auto before = count();
    ASSERT_EQ(CompleteEntry(*store_, id), kOk);
    EXPECT_EQ(count(), before);
  }
  EXPECT_EQ(CompleteEntry(*store_, 0x00FFFFF0), kNoSuchEntry);
}

// A master and a replica of the format before, each opened on its own: both
// are whole, and the copies stay the same.
TEST_F(EntryRulesTest, ASetOfTheFormatBeforeIsMadeWholeAlikeOnEveryReplica) {
  SeedResult r;
  Seed(*store_, &r);
  std::unique_ptr<DataDir> otherDir;
  std::unique_ptr<Store> other;
  ASSERT_EQ(DataDir::open(root_ + "/replica", true, &otherDir), kOk);
  StoreOptions o;
  o.create = true;
  o.idBase = 0x00200000;
  o.replicaNumber = 2;
  ASSERT_EQ(Store::open(*otherDir, "", o, &other), kOk);
  ASSERT_EQ(SeedSchema(*other), kOk);
  uint32_t replica = 0;
  ASSERT_EQ(PlantReplica(*store_, r.partition, *other, 1, &replica), kOk);
  ASSERT_EQ(SyncPartition(*store_, r.partition, *other, nullptr), kOk);
  std::string differences;
  ASSERT_EQ(ComparePartitionCopies(*store_, r.partition, *other, replica, &differences), kOk);
  ASSERT_EQ(differences, "");
  EXPECT_EQ(Breaks(*other), std::vector<std::string>{}) << Lines(Breaks(*other));

  BackToFormat6(*store_);
  BackToFormat6(*other);
  EXPECT_FALSE(Breaks(*store_).empty());
  Reopen();
  other.reset();
  ASSERT_EQ(Store::open(*otherDir, "", StoreOptions{}, &other), kOk);
  for (Store* s : {store_.get(), other.get()}) {
    detail::Stmt q(s->db(), "SELECT value FROM meta WHERE key='format'");
    ASSERT_EQ(q.step(), 1);
    EXPECT_EQ(q.i64(0), detail::kFormatVersion);
    EXPECT_EQ(Breaks(*s), std::vector<std::string>{}) << Lines(Breaks(*s));
  }
  ASSERT_EQ(ComparePartitionCopies(*store_, r.partition, *other, replica, &differences), kOk);
  EXPECT_EQ(differences, "");
  // A sync after finds nothing to bring.
  SyncReport report;
  ASSERT_EQ(SyncPartition(*store_, r.partition, *other, &report), kOk);
  EXPECT_EQ(report.entriesApplied, 0u);
  EXPECT_EQ(report.valuesApplied, 0u);
  ASSERT_EQ(ComparePartitionCopies(*store_, r.partition, *other, replica, &differences), kOk);
  EXPECT_EQ(differences, "");
}

}  // namespace
}  // namespace treestore::test
