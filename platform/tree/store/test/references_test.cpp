// The back references the store keeps (every entry a value refers to, as
// the reference check reads them), the order of object ACL values, the set
// of the format before brought to both at open, and what an entry keeps as
// an external reference.
#include <gtest/gtest.h>

#include <algorithm>
#include <set>
#include <string>
#include <vector>

#include "db.h"
#include "fixture.h"
#include "tables.h"
#include "treestore/entries.h"
#include "treestore/partitions.h"
#include "treestore/references.h"
#include "treestore/repair.h"
#include "treestore/schema.h"
#include "treestore/seed.h"
#include "treestore/split.h"
#include "treestore/syntax.h"
#include "treestore/values.h"

namespace treestore::test {
namespace {

class ReferencesTest : public StoreTest {
 protected:
  void SetUp() override {
    StoreTest::SetUp();
    SeedSample(&seeded_);
  }
  uint32_t Attr(const char16_t* name) {
    uint32_t id = 0;
    EXPECT_EQ(Schema(*store_).findByName(false, name, &id), kOk);
    return id;
  }
  int64_t Put(uint32_t entry, const char16_t* attr, std::vector<uint8_t> data,
              uint32_t flags = kValuePresent) {
    ValueRecord v;
    v.entry = entry;
    v.attr = Attr(attr);
    v.flags = flags;
    v.data = std::move(data);
    EXPECT_EQ(Values(*store_).insert(&v), kOk);
    return v.id;
  }
  // The entries that refer to `target`, by the value that does.
  std::vector<int64_t> ReferringValues(uint32_t target) {
    std::vector<ReferenceRecord> refs;
    EXPECT_EQ(Entries(*store_).referencesTo(target, &refs), kOk);
    std::vector<int64_t> out;
    for (const ReferenceRecord& r : refs) out.push_back(r.valueId);
    std::sort(out.begin(), out.end());
    return out;
  }
  // The record and structure checks' back-reference findings.
  size_t BackReferenceFindings() {
    size_t n = 0;
    for (int kind : {1, 2}) {
      RepairCounts counts;
      int st = CheckSetPass(*store_, kind, true, [&](const RepairEvent& e) {
        if (e.status == kRsProblem && e.problem->code == kRcBackReference) ++n;
        return 0;
      }, &counts);
      EXPECT_TRUE(st == kOk || st == kInconsistent) << st;
    }
    return n;
  }
  SeedResult seeded_;
};

// Every entry a value refers to is kept: an ACL's trustee, an obituary's
// entry whether present or not; a "Reference" value is none, and a value
// that stops being present stops referring.
TEST_F(ReferencesTest, TheIndexHoldsEveryEntryAValueRefersTo) {
  const uint32_t user = seeded_.user, group = seeded_.group, org = seeded_.organisation;
  int64_t acl = Put(group, u"ACL", EncodeU32s({user, Attr(u"CN"), 0x1F}));
  int64_t obit = Put(org, u"Obituary", EncodeU32s({2, 0, 0, 0, user, 0, 0}), 0);
  Put(user, u"Reference", EncodeU32s({group}));
  const std::vector<int64_t> before = ReferringValues(user);
  EXPECT_TRUE(std::binary_search(before.begin(), before.end(), acl));
  EXPECT_TRUE(std::binary_search(before.begin(), before.end(), obit));
  for (int64_t v : ReferringValues(group)) {
    ValueRecord r;
    ASSERT_EQ(Values(*store_).get(v, &r), kOk);
    EXPECT_NE(r.attr, Attr(u"Reference"));
  }
  EXPECT_EQ(BackReferenceFindings(), 0u);

  ASSERT_EQ(Values(*store_).setFlags(acl, 0), kOk);
  std::vector<int64_t> gone = ReferringValues(user);
  EXPECT_FALSE(std::binary_search(gone.begin(), gone.end(), acl));
  ASSERT_EQ(Values(*store_).setFlags(acl, kValuePresent), kOk);
  EXPECT_EQ(ReferringValues(user), before);
  EXPECT_EQ(BackReferenceFindings(), 0u);
}

// A set of the format before kept ACL values privileges first and back
// references of names only: opening it turns both.
TEST_F(ReferencesTest, ASetOfTheFormatBeforeGetsTheAclOrderAndEveryReference) {
  const uint32_t user = seeded_.user, cn = Attr(u"CN");
  int64_t acl = Put(seeded_.group, u"ACL", EncodeU32s({user, cn, 0x1F}));
  {
    detail::Stmt s(store_->db(), "UPDATE value SET data=?2 WHERE id=?1");
    std::vector<uint8_t> old = EncodeU32s({0x1F, cn, user});
    ASSERT_EQ(s.bind(1, acl).bindBlob(2, old.data(), old.size()).exec(), kOk);
  }
  {
    detail::Stmt s(store_->db(), "DELETE FROM reference WHERE value=?1");
    ASSERT_EQ(s.bind(1, acl).exec(), kOk);
  }
  ASSERT_EQ(store_->db().execScript("UPDATE meta SET value=6 WHERE key='format';"), kOk);
  EXPECT_GT(BackReferenceFindings(), 0u);
  Reopen();
  ValueRecord v;
  ASSERT_EQ(Values(*store_).get(acl, &v), kOk);
  EXPECT_EQ(v.data, EncodeU32s({user, cn, 0x1F}));
  const std::vector<int64_t> refs = ReferringValues(user);
  EXPECT_TRUE(std::binary_search(refs.begin(), refs.end(), acl));
  EXPECT_EQ(BackReferenceFindings(), 0u);
  detail::Stmt q(store_->db(), "SELECT value FROM meta WHERE key='format'");
  ASSERT_EQ(q.step(), 1);
  EXPECT_EQ(q.i64(0), detail::kFormatVersion);
}

// The version-104 fixture: each entry referred to holds a "Reference" value
// per referring entry, the tree root none; a second run adds nothing.
TEST_F(ReferencesTest, ReferenceValuesFollowTheBackReferences) {
  Put(seeded_.group, u"ACL", EncodeU32s({seeded_.user, Attr(u"CN"), 0x1F}));
  Put(seeded_.user, u"ACL", EncodeU32s({seeded_.treeRoot, Attr(u"CN"), 0x1F}));
  Put(seeded_.user, u"ACL", EncodeU32s({seeded_.user, Attr(u"CN"), 0x1F}));
  ASSERT_EQ(AddReferenceValues(*store_), kOk);
  auto held = [&](uint32_t entry) {
    std::vector<std::vector<uint8_t>> out;
    ValueRecord v;
    int st = Values(*store_).firstOf(entry, Attr(u"Reference"), &v);
    for (; st == kOk; st = Values(*store_).next(v, &v)) {
      EXPECT_EQ(v.flags, kReferenceValueFlags);
      out.push_back(v.data);
    }
    return out;
  };
  const auto user = held(seeded_.user);
  std::vector<ReferenceRecord> refs;
  ASSERT_EQ(Entries(*store_).referencesTo(seeded_.user, &refs), kOk);
  std::set<uint32_t> sources;
  for (const ReferenceRecord& r : refs)
    if (r.source != seeded_.user) sources.insert(r.source);  // not its own
  EXPECT_EQ(user.size(), sources.size());
  EXPECT_NE(std::find(user.begin(), user.end(), EncodeU32s({seeded_.group})), user.end());
  EXPECT_EQ(std::find(user.begin(), user.end(), EncodeU32s({seeded_.user})), user.end());
  EXPECT_TRUE(held(seeded_.treeRoot).empty());
  ASSERT_EQ(AddReferenceValues(*store_), kOk);
  EXPECT_EQ(held(seeded_.user), user);
}

// Every value of an entry, present or not.
std::vector<ValueRecord> EveryValue(Store& store, uint32_t id) {
  std::vector<ValueRecord> all;
  Values values(store);
  ValueRecord v;
  int st = values.first(id, &v);
  while (st == kOk) {
    all.push_back(v);
    ValueRecord n;
    st = values.next(v, &n);
    if (st == kNoSuchValue) st = values.nextAttribute(v, &n);
    v = n;
  }
  return all;
}

TEST_F(ReferencesTest, AnExternalReferenceKeepsWhatItMayHold) {
  const uint32_t cn = Attr(u"CN");
  auto nameFlag = [&](uint32_t entry) {
    ValueRecord v;
    ASSERT_EQ(Values(*store_).firstOf(entry, cn, &v), kOk);
    ASSERT_EQ(Values(*store_).setFlags(v.id, v.flags | 0x1), kOk);
  };
  // A named user keeps its name, its class and the values an external
  // reference may hold; the rest goes.
  nameFlag(seeded_.user);
  Put(seeded_.user, u"Reference", EncodeU32s({seeded_.group}));
  Put(seeded_.user, u"Obituary", EncodeU32s({4, 0, 0, 0, 0}), 0);
  Put(seeded_.user, u"Description", EncodeString(u"goes"));
  // A server without its key.
  nameFlag(seeded_.server);
  {
    ValueRecord key;
    if (Values(*store_).firstOf(seeded_.server, Attr(u"Public Key"), &key) == kOk)
      ASSERT_EQ(Values(*store_).purgeAttribute(seeded_.server, key.attr), kOk);
  }
  // A group whose values no longer name it: an entry without a naming value.
  for (const ValueRecord& v : EveryValue(*store_, seeded_.group))
    if (v.flags & 0x1) ASSERT_EQ(Values(*store_).setFlags(v.id, v.flags & ~0x1u), kOk);
  // A non-present entry.
  EntryRecord gone;
  ASSERT_EQ(Entries(*store_).get(seeded_.admin, &gone), kOk);
  nameFlag(gone.id);
  gone.flags &= ~kEntryPresent;
  ASSERT_EQ(Entries(*store_).update(gone), kOk);

  struct Case {
    const char* what;
    uint32_t entry;
    bool keepsClass;
    std::vector<const char16_t*> keeps;
  } cases[] = {
      {"named user", seeded_.user, true, {u"CN", u"Reference", u"Obituary"}},
      {"server without its key", seeded_.server, false, {u"CN"}},
      {"unnamed group", seeded_.group, false, {}},
      {"non-present user", gone.id, false, {u"CN"}},
  };
  for (const Case& c : cases) {
    EntryRecord before;
    ASSERT_EQ(Entries(*store_).get(c.entry, &before), kOk);
    ASSERT_EQ(MakeExternalReference(*store_, c.entry), kOk) << c.what;
    std::vector<std::string> breaks{"not run"};
    EXPECT_EQ(FindExternalReferenceBreaks(*store_, &breaks), kOk);
    EXPECT_EQ(breaks, std::vector<std::string>{}) << c.what;
    EntryRecord after;
    ASSERT_EQ(Entries(*store_).get(c.entry, &after), kOk);
    EXPECT_EQ(after.classId, c.keepsClass ? before.classId : 0xFFFFFFFFu) << c.what;
    EXPECT_EQ((after.flags & 0x20) != 0, c.keepsClass) << c.what;
    std::vector<uint32_t> held, want;
    for (const char16_t* name : c.keeps) want.push_back(Attr(name));
    for (const ValueRecord& v : EveryValue(*store_, c.entry))
      if (held.empty() || held.back() != v.attr) held.push_back(v.attr);
    std::sort(want.begin(), want.end());
    EXPECT_EQ(held, want) << c.what;
  }
  EXPECT_EQ(BackReferenceFindings(), 0u);
}

// An external reference adopted as the root of a new replica is held
// again: it keeps its class and loses the back-linked flag.
TEST_F(ReferencesTest, AnAdoptedExternalReferenceIsNoLongerBackLinked) {
  ValueRecord name;
  ASSERT_EQ(Values(*store_).firstOf(seeded_.user, Attr(u"CN"), &name), kOk);
  ASSERT_EQ(Values(*store_).setFlags(name.id, name.flags | 0x1), kOk);
  ASSERT_EQ(MakeExternalReference(*store_, seeded_.user), kOk);
  EntryRecord before, after;
  ASSERT_EQ(Entries(*store_).get(seeded_.user, &before), kOk);
  ASSERT_EQ(before.flags & 0x20, 0x20u);
  uint32_t partition = 0;
  ASSERT_EQ(AdoptExternalRoot(*store_, seeded_.user, &partition), kOk);
  ASSERT_EQ(Entries(*store_).get(seeded_.user, &after), kOk);
  EXPECT_EQ(after.partition, partition);
  EXPECT_EQ(after.classId, before.classId);
  EXPECT_EQ(after.flags & (kEntryPresent | kEntryPartitionRoot | 0x20),
            kEntryPresent | kEntryPartitionRoot);
}

}  // namespace
}  // namespace treestore::test
