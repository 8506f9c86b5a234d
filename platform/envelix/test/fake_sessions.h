// A session table for tests: the live connections are a set; holds are
// counted so that a test can see a question keep its session. While
// `answering` is set, collections hand their letters to answers whose fate
// the test tells (Settle).
#pragma once

#include <atomic>
#include <deque>
#include <mutex>
#include <set>
#include <utility>

#include "session_table.h"

namespace envelix {

class FakeSessions final : public SessionTable {
 public:
  void Open(int32_t c) {
    std::lock_guard<std::mutex> lock(mu_);
    live_.insert(c);
  }
  void Close(int32_t c) {
    std::lock_guard<std::mutex> lock(mu_);
    live_.erase(c);
  }
  bool Alive(int32_t c) override {
    std::lock_guard<std::mutex> lock(mu_);
    return live_.count(c) != 0;
  }
  void* Hold(int32_t c) override {
    if (!Alive(c)) return nullptr;
    ++holds;
    return this;
  }
  void Release(void*) override { --holds; }
  WaitChoice MayWait() override {
    ++wait_asked;
    return wait_choice;
  }

  bool WhenAnswered(Settled settled, void* arg) override {
    std::lock_guard<std::mutex> lock(mu_);
    if (!answering) return false;
    unsettled_.emplace_back(settled, arg);
    return true;
  }
  // Tells the oldest answer not yet settled whether it went out whole; false
  // when none is waiting.
  bool Settle(bool written) {
    std::pair<Settled, void*> next;
    {
      std::lock_guard<std::mutex> lock(mu_);
      if (unsettled_.empty()) return false;
      next = unsettled_.front();
      unsettled_.pop_front();
    }
    next.first(next.second, written ? 1 : 0);
    return true;
  }
  size_t Unsettled() {
    std::lock_guard<std::mutex> lock(mu_);
    return unsettled_.size();
  }

  std::atomic<bool> answering{false};
  bool LeaveListener() override {
    ++leave_asked;
    return leave;
  }

  std::atomic<int> holds{0};
  std::atomic<bool> leave{false};
  std::atomic<int> leave_asked{0};
  std::atomic<WaitChoice> wait_choice{WaitChoice::kWait};
  std::atomic<int> wait_asked{0};

 private:
  std::mutex mu_;
  std::set<int32_t> live_;
  std::deque<std::pair<Settled, void*>> unsettled_;
};

}  // namespace envelix
