// Which handlers run on a listener's own thread: only those registered as
// never waiting. Every other handler, and a request that such a handler
// sends away (WS_LeaveListener), runs on a thread of its own before it has
// any effect, so that a slow public method held by many anonymous clients
// leaves the other clients answered: the administrator on a fresh
// connection of a session logged in before, and a fresh login.
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "server_fixture.h"
#include "test_cert.h"

namespace wstest {
namespace {

using std::string;
using namespace std::chrono_literals;

constexpr char kAliceBasic[] = "Authorization: Basic YWxpY2U6czNjcmV0";  // alice:s3cret
// More anonymous clients held in the slow method than a listener has
// threads of its own (at most sixteen).
constexpr int kHeld = 24;

// The hook that holds the slow method: each call waits until the test lets
// them all go.
struct SlowHold {
  std::mutex mutex;
  std::condition_variable changed;
  int held = 0;
  int calls = 0;  // runs of the handler, sent away or not
  bool released = false;

  void Wait() {
    std::unique_lock<std::mutex> lock(mutex);
    ++held;
    changed.notify_all();
    changed.wait_for(lock, 60s, [this] { return released; });
    --held;
  }
  void Release() {
    {
      std::lock_guard<std::mutex> lock(mutex);
      released = true;
    }
    changed.notify_all();
  }
  bool AllHeld(int count) {
    std::unique_lock<std::mutex> lock(mutex);
    return changed.wait_for(lock, 60s, [&] { return held == count; });
  }
};

int AcceptAlice(void*, const char* name, const char* password, int* context, uint64_t* identity) {
  if (string(name) != "alice" || string(password) != "s3cret") return -669;
  *context = 41;
  *identity = 1001;
  return 0;
}

void KeepNoContext(void*, int) {}

class ListenerTest : public ServerTest {
 protected:
  void SetUp() override {
    ServerTest::SetUp();
    WS_SetAuthenticator(&AcceptAlice, &KeepNoContext, nullptr);
    // Known never to wait: the session's user, as the gateway reads it (a
    // check of new credentials leaves the listener by itself).
    Handle("/who", [](HTRequest* r) {
      HTSession* s = HT_ReqAcquireSession(r);
      HTUser* user = HTS_AcquireUser(s, r);
      string body = "anonymous";
      if (user != nullptr) {
        const std::wstring name = HTU_Name(user);
        body = string(name.begin(), name.end());
      }
      HTU_Release(user);
      HTS_Release(s);
      Reply(r, 200, body);
    }, HT_URL_ON_LISTENER);
  }
  void TearDown() override {
    hold_.Release();
    ServerTest::TearDown();
    WS_SetAuthenticator(nullptr, nullptr, nullptr);
  }

  // The administrator logs in before the slow method fills up; his session
  // cookie.
  string LogIn() {
    auto client = Https();
    const Response r = client->Request("GET", "/who", {kAliceBasic});
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.body, "alice");
    return client->cookie;
  }

  // kHeld anonymous clients each call `path`, all held there, then the
  // administrator's request on a fresh connection of his session and a
  // fresh login are answered before they are let go.
  void OthersAnsweredWhileHeld(const string& path) {
    const string cookie = LogIn();
    std::vector<std::future<Response>> anonymous;
    for (int i = 0; i < kHeld; ++i) {
      anonymous.push_back(std::async(std::launch::async, [this, path] {
        auto client = std::make_unique<Client>(https_port_, GetTestCert().cert_pem, 90);
        return client->Request("POST", path, {}, "<slow/>");
      }));
    }
    EXPECT_TRUE(hold_.AllHeld(kHeld)) << "the slow method held listener threads";

    auto fresh = Https();
    fresh->cookie = cookie;
    const Response admin = fresh->Request("GET", "/who");
    EXPECT_EQ(admin.status, 200);
    EXPECT_EQ(admin.body, "alice");
    const Response login = Https()->Request("GET", "/who", {kAliceBasic});
    EXPECT_EQ(login.status, 200);
    EXPECT_EQ(login.body, "alice");
    {
      std::lock_guard<std::mutex> lock(hold_.mutex);
      EXPECT_EQ(hold_.held, kHeld) << "the slow method ended before the others were answered";
    }

    hold_.Release();
    for (auto& a : anonymous) {
      const Response r = a.get();
      EXPECT_EQ(r.status, 200);
      EXPECT_EQ(r.body, "done");
    }
  }

  SlowHold hold_;
};

// A handler registered without saying that it never waits is the slow
// method whose author forgot: it runs off the listener all the same.
TEST_F(ListenerTest, AHandlerNotKnownNeverToWaitRunsOffTheListener) {
  Handle("/slow", [this](HTRequest* r) {
    {
      std::lock_guard<std::mutex> lock(hold_.mutex);
      ++hold_.calls;
    }
    hold_.Wait();
    Reply(r, 200, "done");
  });
  OthersAnsweredWhileHeld("/slow");
  std::lock_guard<std::mutex> lock(hold_.mutex);
  EXPECT_EQ(hold_.calls, kHeld) << "a handler not known never to wait ran twice";
}

// A dispatch that runs on the listener sends away what may wait before any
// effect: the handler runs again off the listener, where it may wait.
TEST_F(ListenerTest, ADispatchOnTheListenerSendsAwayWhatMayWait) {
  EXPECT_EQ(WS_LeaveListener(), WS_WAIT_MAY) << "outside a handler";
  Handle("/dispatch", [this](HTRequest* r) {
    {
      std::lock_guard<std::mutex> lock(hold_.mutex);
      ++hold_.calls;
    }
    if (WS_LeaveListener() == WS_WAIT_AGAIN) return Reply(r, 500, "dropped");
    EXPECT_EQ(WS_LeaveListener(), WS_WAIT_MAY) << "asked again off the listener";
    hold_.Wait();
    Reply(r, 200, "done");
  }, HT_URL_ON_LISTENER);
  OthersAnsweredWhileHeld("/dispatch");
  std::lock_guard<std::mutex> lock(hold_.mutex);
  EXPECT_EQ(hold_.calls, 2 * kHeld) << "each ran once on the listener and once off it";
}

}  // namespace
}  // namespace wstest
