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
#include <cerrno>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "soap.h"
#include "suite_fixture.h"
#include "tool_client.h"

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

// Clients, each on an HTTPS connection of its own, that send one request
// after another until stopped, and tally what the server answered.
class Flood {
 public:
  using Request = std::function<Response(Client&, int client, int n)>;
  // What an answer was: a name of the tally ("" stops that client: the
  // answer was none the flood expects).
  using Sort = std::function<std::string(const Response&)>;

  Flood(const Server& server, int clients, Request request, Sort sort)
      : request_(std::move(request)), sort_(std::move(sort)) {
    for (int i = 0; i < clients; ++i) {
      threads_.emplace_back([this, &server, i] {
        Client client(server.httpsPort, server.cert);
        for (int n = 0; !stop_; ++n) {
          const std::string kind = sort_(request_(client, i, n));
          std::lock_guard<std::mutex> lock(mu_);
          ++tally_[kind.empty() ? "unexpected" : kind];
          changed_.notify_all();
          if (kind.empty()) break;
        }
      });
    }
  }
  ~Flood() { Stop(); }
  // Waits (bounded, so that a fault fails rather than hangs) until the
  // tally satisfies `done`, or an unexpected answer came.
  bool WaitFor(const std::function<bool(std::map<std::string, int>&)>& done) {
    std::unique_lock<std::mutex> lock(mu_);
    return changed_.wait_for(lock, std::chrono::seconds(120), [&] {
      return tally_.count("unexpected") != 0 || done(tally_);
    }) && tally_.count("unexpected") == 0;
  }
  std::map<std::string, int> Stop() {
    stop_ = true;
    for (std::thread& t : threads_) t.join();
    threads_.clear();
    std::lock_guard<std::mutex> lock(mu_);
    return tally_;
  }

 private:
  Request request_;
  Sort sort_;
  std::atomic<bool> stop_{false};
  std::mutex mu_;
  std::condition_variable changed_;
  std::map<std::string, int> tally_;
  std::vector<std::thread> threads_;
};

constexpr const char* kListTools = "kastrin.tulvane.tvtoolsmgr.listregisteredtvtools";
constexpr const char* kNamesOnly = "<TVR:NamesOnly>true</TVR:NamesOnly>";

// A wrong Basic login for the administrator, the guess's own password.
Response BasicGuess(Client& client, int i, int n) {
  return client.Request(
      "POST", "/SOAP",
      {BasicAuth(kAdminName, "wrong-guess-" + std::to_string(i) + "-" + std::to_string(n))},
      Envelope(kListTools, kNamesOnly));
}

// A refused guess (401), or one refused unchecked: 503, to be sent again in
// a second.
std::string SortBasicGuess(const Response& r) {
  if (r.status == 401) return "refused";
  if (r.status == 503 && r.Header("Retry-After") == "1") return "busy";
  return "";
}

// How many lines of the server's standard error hold `line`, once that
// reaches `expected` (the error output is read as it comes), or what it
// holds after a generous while.
int LinesOnceThere(const Server& server, const std::string& line, int expected) {
  const auto count = [&] {
    const std::string err = server.err();
    int n = 0;
    for (size_t at = err.find(line); at != std::string::npos; at = err.find(line, at + 1)) ++n;
    return n;
  };
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (count() < expected && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return count();
}

// Starts a server whose failed password checks keep their gate slots until
// it stops (`checks` of them) and logs the administrator in: his session's
// cookie, or "" (with the failure noted) when either step failed.
std::string StartHeldGate(Server& server, int checks) {
  server.settings.push_back("q7r.password.checks = " + std::to_string(checks));
  server.settings.push_back("q7r.test.password.hold = 1");
  std::string why;
  if (!server.Start(&why)) {
    ADD_FAILURE() << why;
    return "";
  }
  SoapClient admin(server, kAdminName, server.password);
  const int code = ErrorCode(admin.Call(kListTools, kNamesOnly).body);
  EXPECT_EQ(code, 0);
  return code == 0 ? admin.http().cookie : "";
}

// Anonymous clients, each on a connection of its own, loop password guesses
// through "treelinklogin" against a server that holds every failed login in
// its password check's slot until it stops: the guesses that got the slots
// are held, those behind them are pushed out of the queue (busy) by later
// ones. Meanwhile the administrator's request on a fresh connection of a
// session logged in before is served, and a fresh login is answered (told
// to come back: the checks' slots are held), as neither waits for a guess's
// check nor for a thread one holds; each refusal is logged with the name
// and the client's address, never the password; and the stop ends the
// held checks.
TEST(GuardE2eHeld, PasswordGuessesHoldUpNoOtherClientAndAreLogged) {
  constexpr int kGuessers = 24;  // more than a listener has threads
  constexpr int kChecks = 2;     // the guesses held
  TempDir dir;
  Server server(dir.path());
  const std::string cookie = StartHeldGate(server, kChecks);
  ASSERT_FALSE(cookie.empty());

  std::mutex mu;
  std::condition_variable changed;
  int busy = 0, other = 0, finished = 0;
  std::atomic<bool> stop{false}, stopping{false};
  std::vector<std::thread> guessers;
  for (int i = 0; i < kGuessers; ++i) {
    guessers.emplace_back([&, i] {
      Client client(server.httpsPort, server.cert);
      for (int n = 0; !stop; ++n) {
        const Response r = client.Request(
            "POST", "/SOAP", {},
            TreelinkLoginEnvelope("admin.org", "wrong-guess-" + std::to_string(i) + "-" +
                                                   std::to_string(n)));
        if (stopping) break;  // a held guess, answered (or cut off) by the stop
        std::lock_guard<std::mutex> lock(mu);
        if (r.status == 200 && ElementText(r.body, "CM:TreelinkContext") == "-1" &&
            ErrorCode(r.body) == -654) {
          ++busy;
        } else {
          ++other;
          break;
        }
        changed.notify_all();
      }
      std::lock_guard<std::mutex> lock(mu);
      ++finished;
      changed.notify_all();
    });
  }
  struct StopGuessers {
    Server& server;
    std::atomic<bool>& stop;
    std::atomic<bool>& stopping;
    std::vector<std::thread>& guessers;
    ~StopGuessers() {
      stop = true;
      stopping = true;
      server.Stop();
      for (std::thread& t : guessers) t.join();
    }
  } stop_guessers{server, stop, stopping, guessers};
  const auto wait = [&](const std::function<bool()>& done) {
    std::unique_lock<std::mutex> lock(mu);
    return changed.wait_for(lock, std::chrono::seconds(120), [&] { return other != 0 || done(); });
  };
  ASSERT_TRUE(wait([&] { return busy >= 4 * kGuessers; })) << "the guesses were not pushed out";
  {
    std::lock_guard<std::mutex> lock(mu);
    ASSERT_EQ(other, 0);
  }

  for (int i = 0; i < 3; ++i) {
    Client fresh(server.httpsPort, server.cert);
    fresh.cookie = cookie;
    const Response r = fresh.Request("POST", "/SOAP", {}, Envelope(kListTools, kNamesOnly));
    EXPECT_EQ(r.status, 200) << "the administrator was not served beside held guesses";
    EXPECT_EQ(ErrorCode(r.body), 0) << r.body;
  }

  // Fresh logins wait for the held slots before every guess, and no guess
  // pushes one out; beyond the queue's places the oldest of them gives way
  // to the next, and is answered at once: told to come back. Those still
  // waiting are answered by the stop.
  constexpr int kPlaces = 4 * kChecks;
  std::vector<std::future<Response>> logins;
  for (int i = 0; i < kPlaces + 3; ++i) {
    logins.push_back(std::async(std::launch::async, [&server] {
      SoapClient login(server, kAdminName, server.password);
      return login.Call(kListTools, kNamesOnly);
    }));
  }
  std::vector<Response> told;
  std::vector<bool> taken(logins.size(), false);
  for (const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(120);
       told.size() < 3 && std::chrono::steady_clock::now() < deadline;) {
    for (size_t i = 0; i < logins.size(); ++i) {
      if (taken[i] ||
          logins[i].wait_for(std::chrono::milliseconds(20)) != std::future_status::ready)
        continue;
      taken[i] = true;
      told.push_back(logins[i].get());
    }
  }
  ASSERT_GE(told.size(), 3u) << "fresh logins beyond the queue were not answered";
  for (const Response& l : told) {
    EXPECT_EQ(l.status, 503) << "a fresh login was not told to come back beside held checks";
    EXPECT_EQ(l.Header("Retry-After"), "1");
  }

  // All but the held guessers end, and those left waiting in the queue (at
  // most four a slot), whom nobody pushes out now. Each busy refusal was
  // logged: those answered, and at most one more for each guesser still out.
  stop = true;
  constexpr int kStuck = 5 * kChecks;
  ASSERT_TRUE(wait([&] { return finished >= kGuessers - kStuck; }));
  int busy_seen = 0;
  {
    std::lock_guard<std::mutex> lock(mu);
    EXPECT_EQ(other, 0);
    busy_seen = busy;
  }
  const std::string from = "for user \"admin.org\" from 127.0.0.1:";
  const int busy_lines =
      LinesOnceThere(server, "tulvane: treelink login refused (busy) " + from, busy_seen);
  EXPECT_GE(busy_lines, busy_seen);
  EXPECT_LE(busy_lines, busy_seen + kStuck);
  EXPECT_GE(LinesOnceThere(server, "webspine: login refused (busy) " + from, 3), 3);

  // The stop ends the held checks, and the server with them.
  stopping = true;
  EXPECT_EQ(server.Stop(), 0);
  for (std::thread& t : guessers) t.join();
  guessers.clear();
  EXPECT_EQ(server.err().find("wrong-guess"), std::string::npos);
  EXPECT_EQ(server.SanitizerReport(), "");
}

// A server whose password checks run one at a time (four then wait), at
// their real cost, so that a few clients guessing fill the gate.
class PasswordGateE2eTest : public SuiteFixture<PasswordGateE2eTest> {
 protected:
  static void SetUpTestSuite() {
    suite_.Start(nullptr, [](Server& s) {
      s.seedPasswordIterations = 0;
      s.settings.push_back("q7r.password.checks = 1");
    });
  }
};

// Wrong Basic logins beyond the queue are refused at once (503 with
// "Retry-After"), as are treelink logins then (-654); every refusal is
// logged with the name and the client's address, busy or not, never the
// password; a client logged in before goes on being answered, and once the
// guesses stop a login is checked as before.
TEST_F(PasswordGateE2eTest, GuessesBeyondTheQueueAreRefusedAtOnceAndLogged) {
  SoapClient admin(*server_, kAdminName, server_->password);
  ASSERT_EQ(ErrorCode(admin.Call(kListTools, kNamesOnly).body), 0);
  constexpr int kGuessers = 12;  // beyond the one check and the four that wait
  Flood flood(*server_, kGuessers, BasicGuess, SortBasicGuess);
  ASSERT_TRUE(flood.WaitFor([](auto& t) { return t["busy"] >= 3 && t["refused"] >= 1; }));

  // The logged-in client's credentials are checked already: its requests
  // never stand in the gate.
  const Response logged_in = admin.Call(kListTools, kNamesOnly);
  EXPECT_EQ(logged_in.status, 200);
  EXPECT_EQ(ErrorCode(logged_in.body), 0) << logged_in.body;

  // A treelink login meets the same gate: pushed out by the guesses that
  // come after it, it answers the busy code, with no context.
  Client linker(server_->httpsPort, server_->cert);
  int treelink_busy = 0, treelink_refused = 0;
  for (int i = 0; i < 200 && treelink_busy == 0; ++i) {
    const Response r = linker.Request(
        "POST", "/SOAP", {},
        TreelinkLoginEnvelope("admin.org", "wrong-link-" + std::to_string(i)));
    ASSERT_EQ(r.status, 200) << r.body;
    EXPECT_EQ(ElementText(r.body, "CM:TreelinkContext"), "-1") << r.body;
    const long code = ErrorCode(r.body);
    if (code == -654) ++treelink_busy;
    else if (code == 0) ++treelink_refused;
    else ADD_FAILURE() << r.body;
  }
  EXPECT_EQ(treelink_busy, 1);

  std::map<std::string, int> tally = flood.Stop();
  const std::string from = "\"admin.org\" from 127.0.0.1:";
  EXPECT_EQ(LinesOnceThere(*server_, "webspine: login refused for user " + from, tally["refused"]),
            tally["refused"]);
  EXPECT_EQ(LinesOnceThere(*server_, "webspine: login refused (busy) for user " + from,
                           tally["busy"]),
            tally["busy"]);
  EXPECT_EQ(LinesOnceThere(*server_, "tulvane: treelink login refused for user " + from,
                           treelink_refused),
            treelink_refused);
  EXPECT_EQ(LinesOnceThere(*server_, "tulvane: treelink login refused (busy) for user " + from, 1),
            1);
  EXPECT_EQ(server_->err().find("wrong-"), std::string::npos);

  SoapClient fresh(*server_, kAdminName, server_->password);
  const Response login = fresh.Call(kListTools, kNamesOnly);
  EXPECT_EQ(login.status, 200);
  EXPECT_EQ(ErrorCode(login.body), 0) << login.body;
}

// A wrong treelink login for the administrator, the guess's own password.
Response TreelinkGuess(Client& client, int i, int n) {
  return client.Request(
      "POST", "/SOAP", {},
      TreelinkLoginEnvelope("admin.org",
                            "wrong-link-" + std::to_string(i) + "-" + std::to_string(n)));
}

// A refused treelink guess (code 0, no context), or one refused unchecked
// (the busy code).
std::string SortTreelinkGuess(const Response& r) {
  if (r.status != 200 || ElementText(r.body, "CM:TreelinkContext") != "-1") return "";
  const long code = ErrorCode(r.body);
  return code == 0 ? "refused" : code == -654 ? "busy" : "";
}

// Guessers loop wrong logins for the administrator, each on a keep-alive
// connection of its own, through one password check at a time at its real
// cost, and come back at once when refused busy: a fresh login's check
// waits behind one running, and the guesses that come meanwhile are from
// connections whose checks failed or were refused, so none of them pushes
// it out of the queue or goes before it: it is granted at its first try, Basic or
// treelink, whichever way the guessers come.
TEST_F(PasswordGateE2eTest, AFreshLoginGoesBeforeGuessesFromConnectionsThatFailed) {
  constexpr int kGuessers = 8;  // beyond the one check and the four that wait
  const struct {
    const char* what;
    Flood::Request guess;
    Flood::Sort sort;
  } floods[] = {{"Basic guessers", BasicGuess, SortBasicGuess},
                {"treelink guessers", TreelinkGuess, SortTreelinkGuess}};
  for (const auto& f : floods) {
    SCOPED_TRACE(f.what);
    // Each guesser's first guess is as fresh as a login; the flood is on
    // once every one of them has been refused, checked or not.
    std::vector<std::atomic<bool>> refused(kGuessers);
    Flood flood(*server_, kGuessers, [&](Client& client, int i, int n) {
      Response r = f.guess(client, i, n);
      if (!f.sort(r).empty()) refused[size_t(i)] = true;
      return r;
    }, f.sort);
    ASSERT_TRUE(flood.WaitFor([&](auto& t) {
      return t["busy"] >= 3 &&
             std::all_of(refused.begin(), refused.end(), [](auto& b) { return b.load(); });
    }));
    for (int i = 0; i < 2; ++i) {
      SoapClient login(*server_, kAdminName, server_->password);
      const Response basic = login.Call(kListTools, kNamesOnly);
      EXPECT_EQ(basic.status, 200) << "a fresh Basic login was not granted";
      EXPECT_EQ(ErrorCode(basic.body), 0) << basic.body;

      Client linker(server_->httpsPort, server_->cert);
      const Response link = linker.Request(
          "POST", "/SOAP", {}, TreelinkLoginEnvelope("admin.org", server_->password));
      EXPECT_EQ(link.status, 200) << link.body;
      EXPECT_EQ(ErrorCode(link.body), 0) << "a fresh treelink login was not granted: " << link.body;
      EXPECT_NE(ElementText(link.body, "CM:TreelinkContext"), "-1") << link.body;
    }
    const std::map<std::string, int> tally = flood.Stop();
    EXPECT_EQ(tally.count("unexpected"), 0u);
  }
}

// The merge tool's own user and password parameters are a login like any
// other: its password is checked in the same gate, and a refusal is logged
// with the name and the client's address, never the password.
TEST_F(PasswordGateE2eTest, TheMergeToolsOwnLoginIsLoggedWhenRefused) {
  const std::string line = "graftkit: login refused for user \"admin.org\" from 127.0.0.1:";
  const int before = LinesOnceThere(*server_, line, 0);
  ToolClient client(*server_, kAdminName, server_->password);
  const Immediate now = client.Call(
      "kastrin.tulvane.graftor.PrepareForRenameTree",
      "<GRAFTOR:user>admin.org</GRAFTOR:user><GRAFTOR:userPassword>wrong-merge-pw"
      "</GRAFTOR:userPassword><GRAFTOR:newTreeName>NEWTREE</GRAFTOR:newTreeName>");
  ASSERT_TRUE(now.hasCode) << now.body;
  EXPECT_EQ(now.code, 0) << now.body;
  ASSERT_TRUE(client.CollectUntilEnd()) << client.failure();
  EXPECT_EQ(LinesOnceThere(*server_, line, before + 1), before + 1) << server_->err();
  EXPECT_EQ(server_->err().find("wrong-merge-pw"), std::string::npos);
}

// SIGTERM refuses the password checks that have not started, as it ends
// long polls: of the guesses waiting in the gate when it came, none is
// checked after it (but for the one running, and one let in before the
// stop reached the gate), and the server ends.
TEST(PasswordGateE2eStop, StopRefusesTheChecksNotStarted) {
  TempDir dir;
  Server server(dir.path());
  server.seedPasswordIterations = 0;
  server.settings.push_back("q7r.password.checks = 1");
  std::string why;
  ASSERT_TRUE(server.Start(&why)) << why;
  std::atomic<bool> terminated{false};
  std::atomic<int> checked_after{0};
  // Enough guessers that on old code many wait when the stop comes.
  Flood flood(server, 16, BasicGuess, [&](const Response& r) -> std::string {
    if (r.status == 401) {
      if (terminated) ++checked_after;
      return "refused";
    }
    if (r.status == 503) return "busy";
    return terminated ? "ended" : "";  // a stopping server closes connections
  });
  ASSERT_TRUE(flood.WaitFor([](auto& t) { return t["refused"] + t["busy"] >= 20; }));
  terminated = true;
  EXPECT_EQ(server.Stop(), 0);
  flood.Stop();
  EXPECT_LE(checked_after.load(), 2) << "checks waiting at the stop were still made";
  EXPECT_EQ(server.SanitizerReport(), "");
}

// A connection that sends nothing, as an idle or slow client holds one.
class IdleConnection {
 public:
  explicit IdleConnection(int port) : fd_(::socket(AF_INET, SOCK_STREAM, 0)) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    connected_ = fd_ >= 0 && ::connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  }
  ~IdleConnection() {
    if (fd_ >= 0) ::close(fd_);
  }
  IdleConnection(const IdleConnection&) = delete;
  IdleConnection& operator=(const IdleConnection&) = delete;
  bool connected() const { return connected_; }
  // Whether the server still holds it: it has not closed it.
  bool Held() const {
    char byte;
    const ssize_t n = ::recv(fd_, &byte, 1, MSG_PEEK | MSG_DONTWAIT);
    return n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK);
  }

 private:
  int fd_;
  bool connected_ = false;
};

// A server started with a low soft descriptor limit raises it to the hard
// one, and fits its connection room in that: more idle connections than
// the room holds are displaced, rather than using up the descriptors, so
// the administrator gets a connection and his answer while the room is
// still full of them (not once they time out).
TEST(PasswordGateE2eRoom, TheRoomFitsTheDescriptorsAndIdleClientsGiveWay) {
  TempDir dir;
  Server server(dir.path());
  server.descriptorsSoft = 128;
  server.descriptorsHard = 256;
  std::string why;
  ASSERT_TRUE(server.Start(&why)) << why;
  std::vector<std::unique_ptr<IdleConnection>> idle;
  for (int i = 0; i < 240; ++i) {
    idle.push_back(std::make_unique<IdleConnection>(server.httpsPort));
    ASSERT_TRUE(idle.back()->connected()) << i;
  }
  // A client whose connection was closed for want of room tries again, as
  // a client does; the room turns over within a second or so, long before
  // the idle clients reach the server's idle limit (60 s), after which they
  // would be gone anyway. The tries run on a thread of their own: a
  // connection the server never takes up waits in its handshake.
  std::atomic<bool> give_up{false};
  std::promise<Response> answer;
  std::future<Response> answered = answer.get_future();
  std::thread admin([&] {
    Response r;
    while (r.status == 0 && !give_up) {
      SoapClient client(server, kAdminName, server.password);
      r = client.Call("kastrin.tulvane.tvtoolsmgr.listregisteredtvtools",
                      "<TVR:NamesOnly>true</TVR:NamesOnly>");
    }
    answer.set_value(r);
  });
  struct Join {
    std::thread& t;
    std::atomic<bool>& give_up;
    ~Join() {
      give_up = true;
      if (t.joinable()) t.join();
    }
  } join{admin, give_up};
  if (answered.wait_for(std::chrono::seconds(20)) == std::future_status::ready) {
    const Response r = answered.get();
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(ErrorCode(r.body), 0) << r.body;
    const auto held =
        std::count_if(idle.begin(), idle.end(), [](const auto& c) { return c->Held(); });
    EXPECT_GT(held, 0) << "the idle connections had all gone";
    EXPECT_LT(held, static_cast<long>(idle.size())) << "no idle connection gave way";
  } else {
    ADD_FAILURE() << "the idle clients kept the administrator out";
  }
  idle.clear();
  EXPECT_EQ(server.Stop(), 0);
  give_up = true;
  admin.join();
  EXPECT_EQ(server.err().find("descriptor limit"), std::string::npos) << server.err();
  EXPECT_EQ(server.SanitizerReport(), "");
}

// Anonymous clients that guess treelink passwords on more connections than
// the room holds (the descriptor limit makes it small), each connecting
// again as soon as the server closes its connection, with every failed
// check held in its slot: the administrator, whose client connects again
// with his session's cookie whenever his connection is closed, as a client
// does, is answered each time and keeps his session; and SIGTERM, sent while
// the guesses go on, ends the server cleanly.
TEST(PasswordGateE2eRoom, ALoggedInClientThatConnectsAgainIsAnsweredWhileGuessersOverflow) {
  constexpr int kGuessers = 160;  // beyond the room and its newcomers (96 a listener)
  TempDir dir;
  Server server(dir.path());
  server.descriptorsSoft = 128;
  server.descriptorsHard = 256;
  const std::string cookie = StartHeldGate(server, 1);
  ASSERT_FALSE(cookie.empty());

  std::mutex mu;
  std::condition_variable changed;
  int answered = 0, closed = 0, other = 0;
  std::atomic<bool> stop{false}, stopping{false};
  std::vector<std::thread> guessers;
  for (int i = 0; i < kGuessers; ++i) {
    guessers.emplace_back([&, i] {
      std::unique_ptr<Client> client;
      for (int n = 0; !stop; ++n) {
        if (client == nullptr) client = std::make_unique<Client>(server.httpsPort, server.cert);
        const Response r = client->Request(
            "POST", "/SOAP", {},
            TreelinkLoginEnvelope("admin.org", "wrong-guess-" + std::to_string(i) + "-" +
                                                   std::to_string(n)));
        if (stopping) break;
        std::lock_guard<std::mutex> lock(mu);
        if (r.status == 0) {
          client.reset();  // closed for want of room (or never taken in): again
          ++closed;
        } else if (r.status == 200 && ElementText(r.body, "CM:TreelinkContext") == "-1" &&
                   ErrorCode(r.body) == -654) {
          ++answered;
        } else {
          ++other;
          break;
        }
        changed.notify_all();
      }
    });
  }
  struct StopGuessers {
    Server& server;
    std::atomic<bool>& stop;
    std::vector<std::thread>& guessers;
    ~StopGuessers() {
      stop = true;
      server.Stop();
      for (std::thread& t : guessers) t.join();
    }
  } stop_guessers{server, stop, guessers};
  const auto wait = [&](const std::function<bool()>& done) {
    std::unique_lock<std::mutex> lock(mu);
    return changed.wait_for(lock, std::chrono::seconds(120), [&] { return other != 0 || done(); });
  };
  // The room overflows: guessers' connections are closed under them.
  ASSERT_TRUE(wait([&] { return closed >= kGuessers && answered >= kGuessers; }))
      << "the guessers did not overflow the room";

  int reconnects = 0;
  for (int i = 0; i < 5; ++i) {
    Response r;
    std::string kept;
    while (r.status == 0 && reconnects < 1000) {
      Client fresh(server.httpsPort, server.cert);
      fresh.cookie = cookie;
      r = fresh.Request("POST", "/SOAP", {}, Envelope(kListTools, kNamesOnly));
      kept = fresh.cookie;
      if (r.status == 0) ++reconnects;
    }
    EXPECT_EQ(r.status, 200) << "the administrator got no connection in 1000 tries";
    EXPECT_EQ(ErrorCode(r.body), 0) << r.body;
    EXPECT_EQ(kept, cookie) << "the administrator's session was replaced";
  }
  {
    std::lock_guard<std::mutex> lock(mu);
    EXPECT_EQ(other, 0);
  }

  // SIGTERM while the guesses go on.
  stopping = true;
  EXPECT_EQ(server.Stop(), 0);
  stop = true;
  for (std::thread& t : guessers) t.join();
  guessers.clear();
  EXPECT_EQ(server.err().find("wrong-guess"), std::string::npos);
  EXPECT_EQ(server.SanitizerReport(), "");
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
