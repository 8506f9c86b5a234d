// The connection tests and the hand-out of the client's directory login.
#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "support/conn_test_base.h"
#include "tree/tkc.h"

namespace tvtest {
namespace {

class ConnLogin : public ConnTest {
 protected:
  void SetUp() override {
    ConnTest::SetUp();
    AddUser("CN=admin.O=org");
  }
};

TEST_F(ConnLogin, ConnectionTests) {
  int32_t anonymous = wsdouble::OpenSession();
  int32_t user = UserSession("CN=admin.O=org");
  {
    Call none;
    EXPECT_EQ(none.Run(CM_createconnection), 0xEB4ED015);
    EXPECT_EQ(none.Text("Connection"), "-1");
    Call some(anonymous);
    EXPECT_EQ(some.Run(CM_createconnection), 0u);
  }
  for (auto [connection, code] :
       {std::pair<int32_t, uint32_t>{-1, 0xEB4ED007}, {4711, 0xEB4ED007}, {anonymous, 0}}) {
    Call call(connection);
    EXPECT_EQ(call.Run(CM_login), code) << connection;
    EXPECT_EQ(call.Run(CM_logout), 0u);
  }
  struct Case {
    int32_t connection;
    const char* type;  // null: absent
    uint32_t code;
    const char* answer;
  } cases[] = {
      {4711, "treelink", 0xEB4ED007, "<none>"},
      {user, nullptr, 0xEB4ED006, "<none>"},
      {user, "TREELINK", 0, "no"},  // the type is exact
      {user, "ldap", 0, "no"},
      {anonymous, "treelink", 0, "no"},
      {user, "treelink", 0, "yes"},
  };
  for (const Case& k : cases) {
    Call call(k.connection);
    if (k.type) call.params.set(KelString("CM:Type"), KelString(k.type));
    EXPECT_EQ(call.Run(CM_isloggedin), k.code) << k.connection << (k.type ? k.type : "-");
    EXPECT_EQ(call.Text("CML:IsLoggedIn"), k.answer);
  }
  EXPECT_EQ(CM_connectionUserCheck(-1), 0xEB4ED007);
  EXPECT_EQ(CM_connectionUserCheck(4711), 0xEB4ED007);
  EXPECT_EQ(CM_connectionUserCheck(anonymous), 0xEB4ED018);
  EXPECT_EQ(CM_connectionUserCheck(user), 0u);
}

TEST_F(ConnLogin, LoginInfoRefusals) {
  int32_t anonymous = wsdouble::OpenSession();
  int32_t user = UserSession("CN=admin.O=org");
  struct Case {
    int32_t connection;
    const char* type;
    uint32_t code;
  } cases[] = {
      {4711, "treelink", 0xEB4ED007},
      {user, nullptr, 0xEB4ED006},
      {user, "ldap", 0},  // nothing to hand out
      {anonymous, "treelink", 0xEB4ED018},
  };
  for (const Case& k : cases) {
    Call call(k.connection);
    if (k.type) call.params.set(KelString("CM:Type"), KelString(k.type));
    EXPECT_EQ(call.Run(CM_getlogininfo), k.code) << k.connection;
    EXPECT_FALSE(call.Has("CML:LoginInfo"));
    EXPECT_FALSE(call.Has("CM:UserName"));
  }
  EXPECT_EQ(NewContexts(), 1);  // the user's own login only
}

TEST_F(ConnLogin, LoginInfoHandsOutABoundCopyFreedWithTheSession) {
  int32_t c = UserSession("CN=admin.O=org", L"admin.org\U0001F600");
  long before = NewContexts();
  Call call(c);
  call.params.set(KelString("CM:Type"), KelString("treelink"));
  ASSERT_EQ(call.Run(CM_getlogininfo), 0u);
  int32_t copy = static_cast<int32_t>(call.Integer("CML:LoginInfo"));
  EXPECT_EQ(NewContexts(), before + 1);
  EXPECT_EQ(tvconn::BoundContextCount(), 1u);
  // The copy works on its own: it carries the user's identity.
  EXPECT_EQ(TKCAuthenticateConnection(copy), 0);
  // UTF-16 units in machine order and the terminator; the emoji as a pair.
  std::u16string expect = u"admin.org\U0001F600";
  std::string bytes = call.Bytes("CM:UserName");
  ASSERT_EQ(bytes.size(), (expect.size() + 1) * 2);
  EXPECT_EQ(std::memcmp(bytes.data(), expect.c_str(), bytes.size()), 0);
  // The session's end frees it (the fixture checks that nothing is left).
  wsdouble::EndSession(c);
  EXPECT_EQ(tvconn::BoundContextCount(), 0u);
  EXPECT_EQ(TKCAuthenticateConnection(copy), DS_ERR_BAD_ARGUMENT);
}

TEST_F(ConnLogin, LoginInfoFailuresLeaveNothingBehind) {
  int32_t c = UserSession("CN=admin.O=org", std::wstring(257, L'a'));
  long before = NewContexts();
  Call longName(c);
  longName.params.set(KelString("CM:Type"), KelString("treelink"));
  EXPECT_EQ(longName.Run(CM_getlogininfo), 0u);
  EXPECT_TRUE(longName.Has("CML:LoginInfo"));
  EXPECT_FALSE(longName.Has("CM:UserName"));  // refused, not cut to 256 units

  for (const char* call : {"TKCDuplicateContext", "TKCSetContextFlags"}) {
    if (!Directory().FailNext(call, DS_ERR_NO_MEMORY)) GTEST_SKIP();
    Call failed(c);
    failed.params.set(KelString("CM:Type"), KelString("treelink"));
    EXPECT_EQ(failed.Run(CM_getlogininfo), 0xEB4ED051) << call;
    EXPECT_FALSE(failed.Has("CML:LoginInfo"));
  }
  EXPECT_EQ(NewContexts(), before + 1);  // only the first copy
}

// Copies handed out while sessions end on another thread: each is freed
// exactly once, by its session's end or by nobody else, and none is left.
TEST_F(ConnLogin, CopiesAndSessionEndsRaceWithoutLeaksOrDoubleFrees) {
  constexpr int kSessions = 16;
  std::vector<int32_t> sessions;
  for (int i = 0; i < kSessions; ++i) sessions.push_back(UserSession("CN=admin.O=org"));
  std::atomic<int> handedOut{0};
  std::vector<std::thread> askers;
  for (int t = 0; t < 4; ++t) {
    askers.emplace_back([&, t] {
      for (int i = 0; i < 200; ++i) {
        Call call(sessions[static_cast<size_t>((t * 7 + i) % kSessions)]);
        call.params.set(KelString("CM:Type"), KelString("treelink"));
        if (call.Run(CM_getlogininfo) == 0 && call.Has("CML:LoginInfo")) ++handedOut;
      }
    });
  }
  while (handedOut.load() < 20) std::this_thread::yield();
  for (int32_t c : sessions) wsdouble::EndSession(c);  // while the askers run
  for (std::thread& t : askers) t.join();
  EXPECT_EQ(tvconn::BoundContextCount(), 0u);
  EXPECT_EQ(NewContexts(), 0);
}

}  // namespace
}  // namespace tvtest
