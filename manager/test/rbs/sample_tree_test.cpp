// The access check and the directory logins against the directory client of
// libtreecore, on a simulated server holding the sample tree: its
// administrator holds "Tulvane Administrator" (every task, the organisation
// as inherited scope), its user reaches "Tulvane Operator" through the group
// "Tulvane Operators".
#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <string>

#include "conn/bound_contexts.h"
#include "dirclient/servers.h"
#include "support/manager_doubles.h"
#include "support/webspine_double.h"
#include "tree/tkc.h"
#include "tree/unitext.h"

namespace tvtest {
namespace {

// SetUp seeds the store with these two passwords and the tests log in with the same constants, so
// both sides change together.
constexpr char kAdminPassword[] = "adm1n-Secret";
constexpr char kUserPassword[] = "us3r-Secret";

class RbsSampleTree : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string pattern = (std::filesystem::temp_directory_path() / "mgr-rbs-XXXXXX").string();
    // mkdtemp replaces the X's inside the pattern's own storage, so dir_ can take the path only
    // after this call has succeeded.
    ASSERT_NE(mkdtemp(pattern.data()), nullptr);
    dir_ = pattern;
    TreeServerConfig config{};
    config.dataDir = dir_.c_str();
    config.create = 1;
    config.seedAdminPassword = kAdminPassword;
    config.seedUserPassword = kUserPassword;
    config.passwordIterations = 1000;  // quick logins
    int seeded = 0;
    ASSERT_EQ(TreeServerOpen(&config, &server_, &seeded), DS_OK);
    ASSERT_EQ(TreeServerSetLocal(server_), DS_OK);
    wsdouble::Reset();
  }
  // The reference count is read before Reset so that the reset cannot hide a leak, and the bound
  // contexts are counted after it. The server closes before its data directory is removed. This
  // also runs when SetUp stops early, which is why server_ is tested first.
  void TearDown() override {
    EXPECT_EQ(wsdouble::OutstandingReferences(), 0);
    wsdouble::Reset();
    EXPECT_EQ(tvconn::BoundContextCount(), 0u);
    if (server_ >= 0) TreeServerClose(server_);
    std::error_code ignored;
    std::filesystem::remove_all(dir_, ignored);
  }
  // A session whose user logged in as `name` (relative to the tree).
  int32_t Session(const std::u16string& name, const char* password) {
    int32_t context = TKC_NO_CONTEXT;
    EXPECT_EQ(TKCCreateContext(nullptr, &context), DS_OK);
    // TKC_TREE_NAME_BYTES is a size in bytes, so half of it gives the 16-bit units.
    uint16_t tree[TKC_TREE_NAME_BYTES / 2] = {};
    EXPECT_EQ(TKCConnectToReferral(context, 0, nullptr), DS_OK);
    EXPECT_EQ(TKCPing(context, nullptr, nullptr, 0, 0, tree), DS_OK);
    // A tree called T gives the base ".T.", so "admin.org" can be passed without its tree.
    std::u16string base = u"." + std::u16string(reinterpret_cast<char16_t*>(tree)) + u".";
    EXPECT_EQ(
        TKCSetContextBaseDN(context, reinterpret_cast<const uint16_t*>(base.c_str()), DotDelims),
        DS_OK);
    EXPECT_EQ(
        TKCResolveName(context, TKC_RESOLVE_LOGIN, reinterpret_cast<const uint16_t*>(name.c_str())),
        DS_OK);
    EXPECT_EQ(TKCLogin(context, password), DS_OK);
    int32_t c = wsdouble::OpenSession();
    wsdouble::BindUser(c, std::wstring(name.begin(), name.end()), context);
    return c;
  }
  // The server's name as serverinfo reports it.
  std::string ServerDN(int32_t connection) {
    Call call(connection);
    EXPECT_EQ(call.Run(CM_serverinfo), 0u);
    std::string dn = call.Bytes("ServerDN");
    // Dropping the terminator also turns a reply holding nothing but a NUL into an empty string,
    // which the caller's emptiness check then catches.
    if (!dn.empty()) dn.pop_back();  // its NUL
    return dn;
  }
  // A null scope leaves "RBS:scopeName" out of the request altogether, which differs from sending
  // an empty one. Inheritance is requested in every call. The return code is checked only for a
  // grant; other outcomes are judged by the returned text alone.
  std::string Ask(int32_t connection, const char* task, const std::string* scope) {
    LoginRoute route;
    Call call(connection);
    call.params.set(KelString("RBS:taskName"), KelString(task));
    if (scope) call.params.set(KelString("RBS:scopeName"), KelString(scope->c_str()));
    call.params.set(KelString("RBS:inherit"), KelString("yes"));
    uint32_t code = call.Run(RBS_checkAccess);
    std::string access = call.Text("RBS:access");
    if (access == "grant") EXPECT_EQ(code, 0u);
    return access;
  }

  std::string dir_;
  // Stays negative until a server has been opened, which tells TearDown whether there is one to
  // close.
  int32_t server_ = -1;
};

// Both users are asked about the same server, so "Backup" being granted to one and denied to the
// other comes from their roles and not from the scope.
TEST_F(RbsSampleTree, RolesOfTheSampleTreeDecide) {
  int32_t admin = Session(u"admin.org", kAdminPassword);
  int32_t user = Session(u"user.org", kUserPassword);
  std::string server = ServerDN(admin);
  ASSERT_FALSE(server.empty());
  std::string other = "CN=elsewhere.O=other";
  struct Case {
    int32_t connection;
    const char* task;
    const std::string* scope;
    const char* access;
  } cases[] = {
      {admin, "Backup", &server, "grant"},
      {admin, "schema maintenance", &server, "grant"},  // case ignored
      {admin, "Backup", &other, "deny"},                // outside the organisation
      {admin, "No Such Task", &server, "deny"},
      {user, "Sync Repair", &server, "grant"},  // through the group's role
      {user, "Backup", &server, "deny"},
      {user, "Backup Configuration", nullptr, "grant"},  // no scope: the role decides
  };
  for (const Case& c : cases) {
    EXPECT_EQ(Ask(c.connection, c.task, c.scope), c.access)
        << c.task << (c.connection == admin ? " (admin)" : " (user)");
  }
}

// A wrong password does not make the call itself fail: it still returns 0, and the refusal shows
// as a negative context. Only a context of 0 or above is logged out again, on the same session
// that obtained it.
TEST_F(RbsSampleTree, TreelinkLoginAgainstTheStore) {
  int32_t c = wsdouble::OpenSession();
  for (auto [password, loggedIn] : {std::pair{kUserPassword, true}, {"wrong", false}}) {
    Call call(c);
    call.params.set(KelString("CM:UserName"), KelString("user.org"));
    call.params.set(KelString("CM:Password"), KelString(password));
    EXPECT_EQ(call.Run(CM_treelinklogin), 0u);
    long context = call.Integer("CM:TreelinkContext");
    EXPECT_EQ(context >= 0, loggedIn) << password;
    if (context < 0) continue;
    Call logout(c);
    logout.params.set(KelString("CM:TreelinkContext"), context);
    EXPECT_EQ(logout.Run(CM_treelinklogout), 0u);
  }
}

}  // namespace
}  // namespace tvtest
