/*
 * Runs filters over a small tree and compares the entries found, in order, with the expected IDs.
 * SetUp() builds the tree on the store of the base fixture; Run() walks a query to its end and
 * checks its count against the walk. The other tests look at the SQL text a query builds, at a
 * walk whose current entry is purged, and at a filter nested too deep.
 */
#include <gtest/gtest.h>

#include "fixture.h"
#include "treestore/query.h"
#include "treestore/values.h"

namespace treestore::test {
namespace {

class QueryTest : public StoreTest {
 protected:
  // The base SetUp() must run first, as Add() needs its store. Under org_ stand ou_, bob_ and
  // carol_, with alice_ below ou_; carol_ has flags 0, so she is the one entry that is not
  // present.
  void SetUp() override {
    StoreTest::SetUp();
    org_ = Add(store_->topId(), u"O=org");
    ou_ = Add(org_, u"OU=sales");
    alice_ = Add(ou_, u"CN=alice");
    bob_ = Add(org_, u"CN=bob", kEntryPresent | kEntryAlias);
    carol_ = Add(org_, u"CN=carol", 0);
    Put(alice_, kMail, "a@x");
    Put(bob_, kMail, "b@x");
    Put(carol_, kPhone, "123");
    ASSERT_EQ(Entries(*store_).addAuxClass(carol_, kAux), kOk);
  }
  void Put(uint32_t entry, uint32_t attr, const std::string& s) {
    ValueRecord v;
    v.entry = entry;
    v.attr = attr;
    v.data.assign(s.begin(), s.end());
    ASSERT_EQ(Values(*store_).insert(&v), kOk);
  }
  std::vector<uint32_t> Run(const Scope& scope, const Filter& f) {
    Query q(*store_, scope, f);
    EXPECT_EQ(q.status(), kOk);
    std::vector<uint32_t> ids;
    EntryRecord e;
    // A status other than kOk ends the walk, so the count below also shows up a walk that stopped
    // early.
    for (int st = q.first(&e); st == kOk; st = q.next(&e)) ids.push_back(e.id);
    uint64_t n = 0;
    EXPECT_EQ(q.count(&n), kOk);
    EXPECT_EQ(n, ids.size());
    return ids;
  }
  static std::vector<uint8_t> B(const std::string& s) { return {s.begin(), s.end()}; }
  static constexpr uint32_t kMail = 100, kPhone = 101, kAux = 555;
  uint32_t org_ = 0, ou_ = 0, alice_ = 0, bob_ = 0, carol_ = 0;
};

// A subtree includes its root, while children go one level down: "and not" drops alice_ and bob_
// for their mail and carol_ for her flags, which leaves org_ and ou_. Values compare as bytes, so
// "b@x" is above "b" and "a@x" is below it.
TEST_F(QueryTest, FiltersAndScopes) {
  Scope store;
  Scope children{Scope::Kind::kChildren, org_};
  Scope subtree{Scope::Kind::kSubtree, org_};
  struct Case {
    const char* what;
    Scope scope;
    Filter filter;
    std::vector<uint32_t> want;
  } cases[] = {
      {"present", store, Filter::present(kMail), {alice_, bob_}},
      {"equal", store, Filter::equal(kMail, B("b@x")), {bob_}},
      {"greater or equal", store, Filter::greaterOrEqual(kMail, B("b")), {bob_}},
      {"less or equal", store, Filter::lessOrEqual(kMail, B("a@x")), {alice_}},
      {"aux class", subtree, Filter::ofClass(kAux), {carol_}},
      {"flags all", children, Filter::flagsAll(kEntryAlias), {bob_}},
      {"flags none", subtree, Filter::flagsNone(kEntryPresent), {carol_}},
      {"rdn untyped", store, Filter::rdn(u"ALICE"), {alice_}},
      {"or", store, Filter::either(Filter::present(kPhone), Filter::equal(kMail, B("a@x"))),
       {alice_, carol_}},
      {"and not", subtree,
       Filter::both(Filter::flagsAll(kEntryPresent), Filter::negate(Filter::present(kMail))),
       {org_, ou_}},
      {"children", children, Filter::all(), {ou_, bob_, carol_}},
      {"subtree", subtree, Filter::present(kMail), {alice_, bob_}},
  };
  for (const Case& c : cases) EXPECT_EQ(Run(c.scope, c.filter), c.want) << c.what;
}

TEST_F(QueryTest, ValuesAreBoundNeverSpliced) {
  const std::string hostile = "x') OR 1=1 --";
  Put(carol_, kMail, hostile);
  Query q(*store_, Scope{}, Filter::equal(kMail, B(hostile)));
  ASSERT_EQ(q.status(), kOk);
  EXPECT_EQ(q.sql().find("OR 1=1"), std::string::npos);
  EXPECT_EQ(Run(Scope{}, Filter::equal(kMail, B(hostile))), std::vector<uint32_t>{carol_});
  // Spliced into the SQL, this name could turn the condition true for every entry; as a bound
  // value it matches no name.
  EXPECT_TRUE(Run(Scope{}, Filter::rdn(u"x' OR '1'='1")).empty());
}

TEST_F(QueryTest, WalkSurvivesDeleteOfCurrentAndRejectsDeepFilters) {
  Query q(*store_, Scope{}, Filter::present(kMail));
  EntryRecord e;
  ASSERT_EQ(q.first(&e), kOk);
  ASSERT_EQ(e.id, alice_);
  // The query stands on alice_ when she is purged, and next() must still reach bob_.
  ASSERT_EQ(Entries(*store_).purge(alice_), kOk);
  ASSERT_EQ(q.next(&e), kOk);
  EXPECT_EQ(e.id, bob_);
  EXPECT_EQ(q.next(&e), kEndOfIteration);

  Filter deep = Filter::present(kMail);
  // Each pass wraps the filter once more, giving 100 negations around one test; the query refuses
  // it when built, and first() returns that same status.
  for (int i = 0; i < 100; ++i) deep = Filter::negate(deep);
  Query bad(*store_, Scope{}, deep);
  EXPECT_EQ(bad.status(), kInvalidParameter);
  EXPECT_EQ(bad.first(&e), kInvalidParameter);
}

}  // namespace
}  // namespace treestore::test
