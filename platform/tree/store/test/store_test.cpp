#include <gtest/gtest.h>

#include <fstream>

#include "fixture.h"
#include "pmx/pmx.h"
#include "treestore/partitions.h"
#include "treestore/schema.h"
#include "treestore/values.h"

namespace treestore::test {
namespace {

TEST_F(StoreTest, NewSetHasFixedRecords) {
  Partitions parts(*store_);
  PartitionRecord p;
  ASSERT_EQ(parts.get(kPartitionSystem, &p), kOk);
  EXPECT_EQ(p.type, store_->pseudoServerId());
  ASSERT_EQ(parts.get(kPartitionExternal, &p), kOk);
  EXPECT_EQ(p.root, store_->topId());
  ASSERT_EQ(parts.get(kPartitionSchema, &p), kOk);
  EXPECT_EQ(p.root, store_->schemaRootId());
  EXPECT_EQ(parts.get(kFirstReplicaPartition, &p), kNoSuchPartition);

  Schema schema(*store_);
  uint32_t id = 0;
  for (auto [nick, want] : {std::pair{2, store_->attributeContainerId()},
                            {3, store_->classContainerId()},
                            {5, store_->pseudoServerId()}}) {
    ASSERT_EQ(schema.findByNickname(nick, &id), kOk) << nick;
    EXPECT_EQ(id, want);
  }
  // The fallback route to the tree: partition 2's root is the top entry.
  EntryRecord top;
  ASSERT_EQ(Entries(*store_).get(store_->topId(), &top), kOk);
  EXPECT_EQ(top.parent, 0u);
  EXPECT_EQ(top.subordinateCount, 2u);
}

TEST_F(StoreTest, DataSurvivesRestart) {
  uint32_t a = Add(store_->topId(), u"O=org");
  uint32_t b = Add(a, u"CN=admin");
  ValueRecord v;
  v.entry = b;
  v.attr = 77;
  v.data = {1, 2, 3};
  ASSERT_EQ(Values(*store_).insert(&v), kOk);
  Reopen();
  uint32_t id = 0;
  ASSERT_EQ(Entries(*store_).resolve(u"CN=admin.O=org", &id), kOk);
  EXPECT_EQ(id, b);
  ValueRecord back;
  ASSERT_EQ(Values(*store_).firstOf(b, 77, &back), kOk);
  EXPECT_EQ(back.data, v.data);
  // The ID range goes on where it stopped instead of handing out IDs again.
  uint32_t next = Add(a, u"CN=next");
  EXPECT_GT(next, b);
}

// Writes that replace a keyed row (an entry already in the change cache,
// the local server named again) succeed, once or many times and after a
// restart, and the later one holds.
TEST_F(StoreTest, RowsWrittenAgainUnderTheirKeyAreReplaced) {
  const uint32_t a = Add(store_->topId(), u"O=org");
  for (int round = 0; round < 2; ++round) {
    Partitions parts(*store_);
    for (uint32_t second : {1000u, 1001u, 1002u}) {
      ASSERT_EQ(parts.addToChangeCache(kPartitionExternal, {a, TimeStamp{second, 2, 4}, {1}}), kOk)
          << second;
      ASSERT_EQ(store_->setLocalServer(second), kOk) << second;
    }
    ChangeCacheItem item;
    ASSERT_EQ(parts.nextInChangeCache(kPartitionExternal, 0, &item), kOk);
    EXPECT_EQ(item.entry, a);
    EXPECT_EQ(item.ts.seconds, 1002u);
    EXPECT_EQ(parts.nextInChangeCache(kPartitionExternal, a, &item), kNoSuchEntry);
    EXPECT_EQ(store_->localServer(), 1002u);
    Reopen();
  }
}

TEST_F(StoreTest, RollbackUndoesEveryWriteAlsoAfterRestart) {
  uint32_t org = Add(store_->topId(), u"O=org");
  PartitionRecord before;
  ASSERT_EQ(Partitions(*store_).get(kPartitionExternal, &before), kOk);

  ASSERT_EQ(store_->begin(), kOk);
  uint32_t child = Add(org, u"CN=temp");
  ValueRecord v;
  v.entry = org;
  v.attr = 5;
  v.data = {9};
  ASSERT_EQ(Values(*store_).insert(&v), kOk);
  EntryRecord e;
  ASSERT_EQ(Entries(*store_).get(org, &e), kOk);
  e.flags = 0x77;
  ASSERT_EQ(Entries(*store_).update(e), kOk);
  PartitionRecord p = before;
  p.state = 9;
  ASSERT_EQ(Partitions(*store_).update(p), kOk);
  ASSERT_EQ(store_->rollback(), kOk);

  auto expectOriginal = [&] {
    EntryRecord got;
    EXPECT_EQ(Entries(*store_).get(child, &got), kNoSuchEntry);
    ASSERT_EQ(Entries(*store_).get(org, &got), kOk);
    EXPECT_EQ(got.flags, kEntryPresent);
    EXPECT_EQ(got.subordinateCount, 0u);
    ValueRecord none;
    EXPECT_EQ(Values(*store_).first(org, &none), kNoSuchAttribute);
    PartitionRecord pr;
    ASSERT_EQ(Partitions(*store_).get(kPartitionExternal, &pr), kOk);
    EXPECT_EQ(pr.state, before.state);
  };
  expectOriginal();
  Reopen();
  expectOriginal();
}

TEST_F(StoreTest, UncommittedTransactionIsLostOnClose) {
  ASSERT_EQ(store_->begin(), kOk);
  Add(store_->topId(), u"O=lost");
  Reopen();  // closes without commit: a crash in the middle of a transaction
  uint32_t id;
  EXPECT_EQ(Entries(*store_).resolve(u"O=lost", &id), kNoSuchEntry);
}

TEST_F(StoreTest, SavepointsNestInsideTransaction) {
  ASSERT_EQ(store_->begin(), kOk);
  uint32_t kept = Add(store_->topId(), u"O=kept");
  ASSERT_EQ(store_->savepoint(), 1);
  uint32_t inner = Add(kept, u"CN=inner");
  ASSERT_EQ(store_->savepoint(), 2);
  uint32_t innermost = Add(kept, u"CN=innermost");
  ASSERT_EQ(store_->rollbackSavepoint(), kOk);  // drops innermost only
  ASSERT_EQ(store_->releaseSavepoint(), kOk);   // keeps inner
  EXPECT_EQ(store_->releaseSavepoint(), kNothingToAbort);
  ASSERT_EQ(store_->commit(), kOk);
  Reopen();
  EntryRecord e;
  EXPECT_EQ(Entries(*store_).get(kept, &e), kOk);
  EXPECT_EQ(Entries(*store_).get(inner, &e), kOk);
  EXPECT_EQ(Entries(*store_).get(innermost, &e), kNoSuchEntry);
  EXPECT_EQ(e.id, inner);
}

TEST_F(StoreTest, TransactionCallsOutOfOrderAreRefused) {
  EXPECT_EQ(store_->commit(), kNoTransaction);
  EXPECT_EQ(store_->rollback(), kNoTransaction);
  EXPECT_EQ(store_->rollbackSavepoint(), kNothingToAbort);
  ASSERT_EQ(store_->begin(), kOk);
  EXPECT_EQ(store_->begin(), kTransactionActive);
  EXPECT_EQ(store_->reclaimSpace(), kTransactionActive);
  EXPECT_EQ(store_->commit(), kOk);
  EXPECT_EQ(store_->reclaimSpace(), kOk);
  store_->close();
  EXPECT_EQ(store_->begin(), kDatabaseClosed);
}

TEST_F(StoreTest, TimeStampsRiseWithinOneSecond) {
  TimeStamp a, b;
  ASSERT_EQ(store_->newTimeStamp(kPartitionExternal, &a), kOk);
  ASSERT_EQ(store_->newTimeStamp(kPartitionExternal, &b), kOk);
  EXPECT_GT(b.packed(), a.packed());
  EXPECT_EQ(b.replica, store_->replicaNumber());
  PartitionRecord p;
  ASSERT_EQ(Partitions(*store_).get(kPartitionExternal, &p), kOk);
  EXPECT_EQ(p.lastIssued, b);
  // A last stamp in the future (a skewed clock) is still exceeded.
  p.lastIssued = TimeStamp{0xFFFFFF00u, 1, 0xFFFF};
  ASSERT_EQ(Partitions(*store_).update(p), kOk);
  ASSERT_EQ(store_->newTimeStamp(kPartitionExternal, &a), kOk);
  EXPECT_EQ(a.seconds, 0xFFFFFF01u);
  EXPECT_EQ(a.event, 1);
  EXPECT_EQ(store_->newTimeStamp(99, &a), kNoSuchPartition);
}

// A restore's fence on the live set refuses this server's own stamps on
// that set alone (every connection to it), and only while it is held.
TEST_F(StoreTest, AFencedSetIssuesNoStampUntilTheFenceIsLifted) {
  std::unique_ptr<Store> second, other;
  StoreOptions o;
  o.create = true;
  ASSERT_EQ(Store::open(*dir_, store_->setName(), o, &second), kOk);
  ASSERT_EQ(Store::open(*dir_, "AXT", o, &other), kOk);
  TimeStamp before, ts;
  ASSERT_EQ(store_->newTimeStamp(kPartitionExternal, &before), kOk);
  {
    OwnChangesFence fence(dir_->path(), store_->setName());
    EXPECT_EQ(store_->newTimeStamp(kPartitionExternal, &ts), kRestoreOwnsSet);
    EXPECT_EQ(second->newTimeStamp(kPartitionExternal, &ts), kRestoreOwnsSet);
    EXPECT_EQ(other->newTimeStamp(kPartitionExternal, &ts), kOk);
    // Stamps received from elsewhere still go in.
    EXPECT_EQ(store_->noteTimeStamp(kPartitionExternal, TimeStamp{before.seconds + 1, 9, 1}), kOk);
    // The last issued stamp is untouched by the refusals.
    ASSERT_EQ(store_->lastTimeStamp(kPartitionExternal, &ts), kOk);
    EXPECT_EQ(ts, (TimeStamp{before.seconds + 1, 9, 1}));
    fence.lift();
    EXPECT_EQ(store_->newTimeStamp(kPartitionExternal, &ts), kOk);
  }
  // Fences of two restores on one set: the set is free when both are gone.
  auto a = std::make_unique<OwnChangesFence>(dir_->path(), store_->setName());
  {
    OwnChangesFence b(dir_->path(), store_->setName());
  }
  EXPECT_EQ(store_->newTimeStamp(kPartitionExternal, &ts), kRestoreOwnsSet);
  a.reset();
  EXPECT_EQ(store_->newTimeStamp(kPartitionExternal, &ts), kOk);
}

TEST_F(StoreTest, TimeStampsReadTheProcessClockAndTheStoreOffset) {
  // Under the virtual clock the time stands still, so the seconds are exact.
  ASSERT_EQ(Pmx_ClockSetVirtual(1), PMX_OK);
  Pmx_ClockAdvance(5000);  // away from the real time the store may have used
  int64_t now = 0;
  ASSERT_EQ(Pmx_HiResTime(&now, nullptr), PMX_OK);
  TimeStamp a, b;
  ASSERT_EQ(store_->newTimeStamp(kPartitionExternal, &a), kOk);
  store_->setClockOffset(75);
  Pmx_Sleep(1000);
  ASSERT_EQ(store_->newTimeStamp(kPartitionExternal, &b), kOk);
  store_->setClockOffset(-3600);
  TimeStamp behind;
  ASSERT_EQ(store_->newTimeStamp(kPartitionExternal, &behind), kOk);
  ASSERT_EQ(Pmx_ClockSetVirtual(0), PMX_OK);
  EXPECT_EQ(a.seconds, uint32_t(now));
  EXPECT_EQ(b.seconds, uint32_t(now + 1 + 75));
  EXPECT_EQ(b.event, 1);
  // A clock set back never makes a stamp go back.
  EXPECT_EQ(behind.seconds, b.seconds);
  EXPECT_EQ(behind.event, 2);
}

TEST_F(StoreTest, IdRangeIsBoundedPerStore) {
  std::unique_ptr<Store> small;
  StoreOptions o;
  o.create = true;
  o.idBase = 0x100;
  o.idLimit = 0x107;  // the six allocated fixed entries take 0x100 to 0x105
  ASSERT_EQ(Store::open(*dir_, "AXT", o, &small), kOk);
  uint32_t id = 0;
  ASSERT_EQ(small->allocateId(&id), kOk);
  EXPECT_EQ(id, 0x106u);
  EXPECT_EQ(small->allocateId(&id), kNoMemory);
  StoreOptions bad;
  bad.create = true;
  bad.idBase = 0xFF000001;
  bad.idLimit = 0xFF000010;
  EXPECT_EQ(Store::open(*dir_, "AXO", bad, &small), kInvalidParameter);
}

// Blocks of IDs are the IDs allocateId hands out one by one; the unused
// tail of the last block goes back.
TEST_F(StoreTest, IdsTakenInBlocksAreTheOnesHandedOutOneByOne) {
  std::unique_ptr<Store> small;
  StoreOptions o;
  o.create = true;
  o.idBase = 0x100;
  o.idLimit = 0x120;  // the fixed entries take 0x100 to 0x105
  ASSERT_EQ(Store::open(*dir_, "AXT", o, &small), kOk);
  uint32_t first = 0, end = 0, id = 0;
  ASSERT_EQ(small->takeIds(4, &first, &end), kOk);
  EXPECT_EQ(first, 0x106u);
  EXPECT_EQ(end, 0x10Au);
  ASSERT_EQ(small->allocateId(&id), kOk);
  EXPECT_EQ(id, 0x10Au);
  // Up to the end of the range.
  ASSERT_EQ(small->takeIds(100, &first, &end), kOk);
  EXPECT_EQ(first, 0x10Bu);
  EXPECT_EQ(end, 0x120u);
  EXPECT_EQ(small->allocateId(&id), kNoMemory);
  ASSERT_EQ(small->returnIds(0x110, 0x120), kOk);
  ASSERT_EQ(small->allocateId(&id), kOk);
  EXPECT_EQ(id, 0x110u);
  // A tail is given back only while nothing was taken after it.
  ASSERT_EQ(small->returnIds(0x115, 0x120), kOk);
  ASSERT_EQ(small->allocateId(&id), kOk);
  EXPECT_EQ(id, 0x111u);
  EXPECT_EQ(small->takeIds(0, &first, &end), kInvalidParameter);

  // A block ends before the Supervisor's fixed ID; the next one starts after it.
  std::unique_ptr<Store> high;
  o.idBase = 0x00FFFFF0;
  o.idLimit = 0x01000010;
  ASSERT_EQ(Store::open(*dir_, "AXO", o, &high), kOk);
  ASSERT_EQ(high->takeIds(64, &first, &end), kOk);
  EXPECT_EQ(end, kSupervisorId);
  ASSERT_EQ(high->takeIds(4, &first, &end), kOk);
  EXPECT_EQ(first, kSupervisorId + 1);
  EXPECT_EQ(end, kSupervisorId + 5);
}

TEST_F(StoreTest, OpenRefusesMissingSetAndReadOnlyRefusesWrites) {
  std::unique_ptr<Store> other;
  EXPECT_EQ(Store::open(*dir_, "AXO", StoreOptions{}, &other), kDatabaseNotFound);
  EXPECT_EQ(Store::open(*dir_, "../x", StoreOptions{}, &other), kInvalidParameter);
  StoreOptions ro;
  ro.readOnly = true;
  ASSERT_EQ(Store::open(*dir_, "AXD", ro, &other), kOk);
  EntryRecord e;
  e.rdn = u"O=x";
  EXPECT_NE(Entries(*other).insertChild(other->topId(), &e), kOk);

  // A set file left empty by a creation that was cut short: refused as a
  // store, formatted anew when creation is asked for.
  { std::ofstream(dir_->setFile("AXO")); }
  EXPECT_EQ(Store::open(*dir_, "AXO", StoreOptions{}, &other), kDatabaseFormat);
  StoreOptions create;
  create.create = true;
  ASSERT_EQ(Store::open(*dir_, "AXO", create, &other), kOk);
  EXPECT_NE(other->topId(), 0u);
}

// A run of reads holds one read transaction unless the store has one of
// its own open, which it leaves as it found it; a write inside ends it.
TEST_F(StoreTest, ARunOfReadsHoldsOneReadTransactionOfItsOwn) {
  ASSERT_EQ(store_->begin(), kOk);
  {
    ReadRun run(*store_);
    EXPECT_FALSE(store_->inReadTransaction());
  }
  EXPECT_TRUE(store_->inTransaction());
  ASSERT_EQ(store_->commit(), kOk);

  ASSERT_EQ(store_->beginRead(), kOk);
  { ReadRun run(*store_); }
  EXPECT_TRUE(store_->inReadTransaction());
  ASSERT_EQ(store_->endRead(), kOk);

  uint64_t snapshot;
  {
    ReadRun run(*store_);
    EXPECT_TRUE(store_->inReadTransaction());
    snapshot = store_->snapshot();
    EXPECT_NE(snapshot, 0u);
    EntryRecord top;
    EXPECT_EQ(Entries(*store_).get(store_->topId(), &top), kOk);
    EXPECT_EQ(store_->snapshot(), snapshot);
  }
  EXPECT_FALSE(store_->inReadTransaction());
  {
    ReadRun run(*store_);
    EXPECT_TRUE(store_->inReadTransaction());
    Add(store_->topId(), u"O=written");
    EXPECT_FALSE(store_->inReadTransaction());
  }
  EXPECT_FALSE(store_->inReadTransaction());
  EXPECT_FALSE(store_->inTransaction());
}

}  // namespace
}  // namespace treestore::test
