// Sessions: cookies, connection numbers, named values and idle expiry.
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <future>
#include <memory>
#include <mutex>
#include <set>
#include <thread>
#include <utility>
#include <vector>

#include "server_fixture.h"

namespace wstest {
namespace {

using std::string;

// Answers with the connection number of the request's session.
void AnswerConnection(HTRequest* r) {
  // The number is copied out before the release, so the reply needs no reference to the session. A
  // request that got no session is answered with "-1", which FullTableTest counts as turned away.
  HTSession* s = HT_ReqAcquireSession(r);
  const int32_t connection = HTS_GetConnId(s);
  HTS_Release(s);
  Reply(r, 200, std::to_string(connection));
}

TEST_F(ServerTest, CookieKeepsTheSessionAndEachClientGetsItsOwnConnection) {
  Handle("/c", AnswerConnection);
  std::set<string> seen;
  // Each round adds two numbers to the set, so four at the end means that they differ between HTTP
  // and HTTPS too, not just within a round.
  for (const bool secure : {false, true}) {
    auto first = Connect(secure);
    const Response a = first->Request("GET", "/c");
    ASSERT_EQ(a.status, 200);
    const string cookie = a.Header("Set-Cookie");
    EXPECT_NE(cookie.find("HttpOnly"), string::npos) << cookie;
    // Compares two truths: the attribute has to be there over HTTPS and has to be absent over
    // HTTP.
    EXPECT_EQ(cookie.find("Secure") != string::npos, secure) << cookie;
    EXPECT_NE(a.body, "-1");

    const Response again = first->Request("GET", "/c");  // sends the cookie back
    EXPECT_EQ(again.body, a.body);
    EXPECT_EQ(again.Header("Set-Cookie"), "") << "no new session for a known cookie";

    auto second = Connect(secure);
    const Response b = second->Request("GET", "/c");
    EXPECT_NE(b.body, a.body);

    // The cookie is the session, not the TCP connection.
    auto reconnected = Connect(secure);
    reconnected->cookie = first->cookie;
    EXPECT_EQ(reconnected->Request("GET", "/c").body, a.body);
    seen.insert(a.body);
    seen.insert(b.body);
  }
  EXPECT_EQ(seen.size(), 4u);
}

TEST_F(ServerTest, CookieCountsOnlyOnTheListenerKindThatIssuedItAndWhenWellFormed) {
  Handle("/c", AnswerConnection);
  auto plain = Http();
  const string connection = plain->Request("GET", "/c").body;
  const string cookie = plain->cookie;
  const struct {
    const char* name;
    bool secure;
    string cookie;
  } cases[] = {
      {"HTTP cookie over HTTPS", true, cookie},
      {"unknown token", false, "WSSESSION=" + string(32, 'a')},
      {"malformed token", false, "WSSESSION=../../etc"},
      {"upper-case copy", false, "WSSESSION=" + [&] {
         // Skips the ten characters of "WSSESSION=", so that only the token changes case and the
         // cookie's name still matches.
         string up = cookie.substr(10);
         for (char& ch : up) ch = static_cast<char>(toupper(ch));
         return up;
       }()},
  };
  for (const auto& c : cases) {
    auto client = Connect(c.secure);
    client->cookie = c.cookie;
    const Response rsp = client->Request("GET", "/c");
    // A cookie that does not count shows in two ways: the answer carries another connection
    // number, and a new cookie is issued. The second check also catches an answer of "-1", which
    // would pass the first.
    EXPECT_NE(rsp.body, connection) << c.name;
    EXPECT_NE(rsp.Header("Set-Cookie"), "") << c.name;
  }
}

TEST_F(ServerTest, NamedValuesOfASession) {
  // The handler stores its reference here and does not release it, so the session can be used on
  // the test's thread after the request and its client are gone. The release at the end of the
  // test balances it.
  HTSession* s = nullptr;
  Handle("/v", [&](HTRequest* r) {
    s = HT_ReqAcquireSession(r);
    Reply(r, 200, "");
  });
  ASSERT_EQ(Http()->Request("GET", "/v").status, 200);
  ASSERT_NE(s, nullptr);

  char buffer[8];
  // The size goes in as the buffer's capacity and comes out as a length, so it is set again before
  // each read.
  size_t size = sizeof buffer;
  EXPECT_EQ(HTS_CfgGetValue(s, "langID", buffer, &size), HT_ERR_NOT_FOUND);
  EXPECT_EQ(HTS_CfgSetValue(s, "langID", "de-DE", 256), HT_OK);
  size = sizeof buffer;
  EXPECT_EQ(HTS_CfgGetValue(s, "langID", buffer, &size), HT_OK);
  EXPECT_STREQ(buffer, "de-DE");
  // On success the size leaves out the NUL: 5 for "de-DE", which takes 6 of the 8 bytes. When the
  // buffer is too small it counts the NUL: "fr, en;q=0.5" has 12 characters, so 13 is reported.
  EXPECT_EQ(size, 5u);

  EXPECT_EQ(HTS_CfgSetValue(s, "langID", "fr, en;q=0.5", 256), HT_OK);  // replaces
  size = sizeof buffer;
  EXPECT_EQ(HTS_CfgGetValue(s, "langID", buffer, &size), HT_ERR_TOO_SMALL);
  EXPECT_EQ(size, 13u) << "bytes needed, NUL included";

  // The limit counts characters without the NUL: against 256, a value of 257 is refused and one of
  // exactly 256 is stored.
  EXPECT_EQ(HTS_CfgSetValue(s, "langID", string(257, 'x').c_str(), 256), HT_ERR_TOO_LONG);
  EXPECT_EQ(HTS_CfgSetValue(s, "langID", string(256, 'x').c_str(), 256), HT_OK);
  EXPECT_EQ(HTS_CfgSetValue(s, "", "v", 256), HT_ERR_INVALID);
  EXPECT_EQ(HTS_CfgSetValue(nullptr, "n", "v", 256), HT_ERR_INVALID);

  // Values belong to one session.
  HTSession* other = nullptr;
  // This client brings no cookie and so gets a second session, while the first one, still held,
  // has a value under the same name.
  Handle("/w", [&](HTRequest* r) {
    other = HT_ReqAcquireSession(r);
    Reply(r, 200, "");
  });
  ASSERT_EQ(Http()->Request("GET", "/w").status, 200);
  size = sizeof buffer;
  EXPECT_EQ(HTS_CfgGetValue(other, "langID", buffer, &size), HT_ERR_NOT_FOUND);
  HTS_Release(other);
  HTS_Release(s);
}

class ExpiryTest : public ServerTest {
 protected:
  static constexpr unsigned kIdleMs = 150;
  void Configure(WsConfig* config) const override { config->session_idle_ms = kIdleMs; }
  static void Idle(int times) {
    // Idle(3) sleeps 450 ms, three times the limit, so the tests stay well clear of the exact
    // moment of expiry.
    std::this_thread::sleep_for(std::chrono::milliseconds(kIdleMs * times));
  }
  void SetUp() override {
    ServerTest::SetUp();
    ASSERT_EQ(WS_AddConnectionHook(&ExpiryTest::Record, this), HT_OK);
  }
  void TearDown() override {
    // The stack stops while the hook is still registered, so the session ends that the stop causes
    // are recorded too, in a fixture that is still alive.
    ServerTest::TearDown();
    EXPECT_EQ(WS_RemoveConnectionHook(&ExpiryTest::Record, this), HT_OK);
  }
  static void Record(void* arg, int event, int32_t connection, int, uint64_t, const char*) {
    // The hook is a plain function, so the fixture comes in through the argument given at
    // registration. Removal has to name the same pair of function and argument.
    auto* self = static_cast<ExpiryTest*>(arg);
    std::lock_guard<std::mutex> lock(self->mutex_);
    if (event == WS_EVENT_SESSION_ENDED) self->ended_.insert(connection);
    if (event == WS_EVENT_STOPPING) self->stopping_ = true;
  }
  bool Ended(int32_t connection) {
    std::lock_guard<std::mutex> lock(mutex_);
    return ended_.count(connection) != 0;
  }
  int32_t NewConnection(Client* client) {
    return std::stoi(client->Request("GET", "/c").body);
  }
  std::mutex mutex_;
  std::set<int32_t> ended_;
  bool stopping_ = false;
};

TEST_F(ExpiryTest, IdleSessionEndsAndItsCookieThenStartsAFreshOne) {
  Handle("/c", AnswerConnection);
  auto client = Http();
  const int32_t connection = NewConnection(client.get());
  Idle(3);
  EXPECT_EQ(HTG_AcquireConnSession(connection), nullptr);
  EXPECT_TRUE(Ended(connection)) << "hooks hear of the end";
  // The client still sends the cookie of the ended session, so a new number shows that the old
  // session is not revived.
  EXPECT_NE(NewConnection(client.get()), connection) << "connection numbers are not reused";
}

TEST_F(ExpiryTest, HeldSessionDoesNotExpire) {
  Handle("/c", AnswerConnection);
  auto client = Http();
  const int32_t connection = NewConnection(client.get());
  HTSession* held = HTG_AcquireConnSession(connection);  // as a waiting question would
  ASSERT_NE(held, nullptr);
  Idle(3);
  EXPECT_FALSE(Ended(connection));
  HTSession* again = HTG_AcquireConnSession(connection);
  EXPECT_EQ(again, held);
  // Both lookups returned the same session but each took a reference of its own, so both are
  // released. With one left, the session would still count as held and the second wait would not
  // end it.
  HTS_Release(again);
  HTS_Release(held);
  Idle(3);
  EXPECT_EQ(HTG_AcquireConnSession(connection), nullptr);
  EXPECT_TRUE(Ended(connection));
}

TEST_F(ExpiryTest, RequestInFlightKeepsItsSession) {
  Handle("/c", AnswerConnection);
  Handle("/slow", [](HTRequest* r) {
    HTSession* s = HT_ReqAcquireSession(r);
    HTS_Release(s);  // only the request itself holds it now
    // The idle limit passes three times inside the handler. AnswerConnection then acquires the
    // session through the request again, and the same number shows that it was kept.
    Idle(3);
    AnswerConnection(r);
  });
  auto client = Http();
  const int32_t connection = NewConnection(client.get());
  EXPECT_EQ(client->Request("GET", "/slow").body, std::to_string(connection));
  EXPECT_FALSE(Ended(connection));
}

TEST_F(ExpiryTest, StopEndsEverySession) {
  Handle("/c", AnswerConnection);
  auto client = Http();
  const int32_t connection = NewConnection(client.get());
  HTSession* held = HTG_AcquireConnSession(connection);
  ASSERT_EQ(WS_Stop(), HT_OK);
  EXPECT_TRUE(stopping_) << "waiting handlers are told first";
  EXPECT_TRUE(Ended(connection));
  EXPECT_EQ(HTG_AcquireConnSession(connection), nullptr);
  EXPECT_EQ(HTS_GetConnId(held), connection) << "a holder may still use its session";
  HTS_Release(held);
  // Calls the base version on purpose: the hook is still registered, and this fixture's own SetUp
  // would add it a second time. TearDown expects a running stack to stop and one hook to remove.
  ServerTest::SetUp();  // running again for TearDown
}

class FullTableTest : public ServerTest {
 protected:
  void SetUp() override {
    ServerTest::SetUp();
    WS_SetAuthenticator(&AcceptAlice, nullptr, nullptr);
    Handle("/c", AnswerConnection);
    // Checks the request's Basic credentials, as the gateway does.
    Handle("/basic", [](HTRequest* r) {
      HTSession* s = HT_ReqAcquireSession(r);
      // This is where the credentials are checked. The user is null when they are refused, and the
      // session's number is answered in both cases.
      HTUser* user = HTS_AcquireUser(s, r);
      Reply(r, user != nullptr ? 200 : 401, std::to_string(HTS_GetConnId(s)));
      HTU_Release(user);
      HTS_Release(s);
    });
    // Binds a login of its own to the session, as a module's login method does.
    Handle("/module-login", [](HTRequest* r) {
      HTSession* s = HT_ReqAcquireSession(r);
      // No user is involved here: the session has to survive the crowd on this mark alone.
      HTS_MarkLoggedIn(s);
      Reply(r, 200, std::to_string(HTS_GetConnId(s)));
      HTS_Release(s);
    });
  }
  void TearDown() override {
    ServerTest::TearDown();
    WS_SetAuthenticator(nullptr, nullptr, nullptr);
  }
  // Two places are just enough for the test: one login leaves a place for newcomers to pass on,
  // two logins leave none.
  void Configure(WsConfig* config) const override { config->max_sessions = 2; }

  static int AcceptAlice(void*, const char* name, const char* password, int* context,
                         uint64_t* identity) {
    // A result other than 0 refuses the credentials, and both outputs then stay as they were.
    if (string(name) != "alice" || string(password) != "s3cret") return -669;
    *context = 1;
    *identity = 1001;
    return 0;
  }
  // Newcomers without a cookie, each on a client of its own: the connection
  // numbers they were given ("-1": none).
  std::vector<string> Crowd(int clients) const {
    std::vector<string> got;
    // Each client is a temporary that is gone before the next one connects, so its session is left
    // without a login or a holder and can make way for the next newcomer.
    for (int i = 0; i < clients; ++i) got.push_back(Http()->Request("GET", "/c").body);
    return got;
  }
};

TEST_F(FullTableTest, FullTableGivesWayOnlyWithSessionsNobodyHoldsThatHoldNoLogin) {
  auto a = Http();
  auto b = Http();
  const int32_t first = std::stoi(a->Request("GET", "/c").body);
  const int32_t second = std::stoi(b->Request("GET", "/c").body);
  // The table is now full, and this reference is the only difference between its two sessions, so
  // it decides which of them makes way.
  HTSession* held = HTG_AcquireConnSession(second);

  // A third client: the idle first session makes way, the held one stays.
  EXPECT_NE(Http()->Request("GET", "/c").body, "-1");
  EXPECT_EQ(HTG_AcquireConnSession(first), nullptr);
  EXPECT_EQ(b->Request("GET", "/c").body, std::to_string(second));
  HTS_Release(held);

  // Each kind of login keeps its session through a crowd of newcomers
  // without credentials, which make way only for each other; once every
  // session holds a login, a newcomer gets none.
  const struct {
    const char* kind;
    const char* path;
    std::vector<string> headers;
    // Whether logins fill the whole table once this one is added. The rows build on each other, so
    // their order matters.
    bool full_after;
  } logins[] = {
      {"Basic user", "/basic", {"Authorization: Basic YWxpY2U6czNjcmV0"}, false},  // alice:s3cret
      {"a module's own login", "/module-login", {}, true},
  };
  std::vector<std::pair<std::unique_ptr<Client>, string>> logged_in;
  // With two places, the Basic login takes one and the four newcomers replace each other in the
  // other, so none gets "-1". The module's login then takes that place, and all four newcomers of
  // the second crowd get "-1".
  for (const auto& login : logins) {
    SCOPED_TRACE(login.kind);
    auto client = Https();
    const Response in = client->Request("GET", login.path, login.headers);
    ASSERT_EQ(in.status, 200);
    ASSERT_NE(in.body, "-1");
    // The client moves into the list because its cookie is needed in later rounds; the local
    // pointer is empty from here on.
    logged_in.emplace_back(std::move(client), in.body);
    for (const string& got : Crowd(4)) EXPECT_EQ(got == "-1", login.full_after) << got;
    // Goes through the earlier logins as well, so the Basic session is checked again after the
    // second crowd. The name `client` here means the list's entry, not the emptied pointer
    // outside.
    for (auto& [client, connection] : logged_in) {
      // Sends no credentials, just the cookie, so the same number can come only from the session
      // that was kept.
      const Response again = client->Request("GET", "/c");
      EXPECT_EQ(again.body, connection);
      EXPECT_EQ(again.Header("Set-Cookie"), "") << "the logged-in session was ended";
    }
  }
}

}  // namespace
}  // namespace wstest
