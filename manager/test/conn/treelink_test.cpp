// Directory logins by name and password on behalf of a connection: bound to
// it, freed by its own logout or by the end of its session, the password
// never sent back.
#include <gtest/gtest.h>
#include <stdio.h>
#include <unistd.h>

#include <algorithm>
#include <functional>
#include <string>

#include "kel/debug.h"
#include "support/conn_test_base.h"
#include "tree/codes.h"
#include "tree/tkc.h"

namespace tvtest {
namespace {

class ConnTreelink : public ConnTest {
 protected:
  void SetUp() override {
    ConnTest::SetUp();
    AddUser("CN=admin.O=org", "p\xC3\xA4ssword");  // "pässword"
  }
  // Runs treelinklogin; the answer's context (or -2 when none).
  int32_t LoginAs(int32_t connection, const char* user, const char* password, uint32_t code) {
    Call call(connection);
    if (user) call.params.set(KelString("CM:UserName"), KelString(user));
    if (password) call.params.set(KelString("CM:Password"), KelString(password));
    EXPECT_EQ(call.Run(CM_treelinklogin), code) << (user ? user : "-");
    EXPECT_FALSE(call.Has("CM:Password")) << "the password travels back";
    return call.Has("CM:TreelinkContext") ? static_cast<int32_t>(call.Integer("CM:TreelinkContext"))
                                          : -2;
  }
  uint32_t Logout(int32_t connection, long context) {
    Call call(connection);
    call.params.set(KelString("CM:TreelinkContext"), context);
    return call.Run(CM_treelinklogout);
  }
};

TEST_F(ConnTreelink, LoginAnswers) {
  int32_t c = wsdouble::OpenSession();
  struct Case {
    int32_t connection;
    const char* user;
    const char* password;
    uint32_t code;
    bool loggedIn;
  } cases[] = {
      {c, nullptr, "x", 0xEB4ED006, false},
      {c, "admin.org", nullptr, 0xEB4ED006, false},
      {4711, "admin.org", "p\xC3\xA4ssword", 0xEB4ED007, false},
      {c, "admin.org", "wrong", 0, false},
      {c, "nobody.org", "p\xC3\xA4ssword", 0, false},
      {c, "admin.org", "p?ssword", 0, false},  // no lossy one-byte form
      {c, "CN=admin.O=org", "p\xC3\xA4ssword", 0, true},
      {c, ".admin.org.TREE.", "p\xC3\xA4ssword", 0, true},
  };
  for (const Case& k : cases) {
    int32_t context = LoginAs(k.connection, k.user, k.password, k.code);
    if (k.code != 0) {
      EXPECT_EQ(context, -2);
    } else if (!k.loggedIn) {
      EXPECT_EQ(context, -1);
    } else {
      EXPECT_GE(context, 0);
      EXPECT_EQ(TKCAuthenticateConnection(context), 0);
    }
  }
  EXPECT_EQ(tvconn::BoundContextCount(), 2u);
  EXPECT_EQ(NewContexts(), 2);
  // Nothing of the password reached the debug log.
  for (const std::string& line : KelDebugRecentLog()) {
    EXPECT_EQ(line.find("ssword"), std::string::npos) << line;
  }
}

TEST_F(ConnTreelink, LogoutFreesOnlyThisConnectionsOwnLogin) {
  AddUser("CN=other.O=org", "secret");
  int32_t mine = UserSession("CN=other.O=org");
  int32_t theirs = wsdouble::OpenSession();
  int32_t context = LoginAs(mine, "admin.org", "p\xC3\xA4ssword", 0);
  ASSERT_GE(context, 0);
  Call info(mine);
  info.params.set(KelString("CM:Type"), KelString("treelink"));
  ASSERT_EQ(info.Run(CM_getlogininfo), 0u);
  long copy = info.Integer("CML:LoginInfo");

  Call missing(mine);
  EXPECT_EQ(missing.Run(CM_treelinklogout), 0xEB4ED006);
  EXPECT_EQ(Logout(theirs, context), 0xEB4ED051);    // another connection's login
  EXPECT_EQ(Logout(mine, copy), 0xEB4ED051);         // not a treelink login
  EXPECT_EQ(Logout(mine, 12345), 0xEB4ED051);        // no context at all
  EXPECT_EQ(TKCAuthenticateConnection(context), 0);  // all refused: still alive
  EXPECT_EQ(Logout(mine, context), 0u);
  EXPECT_EQ(TKCAuthenticateConnection(context), DS_ERR_BAD_ARGUMENT);
  EXPECT_EQ(Logout(mine, context), 0xEB4ED051);  // never freed twice
  EXPECT_EQ(tvconn::BoundContextCount(), 1u);    // the getlogininfo copy
}

TEST_F(ConnTreelink, SessionEndFreesLoginsNeverLoggedOut) {
  int32_t c = wsdouble::OpenSession();
  int32_t other = wsdouble::OpenSession();
  int32_t a = LoginAs(c, "admin.org", "p\xC3\xA4ssword", 0);
  int32_t b = LoginAs(other, "admin.org", "p\xC3\xA4ssword", 0);
  ASSERT_GE(a, 0);
  ASSERT_GE(b, 0);
  wsdouble::EndSession(c);
  EXPECT_EQ(TKCAuthenticateConnection(a), DS_ERR_BAD_ARGUMENT);
  EXPECT_EQ(TKCAuthenticateConnection(b), 0);  // another session's login stays
  EXPECT_EQ(tvconn::BoundContextCount(), 1u);
  // The module's stop frees what is left.
  ConnMgrClean();
  EXPECT_EQ(TKCAuthenticateConnection(b), DS_ERR_BAD_ARGUMENT);
}

// What the server's error output holds while `run` runs.
std::string ErrorOutputOf(const std::function<void()>& run) {
  fflush(stderr);
  FILE* capture = tmpfile();
  const int saved = dup(STDERR_FILENO);
  dup2(fileno(capture), STDERR_FILENO);
  run();
  fflush(stderr);
  dup2(saved, STDERR_FILENO);
  close(saved);
  std::string text;
  rewind(capture);
  for (int c; (c = fgetc(capture)) != EOF;) text.push_back(static_cast<char>(c));
  fclose(capture);
  return text;
}

// Each refused login leaves one line with the name as sent (nothing in it
// can start a line of its own) and the client's address, never the
// password; a login that succeeds, or one refused for a missing parameter,
// leaves none.
TEST_F(ConnTreelink, ARefusedLoginIsLoggedWithItsNameAndAddress) {
  int32_t c = wsdouble::OpenSession();
  const std::string log = ErrorOutputOf([&] {
    EXPECT_EQ(LoginAs(c, "admin.org", "wrong-guess", 0), -1);
    EXPECT_EQ(LoginAs(c, "nobody.org\nx", "other-guess", 0), -1);
    int32_t context = LoginAs(c, "admin.org", "p\xC3\xA4ssword", 0);
    EXPECT_GE(context, 0);
    EXPECT_EQ(Logout(c, context), 0u);
    LoginAs(c, "admin.org", nullptr, 0xEB4ED006);
  });
  const std::string from = "\" from " + wsdouble::AddressOf(c) + "\n";
  EXPECT_NE(log.find("tulvane: treelink login refused for user \"admin.org" + from),
            std::string::npos)
      << log;
  EXPECT_NE(log.find("tulvane: treelink login refused for user \"nobody.org?x" + from),
            std::string::npos)
      << log;
  EXPECT_EQ(std::count(log.begin(), log.end(), '\n'), 2) << log;
  EXPECT_EQ(log.find("guess"), std::string::npos) << log;
  EXPECT_EQ(log.find("ssword"), std::string::npos) << log;
}

// A login whose password the process's gate refuses unchecked (its queue
// full, or the server stopping: DS_ERR_BUSY from the login) answers that
// code with no context, and is logged as refused busy, never with the
// password; the next login is checked as before.
TEST_F(ConnTreelink, ALoginTheGateRefusesAnswersBusyAndIsLogged) {
  int32_t c = wsdouble::OpenSession();
  if (!Directory().FailNext("TKCLogin", DS_ERR_BUSY)) GTEST_SKIP() << "no planted faults";
  const std::string log = ErrorOutputOf([&] {
    EXPECT_EQ(LoginAs(c, "admin.org", "p\xC3\xA4ssword", static_cast<uint32_t>(DS_ERR_BUSY)), -1);
  });
  EXPECT_EQ(log, "tulvane: treelink login refused (busy) for user \"admin.org\" from " +
                     wsdouble::AddressOf(c) + "\n");
  const int32_t context = LoginAs(c, "admin.org", "p\xC3\xA4ssword", 0);
  EXPECT_GE(context, 0);
  EXPECT_EQ(Logout(c, context), 0u);
}

}  // namespace
}  // namespace tvtest
