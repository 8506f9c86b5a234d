// Logins against the sample tree's salted password hashes, and what a
// server that refuses logins or is switched off answers.
#include <chrono>
#include <cstring>
#include <future>
#include <thread>
#include <vector>

#include "codec.h"
#include "fixture.h"
#include "registry.h"
#include "tree/passwordchecks.h"
#include "treestore/password_gate.h"
#include "verbs.h"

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

// The password hash is slow on purpose; the server must not be held while
// it runs. While a login verifies (held in the hook), a request from
// another context on the same server completes. Were the server held, the
// request would wait for the login: the bounded wait then fails the test,
// and the request is collected once the login is done.
TEST_F(DirTest, LoginVerifiesWithoutHoldingTheServer) {
  std::shared_ptr<dirclient::DirServer> server = dirclient::FindServer(server_);
  ASSERT_TRUE(server);
  int32_t other = Connected();
  int32_t c = Connected();
  ASSERT_EQ(TKCResolveName(c, TKC_RESOLVE_LOGIN, U(u"admin.org")), DS_OK);
  struct Case {
    const char* password;
    int login;
  } cases[] = {{kAdminPassword, DS_OK}, {"wrong", TKC_ERR_FAILED_AUTHENTICATION}};
  for (const Case& t : cases) {
    SCOPED_TRACE(t.password);
    int verifying = 0;
    bool answered = false;
    std::future<int> request;
    server->setLoginHook([&] {
      ++verifying;
      request = std::async(std::launch::async, [other] {
        return TKCResolveName(other, TKC_RESOLVE_READ, U(u"user.org"));
      });
      answered = request.wait_for(std::chrono::seconds(10)) == std::future_status::ready;
    });
    EXPECT_EQ(TKCLogin(c, t.password), t.login);
    server->setLoginHook(nullptr);
    ASSERT_EQ(verifying, 1);
    EXPECT_TRUE(answered) << "a request waited for a login's password hash";
    EXPECT_EQ(request.get(), DS_OK);
  }
}

// At the wire, where any entry ID can be sent: an ID that names no entry,
// or an entry without a password, gets the very reply a wrong password gets.
TEST_F(DirTest, LoginOfAnUnknownEntryIsAnsweredLikeAWrongPassword) {
  std::shared_ptr<dirclient::DirServer> server = dirclient::FindServer(server_);
  ASSERT_TRUE(server);
  int32_t c = Connected();
  uint32_t admin = 0, group = 0;
  ASSERT_EQ(TKCResolveName(c, TKC_RESOLVE_READ, U(u"admin.org")), DS_OK);
  ASSERT_EQ(TKCContextEntryID(c, &admin), DS_OK);
  ASSERT_EQ(TKCResolveName(c, TKC_RESOLVE_READ, U(u"Tulvane Operators.org")), DS_OK);
  ASSERT_EQ(TKCContextEntryID(c, &group), DS_OK);
  auto reply = [&](uint32_t entry, const char* password) {
    dirclient::Bytes out;
    EXPECT_EQ(server->handle(dirclient::kLogin,
                             dirclient::Writer().u32(entry).data(password, std::strlen(password)).take(),
                             &out),
              DS_OK);
    return out;
  };
  const dirclient::Bytes wrong = reply(admin, "wrong");
  dirclient::Reader in(wrong);
  uint32_t status = 0;
  ASSERT_EQ(in.u32(&status), DS_OK);
  EXPECT_EQ(int32_t(status), TKC_ERR_FAILED_AUTHENTICATION);
  EXPECT_TRUE(in.atEnd());
  struct Case {
    const char* what;
    uint32_t entry;
  } cases[] = {{"no entry", 0x7ffffff0}, {"entry ID 0", 0}, {"entry without a password", group}};
  for (const Case& t : cases) EXPECT_EQ(reply(t.entry, kAdminPassword), wrong) << t.what;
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

// A credential is its tree's, signed with the tree's own key: no server of
// another tree takes it, whatever names and passwords the two trees share,
// not even one of the same tree name; a server of the same tree takes it
// only for the entry it was made for (the ring's tests).
TEST_F(DirTest, CredentialIsTheTreesNotTheServers) {
  TempDir same, other, stranger;
  int32_t second = OpenServer(same.path(), "TULVANE_TREE", kAdminPassword);
  int32_t foreign = OpenServer(other.path(), "OTHER_TREE", kAdminPassword);
  int32_t elsewhere = OpenServer(stranger.path(), "THIRD_TREE", "an0ther-Secret");
  ASSERT_GE(second, 0);
  ASSERT_GE(foreign, 0);
  ASSERT_GE(elsewhere, 0);
  int32_t user = LoggedIn(u"admin.org", kAdminPassword);
  ASSERT_GE(user, 0);
  // The server's own credential names its object alone (no password binds
  // it): the second tree, seeded apart under the same tree and server
  // names, holds an object of that very name.
  int32_t self = Connected();
  ASSERT_EQ(DDSLoginAsServer(self), DS_OK);
  for (int32_t c : {user, self})
    for (int32_t server : {second, foreign, elsewhere}) {
      SCOPED_TRACE(server);
      ASSERT_EQ(TreeServerSetLocal(server), DS_OK);
      ASSERT_EQ(TKCConnectToReferral(c, 0, nullptr), DS_OK);
      EXPECT_EQ(TKCAuthenticateConnection(c), TKC_ERR_FAILED_AUTHENTICATION);
    }
  // At home both still hold.
  ASSERT_EQ(TreeServerSetLocal(server_), DS_OK);
  for (int32_t c : {user, self}) {
    ASSERT_EQ(TKCConnectToReferral(c, 0, nullptr), DS_OK);
    EXPECT_EQ(TKCAuthenticateConnection(c), DS_OK);
  }
  TreeServerClose(second);
  TreeServerClose(foreign);
  TreeServerClose(elsewhere);
}

}  // namespace

namespace {

// A context without a login acts as the local server only when code of the
// server's process made it (a module handle) and never tried a login; a
// remote client's context and a failed login stay without an identity.
TEST_F(DirTest, ContextWithoutLoginActsAsServerOnlyForTheServersOwnModules) {
  static const char kModule = 0;
  struct Case {
    const char* what;
    const void* module;
    const char* password;  // null: no login tried
    int authenticate;
  } cases[] = {
      {"module, no login", &kModule, nullptr, DS_OK},
      {"no module, no login", nullptr, nullptr, TKC_ERR_FAILED_AUTHENTICATION},
      {"module, failed login", &kModule, "wrong", TKC_ERR_FAILED_AUTHENTICATION},
  };
  for (const Case& t : cases) {
    SCOPED_TRACE(t.what);
    int32_t c = TKC_NO_CONTEXT;
    ASSERT_EQ(TKCCreateContext(t.module, &c), DS_OK);
    contexts_.push_back(c);
    ASSERT_EQ(TKCSetContextBaseDN(c, U(u"." + std::u16string(kTree) + u"."), nullptr), DS_OK);
    ASSERT_EQ(TKCConnectToReferral(c, 0, nullptr), DS_OK);
    if (t.password != nullptr) {
      ASSERT_EQ(TKCResolveName(c, TKC_RESOLVE_LOGIN, U(u"admin.org")), DS_OK);
      EXPECT_EQ(TKCLogin(c, t.password), TKC_ERR_FAILED_AUTHENTICATION);
    }
    EXPECT_EQ(TKCAuthenticateConnection(c), t.authenticate);
    // Listing partitions needs an identity other than the public one.
    int listed = 0;
    auto count = [](int32_t, uint32_t, const TKCPartitionInfo*, void* user) {
      ++*static_cast<int*>(user);
      return 0;
    };
    const int listing = TKCListPartitionsToCB(c, 1, 4, count, &listed);
    EXPECT_EQ(listing == DS_OK, t.authenticate == DS_OK) << listing;
    EXPECT_EQ(listed > 0, t.authenticate == DS_OK);
  }
}

// The process's bound on password checks: a count up to the most, 0 for
// the default; a larger count is refused and changes nothing.
TEST_F(DirTest, PasswordChecksBoundIsSetWithinItsLimit) {
  const struct {
    unsigned bound;
    int rc;
    unsigned inForce;
  } cases[] = {{1, DS_OK, 1},
               {TREE_PASSWORD_CHECKS_MAX, DS_OK, TREE_PASSWORD_CHECKS_MAX},
               {TREE_PASSWORD_CHECKS_MAX + 1, DS_ERR_BAD_ARGUMENT, TREE_PASSWORD_CHECKS_MAX},
               {0, DS_OK, treestore::DefaultPasswordChecks()}};
  for (const auto& t : cases) {
    EXPECT_EQ(TreeSetPasswordChecks(t.bound), t.rc) << t.bound;
    EXPECT_EQ(TreePasswordChecks(), t.inForce) << t.bound;
  }
  // Logins still verify under the smallest bound.
  ASSERT_EQ(TreeSetPasswordChecks(1), DS_OK);
  EXPECT_GE(LoggedIn(u"admin.org", kAdminPassword), 0);
  int32_t c = Connected();
  ASSERT_EQ(TKCResolveName(c, TKC_RESOLVE_LOGIN, U(u"admin.org")), DS_OK);
  EXPECT_EQ(TKCLogin(c, "wrong"), TKC_ERR_FAILED_AUTHENTICATION);
  ASSERT_EQ(TreeSetPasswordChecks(0), DS_OK);
}

// A login takes its place at the password gate before it asks the directory
// anything: while the one slot is held and the queue is full, each new
// login pushes the oldest waiting one out, and the logins so refused (busy)
// left no request at the server (no connect, no resolve, no stored hash
// read under its lock).
TEST_F(DirTest, LoginRefusedByTheGateCostsTheServerNothing) {
  ASSERT_EQ(TreeSetPasswordChecks(1), DS_OK);
  struct Reset {
    ~Reset() { TreeSetPasswordChecks(0); }
  } reset;
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  std::future<int> holder = std::async(std::launch::async, [&released] {
    return TreeRunPasswordCheck(
        [](void* arg) {
          static_cast<std::shared_future<void>*>(arg)->wait();
          return int(DS_OK);
        },
        &released);
  });
  auto waitFor = [](auto done) {
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (!done() && std::chrono::steady_clock::now() < until)
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    return done();
  };
  ASSERT_TRUE(waitFor([] { return treestore::PasswordGateNow().running == 1; }));
  ASSERT_EQ(TreeServerClearLog(server_), DS_OK);
  const std::u16string base = u"." + std::u16string(kTree) + u".";
  auto guess = [&base] {
    return std::async(std::launch::async, [&base] {
      int32_t c = TKC_NO_CONTEXT;
      const int rc = TreeLoginContext(U(base), U(u"admin.org"), "wrong", &c, nullptr);
      if (rc == DS_OK) TKCFreeContext(c);
      return rc;
    });
  };
  // The queue fills; then each newcomer pushes out the one that waited
  // longest.
  const unsigned queue = treestore::kWaitingPerSlot;
  std::vector<std::future<int>> guesses;
  for (unsigned i = 0; i < queue + 6; ++i) {
    guesses.push_back(guess());
    if (i < queue) {
      ASSERT_TRUE(waitFor([&] { return treestore::PasswordGateNow().waiting == i + 1; }));
    } else {
      ASSERT_EQ(guesses[i - queue].get(), DS_ERR_BUSY) << i;
    }
  }
  TreeServerLogItem items[16];
  uint32_t count = 0;
  ASSERT_EQ(TreeServerGetLog(server_, 0, 16, items, &count), DS_OK);
  EXPECT_EQ(count, 0u) << "a login the gate refused reached the server (verb " << items[0].verb
                       << ")";
  release.set_value();
  EXPECT_EQ(holder.get(), DS_OK);
  for (size_t i = guesses.size() - queue; i < guesses.size(); ++i)
    EXPECT_EQ(guesses[i].get(), TKC_ERR_FAILED_AUTHENTICATION) << i;
}

}  // namespace
