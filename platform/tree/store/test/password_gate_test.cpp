// The bound on password checks running at once: the checks beyond it wait,
// in the order they came, in a bounded queue whose oldest gives way to a
// newcomer, a stopped gate refuses what waits, and a password verification
// takes a slot.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

#include "treestore/password_gate.h"
#include "treestore/status.h"
#include "treestore/users.h"

namespace treestore::test {
namespace {

// Checks that hold their slot until the test lets one go, and note who ran
// and how many ran at once.
class HeldChecks {
 public:
  // Starts a thread whose check holds a slot; `id` is noted when it gets in.
  void Start(int id) {
    threads_.emplace_back([this, id] {
      const int rc = RunPasswordCheck([this, id] {
        std::unique_lock<std::mutex> lock(mu_);
        entered_.push_back(id);
        most_ = std::max(most_, ++running_);
        cv_.notify_all();
        cv_.wait(lock, [this] { return permits_ > 0; });
        --permits_;
        --running_;
        return kOk;
      });
      if (rc == kBusy) {
        std::lock_guard<std::mutex> lock(mu_);
        refused_.push_back(id);
        cv_.notify_all();
      }
    });
  }
  // Waits (bounded) until `n` checks were refused; their ids in order.
  std::vector<int> Refused(size_t n) {
    std::unique_lock<std::mutex> lock(mu_);
    cv_.wait_for(lock, std::chrono::seconds(60), [&] { return refused_.size() >= n; });
    return refused_;
  }
  // Waits (bounded) until `n` checks are inside their bodies: the gate
  // counts a slot taken before its check's body has begun.
  bool Running(int n) {
    std::unique_lock<std::mutex> lock(mu_);
    return cv_.wait_for(lock, std::chrono::seconds(60), [&] { return running_ == n; });
  }
  // Lets `n` running checks end.
  void Release(int n) {
    {
      std::lock_guard<std::mutex> lock(mu_);
      permits_ += n;
    }
    cv_.notify_all();
  }
  void Join() {
    for (std::thread& t : threads_) t.join();
    threads_.clear();
  }
  std::vector<int> entered() {
    std::lock_guard<std::mutex> lock(mu_);
    return entered_;
  }
  int most() {
    std::lock_guard<std::mutex> lock(mu_);
    return most_;
  }
  ~HeldChecks() {
    Release(1 << 20);
    Join();
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  int running_ = 0, most_ = 0, permits_ = 0;
  std::vector<int> entered_;
  std::vector<int> refused_;
  std::vector<std::thread> threads_;
};

// Waits (bounded, so a fault fails rather than hangs) until the gate holds
// that many running and waiting checks.
::testing::AssertionResult GateReaches(unsigned running, unsigned waiting) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  PasswordGateState s;
  while (std::chrono::steady_clock::now() < deadline) {
    s = PasswordGateNow();
    if (s.running == running && s.waiting == waiting) return ::testing::AssertionSuccess();
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return ::testing::AssertionFailure() << "running " << s.running << ", waiting " << s.waiting
                                       << "; expected " << running << " and " << waiting;
}

// With a bound of one: starts the check 0, which runs, and the checks 1 to
// `waiting`, which wait behind it in that order, each seen in its place.
::testing::AssertionResult OneRunsAndSomeWait(HeldChecks& checks, int waiting) {
  SetPasswordChecks(1);
  checks.Start(0);
  if (auto in = GateReaches(1, 0); !in) return in;
  for (int i = 1; i <= waiting; ++i) {
    checks.Start(i);
    if (auto in = GateReaches(1, unsigned(i)); !in) return in;
  }
  return ::testing::AssertionSuccess();
}

class PasswordGateTest : public ::testing::Test {
 protected:
  void TearDown() override { SetPasswordChecks(0); }
};

TEST_F(PasswordGateTest, BoundDefaultsToHalfTheUsableCoresAndIsASetting) {
  ASSERT_GE(UsableCores(), 1u);
  const unsigned half = std::max(1u, UsableCores() / 2);
  EXPECT_EQ(DefaultPasswordChecks(), half);
  EXPECT_EQ(PasswordChecks(), half);
  for (unsigned bound : {1u, 3u, 64u}) {
    SetPasswordChecks(bound);
    EXPECT_EQ(PasswordChecks(), bound);
  }
  SetPasswordChecks(0);
  EXPECT_EQ(PasswordChecks(), half);
}

TEST_F(PasswordGateTest, NoMoreThanTheBoundRunAndALargerBoundLetsWaitersIn) {
  SetPasswordChecks(2);
  HeldChecks checks;
  for (int i = 0; i < 6; ++i) checks.Start(i);
  ASSERT_TRUE(GateReaches(2, 4));
  checks.Release(1);
  ASSERT_TRUE(GateReaches(2, 3));
  EXPECT_EQ(checks.most(), 2);
  SetPasswordChecks(4);
  ASSERT_TRUE(GateReaches(4, 1));
  ASSERT_TRUE(checks.Running(4));
  checks.Release(5);
  checks.Join();
  EXPECT_EQ(checks.most(), 4);
  EXPECT_EQ(checks.entered().size(), 6u);
  EXPECT_TRUE(GateReaches(0, 0));
}

TEST_F(PasswordGateTest, WaitingChecksGetInInTheOrderTheyCame) {
  HeldChecks checks;
  ASSERT_TRUE(OneRunsAndSomeWait(checks, 3));
  for (int i = 0; i < 4; ++i) {
    checks.Release(1);
    ASSERT_TRUE(GateReaches(i < 3 ? 1 : 0, unsigned(std::max(0, 2 - i))));
  }
  checks.Join();
  EXPECT_EQ(checks.entered(), (std::vector<int>{0, 1, 2, 3}));
}

// At most four checks per slot wait: each newcomer to a full queue pushes
// out the one that has waited longest, which is refused at once, and the
// newcomer gets its turn.
TEST_F(PasswordGateTest, AFullQueueRefusesItsOldestForANewcomer) {
  HeldChecks checks;
  ASSERT_TRUE(OneRunsAndSomeWait(checks, int(kWaitingPerSlot)));
  for (int i = 0; i < 2; ++i) {
    checks.Start(int(kWaitingPerSlot) + 1 + i);
    EXPECT_EQ(checks.Refused(size_t(i) + 1).size(), size_t(i) + 1);
    ASSERT_TRUE(GateReaches(1, kWaitingPerSlot));
  }
  EXPECT_EQ(checks.Refused(2), (std::vector<int>{1, 2}));
  checks.Release(1 << 20);
  checks.Join();
  EXPECT_EQ(checks.entered(), (std::vector<int>{0, 3, 4, 5, 6}));
  EXPECT_EQ(checks.most(), 1);
  EXPECT_TRUE(GateReaches(0, 0));
}

// A stopped gate refuses every waiting check at once and every new one, and
// lets the running one end; opened again, it runs checks as before.
TEST_F(PasswordGateTest, AStoppedGateRefusesWhatWaitsAndWhatComes) {
  HeldChecks checks;
  ASSERT_TRUE(OneRunsAndSomeWait(checks, 1));
  StopPasswordChecks(true);
  struct Reopen {
    ~Reopen() { StopPasswordChecks(false); }
  } reopen;
  EXPECT_EQ(checks.Refused(1), (std::vector<int>{1}));
  EXPECT_EQ(RunPasswordCheck([] { return kOk; }), kBusy);
  EXPECT_TRUE(GateReaches(1, 0));
  checks.Release(1);
  ASSERT_TRUE(GateReaches(0, 0));
  StopPasswordChecks(false);
  EXPECT_EQ(RunPasswordCheck([] { return kOk; }), kOk);
  checks.Join();
  EXPECT_EQ(checks.entered(), (std::vector<int>{0}));
}

TEST_F(PasswordGateTest, VerificationWaitsForASlotAndThenAnswers) {
  std::vector<uint8_t> record;
  ASSERT_EQ(HashPassword("right", kMinPasswordIterations, &record), kOk);
  SetPasswordChecks(1);
  HeldChecks holder;
  holder.Start(0);
  ASSERT_TRUE(GateReaches(1, 0));
  const struct {
    const char* password;
    int expect;
  } cases[] = {{"right", kOk}, {"wrong", kFailedAuthentication}};
  for (const auto& c : cases) {
    int result = -1;
    std::thread verifier(
        [&] { result = VerifyPasswordRecord(c.password, record.data(), record.size()); });
    EXPECT_TRUE(GateReaches(1, 1)) << c.password;
    holder.Release(1);
    verifier.join();
    EXPECT_EQ(result, c.expect) << c.password;
    holder.Start(0);
    ASSERT_TRUE(GateReaches(1, 0));
  }
}

}  // namespace
}  // namespace treestore::test
