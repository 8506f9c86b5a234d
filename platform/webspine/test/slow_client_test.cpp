// Clients that send slowly or not at all: they hold no listener's room from
// the others, and their requests have a deadline that trickled bytes do not
// move; a request being answered (a long poll) has none. Clients that loop
// long polls or read their responses slowly hold no more than a share of the
// room, and a stop closes every connection that carries no request being
// answered.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <condition_variable>
#include <functional>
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
      const int may = WS_MayWait();
      if (may == WS_WAIT_AGAIN) return;
      if (may == WS_WAIT_ANSWER_NOW) return Reply(r, 200, "nothing yet");
      std::unique_lock<std::mutex> lock(mutex_);
      polling_ = true;
      changed_.notify_all();
      changed_.wait_for(lock, 20s, [this] { return poll_released_; });
      lock.unlock();
      Reply(r, 200, "news");
    });
    // A long poll that nothing answers: it ends after a while with nothing.
    Handle("/idle-poll", [this](HTRequest* r) {
      const int may = WS_MayWait();
      if (may == WS_WAIT_AGAIN) return;
      if (may == WS_WAIT_MAY) {
        std::unique_lock<std::mutex> lock(mutex_);
        changed_.wait_for(lock, 3s, [this] { return flood_over_; });
      }
      Reply(r, 200, "nothing");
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
  bool flood_over_ = false;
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

TEST_F(SlowClientTest, LoopingLongPollsLeaveRoomForOthers) {
  // Far more clients than the listener takes with its newcomers' room, each
  // posting a long poll again as soon as it is answered (or reconnecting
  // when its connection was closed).
  constexpr int kPollers = 3 * kMostConnections + 6;
  std::atomic<bool> over{false};
  std::atomic<int> answered{0};
  std::vector<std::thread> pollers;
  for (int i = 0; i < kPollers; ++i) {
    pollers.emplace_back([this, &over, &answered] {
      std::unique_ptr<Client> client;
      while (!over) {
        if (client == nullptr || !client->connected()) client = Http();
        if (client->Request("POST", "/idle-poll", {}, "<wait/>").status == 200) {
          ++answered;
        } else {
          client.reset();
          std::this_thread::sleep_for(5ms);
        }
      }
    });
  }
  const auto end_flood = [&] {
    over = true;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      flood_over_ = true;
    }
    changed_.notify_all();
    for (std::thread& t : pollers) t.join();
    pollers.clear();
  };
  struct EndFlood {
    std::function<void()> end;
    ~EndFlood() { if (end) end(); }
  } guard{end_flood};
  while (answered < kPollers) std::this_thread::sleep_for(20ms);

  // A fresh client is answered promptly, again and again, while the polls
  // loop.
  for (int round = 0; round < 3; ++round) {
    const auto start = std::chrono::steady_clock::now();
    const Response answer = Http()->Request("GET", "/who");
    const auto took = std::chrono::steady_clock::now() - start;
    EXPECT_EQ(answer.status, 200) << "round " << round;
    EXPECT_LT(took, 1s) << "round " << round;
  }
  guard.end = nullptr;
  end_flood();
  EXPECT_EQ(calls(), 3);
}

// A stack that waits long for slow readers (as by default), with few
// connections.
class SlowReaderTest : public ServerTest {
 protected:
  void Configure(WsConfig* config) const override {
    config->max_connections = kMostConnections;
    config->connection_timeout_s = 60;
  }
  // Answers too large for the sockets' buffers; members, so that they
  // outlive every handler call (the stack stops in TearDown).
  const string large_ = string(1 << 20, 'x');
  std::atomic<unsigned> answered_{0};
};

TEST_F(SlowReaderTest, PipelinedRequestsReadSlowlyLeaveRoomForOthers) {
  Handle("/who", [](HTRequest* r) { Reply(r, 200, "here"); });
  Handle("/large", [this](HTRequest* r) {
    Reply(r, 200, large_);
    ++answered_;
  });
  // Each client sends more requests at once than its sockets' buffers take
  // answers for and reads none of them, on more connections than the
  // listener takes with its newcomers' room.
  const unsigned readers_count = kMostConnections + 17;
  string several;
  for (int i = 0; i < 8; ++i) several += "GET /large HTTP/1.1\r\nHost: x\r\n\r\n";
  std::vector<std::unique_ptr<Client>> readers;
  for (unsigned i = 0; i < readers_count; ++i) {
    readers.push_back(Http());
    readers.back()->SendRaw(several);
  }
  // Every client's first answer is going out (or no more get in).
  const auto until = std::chrono::steady_clock::now() + 20s;
  while (answered_ < readers_count && std::chrono::steady_clock::now() < until) {
    std::this_thread::sleep_for(50ms);
  }
  std::this_thread::sleep_for(800ms);  // long enough to count as read slowly
  const auto start = std::chrono::steady_clock::now();
  const Response answer = Http()->Request("GET", "/who");
  EXPECT_EQ(answer.status, 200);
  // Well before any slow reader's time is up (generous for a loaded machine).
  EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
}

// A stack whose clients may take an hour over a request.
class StopTest : public ServerTest {
 protected:
  void Configure(WsConfig* config) const override {
    config->request_deadline_s = 3600;
    config->connection_timeout_s = 3600;
  }
};

TEST_F(StopTest, StopClosesIdleAndTricklingConnectionsAtOnce) {
  Handle("/who", [](HTRequest* r) { Reply(r, 200, "here"); });
  std::vector<std::unique_ptr<Client>> clients;
  for (bool secure : {false, true}) {
    auto idle = Connect(secure);
    ASSERT_EQ(idle->Request("GET", "/who").status, 200);
    clients.push_back(std::move(idle));
    auto line = Connect(secure);
    line->SendRaw("GET /w");
    clients.push_back(std::move(line));
    auto head = Connect(secure);
    head->SendRaw("POST /who HTTP/1.1\r\nHost: x\r\nContent-Length: 9\r\n\r\nabc");
    clients.push_back(std::move(head));
  }
  std::this_thread::sleep_for(200ms);  // every byte is in
  auto stop = std::async(std::launch::async, [] { return WS_Stop(); });
  const bool prompt = stop.wait_for(10s) == std::future_status::ready;
  EXPECT_TRUE(prompt) << "the stop waited for clients that answer nothing";
  for (size_t i = 0; i < clients.size(); ++i) {
    if (prompt) EXPECT_EQ(clients[i]->Read().status, 0) << "client " << i;
  }
  clients.clear();  // lets a stop that waits for them end
  EXPECT_EQ(stop.get(), HT_OK);
  ServerTest::SetUp();  // running again for TearDown
}

}  // namespace
}  // namespace wstest
