// Basic authentication: checked over HTTPS through the authenticator, bound
// to the session, refused unread over plain HTTP.
#include <gtest/gtest.h>
#include <stdio.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <future>
#include <mutex>
#include <string>
#include <vector>

#include "server_fixture.h"

namespace wstest {
namespace {

using std::string;

constexpr char kAlice[] = "Authorization: Basic YWxpY2U6czNjcmV0";       // alice:s3cret
constexpr char kAliceWrong[] = "Authorization: Basic YWxpY2U6d3Jvbmc=";  // alice:wrong
constexpr char kBob[] = "Authorization: Basic Ym9iOmh1bnRlcjI=";         // bob:hunter2

struct Directory {
  std::mutex mutex;
  std::condition_variable changed;
  bool slow = false;  // checks wait until let go
  bool busy = false;  // checks answer that they cannot check now
  int waiting = 0;    // checks waiting meanwhile
  int checks = 0;
  int next_context = 40;
  std::vector<int> released;
  std::vector<string> events;  // "bound 41 1001 alice"

  static int Authenticate(void* arg, const char* name, const char* password, int* context,
                          uint64_t* identity) {
    auto* self = static_cast<Directory*>(arg);
    std::unique_lock<std::mutex> lock(self->mutex);
    ++self->checks;
    ++self->waiting;
    self->changed.notify_all();
    self->changed.wait(lock, [self] { return !self->slow; });
    --self->waiting;
    if (self->busy) return WS_AUTH_BUSY;
    const bool ok = (string(name) == "alice" && string(password) == "s3cret") ||
                    (string(name) == "bob" && string(password) == "hunter2");
    if (!ok) return -669;
    *context = ++self->next_context;
    *identity = string(name) == "alice" ? 1001 : 1002;
    return 0;
  }
  static void Release(void* arg, int context) {
    auto* self = static_cast<Directory*>(arg);
    std::lock_guard<std::mutex> lock(self->mutex);
    self->released.push_back(context);
  }
  static void Hook(void* arg, int event, int32_t, int context, uint64_t identity,
                   const char* name) {
    auto* self = static_cast<Directory*>(arg);
    std::lock_guard<std::mutex> lock(self->mutex);
    if (event == WS_EVENT_USER_BOUND || event == WS_EVENT_USER_UNBOUND) {
      self->events.push_back(string(event == WS_EVENT_USER_BOUND ? "bound " : "unbound ") +
                             std::to_string(context) + " " + std::to_string(identity) + " " +
                             name);
    }
  }
};

class AuthTest : public ServerTest {
 protected:
  void SetUp() override {
    ServerTest::SetUp();
    WS_SetAuthenticator(&Directory::Authenticate, &Directory::Release, &directory_);
    ASSERT_EQ(WS_AddConnectionHook(&Directory::Hook, &directory_), HT_OK);
    // Answers as the gateway does: credentials sent but no user: 401.
    Handle("/who", [this](HTRequest* r) {
      ++handler_calls_;  // on the stack's threads, read by the test's
      HTSession* s = HT_ReqAcquireSession(r);
      HTUser* user = HTS_AcquireUser(s, r);
      bool sent_credentials = false;
      for (int i = 0; i < HT_ReqHdrCount(r); ++i) {
        if (string(HT_ReqHdrNameByPos(r, i)) == "Authorization") {
          sent_credentials = true;
          const string shown = HT_ReqHdrValueByPos(r, i);
          EXPECT_TRUE(shown == "Basic" || shown == "Bearer") << "credentials stay in the stack";
        }
      }
      string body = std::to_string(HTS_GetConnId(s));
      if (user != nullptr) {
        const std::wstring name = HTU_Name(user);
        body += " " + string(name.begin(), name.end()) + " " +
                std::to_string(HTU_AuthContext(user)) + " " + std::to_string(HTU_Identity(user));
      }
      const int status = sent_credentials && user == nullptr ? 401 : 200;
      HTU_Release(user);
      HTS_Release(s);
      Reply(r, status, body);
    });
  }
  void TearDown() override {
    ServerTest::TearDown();
    WS_RemoveConnectionHook(&Directory::Hook, &directory_);
    WS_SetAuthenticator(nullptr, nullptr, nullptr);
  }
  Directory directory_;
  std::atomic<int> handler_calls_{0};
};

// A check against the directory may take long: checks wait side by side,
// and meanwhile other clients are answered.
TEST_F(AuthTest, SlowChecksHoldUpNoOtherClient) {
  const auto let_go = [this] {
    {
      std::lock_guard<std::mutex> lock(directory_.mutex);
      directory_.slow = false;
    }
    directory_.changed.notify_all();
  };
  directory_.slow = true;
  constexpr int kLogins = 6;  // more than a listener has threads of its own
  std::vector<std::future<Response>> logins;
  for (int i = 0; i < kLogins; ++i) {
    logins.push_back(std::async(std::launch::async,
                                [this] { return Https()->Request("GET", "/who", {kAlice}); }));
  }
  bool all_waiting;
  {
    std::unique_lock<std::mutex> lock(directory_.mutex);
    all_waiting = directory_.changed.wait_for(lock, std::chrono::seconds(10),
                                              [this] { return directory_.waiting == kLogins; });
  }
  EXPECT_TRUE(all_waiting) << "checks waited one after another";
  const Response other = Https()->Request("GET", "/who");
  let_go();
  EXPECT_EQ(other.status, 200);
  for (auto& login : logins) {
    const Response r = login.get();
    EXPECT_EQ(r.status, 200);
    EXPECT_NE(r.body.find(" alice "), string::npos) << r.body;
  }
  EXPECT_EQ(directory_.checks, kLogins);
}

TEST_F(AuthTest, GoodCredentialsOverHttpsBindTheUserToTheSession) {
  auto client = Https();
  const Response first = client->Request("GET", "/who", {kAlice});
  ASSERT_EQ(first.status, 200);
  const int32_t connection = std::stoi(first.body);
  EXPECT_EQ(first.body, std::to_string(connection) + " alice 41 1001");

  // Later requests of the session carry the user without credentials, and
  // the same credentials again are not checked again.
  EXPECT_EQ(client->Request("GET", "/who").body, first.body);
  EXPECT_EQ(client->Request("GET", "/who", {kAlice}).body, first.body);
  EXPECT_EQ(directory_.checks, 1);

  // A wrong password is checked and refused; the session keeps its user.
  EXPECT_EQ(client->Request("GET", "/who", {kAliceWrong}).status, 401);
  EXPECT_EQ(directory_.checks, 2);
  EXPECT_EQ(client->Request("GET", "/who").body, first.body);

  // The connection manager's view: by connection number, no request.
  HTSession* s = HTG_AcquireConnSession(connection);
  ASSERT_NE(s, nullptr);
  HTUser* user = HTS_AcquireUser(s, nullptr);
  ASSERT_NE(user, nullptr);
  EXPECT_STREQ(HTU_Name(user), L"alice");
  EXPECT_EQ(HTU_AuthContext(user), 41);
  EXPECT_EQ(directory_.events, std::vector<string>{"bound 41 1001 alice"});

  // Another user on the same session replaces the first; the first user's
  // context is freed only when its last holder lets go.
  EXPECT_EQ(client->Request("GET", "/who", {kBob}).body,
            std::to_string(connection) + " bob 42 1002");
  EXPECT_EQ(directory_.events.back(), "bound 42 1002 bob");
  EXPECT_EQ(directory_.events[1], "unbound 41 1001 alice");
  EXPECT_TRUE(directory_.released.empty());
  HTU_Release(user);
  EXPECT_EQ(directory_.released, std::vector<int>{41});
  HTS_Release(s);

  // Stopping ends the session and frees bob's context.
  ASSERT_EQ(WS_Stop(), HT_OK);
  EXPECT_EQ(directory_.released, (std::vector<int>{41, 42}));
  EXPECT_EQ(directory_.events.back(), "unbound 42 1002 bob");
  ServerTest::SetUp();
}

TEST_F(AuthTest, WrongOrUnreadableCredentialsGet401AndBindNothing) {
  const struct {
    const char* header;
    int checks;
  } cases[] = {
      {kAliceWrong, 1},
      {"Authorization: Basic !!!!", 0},
      {"Authorization: Bearer abc", 0},
      {"Authorization: Basic bm9jb2xvbg==", 0},  // "nocolon"
      {"Authorization: Basic OnB3", 0},          // ":pw": no name
      {"Authorization: Basic YWxpY2U6", 0},      // "alice:": no password
      {"Authorization: Basic YWxpY2UACjpwdw==", 0},  // NUL and LF in the name
      // A NUL cuts nothing off: neither a good password nor a good name
      // followed by junk gets in.
      {"Authorization: Basic YWxpY2U6czNjcmV0AGp1bms=", 0},  // "alice:s3cret\0junk"
      {"Authorization: Basic YWxpY2UAanVuazpzM2NyZXQ=", 0},  // "alice\0junk:s3cret"
  };
  for (const auto& c : cases) {
    directory_.checks = 0;
    auto client = Https();
    const Response rsp = client->Request("GET", "/who", {c.header});
    EXPECT_EQ(rsp.status, 401) << c.header;
    // RFC 7235: a 401 names the scheme (and realm) the client should use.
    EXPECT_EQ(rsp.Header("WWW-Authenticate"), "Basic realm=\"Arbolith\"") << c.header;
    EXPECT_EQ(directory_.checks, c.checks) << c.header;
    // The same session is not authenticated afterwards.
    EXPECT_EQ(client->Request("GET", "/who").body.find(' '), string::npos) << c.header;
  }
  EXPECT_TRUE(directory_.events.empty());
}

// What the server's error output holds while `run` runs.
string ErrorOutputOf(const std::function<void()>& run) {
  fflush(stderr);
  FILE* capture = tmpfile();
  const int saved = dup(STDERR_FILENO);
  dup2(fileno(capture), STDERR_FILENO);
  run();
  fflush(stderr);
  dup2(saved, STDERR_FILENO);
  close(saved);
  string text;
  rewind(capture);
  for (int c; (c = fgetc(capture)) != EOF;) text.push_back(static_cast<char>(c));
  fclose(capture);
  return text;
}

// A refused login leaves one line with the name as sent (nothing in it can
// start a line of its own) and the client's address, never the password; the
// address of a session's client is there for the toolbox's logs too.
TEST_F(AuthTest, ARefusedLoginIsLoggedWithItsNameAndAddress) {
  string connection;
  const string log = ErrorOutputOf([&] {
    auto client = Https();
    connection = client->Request("GET", "/who", {kAlice}).body;
    EXPECT_EQ(client->Request("GET", "/who", {kAliceWrong}).status, 401);
    EXPECT_EQ(Https()->Request("GET", "/who", {"Authorization: Basic YWxpY2UACjpwdw=="}).status,
              401);  // "alice\0\n:pw"
  });
  const string from = " from 127.0.0.1:";
  EXPECT_NE(log.find("webspine: login refused for user \"alice\"" + from), string::npos) << log;
  EXPECT_NE(log.find("webspine: login refused for user \"alice??\"" + from), string::npos) << log;
  EXPECT_EQ(std::count(log.begin(), log.end(), '\n'), 2) << log;
  EXPECT_EQ(log.find("wrong"), string::npos) << log;
  EXPECT_EQ(log.find("pw"), string::npos) << log;

  char address[64];
  const int32_t number = std::stoi(connection);
  ASSERT_EQ(HTG_GetConnAddress(number, address, sizeof address), HT_OK);
  EXPECT_EQ(string(address).rfind("127.0.0.1:", 0), 0u) << address;
  EXPECT_EQ(HTG_GetConnAddress(number, address, 4), HT_ERR_TOO_SMALL);
  EXPECT_EQ(HTG_GetConnAddress(number + 1000, address, sizeof address), HT_ERR_NOT_FOUND);
}

// Credentials the authenticator cannot check now are answered 503 with
// "Retry-After", whatever the handler made of them, bind nothing, and are
// logged as a busy refusal; sent again once it can, they are checked.
TEST_F(AuthTest, CredentialsThatCannotBeCheckedNowGet503AndAreLogged) {
  auto client = Https();
  const auto busy = [this](bool on) {
    std::lock_guard<std::mutex> lock(directory_.mutex);
    directory_.busy = on;
  };
  busy(true);
  Response rsp;
  const string log = ErrorOutputOf([&] { rsp = client->Request("GET", "/who", {kAlice}); });
  EXPECT_EQ(rsp.status, 503);
  EXPECT_EQ(rsp.Header("Retry-After"), "1");
  EXPECT_EQ(rsp.Header("WWW-Authenticate"), "");
  EXPECT_EQ(rsp.body, "");
  EXPECT_EQ(log.rfind("webspine: login refused (busy) for user \"alice\" from 127.0.0.1:", 0), 0u)
      << log;
  EXPECT_EQ(std::count(log.begin(), log.end(), '\n'), 1) << log;
  EXPECT_TRUE(directory_.events.empty());
  busy(false);
  rsp = client->Request("GET", "/who", {kAlice});
  EXPECT_EQ(rsp.status, 200);
  EXPECT_NE(rsp.body.find(" alice 41 1001"), string::npos) << rsp.body;
}

TEST_F(AuthTest, WithoutAuthenticatorEveryCredentialIsRefused) {
  WS_SetAuthenticator(nullptr, nullptr, nullptr);
  EXPECT_EQ(Https()->Request("GET", "/who", {kAlice}).status, 401);
}

TEST_F(AuthTest, CredentialsOverPlainHttpGet403Unchecked) {
  for (const char* header : {kAlice, kAliceWrong, "authorization: Bearer x"}) {
    auto client = Http();
    EXPECT_EQ(client->Request("GET", "/who", {header}).status, 403) << header;
    EXPECT_EQ(client->Request("POST", "/who", {header}, "<body/>").status, 403) << header;
  }
  // Also for a path nobody serves: the refusal comes before anything else.
  EXPECT_EQ(Http()->Request("GET", "/nothing", {kAlice}).status, 403);
  EXPECT_EQ(directory_.checks, 0);
  EXPECT_EQ(handler_calls_.load(), 0);
  EXPECT_EQ(Http()->Request("GET", "/who").status, 200) << "the listener still serves";
}

}  // namespace
}  // namespace wstest
