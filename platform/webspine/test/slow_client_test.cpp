// Clients that send slowly or not at all: they hold no listener's room from
// the others, and their requests have a deadline that trickled bytes do not
// move; a request being answered (a long poll) has none. Clients that loop
// long polls or read their responses slowly hold no more than a share of the
// room, and a stop closes every connection that carries no request being
// answered.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "server_fixture.h"
#include "test_cert.h"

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
  // Handler calls per client: "/large/<client>".
  static constexpr unsigned kMostClients = 32;
  std::atomic<unsigned> answered_[kMostClients] = {};

  void HandleLarge() {
    Handle("/large/", [this](HTRequest* r) {
      const unsigned client = static_cast<unsigned>(std::atoi(HT_ReqPath(r) + 7));
      Reply(r, 200, large_);
      if (client < kMostClients) ++answered_[client];
    }, HT_URL_PREFIX);
  }
  // Waits until every client below `clients` has had an answer begin to go
  // out; false when that did not come within the bound.
  bool EveryClientAnswered(unsigned clients) {
    const auto until = std::chrono::steady_clock::now() + 30s;
    for (;;) {
      unsigned done = 0;
      for (unsigned i = 0; i < clients; ++i) done += answered_[i] > 0 ? 1 : 0;
      if (done == clients) return true;
      if (std::chrono::steady_clock::now() >= until) return false;
      std::this_thread::sleep_for(20ms);
    }
  }
};

// Bytes a client's socket takes in before the client reads them: with the
// server's send buffer (at most 4 MiB by the system's default) far less than
// the answers it asks for, so its answers stop going out.
constexpr int kSmallReceiveBuffer = 64 << 10;
// Requests each such client sends at once (16 MiB of answers).
constexpr int kPipelined = 16;

string Pipeline(unsigned client) {
  string several;
  for (int i = 0; i < kPipelined; ++i) {
    several += "GET /large/" + std::to_string(client) + " HTTP/1.1\r\nHost: x\r\n\r\n";
  }
  return several;
}

TEST_F(SlowReaderTest, PipelinedRequestsReadSlowlyLeaveRoomForOthers) {
  Handle("/who", [](HTRequest* r) { Reply(r, 200, "here"); });
  HandleLarge();
  // More clients than the listener takes, over TLS, each sending more
  // requests at once than its sockets take answers for and reading none.
  const unsigned readers_count = kMostConnections + 4;
  std::vector<std::unique_ptr<Client>> readers;
  for (unsigned i = 0; i < readers_count; ++i) {
    readers.push_back(
        std::make_unique<Client>(https_port_, GetTestCert().cert_pem, 10, kSmallReceiveBuffer));
    ASSERT_TRUE(readers.back()->connected()) << "reader " << i;
    ASSERT_TRUE(readers.back()->SendRaw(Pipeline(i))) << "reader " << i;
  }
  // Every reader's answers are going out and stop there.
  ASSERT_TRUE(EveryClientAnswered(readers_count));

  const Response answer = Https()->Request("GET", "/who");
  EXPECT_EQ(answer.status, 200);
  EXPECT_EQ(answer.body, "here");
  // None of them ever read all its answers: each held its connection.
  for (unsigned i = 0; i < readers_count; ++i) {
    EXPECT_LT(answered_[i].load(), static_cast<unsigned>(kPipelined)) << "reader " << i;
  }
}

// A poll's answer that its client reads steadily, however long it takes, is
// not closed as a slow reader when the waits fill their share meanwhile.
class PollShareTest : public SlowReaderTest {
 protected:
  void SetUp() override {
    SlowReaderTest::SetUp();
    Handle("/big-poll", [this](HTRequest* r) {
      if (!Wait(r)) return;
      {
        std::unique_lock<std::mutex> lock(mutex_);
        changed_.wait_for(lock, 30s, [this] { return big_released_; });
      }
      Reply(r, 200, big_);
    });
    Handle("/poll", [this](HTRequest* r) {
      if (!Wait(r)) return;
      {
        std::unique_lock<std::mutex> lock(mutex_);
        changed_.wait_for(lock, 30s, [this] { return polls_over_; });
      }
      Reply(r, 200, "news");
    });
  }
  // Whether the handler waits (counted); false when it returned or answered.
  bool Wait(HTRequest* r) {
    const int may = WS_MayWait();
    if (may == WS_WAIT_AGAIN) return false;
    std::lock_guard<std::mutex> lock(mutex_);
    if (may == WS_WAIT_ANSWER_NOW) {
      ++refused_;
      Reply(r, 200, "nothing yet");
    } else {
      ++holding_;
    }
    changed_.notify_all();
    return may == WS_WAIT_MAY;
  }
  // Waits until `n` polls wait or one was refused; false after the bound.
  bool Holding(int n) {
    std::unique_lock<std::mutex> lock(mutex_);
    return changed_.wait_for(lock, 20s, [&] { return holding_ >= n || refused_ > 0; }) &&
           refused_ == 0;
  }
 public:
  void Release(bool PollShareTest::*flag) {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      this->*flag = true;
    }
    changed_.notify_all();
  }

  const string big_ = string(12 << 20, 'p');
  bool big_released_ = false;
  bool polls_over_ = false;

 protected:
  std::mutex mutex_;
  std::condition_variable changed_;
  int holding_ = 0;
  int refused_ = 0;
};

TEST_F(PollShareTest, PollAnswerReadSteadilyGoesOutWhole) {
  const size_t share = kMostConnections / 2;
  auto reader = std::make_unique<Client>(http_port_, "", 30, kSmallReceiveBuffer);
  ASSERT_TRUE(reader->SendRaw("GET /big-poll HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n"));
  ASSERT_TRUE(Holding(1));
  std::vector<std::thread> pollers;
  std::atomic<int> polls_answered{0};
  const auto poll = [&] {
    pollers.emplace_back([this, &polls_answered] {
      if (Http()->Request("GET", "/poll").body == "news") ++polls_answered;
    });
  };
  struct EndPolls {
    PollShareTest* test;
    std::vector<std::thread>* pollers;
    ~EndPolls() {
      test->Release(&PollShareTest::big_released_);
      test->Release(&PollShareTest::polls_over_);
      for (std::thread& t : *pollers) t.join();
    }
  } end_polls{this, &pollers};
  for (size_t i = 1; i < share - 1; ++i) poll();
  ASSERT_TRUE(Holding(static_cast<int>(share) - 1));

  // The client reads its answer steadily, a little at a time: it goes out
  // over a few seconds.
  std::mutex got_mutex;
  std::condition_variable got_some;
  size_t got = 0;
  string head;
  std::thread reading([&] {
    std::vector<char> buffer(kSmallReceiveBuffer);
    for (;;) {
      const long n = reader->ReadSome(buffer.data(), buffer.size());
      if (n <= 0) break;
      {
        std::lock_guard<std::mutex> lock(got_mutex);
        if (head.size() < 64) head.append(buffer.data(), std::min<size_t>(n, 64 - head.size()));
        got += static_cast<size_t>(n);
      }
      got_some.notify_all();
      std::this_thread::sleep_for(10ms);
    }
    got_some.notify_all();
  });
  Release(&PollShareTest::big_released_);
  {
    std::unique_lock<std::mutex> lock(got_mutex);
    ASSERT_TRUE(got_some.wait_for(lock, 20s, [&] { return got > 0; }));
  }
  // While it goes out, other polls take the whole share.
  poll();
  poll();
  const bool share_taken = Holding(static_cast<int>(share) + 1);
  reading.join();
  ASSERT_TRUE(share_taken) << "the polls did not take the share while the answer went out";
  EXPECT_EQ(head.rfind("HTTP/1.1 200", 0), 0u) << head;
  EXPECT_GT(got, big_.size()) << "the answer was cut";
  Release(&PollShareTest::polls_over_);
  for (std::thread& t : pollers) t.join();
  pollers.clear();
  EXPECT_EQ(polls_answered.load(), static_cast<int>(share));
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

// Clients that pipeline requests and read none of the answers do not hold
// a stop: their connections close once their answers stop moving.
TEST_F(StopTest, StopClosesConnectionsWhoseAnswersDoNotMove) {
  const string large(1 << 20, 'x');
  std::atomic<unsigned> answered[6] = {};
  Handle("/large/", [&](HTRequest* r) {
    const unsigned client = static_cast<unsigned>(std::atoi(HT_ReqPath(r) + 7));
    Reply(r, 200, large);
    if (client < 6) ++answered[client];
  }, HT_URL_PREFIX);
  std::vector<std::unique_ptr<Client>> clients;
  for (unsigned i = 0; i < 6; ++i) {
    const bool secure = i % 2 != 0;
    clients.push_back(std::make_unique<Client>(secure ? https_port_ : http_port_,
                                               secure ? GetTestCert().cert_pem : "", 10,
                                               kSmallReceiveBuffer));
    ASSERT_TRUE(clients.back()->SendRaw(Pipeline(i))) << "client " << i;
  }
  // Every client's answers are going out.
  const auto until = std::chrono::steady_clock::now() + 30s;
  const auto all_answered = [&] {
    for (const auto& a : answered) {
      if (a == 0) return false;
    }
    return true;
  };
  while (!all_answered() && std::chrono::steady_clock::now() < until) {
    std::this_thread::sleep_for(20ms);
  }
  ASSERT_TRUE(all_answered());
  auto stop = std::async(std::launch::async, [] { return WS_Stop(); });
  const bool prompt = stop.wait_for(20s) == std::future_status::ready;
  EXPECT_TRUE(prompt) << "the stop waited for clients that read nothing";
  clients.clear();  // lets a stop that waits for them end
  EXPECT_EQ(stop.get(), HT_OK);
  ServerTest::SetUp();  // running again for TearDown
}

}  // namespace
}  // namespace wstest
