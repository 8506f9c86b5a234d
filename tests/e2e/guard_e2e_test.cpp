// Access control over HTTPS against arbolithd with the guardprobe plug-in in
// its tools directory: which caller reaches which kind of method, with the
// directory open and closed, and that nothing serves without the checker.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "soap.h"
#include "suite_fixture.h"

namespace e2e {
namespace {

enum Caller { kUser, kAdmin };

struct Case {
  Caller caller;
  const char* method;  // after "kastrin.test.guardprobe."
  uint32_t code;       // 0: the method ran
};

// One server for the suite, with the test plug-in. A test that closes the
// directory opens it again; should it fail before that, its tear-down does.
class GuardE2eTest : public SuiteFixture<GuardE2eTest> {
 protected:
  static void SetUpTestSuite() {
    static const Layout layout{.guardprobe = true, .leaveOut = {}};
    // The guard's bounds are held against logins at their real cost.
    suite_.Start(&layout, [](Server& s) { s.seedPasswordIterations = 0; });
  }
  void TearDown() override {
    if (closed_) {
      EXPECT_TRUE(server_->SignalAndWait(SIGUSR2, "arbolithd: directory opened (code 0)"));
      closed_ = false;
    }
    SuiteFixture::TearDown();
  }
  void Close() {
    closed_ = true;
    ASSERT_TRUE(server_->SignalAndWait(SIGUSR1, "arbolithd: directory closed (code 0)")) << server_->out();
  }
  void Open() {
    ASSERT_TRUE(server_->SignalAndWait(SIGUSR2, "arbolithd: directory opened (code 0)")) << server_->out();
    closed_ = false;
  }

  // Each case on a new client, so each logs in with the directory as it is now.
  void Expect(const Case& c) {
    std::string method = std::string("kastrin.test.guardprobe.") + c.method;
    SCOPED_TRACE(method + (c.caller == kUser ? " as user" : " as admin"));
    SoapClient client(*server_, c.caller == kUser ? kUserName : kAdminName,
                      c.caller == kUser ? kUserPassword : server_->password);
    Response r = client.Call(method);
    ASSERT_EQ(r.status, 200) << r.body;
    if (c.code == 0) {
      EXPECT_EQ(ElementText(r.body, "GUARDPROBE:Ran"), method) << r.body;
    } else {
      EXPECT_EQ(ErrorCode(r.body), static_cast<int32_t>(c.code)) << r.body;
      EXPECT_EQ(r.body.find("GUARDPROBE:Ran"), std::string::npos) << r.body;
      EXPECT_FALSE(ElementText(r.body, "TVX:ErrorDescription").empty()) << r.body;
    }
  }

  static bool closed_;
};

bool GuardE2eTest::closed_ = false;

TEST_F(GuardE2eTest, DirectoryOpen) {
  const Case cases[] = {
      {kUser, "roleOnline", 0},              // the operator role grants "Sync Repair"
      {kAdmin, "backupOnline", 0},
      {kUser, "publicOnline", 0},
      {kUser, "internalOffline", 0xEB4ED01D},
      {kAdmin, "internalOnline", 0xEB4ED01D},
  };
  for (const Case& c : cases) Expect(c);

  // A name nobody registered never runs: the service refuses a name it has
  // never seen, the checker one that the registry does not know (0xEB4ED01B).
  SoapClient user(*server_, kUserName, kUserPassword);
  Response r = user.Call("kastrin.test.guardprobe.none");
  EXPECT_EQ(r.body.find("GUARDPROBE:Ran"), std::string::npos) << r.body;
  EXPECT_TRUE(r.body.find("<SOAP-ENV:Fault>") != std::string::npos ||
              ErrorCode(r.body) == static_cast<int32_t>(0xEB4ED01B))
      << r.body;
}

// A user whose roles hold other tasks is plainly denied, even though the
// last directory read of the search (the container's roles) found nothing.
TEST_F(GuardE2eTest, UserWithoutTheRoleTaskIsDenied) {
  SoapClient user(*server_, kUserName, kUserPassword);
  Response r = user.Call("kastrin.test.guardprobe.backupOnline");
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(r.body.find("GUARDPROBE:Ran"), std::string::npos) << r.body;
  Expect({kUser, "backupOnline", 0xEB4ED01E});
}

TEST_F(GuardE2eTest, DirectoryClosed) {
  ASSERT_NO_FATAL_FAILURE(Close());
  const Case closed[] = {
      // The administrator who logs in now has the offline identity.
      {kAdmin, "roleOffline", 0},
      {kAdmin, "roleOnline", 0xEB4ED023},
      {kAdmin, "publicOnline", 0xEB4ED01C},
  };
  for (const Case& c : closed) Expect(c);
  // A user's login needs the directory's store, which is closed.
  SoapClient user(*server_, kUserName, kUserPassword);
  EXPECT_EQ(user.Call("kastrin.test.guardprobe.publicOffline").status, 401);

  ASSERT_NO_FATAL_FAILURE(Open());
  const Case reopened[] = {
      {kUser, "publicOnline", 0},
      {kUser, "roleOffline", 0},
      {kAdmin, "backupOnline", 0},
  };
  for (const Case& c : reopened) Expect(c);
}

// Anonymous clients, each on a connection of its own, loop password guesses
// through "treelinklogin": the guesses check no password on a thread that
// reads requests, so the administrator's request on a fresh connection of a
// session logged in before, and a fresh login, are answered meanwhile; each
// refused guess is logged with the name and the client's address, never the
// password.
TEST_F(GuardE2eTest, PasswordGuessesHoldUpNoOtherClientAndAreLogged) {
  using Clock = std::chrono::steady_clock;
  constexpr int kGuessers = 24;  // more than a listener has threads
  constexpr const char* kListTools = "kastrin.tulvane.tvtoolsmgr.listregisteredtvtools";
  constexpr const char* kNamesOnly = "<TVR:NamesOnly>true</TVR:NamesOnly>";
  SoapClient admin(*server_, kAdminName, server_->password);
  ASSERT_EQ(ErrorCode(admin.Call(kListTools, kNamesOnly).body), 0);
  const std::string cookie = admin.http().cookie;
  ASSERT_FALSE(cookie.empty());
  // Fresh logins with nobody guessing, against whose median those below are
  // held: one login alone is at the mercy of whatever else the machine runs.
  std::vector<Clock::duration> quiet_logins;
  for (int i = 0; i < 3; ++i) {
    const Clock::time_point quiet_start = Clock::now();
    ASSERT_EQ(ErrorCode(SoapClient(*server_, kAdminName, server_->password)
                            .Call(kListTools, kNamesOnly)
                            .body),
              0);
    quiet_logins.push_back(Clock::now() - quiet_start);
  }
  std::sort(quiet_logins.begin(), quiet_logins.end());
  const Clock::duration quiet_login = quiet_logins[1];

  std::mutex mu;
  std::condition_variable changed;
  int guessing = 0, refused = 0, other = 0;
  std::atomic<bool> stop{false};
  std::vector<std::thread> guessers;
  for (int i = 0; i < kGuessers; ++i) {
    guessers.emplace_back([&, i] {
      Client client(server_->httpsPort, server_->cert);
      bool counted = false;
      for (int n = 0; !stop; ++n) {
        const Response r = client.Request(
            "POST", "/SOAP", {},
            Envelope("kastrin.tulvane.connmgr.treelinklogin",
                     "<CM:UserName>admin.org</CM:UserName><CM:Password>wrong-guess-" +
                         std::to_string(i) + "-" + std::to_string(n) + "</CM:Password>"));
        std::lock_guard<std::mutex> lock(mu);
        if (r.status == 200 && ErrorCode(r.body) == 0 &&
            ElementText(r.body, "CM:TreelinkContext") == "-1") {
          ++refused;
        } else {
          ++other;
          break;
        }
        if (!counted) ++guessing;
        counted = true;
        changed.notify_all();
      }
    });
  }
  struct StopGuessers {
    std::atomic<bool>& stop;
    std::vector<std::thread>& guessers;
    ~StopGuessers() {
      stop = true;
      for (std::thread& t : guessers) t.join();
    }
  } stop_guessers{stop, guessers};
  {
    std::unique_lock<std::mutex> lock(mu);
    ASSERT_TRUE(changed.wait_for(lock, std::chrono::seconds(120), [&] {
      return guessing == kGuessers || other != 0;
    })) << "the guessers never all got an answer";
    ASSERT_EQ(other, 0);
  }

  // While they guess: generous bounds, far below what the guesses cost a
  // request that waits behind them. A fresh login may wait for one password
  // check of a guess, and its own check shares the cores with the guesses'
  // checks running beside it.
  const Clock::duration bound = std::chrono::seconds(3);
  const Clock::duration login_bound = std::max(2 * bound, 8 * quiet_login);
  std::vector<Clock::duration> logins;
  for (int i = 0; i < 3; ++i) {
    const Clock::time_point start = Clock::now();  // the handshake counts too
    Client fresh(server_->httpsPort, server_->cert);
    fresh.cookie = cookie;
    const Response r = fresh.Request("POST", "/SOAP", {}, Envelope(kListTools, kNamesOnly));
    const Clock::duration took = Clock::now() - start;
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(ErrorCode(r.body), 0) << r.body;
    EXPECT_LT(took, bound) << "the administrator waited behind the guesses";

    const Clock::time_point login_start = Clock::now();
    SoapClient login(*server_, kAdminName, server_->password);
    const Response l = login.Call(kListTools, kNamesOnly);
    logins.push_back(Clock::now() - login_start);
    EXPECT_EQ(l.status, 200);
    EXPECT_EQ(ErrorCode(l.body), 0) << l.body;
  }
  std::sort(logins.begin(), logins.end());
  EXPECT_LT(logins[1], login_bound) << "fresh logins waited behind the guesses";
  {
    std::lock_guard<std::mutex> lock(mu);
    EXPECT_EQ(other, 0);
  }
  stop = true;
  for (std::thread& t : guessers) t.join();
  guessers.clear();

  // One line per refused guess; the standard error is read as it comes.
  const std::string line = "tulvane: treelink login refused for user \"admin.org\" from 127.0.0.1:";
  const auto lines = [&] {
    const std::string err = server_->err();
    int count = 0;
    for (size_t at = err.find(line); at != std::string::npos; at = err.find(line, at + 1)) ++count;
    return count;
  };
  const Clock::time_point deadline = Clock::now() + std::chrono::seconds(30);
  while (lines() < refused && Clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  EXPECT_EQ(lines(), refused);
  EXPECT_EQ(server_->err().find("wrong-guess"), std::string::npos);
}

bool Listening(int port) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bool connected = ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  ::close(fd);
  return connected;
}

TEST(GuardE2eStart, WithoutTheCheckerNothingServes) {
  TempDir dir;
  Layout layout{.guardprobe = true, .leaveOut = {"libtulvaneguard.so"}};
  Server server(dir.path(), &layout);
  server.httpPort = tvtest::FreeLoopbackPort();
  server.httpsPort = tvtest::FreeLoopbackPort();
  const int http = server.httpPort, https = server.httpsPort;
  std::string why;
  ASSERT_FALSE(server.Start(&why)) << server.out();
  EXPECT_EQ(server.WaitExit(), 1);
  EXPECT_NE(server.err().find("start failed"), std::string::npos) << server.err();
  EXPECT_EQ(server.out().find("arbolithd: serving"), std::string::npos) << server.out();
  EXPECT_FALSE(Listening(http));
  EXPECT_FALSE(Listening(https));
  EXPECT_EQ(server.SanitizerReport(), "");
}

}  // namespace
}  // namespace e2e
