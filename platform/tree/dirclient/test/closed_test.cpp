// The local server on the local directory's one store: what it answers while
// the directory is closed, the administrator it still knows then, and its
// writes under the agent's lock and inside the agent's transaction.
#include <atomic>
#include <memory>
#include <thread>

#include "../../agent/agent_internal.h"
#include "fixture.h"
#include "tree/agent.h"
#include "tree/cia.h"
#include "treestore/datadir.h"
#include "treestore/entries.h"
#include "treestore/status.h"
#include "treestore/users.h"

namespace {

// The fixture's server, opened again with the administrator it must know
// while closed.
class ClosedTest : public DirTest {
 protected:
  void SetUp() override {
    DirTest::SetUp();
    ASSERT_EQ(TreeServerClose(server_), DS_OK);
    TreeServerConfig config{};
    const std::string data = dir_.path() + "/local";
    config.dataDir = data.c_str();
    config.adminName = "admin.org";
    ASSERT_EQ(TreeServerOpen(&config, &server_, nullptr), DS_OK);
    ASSERT_EQ(TreeServerSetLocal(server_), DS_OK);
    ASSERT_EQ(DDSOpenLocalAgent(), DS_OK);
  }
  void TearDown() override {
    uint32_t state = 0;
    DDSGetLocalAgentInfo(&state, nullptr);
    if (state == DDS_AGENT_STATE_OPEN) DDSCloseLocalAgent();
    DirTest::TearDown();
  }
  std::u16string TreeOfPing() {
    int32_t c = Connected();
    uint16_t tree[TKC_TREE_NAME_BYTES / 2] = {1};
    EXPECT_EQ(TKCPing(c, nullptr, nullptr, 0, 0, tree), DS_OK);
    return Text(tree);
  }
  // Resolves and logs in; the first failing step's code.
  int Login(const std::u16string& name, const char* password) {
    int32_t c = Connected();
    int rc = TKCResolveName(c, TKC_RESOLVE_LOGIN, U(name));
    return rc ? rc : TKCLogin(c, password);
  }
  // Sets a password straight in the store, beside the server's connection.
  void SetPassword(const std::u16string& name, const char* password) {
    std::unique_ptr<treestore::DataDir> dir;
    ASSERT_EQ(treestore::DataDir::open(dir_.path() + "/local", false, &dir), treestore::kOk);
    std::unique_ptr<treestore::Store> s;
    ASSERT_EQ(treestore::Store::open(*dir, "", treestore::StoreOptions(), &s), treestore::kOk);
    uint32_t entry = 0;
    ASSERT_EQ(treestore::Entries(*s).resolve(name, &entry), treestore::kOk);
    ASSERT_EQ(treestore::Users(*s).setPassword(entry, password, 1000), treestore::kOk);
  }
};

TEST_F(ClosedTest, ClosedDirectoryAnswersAsClosedButToItsAdministrator) {
  int32_t server = OnServerObject(&contexts_);
  int32_t admin = LoggedIn(u"admin.org", kAdminPassword);
  ASSERT_GE(admin, 0);
  EXPECT_EQ(TreeOfPing(), kTree);
  ASSERT_EQ(DDSCloseLocalAgent(), DS_OK);

  EXPECT_EQ(TreeOfPing(), u"");  // the server answers, without its tree
  struct Case {
    const char* what;
    std::u16string name;
    const char* password;
    int expected;
  } logins[] = {
      {"administrator", u"admin.org", kAdminPassword, DS_OK},
      {"administrator, typed full name", u".CN=admin.O=org.T=TULVANE_TREE.", kAdminPassword,
       DS_OK},
      {"administrator, other case", u"ADMIN.Org", kAdminPassword, DS_OK},
      {"administrator, wrong password", u"admin.org", "wrong", TKC_ERR_FAILED_AUTHENTICATION},
      {"a user", u"user.org", kUserPassword, DS_ERR_DATABASE_CLOSED},
      {"nobody", u"nobody.org", kUserPassword, DS_ERR_DATABASE_CLOSED},
      {"the administrator's container", u"org", kAdminPassword, DS_ERR_DATABASE_CLOSED},
  };
  for (const Case& c : logins) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(Login(c.name, c.password), c.expected);
  }
  // Every other request needs the store.
  std::vector<std::string> values;
  EXPECT_EQ(ReadConfig(server, &values), DS_ERR_DATABASE_CLOSED);
  EXPECT_EQ(Overwrite(server, "x"), DS_ERR_DATABASE_CLOSED);
  EXPECT_EQ(TKCListPartitionsToCB(admin, 1, 10, [](int32_t, uint32_t, const TKCPartitionInfo*,
                                                   void*) { return 0; },
                                  nullptr),
            DS_ERR_DATABASE_CLOSED);

  ASSERT_EQ(DDSOpenLocalAgent(), DS_OK);
  EXPECT_EQ(TreeOfPing(), kTree);
  EXPECT_EQ(Login(u"user.org", kUserPassword), DS_OK);
  EXPECT_EQ(ReadConfig(server, &values), TKC_ERR_NO_SUCH_ATTRIBUTE);
}

// A module's login to the agent's table for the test's length.
struct CiaLogin {
  CiaLogin() {
    uint32_t version = 0;
    if (DDSLoginCIA(0x31, 85, &module, &version, &table) != DS_OK) table = nullptr;
  }
  ~CiaLogin() {
    if (table) table->logout(&module);
  }
  int module = 0;
  CIAStructure* table = nullptr;
};

// The agent's database reopen (slots 31, 32): closed in between as the
// agent's close leaves it, open again on the same data, the local server's
// logins kept.
TEST_F(ClosedTest, DatabaseReopenKeepsLoginsAndServesTheStoreAgain) {
  CiaLogin login;
  CIAStructure* cia = login.table;
  ASSERT_NE(cia, nullptr);
  int32_t server = OnServerObject(&contexts_);
  int32_t user = LoggedIn(u"user.org", kUserPassword);
  ASSERT_GE(user, 0);
  ASSERT_EQ(Overwrite(server, "<cfg/>"), DS_OK);
  std::vector<std::string> values;
  ASSERT_EQ(ReadConfig(user, &values), TKC_ERR_NO_SUCH_ATTRIBUTE);

  ASSERT_EQ(cia->closeDatabase(), DS_OK);
  EXPECT_EQ(TreeOfPing(), u"");
  EXPECT_EQ(ReadConfig(server, &values), DS_ERR_DATABASE_CLOSED);
  EXPECT_EQ(ReadConfig(user, &values), DS_ERR_DATABASE_CLOSED);
  EXPECT_EQ(Login(u"user.org", kUserPassword), DS_ERR_DATABASE_CLOSED);
  EXPECT_EQ(Login(u"admin.org", kAdminPassword), DS_OK);
  uint32_t state = 0;
  DDSGetLocalAgentInfo(&state, nullptr);
  EXPECT_EQ(state, uint32_t(DDS_AGENT_STATE_OPEN));  // only the database closed

  ASSERT_EQ(cia->reopenDatabase(), DS_OK);
  EXPECT_EQ(TreeOfPing(), kTree);
  ASSERT_EQ(ReadConfig(server, &values), DS_OK);
  EXPECT_EQ(values, std::vector<std::string>{"<cfg/>"});
  EXPECT_EQ(ReadConfig(user, &values), TKC_ERR_NO_SUCH_ATTRIBUTE);  // still logged in
}

// The local server takes its identity from the reopened store: a tree
// renamed in the data while the database was closed is the one it answers.
TEST_F(ClosedTest, DatabaseReopenReadsTheServersTreeAgain) {
  CiaLogin login;
  CIAStructure* cia = login.table;
  ASSERT_NE(cia, nullptr);
  ASSERT_EQ(cia->closeDatabase(), DS_OK);
  {
    std::unique_ptr<treestore::DataDir> dir;
    ASSERT_EQ(treestore::DataDir::open(dir_.path() + "/local", false, &dir), treestore::kOk);
    std::unique_ptr<treestore::Store> s;
    ASSERT_EQ(treestore::Store::open(*dir, "", treestore::StoreOptions(), &s), treestore::kOk);
    uint32_t root = 0;
    ASSERT_EQ(treestore::Entries(*s).resolve(u"T=TULVANE_TREE", &root), treestore::kOk);
    treestore::EntryRecord r;
    ASSERT_EQ(treestore::Entries(*s).get(root, &r), treestore::kOk);
    r.rdn = u"T=GRAFTED_TREE";
    ASSERT_EQ(treestore::Entries(*s).update(r), treestore::kOk);
  }
  ASSERT_EQ(cia->reopenDatabase(), DS_OK);
  EXPECT_EQ(TreeOfPing(), u"GRAFTED_TREE");
}

// The closed directory checks the password the store held when it last
// opened, not an older or a newer one.
TEST_F(ClosedTest, AdministratorsHashIsTakenAtEachOpen) {
  const char changed[] = "chang3d-Secret";
  SetPassword(u"CN=admin.O=org.T=TULVANE_TREE", changed);
  ASSERT_EQ(DDSCloseLocalAgent(), DS_OK);
  EXPECT_EQ(Login(u"admin.org", kAdminPassword), DS_OK);
  EXPECT_EQ(Login(u"admin.org", changed), TKC_ERR_FAILED_AUTHENTICATION);
  ASSERT_EQ(DDSOpenLocalAgent(), DS_OK);
  ASSERT_EQ(DDSCloseLocalAgent(), DS_OK);
  EXPECT_EQ(Login(u"admin.org", changed), DS_OK);
  EXPECT_EQ(Login(u"admin.org", kAdminPassword), TKC_ERR_FAILED_AUTHENTICATION);
}

// The shared hold's read transaction (the one connection's) lasts no longer
// than the hold: the writer waits for the hold, never for the transaction.
TEST_F(ClosedTest, ServerWritesWaitForAToolsSharedHold) {
  int32_t server = OnServerObject(&contexts_);
  ASSERT_EQ(treeagent::LockBegin(CIA_LOCK_SHARED), 0);
  auto reading = [] {
    std::lock_guard<std::recursive_mutex> g(treeagent::agent().mu);
    treestore::Store* s = nullptr;
    return treeagent::OpenStore(&s) == 0 && s->inReadTransaction();
  };
  EXPECT_TRUE(reading());
  std::atomic<int> written{1};
  std::thread writer([&] { written = Overwrite(server, "<cfg/>"); });
  // Bounded: the writer reaches the lock at once on any machine.
  for (int i = 0; i < 1000000 && treeagent::agent().lock.exclusiveWaiters() == 0; ++i)
    std::this_thread::yield();
  EXPECT_EQ(treeagent::agent().lock.exclusiveWaiters(), 1);
  std::vector<std::string> values;
  EXPECT_EQ(ReadConfig(server, &values), TKC_ERR_NO_SUCH_ATTRIBUTE);  // reads go on
  EXPECT_TRUE(reading());
  ASSERT_EQ(treeagent::LockEnd(), 0);
  writer.join();
  EXPECT_EQ(written, DS_OK);
  EXPECT_FALSE(reading());
  ASSERT_EQ(ReadConfig(server, &values), DS_OK);
  EXPECT_EQ(values, std::vector<std::string>{"<cfg/>"});
}

// One store: a write of the server made by a thread inside its own agent
// transaction is part of that transaction.
TEST_F(ClosedTest, ServerWriteJoinsTheCallersAgentTransaction) {
  int32_t server = OnServerObject(&contexts_);
  ASSERT_EQ(treeagent::LockBegin(CIA_LOCK_EXCLUSIVE), 0);
  ASSERT_EQ(treeagent::BeginTransaction(), 0);
  EXPECT_EQ(Overwrite(server, "<cfg/>"), DS_OK);
  std::vector<std::string> values;
  EXPECT_EQ(ReadConfig(server, &values), DS_OK);
  ASSERT_EQ(treeagent::AbortTransaction(), 0);
  ASSERT_EQ(treeagent::LockEnd(), 0);
  EXPECT_EQ(ReadConfig(server, &values), TKC_ERR_NO_SUCH_ATTRIBUTE);
}

}  // namespace
