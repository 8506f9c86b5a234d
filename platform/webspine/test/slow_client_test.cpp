// Clients that send slowly or not at all: they hold no listener's room from
// the others, and their requests have a deadline that trickled bytes do not
// move; a request being answered (a long poll) has none.
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "server_fixture.h"

namespace wstest {
namespace {

using std::string;
using namespace std::chrono_literals;

constexpr unsigned kMostConnections = 8;
constexpr unsigned kDeadlineSeconds = 2;

class SlowClientTest : public ServerTest {
 protected:
  void Configure(WsConfig* config) const override {
    config->max_connections = kMostConnections;
    config->request_deadline_s = kDeadlineSeconds;
    config->connection_timeout_s = kDeadlineSeconds;  // waiting for a request
  }
  void SetUp() override {
    ServerTest::SetUp();
    Handle("/who", [this](HTRequest* r) {
      {
        std::lock_guard<std::mutex> lock(mutex_);
        ++calls_;
      }
      Reply(r, 200, "here");
    });
    // A long poll: answers once the test lets it.
    Handle("/poll", [this](HTRequest* r) {
      std::unique_lock<std::mutex> lock(mutex_);
      polling_ = true;
      changed_.notify_all();
      changed_.wait_for(lock, 20s, [this] { return poll_released_; });
      lock.unlock();
      Reply(r, 200, "news");
    });
  }
  int calls() {
    std::lock_guard<std::mutex> lock(mutex_);
    return calls_;
  }

 public:
  void ReleasePoll() {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      poll_released_ = true;
    }
    changed_.notify_all();
  }

 protected:
  std::mutex mutex_;
  std::condition_variable changed_;
  int calls_ = 0;
  bool polling_ = false;
  bool poll_released_ = false;
};

TEST_F(SlowClientTest, TricklingClientsHoldNoRoomAndTheirRequestsMissTheDeadline) {
  // A long poll waits in its handler through everything below.
  Response poll;
  std::thread poller([this, &poll] {
    auto client = Https();
    poll = client->Request("POST", "/poll", {}, "<wait/>");
  });
  // Whatever fails below, the poll ends before the test does.
  struct EndPoll {
    SlowClientTest* test;
    std::thread* poller;
    ~EndPoll() { Now(); }
    void Now() {
      test->ReleasePoll();
      if (poller->joinable()) poller->join();
    }
  } end_poll{this, &poller};
  {
    std::unique_lock<std::mutex> lock(mutex_);
    ASSERT_TRUE(changed_.wait_for(lock, 10s, [this] { return polling_; }));
  }

  // More clients than the listener takes: half trickle their request line,
  // half their header lines, one line or byte at a time.
  const string line = "GET /who HTTP/1.1\r\n";
  std::vector<std::unique_ptr<Client>> slow;
  for (unsigned i = 0; i < kMostConnections + 4; ++i) {
    slow.push_back(Https());
    slow.back()->SendRaw(i % 2 ? line + "Host: x\r\n" : line.substr(0, 1));
  }

  // The administrator still gets in and is answered.
  auto admin = Https();
  EXPECT_TRUE(admin->connected());
  const Response answer = admin->Request("GET", "/who");
  EXPECT_EQ(answer.status, 200);
  EXPECT_EQ(answer.body, "here");
  EXPECT_EQ(calls(), 1);

  // Past the deadline, bytes kept coming all along: no slow request gets in,
  // even when it ends now.
  const auto end =
      std::chrono::steady_clock::now() + std::chrono::seconds(kDeadlineSeconds) + 1500ms;
  size_t sent = 1;  // of the request line, by the clients that trickle it
  for (size_t step = 1; std::chrono::steady_clock::now() < end; ++step) {
    const bool more_of_line = sent < line.size() - 1;
    for (size_t i = 0; i < slow.size(); ++i) {
      if (i % 2) {
        slow[i]->SendRaw("X-Slow: " + std::to_string(step) + "\r\n");
      } else if (more_of_line) {
        slow[i]->SendRaw(line.substr(sent, 1));
      }
    }
    if (more_of_line) ++sent;
    std::this_thread::sleep_for(200ms);
  }
  for (size_t i = 0; i < slow.size(); ++i) {
    slow[i]->SendRaw(i % 2 ? "\r\n" : line.substr(sent) + "Host: x\r\n\r\n");
    EXPECT_EQ(slow[i]->Read().status, 0) << "slow client " << i;
  }
  EXPECT_EQ(calls(), 1);

  // The long poll, older than the deadline, was not cut: it gets its answer.
  end_poll.Now();
  EXPECT_EQ(poll.status, 200);
  EXPECT_EQ(poll.body, "news");

  // A fresh client is served as ever.
  EXPECT_EQ(Https()->Request("GET", "/who").status, 200);
}

}  // namespace
}  // namespace wstest
