// The agent lock and transactions: writes need the exclusive hold, a
// thread may change its own mode without waiting for itself, other threads
// wait, and an aborted transaction leaves the store as it was.
#include <atomic>
#include <chrono>
#include <thread>

#include "fixture.h"
#include "tree/codes.h"
#include "treestore/status.h"

namespace treeagent::test {
namespace {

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

}  // namespace
}  // namespace treeagent::test
