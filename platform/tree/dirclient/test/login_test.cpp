// Logins against the sample tree's salted password hashes, and what a
// server that refuses logins or is switched off answers.
#include "fixture.h"

namespace {

struct LoginCase {
  const char* what;
  std::u16string name;
  const char* password;
  bool refuse, off;
  int resolve, login;
};

TEST_F(DirTest, LoginOutcomes) {
  const LoginCase cases[] = {
      {"administrator, right password", u"admin.org", kAdminPassword, false, false, DS_OK, DS_OK},
      {"full typed name", u".CN=admin.O=org.T=TULVANE_TREE.", kAdminPassword, false, false, DS_OK,
       DS_OK},
      {"name case ignored", u"ADMIN.Org", kAdminPassword, false, false, DS_OK, DS_OK},
      {"user, right password", u"user.org", kUserPassword, false, false, DS_OK, DS_OK},
      {"wrong password", u"admin.org", "adm1n-secret", false, false, DS_OK,
       TKC_ERR_FAILED_AUTHENTICATION},
      {"another user's password", u"admin.org", kUserPassword, false, false, DS_OK,
       TKC_ERR_FAILED_AUTHENTICATION},
      {"empty password", u"admin.org", "", false, false, DS_OK, TKC_ERR_FAILED_AUTHENTICATION},
      {"entry without a password", u"Tulvane Operators.org", "x", false, false, DS_OK,
       TKC_ERR_FAILED_AUTHENTICATION},
      {"unknown name", u"nobody.org", kAdminPassword, false, false, DS_ERR_NO_SUCH_ENTRY, 0},
      {"server refuses logins", u"admin.org", kAdminPassword, true, false, DS_OK,
       TKC_ERR_FAILED_AUTHENTICATION},
  };
  for (const LoginCase& t : cases) {
    SCOPED_TRACE(t.what);
    TreeServerSetRefuseLogins(server_, t.refuse);
    int32_t c = Connected();
    ASSERT_EQ(TKCResolveName(c, TKC_RESOLVE_LOGIN, U(t.name)), t.resolve);
    if (t.resolve != DS_OK) continue;
    EXPECT_EQ(TKCLogin(c, t.password), t.login);
    // A failed login leaves the context without an identity.
    EXPECT_EQ(TKCAuthenticateConnection(c),
              t.login == DS_OK ? int(DS_OK) : int(TKC_ERR_FAILED_AUTHENTICATION));
  }
  TreeServerSetRefuseLogins(server_, 0);
}

TEST_F(DirTest, FailedLoginKeepsTheEarlierIdentity) {
  int32_t c = LoggedIn(u"user.org", kUserPassword);
  ASSERT_GE(c, 0);
  ASSERT_EQ(TKCResolveName(c, TKC_RESOLVE_LOGIN, U(u"admin.org")), DS_OK);
  EXPECT_EQ(TKCLogin(c, "wrong"), TKC_ERR_FAILED_AUTHENTICATION);
  EXPECT_EQ(TKCAuthenticateConnection(c), DS_OK);
  uint32_t user = 0, admin = 0;
  ASSERT_EQ(TKCContextEntryID(c, &admin), DS_OK);
  ASSERT_EQ(TKCResolveName(c, TKC_RESOLVE_LOGIN, U(u"user.org")), DS_OK);
  ASSERT_EQ(TKCContextEntryID(c, &user), DS_OK);
  EXPECT_NE(user, admin);
}

TEST_F(DirTest, SwitchedOffServerIsUnreachableUntilReconnected) {
  int32_t c = LoggedIn(u"admin.org", kAdminPassword);
  ASSERT_GE(c, 0);
  ASSERT_EQ(TreeServerSetOnline(server_, 0), DS_OK);
  uint32_t version = 0;
  EXPECT_EQ(TKCPing(c, &version, nullptr, 0, 0, nullptr), TREE_ERR_UNREACHABLE);
  EXPECT_EQ(TKCResolveName(c, TKC_RESOLVE_LOGIN, U(u"admin.org")), TREE_ERR_UNREACHABLE);
  EXPECT_EQ(TKCLogin(c, kAdminPassword), TREE_ERR_UNREACHABLE);
  EXPECT_EQ(TKCConnectToReferral(c, 0, nullptr), TREE_ERR_UNREACHABLE);

  // Back on, the old connection is gone; a new one needs authenticating.
  ASSERT_EQ(TreeServerSetOnline(server_, 1), DS_OK);
  EXPECT_EQ(TKCAuthenticateConnection(c), TREE_ERR_UNREACHABLE);
  ASSERT_EQ(TKCConnectToReferral(c, 0, nullptr), DS_OK);
  EXPECT_EQ(TKCAuthenticateConnection(c), DS_OK);
  EXPECT_EQ(TKCPing(c, &version, nullptr, 0, 0, nullptr), DS_OK);
  EXPECT_EQ(version, uint32_t(TREE_SERVER_VERSION));
}

TEST_F(DirTest, CredentialOfOneServerDoesNotAuthenticateOnAnother) {
  TempDir other;
  int32_t second = OpenServer(other.path(), "TULVANE_TREE", kAdminPassword);
  ASSERT_GE(second, 0);
  int32_t c = LoggedIn(u"admin.org", kAdminPassword);
  ASSERT_GE(c, 0);
  // Same tree and password, but the credential is the first server's.
  ASSERT_EQ(TreeServerSetLocal(second), DS_OK);
  ASSERT_EQ(TKCConnectToReferral(c, 0, nullptr), DS_OK);
  EXPECT_EQ(TKCAuthenticateConnection(c), TKC_ERR_FAILED_AUTHENTICATION);
  ASSERT_EQ(TreeServerSetLocal(server_), DS_OK);
  TreeServerClose(second);
}

}  // namespace
