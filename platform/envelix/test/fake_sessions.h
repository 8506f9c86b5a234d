// A session table for tests: the live connections are a set; holds are
// counted so that a test can see a question keep its session.
#pragma once

#include <atomic>
#include <mutex>
#include <set>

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
};

}  // namespace envelix
