// The agent lock and transactions: writes need the exclusive hold, a
// thread may change its own mode without waiting for itself, other threads
// wait, and an aborted transaction leaves the store as it was.
#include <atomic>
#include <chrono>
#include <functional>
#include <future>
#include <new>
#include <thread>

#include "failing_alloc.h"
#include "fixture.h"
#include "tree/agent.h"
#include "tree/codes.h"
#include "treestore/datadir.h"
#include "treestore/entries.h"
#include "treestore/status.h"
#include "treestore/store.h"

namespace treeagent::test {
namespace {

// Mode 0 is the check passes' own: they need no hold, only no change of
// another thread half made.
TEST_F(CiaTest, ThePassesModeIsRefusedOnlyWhileAnotherThreadWrites) {
  EXPECT_EQ(store().assertLock(CIA_LOCK_ANY, nullptr, nullptr), 0);
  std::promise<void> held, done;
  std::thread writer([&] {
    ASSERT_EQ(cia_->beginLock(CIA_LOCK_EXCLUSIVE, 0, 0), 0);
    held.set_value();
    done.get_future().wait();
    EXPECT_EQ(cia_->endLock(), 0);
  });
  held.get_future().wait();
  EXPECT_EQ(store().assertLock(CIA_LOCK_ANY, nullptr, nullptr), CIA_ERR_LOCK_NOT_HELD);
  done.set_value();
  writer.join();
  Exclusive();
  EXPECT_EQ(store().assertLock(CIA_LOCK_ANY, nullptr, nullptr), 0);
  Unlock();
}

TEST_F(CiaTest, WritesUnderASharedHoldAreCaught) {
  Rec e, v;
  // No hold at all: even reads are refused.
  EXPECT_EQ(entry().use(&e, a_), CIA_ERR_LOCK_NOT_HELD);

  Shared();
  ASSERT_EQ(entry().use(&e, a_), 0);
  ASSERT_EQ(entry().getAttribute(&e, &v), 0);
  unsigned shared = 9, exclusive = 9;
  EXPECT_EQ(store().assertLock(CIA_LOCK_SHARED, &shared, &exclusive), 0);
  EXPECT_EQ(shared, 1u);
  EXPECT_EQ(exclusive, 0u);
  EXPECT_EQ(store().assertLock(CIA_LOCK_EXCLUSIVE, nullptr, nullptr), CIA_ERR_LOCK_NOT_HELD);

  TIMESTAMP ts{1, 1, 1};
  unsigned short rdn[] = {'C', 'N', '=', 'z', 0};
  uint32_t four = 4;
  struct {
    const char* what;
    int status;
  } writes[] = {
      {"entry flags", entry().setFlags(&e, 0)},
      {"entry mts", entry().setMts(&e, &ts)},
      {"insert child", entry().insertChild(&e, rdn, nullptr, 1, 1, nullptr, nullptr)},
      {"insert value", entry().insertAttributeValue(&e, description_, 8, nullptr, 4, &four, nullptr)},
      {"value data", value().setData(&v, 4, &four)},
      {"value purge", value().purge(&v)},
      {"entry purge", entry().purge(&e)},
      {"transaction", cia_->beginTransaction()},
      {"schema savepoint", schema().beginTransaction()},
  };
  for (auto& w : writes) EXPECT_EQ(w.status, CIA_ERR_LOCK_NOT_HELD) << w.what;
  Unlock();
  EXPECT_EQ(Strings(a_, description_), (std::vector<std::u16string>{u"one", u"two"}));

  // The holder may upgrade and downgrade on its own thread without waiting.
  Shared();
  Exclusive();
  EXPECT_EQ(entry().setFlags(&e, 1), 0);
  Shared();
  EXPECT_EQ(store().assertLock(CIA_LOCK_EXCLUSIVE, nullptr, nullptr), 0);
  Unlock();
  Unlock();
  EXPECT_EQ(entry().setFlags(&e, 1), CIA_ERR_LOCK_NOT_HELD);
  Unlock();
  EXPECT_EQ(cia_->endLock(), CIA_ERR_LOCK_NOT_HELD);
  entry().free(&e);
  value().free(&v);
}

TEST_F(CiaTest, OtherThreadsWaitForTheExclusiveHold) {
  Shared();
  std::atomic<int> stage{0};
  std::thread writer([&] {
    stage = 1;
    EXPECT_EQ(cia_->beginLock(CIA_LOCK_EXCLUSIVE, 0, 0), 0);
    stage = 2;
    EXPECT_EQ(cia_->endLock(), 0);
  });
  while (stage < 1) std::this_thread::yield();
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_EQ(stage.load(), 1);  // still waiting for the shared hold to go
  Unlock();
  writer.join();
  EXPECT_EQ(stage.load(), 2);
}

// Two readers both upgrading would wait for each other for ever: the second
// is refused and the first goes on once the second lets go.
TEST_F(CiaTest, ASecondUpgradeIsRefusedInsteadOfDeadlocking) {
  Shared();
  std::atomic<int> stage{0};
  std::thread first([&] {
    EXPECT_EQ(cia_->beginLock(CIA_LOCK_SHARED, 0, 0), 0);
    stage = 1;
    EXPECT_EQ(cia_->beginLock(CIA_LOCK_EXCLUSIVE, 0, 0), 0);
    stage = 2;
    EXPECT_EQ(cia_->endLock(), 0);
    EXPECT_EQ(cia_->endLock(), 0);
  });
  while (stage < 1) std::this_thread::yield();
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_EQ(cia_->beginLock(CIA_LOCK_EXCLUSIVE, 0, 0), DS_ERR_BUSY);
  EXPECT_EQ(stage.load(), 1);
  Unlock();
  first.join();
  EXPECT_EQ(stage.load(), 2);
}

void Insert(const CIAEntryTable& entry, uint32_t parent, const char16_t* rdn) {
  Rec e;
  ASSERT_EQ(entry.use(&e, parent), 0);
  std::u16string s(rdn);
  std::vector<unsigned short> name(s.begin(), s.end());
  name.push_back(0);
  ASSERT_EQ(entry.insertChild(&e, name.data(), nullptr, 1, 1, nullptr, nullptr), 0);
  entry.free(&e);
}

TEST_F(CiaTest, AnAbortedTransactionLeavesTheStoreAsItWasAfterARestartToo) {
  Exclusive();
  ASSERT_EQ(cia_->beginTransaction(), 0);
  ASSERT_EQ(cia_->beginTransaction(), treestore::kTransactionActive);
  ASSERT_EQ(schema().beginTransaction(), 0);
  Insert(entry(), org_, u"CN=d");
  Rec e, v;
  ASSERT_EQ(entry().use(&e, a_), 0);
  ASSERT_EQ(entry().getAttributeOf(&e, &v, description_), 0);
  auto changed = Bytes16(u"changed");
  ASSERT_EQ(value().setData(&v, changed.size(), changed.data()), 0);
  ASSERT_EQ(value().next(&v), 0);
  ASSERT_EQ(value().purge(&v), 0);
  ASSERT_EQ(part().use(&e, 4), DS_ERR_INVALID);  // an entry handle is not a partition's
  EXPECT_EQ(Strings(a_, description_), (std::vector<std::u16string>{u"changed"}));
  ASSERT_EQ(cia_->abortTransaction(0), 0);  // rolls back the savepoint and all
  ASSERT_EQ(schema().endTransaction(), treestore::kNothingToAbort);
  Unlock();

  auto check = [&] {
    EXPECT_EQ(Strings(a_, description_), (std::vector<std::u16string>{u"one", u"two"}));
    Shared();
    Rec w;
    ASSERT_EQ(entry().use(&w, org_), 0);
    ASSERT_EQ(entry().child(&w), 0);
    int kids = 1;
    while (entry().sibling(&w) == 0) ++kids;
    EXPECT_EQ(kids, 3);
    entry().free(&w);
    Unlock();
  };
  check();
  Restart();
  check();

  // A committed transaction stays, and an aborted savepoint undoes only its own part.
  Exclusive();
  ASSERT_EQ(cia_->beginTransaction(), 0);
  Insert(entry(), org_, u"CN=kept");
  ASSERT_EQ(schema().beginTransaction(), 0);
  Insert(entry(), org_, u"CN=dropped");
  schema().abortTransaction();
  ASSERT_EQ(cia_->endTransaction(), 0);
  Unlock();
  Restart();
  Shared();
  Rec w;
  unsigned short kept[] = {'C', 'N', '=', 'k', 'e', 'p', 't', 0};
  unsigned short dropped[] = {'C', 'N', '=', 'd', 'r', 'o', 'p', 'p', 'e', 'd', 0};
  EXPECT_EQ(entry().useChild(&w, org_, kept, nullptr, 0), 0);
  EXPECT_EQ(entry().useChild(&w, org_, dropped, nullptr, 0), DS_ERR_NO_SUCH_ENTRY);
  entry().free(&w);
  Unlock();
  entry().free(&e);
  value().free(&v);
}

TEST_F(CiaTest, EndingTheExclusiveHoldWithAnOpenTransactionRollsItBack) {
  Exclusive();
  ASSERT_EQ(cia_->beginTransaction(), 0);
  Insert(entry(), org_, u"CN=orphan");
  Unlock();
  Shared();
  Rec w;
  unsigned short name[] = {'C', 'N', '=', 'o', 'r', 'p', 'h', 'a', 'n', 0};
  EXPECT_EQ(entry().useChild(&w, org_, name, nullptr, 0), DS_ERR_NO_SUCH_ENTRY);
  entry().free(&w);
  Unlock();
}

// Another connection to the set, as another process would have: in
// rollback-journal mode it can commit only while no read transaction of the
// agent's connection holds the file. It does not wait (a busy file fails at
// once); the store code of its write.
int OtherConnectionWrites(const std::string& data, uint32_t entry) {
  std::unique_ptr<treestore::DataDir> dir;
  if (int st = treestore::DataDir::open(data, false, &dir)) return st;
  treestore::StoreOptions o;
  o.busyTimeoutMs = 0;
  std::unique_ptr<treestore::Store> s;
  if (int st = treestore::Store::open(*dir, "", o, &s)) return st;
  treestore::EntryRecord e;
  if (int st = treestore::Entries(*s).get(entry, &e)) return st;
  e.flags ^= 0x100;
  return treestore::Entries(*s).update(e);
}

// The read transaction that shared holds share ends with the last of them,
// whatever happened in between; while it lasts the file is the agent's.
TEST_F(CiaTest, TheSharedHoldsReadTransactionEndsWithTheLastHold) {
  auto read = [&](uint32_t id) {
    Rec e;
    int st = entry().use(&e, id);
    if (st == 0) st = entry().child(&e);
    if (st == 0 && entry().id(&e) == 0) st = -1;
    entry().free(&e);
    return st;
  };
  struct Case {
    const char* what;
    int holds;                          // shared holds taken before the reads
    std::function<void()> meanwhile;    // after the reads, before the holds end
    bool freeBeforeTheEnd;              // the file is free again before the holds end
  } cases[] = {
      {"one hold", 1, [] {}, false},
      {"nested holds", 2, [&] { Unlock(); }, false},  // the inner one ends: still held
      {"failing reads", 1,
       [&] {
         EXPECT_EQ(read(0x7ffffff0), DS_ERR_NO_SUCH_ENTRY);
         EXPECT_EQ(read(c_), DS_ERR_NO_SUCH_ENTRY);  // no child
       },
       false},
      {"an upgrade to the exclusive hold", 1, [&] { Exclusive(); }, true},
      {"the directory closes", 1, [&] { ASSERT_EQ(DDSCloseLocalAgent(), 0); }, true},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.what);
    for (int i = 0; i < k.holds; ++i) Shared();
    ASSERT_EQ(read(org_), 0);
    EXPECT_EQ(OtherConnectionWrites(data_, b_), treestore::kDatabaseClosed);  // busy
    k.meanwhile();
    if (k.freeBeforeTheEnd) EXPECT_EQ(OtherConnectionWrites(data_, b_), treestore::kOk);
    unsigned shared = 0, exclusive = 0;
    store().assertLock(0, &shared, &exclusive);
    for (unsigned i = 0; i < shared + exclusive; ++i) Unlock();
    EXPECT_EQ(OtherConnectionWrites(data_, b_), treestore::kOk);
    uint32_t state = 0;
    DDSGetLocalAgentInfo(&state, nullptr);
    if (state != DDS_AGENT_STATE_OPEN) ASSERT_EQ(DDSOpenLocalAgent(), 0);
  }
  // And a hold after them all reads what the other connection wrote.
  EXPECT_EQ(Rdn(b_), u"CN=b");
}

// An allocation that fails anywhere in a hold's reads (the caller sees the
// exception) leaves nothing that outlives the hold.
TEST_F(CiaTest, AReadTransactionEndsWithItsHoldWhenAnAllocationFails) {
  Rec e;
  uint64_t failures = tvtest::ForEachAllocationFailure(
      [&] {
        try {
          if (cia_->beginLock(CIA_LOCK_SHARED, 0, 0) != 0) return;
          if (entry().use(&e, org_) != 0 || entry().child(&e) != 0) return;
          unsigned short buf[64];
          while (entry().rdn(&e, buf, 64) == 0 && entry().sibling(&e) == 0) {
          }
        } catch (const std::bad_alloc&) {
          // The agent's tables let it through to their caller's boundary.
        }
      },
      [&] {
        unsigned shared = 0, exclusive = 0;
        store().assertLock(0, &shared, &exclusive);
        for (unsigned i = 0; i < shared + exclusive; ++i) EXPECT_EQ(cia_->endLock(), 0);
        entry().free(&e);
        EXPECT_EQ(OtherConnectionWrites(data_, b_), treestore::kOk);
      });
  EXPECT_GT(failures, 0u);
  EXPECT_EQ(Rdn(c_), u"CN=c");
}

}  // namespace
}  // namespace treeagent::test
