#include <gtest/gtest.h>

#include <sqlite3.h>

#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "db.h"
#include "fixture.h"
#include "treestore/check.h"
#include "treestore/damage.h"
#include "treestore/names.h"
#include "treestore/partitions.h"
#include "treestore/schema.h"
#include "treestore/values.h"

namespace treestore::test {
namespace {

class EntriesTest : public StoreTest {
 protected:
  void SetUp() override {
    StoreTest::SetUp();
    tree_ = Add(store_->topId(), u"T=TREE");
    org_ = Add(tree_, u"O=org");
  }
  uint32_t tree_ = 0, org_ = 0;
};

TEST_F(EntriesTest, ResolvesTypedUntypedAndEscapedNames) {
  uint32_t admin = Add(org_, u"CN=Admin");
  uint32_t dotted = Add(org_, u"CN=a\\.b");
  struct Case {
    const char16_t* dn;
    int status;
    uint32_t id;
  } cases[] = {
      {u"CN=Admin.O=org.T=TREE", kOk, admin},
      {u"cn=admin.o=ORG.t=tree", kOk, admin},  // case is ignored
      {u"admin.org.TREE", kOk, admin},         // untyped
      {u".admin.org.TREE.", kOk, admin},       // full untyped form
      {u"CN=a\\.b.O=org.T=TREE", kOk, dotted},
      {u"OU=Admin.O=org.T=TREE", kNoSuchEntry, 0},  // typed names match the type too
      {u"CN=nobody.O=org.T=TREE", kNoSuchEntry, 0},
      {u"CN=Admin..T=TREE", kIllegalName, 0},
      {u"", kIllegalName, 0},
  };
  Entries entries(*store_);
  for (const Case& c : cases) {
    uint32_t id = 0;
    EXPECT_EQ(entries.resolve(c.dn, &id), c.status);
    if (c.status == kOk) EXPECT_EQ(id, c.id);
  }
  std::u16string dn;
  ASSERT_EQ(entries.distinguishedName(dotted, &dn), kOk);
  EXPECT_EQ(dn, u"CN=a\\.b.O=org.T=TREE");
}

// The local tree root stays the top entry's first child: a name of another
// tree kept as an external reference (one a value or a reply named) goes
// right after it, each time.
TEST_F(EntriesTest, TheLocalTreeRootStaysTheTopsFirstChild) {
  Entries entries(*store_);
  Partitions partitions(*store_);
  PartitionRecord p;
  ASSERT_EQ(partitions.insert(&p), kOk);
  EntryRecord root;
  root.rdn = u"T=LOCAL";
  root.partition = p.id;
  root.flags = kEntryPresent | kEntryPartitionRoot;
  ASSERT_EQ(entries.insertChild(store_->topId(), &root), kOk);
  EntryRecord first;
  ASSERT_EQ(entries.firstChild(store_->topId(), &first), kOk);
  EXPECT_EQ(first.id, root.id);
  for (const char16_t* rdn : {u"T=OTHER", u"T=THIRD"}) {
    EntryRecord other;
    other.rdn = rdn;
    other.partition = kPartitionExternal;
    other.flags = kEntryPresent;
    ASSERT_EQ(entries.insertChild(store_->topId(), &other), kOk);
    ASSERT_EQ(entries.firstChild(store_->topId(), &first), kOk);
    EXPECT_EQ(first.id, root.id);
    EntryRecord second;
    ASSERT_EQ(entries.nextSibling(first, &second), kOk);
    EXPECT_EQ(second.id, other.id);
  }
}

TEST_F(EntriesTest, InsertRefusesBadNamesDuplicatesAndMissingParents) {
  Entries entries(*store_);
  Add(org_, u"CN=x");
  struct Case {
    uint32_t parent;
    const char16_t* rdn;
    int status;
  } cases[] = {
      {org_, u"cn=X", kEntryExists},
      {org_, u"CN=a.b", kIllegalName},  // an unescaped dot is a second component
      {org_, u"", kIllegalName},
      {0x7FFFFF, u"CN=y", kNoSuchParent},
  };
  for (const Case& c : cases) {
    EntryRecord e;
    e.rdn = c.rdn;
    EXPECT_EQ(entries.insertChild(c.parent, &e), c.status) << std::string(c.rdn, c.rdn + 1);
  }
  uint32_t n = 0;
  ASSERT_EQ(entries.countChildren(org_, &n), kOk);
  EXPECT_EQ(n, 1u);
}

TEST_F(EntriesTest, SubordinateCountsFollowInsertMovePresenceAndPurge) {
  Entries entries(*store_);
  uint32_t ou = Add(org_, u"OU=a");
  uint32_t leaf = Add(ou, u"CN=leaf");
  auto count = [&](uint32_t id) {
    EntryRecord e;
    EXPECT_EQ(entries.get(id, &e), kOk);
    return e.subordinateCount;
  };
  EXPECT_EQ(count(org_), 1u);
  EXPECT_EQ(count(ou), 1u);
  EXPECT_EQ(entries.purge(ou), kEntryNotLeaf);

  EntryRecord e;
  ASSERT_EQ(entries.get(leaf, &e), kOk);
  e.parent = org_;
  ASSERT_EQ(entries.update(e), kOk);
  EXPECT_EQ(count(org_), 2u);
  EXPECT_EQ(count(ou), 0u);

  // The parent counts its present children: an entry made not present, or
  // present again (as a sync's copy makes it), changes the count in place.
  ASSERT_EQ(entries.get(leaf, &e), kOk);
  e.flags &= ~kEntryPresent;
  ASSERT_EQ(entries.update(e), kOk);
  EXPECT_EQ(count(org_), 1u);
  e.flags |= kEntryPresent;
  ASSERT_EQ(entries.update(e), kOk);
  EXPECT_EQ(count(org_), 2u);

  // A move below the entry's own subtree would make a loop.
  EntryRecord o;
  ASSERT_EQ(entries.get(org_, &o), kOk);
  o.parent = ou;
  EXPECT_EQ(entries.update(o), kInvalidRequest);

  ASSERT_EQ(entries.purge(leaf), kOk);
  EXPECT_EQ(count(org_), 1u);
  EXPECT_EQ(entries.purge(leaf), kNoSuchEntry);
}

TEST_F(EntriesTest, CursorSurvivesDeleteOfCurrentEntry) {
  uint32_t a = Add(org_, u"CN=a");
  uint32_t b = Add(org_, u"CN=b");
  uint32_t c = Add(org_, u"CN=c");
  EntryCursor cur(*store_, EntryCursor::Order::kChildren, org_);
  EntryRecord e;
  ASSERT_EQ(cur.first(&e), kOk);
  EXPECT_EQ(e.id, a);
  ASSERT_EQ(cur.next(&e), kOk);
  EXPECT_EQ(e.id, b);
  ASSERT_EQ(Entries(*store_).purge(b), kOk);
  EXPECT_EQ(cur.current(&e), kNoSuchEntry);
  ASSERT_EQ(cur.next(&e), kOk);  // re-seeks after the deleted key
  EXPECT_EQ(e.id, c);
  EXPECT_EQ(cur.next(&e), kNoSuchEntry);
  ASSERT_EQ(cur.prev(&e), kOk);
  EXPECT_EQ(e.id, a);

  // Across a rolled-back transaction the walk goes on from its key as well.
  EntryCursor all(*store_, EntryCursor::Order::kStorage);
  ASSERT_EQ(all.first(&e), kOk);
  ASSERT_EQ(store_->begin(), kOk);
  ASSERT_EQ(Entries(*store_).purge(c), kOk);
  ASSERT_EQ(store_->rollback(), kOk);
  int seen = 1;
  while (all.next(&e) == kOk) ++seen;
  EXPECT_EQ(seen, 7 + 4);  // seven fixed entries, tree, org, a, c
}

// A stepping walk must see what a fresh seek from its last key would see,
// whatever happened between two moves.
TEST_F(EntriesTest, WalkStepsOnOnlyWhileNothingChanged) {
  uint32_t a = Add(org_, u"CN=a");
  uint32_t b = Add(org_, u"CN=b");
  uint32_t c = Add(org_, u"CN=c");
  struct Case {
    const char* what;
    bool siblings;
    // Runs between the move to `a` and the next one, inside the walk's read
    // transaction; returns the entry the next move must yield.
    std::function<uint32_t(Store&)> between;
  } cases[] = {
      {"nothing", true, [&](Store&) { return b; }},
      {"delete of the next entry", true,
       [&](Store& s) {
         EXPECT_EQ(s.endRead(), kOk);  // writes come without one
         EXPECT_EQ(Entries(s).purge(b), kOk);
         return c;
       }},
      {"delete rolled back", false,
       [&](Store& s) {
         EXPECT_EQ(s.begin(), kOk);  // ends the read transaction itself
         EXPECT_EQ(Entries(s).purge(b), kOk);
         EXPECT_EQ(s.rollback(), kOk);
         return b;
       }},
      {"delete undone by a savepoint", true,
       [&](Store& s) {
         EXPECT_EQ(s.savepoint(), 1);  // so does a first savepoint
         EXPECT_EQ(Entries(s).purge(b), kOk);
         EXPECT_EQ(s.rollbackSavepoint(), kOk);
         return b;
       }},
      {"read transaction ended", false, [&](Store& s) {
         EXPECT_EQ(s.endRead(), kOk);
         EXPECT_EQ(s.beginRead(), kOk);
         return b;
       }},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.what);
    ASSERT_EQ(store_->beginRead(), kOk);
    EntryWalk walk(*store_);
    EntryRecord e;
    if (k.siblings) {
      ASSERT_EQ(walk.firstChild(org_, &e), kOk);
    } else {
      ASSERT_EQ(walk.nextEntry(org_, &e), kOk);  // IDs are handed out in order
    }
    ASSERT_EQ(e.id, a);
    EXPECT_TRUE(e.rdn.empty());  // left for the caller to read
    EXPECT_EQ(e.parent, org_);
    uint32_t want = k.between(*store_);
    if (!store_->inReadTransaction()) ASSERT_EQ(store_->beginRead(), kOk);
    EntryRecord n;
    ASSERT_EQ(k.siblings ? walk.nextSibling(e, &n) : walk.nextEntry(e.id, &n), kOk);
    EXPECT_EQ(n.id, want);
    ASSERT_EQ(store_->endRead(), kOk);
    if (want == c) {  // put the deleted entry back for the next case
      b = Add(org_, u"CN=b");
      ASSERT_EQ(Entries(*store_).purge(c), kOk);
      c = Add(org_, u"CN=c");
    }
  }
}

TEST_F(EntriesTest, WalkStepsInOrderAndFreesTheFileAtTheEnd) {
  std::vector<uint32_t> ids;
  for (int i = 0; i < 5; ++i) ids.push_back(Add(org_, u"CN=w" + std::u16string(1, u'0' + i)));
  ASSERT_EQ(store_->beginRead(), kOk);
  EntryWalk walk(*store_);
  EntryRecord e;
  std::vector<uint32_t> seen;
  for (int st = walk.firstChild(org_, &e); st == kOk; st = walk.nextSibling(e, &e))
    seen.push_back(e.id);
  EXPECT_EQ(seen, ids);
  // Stopped half way: the end of the read transaction must release the file,
  // so that another connection can commit at once.
  ASSERT_EQ(walk.nextEntry(0, &e), kOk);
  ASSERT_EQ(walk.firstChild(org_, &e), kOk);
  ASSERT_EQ(store_->endRead(), kOk);
  StoreOptions o;
  o.busyTimeoutMs = 0;
  std::unique_ptr<Store> other;
  ASSERT_EQ(Store::open(*dir_, "", o, &other), kOk);
  ASSERT_EQ(other->begin(), kOk);
  EntryRecord r;
  r.rdn = u"CN=other";
  r.classId = kClassSchemaContainer;
  r.flags = kEntryPresent;
  ASSERT_EQ(Entries(*other).insertChild(org_, &r), kOk);
  EXPECT_EQ(other->commit(), kOk);
  // A walk after the connection's own reads sees the other's commit.
  ASSERT_EQ(store_->beginRead(), kOk);
  seen.clear();
  for (int st = walk.firstChild(org_, &e); st == kOk; st = walk.nextSibling(e, &e))
    seen.push_back(e.id);
  ids.push_back(r.id);
  EXPECT_EQ(seen, ids);
  EXPECT_EQ(store_->endRead(), kOk);
}

// A move that reads only the key leaves the rest of the row to fields(),
// which must give what a read gives while the walk stands on that row, and
// refuse once anything could have moved it.
TEST_F(EntriesTest, WalkFieldsComeFromTheRowItStandsOn) {
  uint32_t a = Add(org_, u"CN=a");
  uint32_t b = Add(org_, u"CN=b");
  Entries entries(*store_);
  EntryRecord stored;
  ASSERT_EQ(entries.get(a, &stored), kOk);
  stored.flags |= 0x40;
  stored.internalFlags = 7;
  ASSERT_EQ(entries.update(stored), kOk);
  ASSERT_EQ(entries.get(a, &stored), kOk);

  ASSERT_EQ(store_->beginRead(), kOk);
  EntryWalk walk(*store_);
  EntryRecord e;
  ASSERT_EQ(walk.firstChild(org_, &e, EntryWalk::Read::kKey), kOk);
  EXPECT_EQ(e.id, a);
  EXPECT_EQ(e.parent, org_);
  EXPECT_EQ(e.siblingOrder, stored.siblingOrder);
  EXPECT_EQ(e.flags, 0u);  // not read yet
  uint64_t at = walk.position();
  ASSERT_EQ(walk.fields(at, &e), kOk);
  EXPECT_EQ(e.partition, stored.partition);
  EXPECT_EQ(e.classId, stored.classId);
  EXPECT_EQ(e.flags, stored.flags);
  EXPECT_EQ(e.internalFlags, stored.internalFlags);
  EXPECT_EQ(e.cts, stored.cts);
  EXPECT_EQ(e.mts, stored.mts);
  EXPECT_EQ(e.subordinateCount, stored.subordinateCount);
  EXPECT_TRUE(e.rdn.empty());
  EXPECT_EQ(walk.fields(0, &e), kNoSuchEntry);  // no move has that number

  ASSERT_EQ(store_->endRead(), kOk);

  auto touch = [&](uint32_t id) {
    EntryRecord r;
    EXPECT_EQ(entries.get(id, &r), kOk);
    r.flags ^= 0x40;
    EXPECT_EQ(entries.update(r), kOk);
  };
  struct Case {
    const char* what;
    bool write;  // the walk in a write transaction (rolled back after)
    std::function<void(EntryWalk&)> between;  // after a key-only move to a
  } cases[] = {
      {"the walk moved on", false,
       [&](EntryWalk& w) {
         EntryRecord n;
         EXPECT_EQ(w.nextSibling(e, &n, EntryWalk::Read::kKey), kOk);
         EXPECT_EQ(n.id, b);
       }},
      {"a move past the end", false,
       [&](EntryWalk& w) {
         EntryRecord last, none;
         EXPECT_EQ(entries.get(b, &last), kOk);
         EXPECT_EQ(w.nextSibling(last, &none), kNoSuchEntry);
       }},
      {"the read transaction ended", false,
       [&](EntryWalk&) {
         EXPECT_EQ(store_->endRead(), kOk);
         EXPECT_EQ(store_->beginRead(), kOk);
       }},
      {"a write in the transaction", true,
       [&](EntryWalk&) { touch(b); }},
      {"a write undone", true,
       [&](EntryWalk&) {
         EXPECT_EQ(store_->savepoint(), 1);
         touch(a);
         EXPECT_EQ(store_->rollbackSavepoint(), kOk);
       }},
      {"the store closed", false,  // last: the store stays closed
       [&](EntryWalk&) { EXPECT_EQ(store_->close(), kOk); }},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.what);
    ASSERT_EQ(k.write ? store_->begin() : store_->beginRead(), kOk);
    EntryWalk w(*store_);
    ASSERT_EQ(w.firstChild(org_, &e, EntryWalk::Read::kKey), kOk);
    uint64_t pos = w.position();
    k.between(w);
    EntryRecord f;
    EXPECT_EQ(w.fields(pos, &f), kNoSuchEntry);
    if (store_->inTransaction()) EXPECT_EQ(store_->rollback(), kOk);
    if (store_->inReadTransaction()) EXPECT_EQ(store_->endRead(), kOk);
  }
}

// A plain write inside a read transaction would stay uncommitted, holding
// the file, until the read transaction ended: it ends the read transaction
// first and is committed at once.
TEST_F(EntriesTest, APlainWriteEndsTheReadTransactionFirst) {
  uint32_t a = Add(org_, u"CN=a");
  ASSERT_EQ(store_->beginRead(), kOk);
  uint64_t snapshot = store_->snapshot();
  EXPECT_NE(snapshot, 0u);
  EntryWalk walk(*store_);
  EntryRecord e;
  ASSERT_EQ(walk.firstChild(org_, &e), kOk);
  ASSERT_EQ(Entries(*store_).get(e.id, &e), kOk);  // the walk leaves the RDN unread
  e.flags |= 0x40;
  ASSERT_EQ(Entries(*store_).update(e), kOk);
  EXPECT_FALSE(store_->inReadTransaction());
  EXPECT_EQ(store_->snapshot(), 0u);  // what was read under it is not current
  EXPECT_EQ(store_->endRead(), kNoTransaction);

  StoreOptions o;
  o.busyTimeoutMs = 0;
  std::unique_ptr<Store> other;
  ASSERT_EQ(Store::open(*dir_, "", o, &other), kOk);
  EntryRecord seen;
  ASSERT_EQ(Entries(*other).get(a, &seen), kOk);
  EXPECT_EQ(seen.flags & 0x40, 0x40u);  // committed
  seen.flags &= ~0x40u;
  EXPECT_EQ(Entries(*other).update(seen), kOk);  // and the file free
  ASSERT_EQ(store_->beginRead(), kOk);
  EXPECT_NE(store_->snapshot(), snapshot);  // numbers are never reused
  EXPECT_EQ(store_->close(), kOk);  // a close ends it too
  EXPECT_EQ(Entries(*other).update(seen), kOk);
}

TEST_F(EntriesTest, ListChildrenInBatchesWithContinuation) {
  std::vector<uint32_t> ids;
  for (int i = 0; i < 7; ++i) ids.push_back(Add(org_, u"CN=u" + std::u16string(1, u'0' + i)));
  Entries entries(*store_);
  std::vector<uint32_t> seen;
  ChildKey key;
  bool more = true;
  int batches = 0;
  while (more) {
    std::vector<EntryRecord> batch;
    ASSERT_EQ(entries.listChildren(org_, key, 3, &batch, &key, &more), kOk);
    for (auto& e : batch) seen.push_back(e.id);
    // A child removed between batches does not disturb the continuation.
    if (batches++ == 0) ASSERT_EQ(entries.purge(ids[4]), kOk);
  }
  ids.erase(ids.begin() + 4);
  EXPECT_EQ(seen, ids);
  EXPECT_EQ(batches, 2);
  std::vector<EntryRecord> batch;
  EXPECT_EQ(entries.listChildren(org_, ChildKey{}, 0, &batch, &key, &more), kInvalidParameter);
}

TEST_F(EntriesTest, AuxClassesAttributeStampsAndCreationLookup) {
  Entries entries(*store_);
  uint32_t u = Add(org_, u"CN=u");
  ASSERT_EQ(entries.addAuxClass(u, 42), kOk);
  ASSERT_EQ(entries.addAuxClass(u, 42), kOk);  // once only
  std::vector<uint32_t> aux;
  ASSERT_EQ(entries.auxClasses(u, &aux), kOk);
  EXPECT_EQ(aux, std::vector<uint32_t>{42});
  EXPECT_EQ(entries.removeAuxClass(u, 43), kNoSuchClass);

  TimeStamp ts{1000, 2, 3};
  ASSERT_EQ(entries.setAttributeDTS(u, 9, ts), kOk);
  TimeStamp got;
  ASSERT_EQ(entries.getAttributeDTS(u, 9, &got), kOk);
  EXPECT_EQ(got, ts);
  EXPECT_EQ(entries.getAttributeDTS(u, 10, &got), kNoSuchAttribute);
  // A stamp set again replaces the first (the change log notes the row once).
  TimeStamp zero;
  ASSERT_EQ(entries.setAttributeDTS(u, 9, zero), kOk);
  ASSERT_EQ(entries.getAttributeDTS(u, 9, &got), kOk);
  EXPECT_EQ(got, zero);

  EntryRecord e;
  ASSERT_EQ(entries.get(u, &e), kOk);
  EntryRecord byCts;
  EXPECT_EQ(entries.getByCreation(u, e.cts, &byCts), kOk);
  TimeStamp other = e.cts;
  ++other.event;
  EXPECT_EQ(entries.getByCreation(u, other, &byCts), kNoSuchEntry);
  // Purging the entry takes its auxiliary classes and stamps along.
  ASSERT_EQ(entries.purge(u), kOk);
  ASSERT_EQ(entries.auxClasses(u, &aux), kOk);
  EXPECT_TRUE(aux.empty());
}

// Every row of the tables a purge touches, as text; the change log by its
// keys (its sequence numbers count writes, fewer for a purge of a list).
std::vector<std::string> Rows(Store& store) {
  std::vector<std::string> rows;
  for (const char* sql :
       {"SELECT 'meta',* FROM meta ORDER BY id", "SELECT 'partition',* FROM partition ORDER BY id",
        "SELECT 'entry',* FROM entry ORDER BY id", "SELECT 'aux_class',* FROM aux_class ORDER BY id",
        "SELECT 'attr_dts',* FROM attr_dts ORDER BY id", "SELECT 'value',* FROM value ORDER BY id",
        "SELECT 'reference',* FROM reference ORDER BY id",
        "SELECT 'change_cache',* FROM change_cache ORDER BY id",
        "SELECT 'changelog',tbl,key FROM changelog ORDER BY tbl,key"}) {
    char* error = nullptr;
    sqlite3_exec(store.db().raw(), sql,
                 [](void* out, int n, char** values, char**) {
                   std::string row;
                   for (int i = 0; i < n; ++i) row += std::string(values[i] ? values[i] : "NULL") + "|";
                   static_cast<std::vector<std::string>*>(out)->push_back(row);
                   return 0;
                 },
                 &rows, &error);
    EXPECT_EQ(error, nullptr) << sql << ": " << error;
    sqlite3_free(error);
  }
  return rows;
}

TEST_F(EntriesTest, PurgeOfAListLeavesWhatOnePurgeEachLeaves) {
  Entries entries(*store_);
  AttributeDef def;
  def.name = u"Mail";
  def.syntax = kSynCIString;
  ASSERT_EQ(Schema(*store_).createAttribute(&def), kOk);
  // ou holds a present and a non-present leaf and c, which holds d; `stays`
  // is named by a value of a going entry and names org itself.
  uint32_t ou = Add(org_, u"OU=ou");
  uint32_t a = Add(ou, u"CN=a");
  uint32_t b = Add(ou, u"CN=b", 0);
  uint32_t c = Add(ou, u"CN=c");
  uint32_t d = Add(c, u"CN=d");
  uint32_t stays = Add(org_, u"CN=stays");
  auto value = [&](uint32_t entry, const char* text) {
    ValueRecord v;
    v.entry = entry;
    v.attr = def.id;
    v.data.assign(text, text + std::strlen(text));
    EXPECT_EQ(Values(*store_).insert(&v), kOk);
    return v.id;
  };
  ASSERT_EQ(entries.addReference({stays, a, def.id, value(a, "a")}), kOk);
  ASSERT_EQ(entries.addReference({org_, stays, def.id, value(stays, "s")}), kOk);
  value(d, "d");
  ASSERT_EQ(entries.addAuxClass(a, 42), kOk);
  ASSERT_EQ(entries.setAttributeDTS(d, def.id, TimeStamp{1000, 2, 3}), kOk);
  EntryRecord e;
  ASSERT_EQ(entries.get(a, &e), kOk);
  ASSERT_EQ(Partitions(*store_).addToChangeCache(e.partition, {a, TimeStamp{1000, 2, 4}, {1}}), kOk);
  // A value whose entry is missing stays: the list's missing ID is passed over.
  constexpr uint32_t kMissing = 0x00FFFFF0;
  int64_t stray = 0;
  ASSERT_EQ(DamageBuilder(*store_).orphanValue(kMissing, def.id, {7}, &stray), kOk);

  // Not leaves once the list is gone: refused, nothing removed.
  const std::vector<std::string> before = Rows(*store_);
  struct Refused {
    const char* what;
    std::vector<uint32_t> ids;
  } refused[] = {{"a child left", {d, a, b, ou}}, {"only the parent", {ou}}};
  for (const Refused& r : refused) {
    EXPECT_EQ(entries.purgeList(r.ids), kEntryNotLeaf) << r.what;
    EXPECT_EQ(Rows(*store_), before) << r.what;
  }

  const std::vector<uint32_t> going{d, c, a, kMissing, b, ou};  // children first
  ASSERT_EQ(store_->begin(), kOk);
  for (uint32_t id : going) {
    int st = entries.purge(id);
    EXPECT_TRUE(st == kOk || (id == kMissing && st == kNoSuchEntry)) << id << ": " << st;
  }
  const std::vector<std::string> oneByOne = Rows(*store_);
  ASSERT_EQ(store_->rollback(), kOk);
  ASSERT_EQ(Rows(*store_), before);

  ASSERT_EQ(entries.purgeList(going), kOk);
  EXPECT_EQ(Rows(*store_), oneByOne);
  ASSERT_EQ(entries.get(org_, &e), kOk);
  EXPECT_EQ(e.subordinateCount, 1u);  // stays
  std::vector<ProblemKind> found;
  int count = 0;
  EXPECT_EQ(CheckStore(*store_, [&](const Problem& p) {
    found.push_back(p.kind);
    return 0;
  }, &count), kInconsistent);
  EXPECT_EQ(found, std::vector<ProblemKind>{ProblemKind::kOrphanValue});  // the stray value only
  ValueRecord v;
  EXPECT_EQ(Values(*store_).get(stray, &v), kOk);
}

TEST(Names, SplitAndJoinRoundTrip) {
  std::vector<std::u16string> parts;
  ASSERT_EQ(SplitName(u"CN=a\\.b.O=org.", &parts), kOk);
  ASSERT_EQ(parts.size(), 2u);
  EXPECT_EQ(parts[0], u"CN=a\\.b");
  EXPECT_EQ(JoinName(parts), u"CN=a\\.b.O=org");
  EXPECT_EQ(SplitName(u"a\\", &parts), kIllegalName);
  EXPECT_EQ(RdnValue(u"CN=x\\=y"), u"x\\=y");
  EXPECT_EQ(FoldName(u"ÀBC"), u"àbc");
  std::u16string w;
  std::string back;
  ASSERT_EQ(Utf8ToUtf16("caf\xC3\xA9 \xF0\x9F\x99\x82", &w), kOk);
  ASSERT_EQ(Utf16ToUtf8(w, &back), kOk);
  EXPECT_EQ(back, "caf\xC3\xA9 \xF0\x9F\x99\x82");
  EXPECT_EQ(Utf8ToUtf16("\xC0\x80", &w), kIllegalName);  // overlong
}

}  // namespace
}  // namespace treestore::test
