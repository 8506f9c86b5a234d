// The interface slots that hand out directory-client contexts, over a
// local server and a second one of another tree that the local store knows
// by a server entry with a network address.
#include <gtest/gtest.h>

#include <stdlib.h>

#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "dirclient/servers.h"
#include "tree/agent.h"
#include "tree/cia.h"
#include "tree/codes.h"
#include "tree/protocol.h"
#include "tree/dslogin.h"
#include "tree/referral.h"
#include "tree/tkc.h"

namespace {

// The two addresses differ in their last byte, 9 against 8, and that is how the tests tell whose
// referral came back.
const unsigned char kRemoteAddress[6] = {0x02, 0x0C, 127, 0, 0, 9};
const unsigned char kLocalAddress[6] = {0x02, 0x0C, 127, 0, 0, 8};
// The bit in a value's flags that separates current values from those kept after being replaced.
constexpr unsigned kValuePresent = 0x8;

// Adds the terminating zero that the C interfaces expect. The vector owns the memory, so callers
// keep it in a variable for as long as they use data().
std::vector<uint16_t> W(const std::u16string& s) {
  std::vector<uint16_t> out(s.begin(), s.end());
  out.push_back(0);
  return out;
}

// A null pointer gives an empty string, the same as an empty text.
std::u16string Text(const uint16_t* s) {
  std::u16string out;
  for (; s && *s; ++s) out.push_back(char16_t(*s));
  return out;
}

// Creates and opens a server and returns its handle. On failure the EXPECT records it and the
// handle normally stays at -1, which the ASSERT_GE checks in SetUp turn into a stop.
int32_t Open(const std::string& dir, const char* tree) {
  TreeServerConfig config{};
  config.dataDir = dir.c_str();
  config.create = 1;
  config.seedAdminPassword = "Adm1n-secret";
  config.treeName = tree;
  config.passwordIterations = 1000;
  int32_t server = -1;
  EXPECT_EQ(TreeServerOpen(&config, &server, nullptr), DS_OK);
  return server;
}

class ContextSlotsTest : public ::testing::Test {
 protected:
  // Builds two servers in one process, logs in to the local agent, and then gives the local store
  // an entry for the remote server. The tests can so reach the other tree through remoteEntry_.
  void SetUp() override {
    std::string pattern = (std::filesystem::temp_directory_path() / "ctxslots-XXXXXX").string();
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
    root_ = pattern;
    local_ = Open(root_ + "/local", "TREE");
    remote_ = Open(root_ + "/remote", "OTHER");
    ASSERT_GE(local_, 0);
    ASSERT_GE(remote_, 0);
    ASSERT_EQ(TreeServerSetLocal(local_), DS_OK);
    // The remote server is given the address that is later stored in its entry. Both must be the
    // same, or a context made from the entry would not reach it.
    ASSERT_EQ(TreeServerAddAddress(remote_, 9, 6, kRemoteAddress), DS_OK);
    ASSERT_EQ(DDSAddReferralAddress(9, 6, kLocalAddress), DS_OK);
    ASSERT_EQ(DDSOpenLocalAgent(), DS_OK);
    ASSERT_EQ(DDSLoginCIA(0x5107, 85, &module_, &version_, &cia_), DS_OK);
    self_ = cia_->serverID();
    ASSERT_NE(self_, 0u);

    // The local store's entry of the remote server, with its address.
    ASSERT_EQ(cia_->beginLock(CIA_LOCK_EXCLUSIVE, 0, 0), 0);
    ASSERT_EQ(cia_->beginTransaction(), 0);
    const CIAEntryTable& e = *cia_->store->entry;
    CIAHandle server{CIA_KIND_STORE, 0}, parent{CIA_KIND_STORE, 0};
    ASSERT_EQ(e.use(&server, self_), 0);
    // The parent of this server's own entry, so the new entry becomes its sibling.
    org_ = e.parentID(&server);
    ASSERT_EQ(e.use(&parent, org_), 0);
    auto rdn = W(u"CN=REMOTE");
    // The class is copied from the local server's entry. The handle is both source and result:
    // classID reads it before the call, and afterwards it stands on the new entry, whose ID is
    // read next.
    ASSERT_EQ(e.insertChild(&parent, rdn.data(), nullptr, e.classID(&server), 1, nullptr, &server),
              0);
    remoteEntry_ = e.id(&server);
    e.free(&server);
    e.free(&parent);
    ASSERT_EQ(cia_->endTransaction(), 0);
    ASSERT_EQ(cia_->endLock(), 0);
    // An ASSERT inside a helper only leaves the helper, so this wrapper is needed to stop SetUp as
    // well. The helper takes a lock and transaction of its own, so those above are ended first.
    ASSERT_NO_FATAL_FAILURE(AddNetworkAddress(remoteEntry_, kRemoteAddress));
  }

  // A "Network Address" value (type 9, six bytes) on a server entry.
  void AddNetworkAddress(uint32_t entry, const unsigned char* address) {
    ASSERT_EQ(cia_->beginLock(CIA_LOCK_EXCLUSIVE, 0, 0), 0);
    ASSERT_EQ(cia_->beginTransaction(), 0);
    const CIAEntryTable& e = *cia_->store->entry;
    CIAHandle server{CIA_KIND_STORE, 0};
    ASSERT_EQ(e.use(&server, entry), 0);
    // Type 9 and length 6, each as four bytes with the lowest first, followed by the six address
    // bytes: 14 bytes in total.
    std::vector<unsigned char> value = {9, 0, 0, 0, 6, 0, 0, 0};
    value.insert(value.end(), address, address + 6);
    // Nickname 61 is translated into the attribute's ID in this set, because the store works with
    // IDs.
    ASSERT_EQ(e.insertAttributeValue(&server, cia_->nickNameToID(61), 8, nullptr, value.size(),
                                     value.data(), nullptr),
              0);
    e.free(&server);
    ASSERT_EQ(cia_->endTransaction(), 0);
    ASSERT_EQ(cia_->endLock(), 0);
  }

  // Also runs when SetUp stopped halfway, which is why cia_ is tested and the handles start at -1.
  // Contexts go first, then the login, the agent and the servers, so nothing is closed while
  // something later in that list still uses it.
  void TearDown() override {
    for (int32_t c : contexts_) TKCFreeContext(c);
    if (cia_) {
      // A failed ASSERT can leave a test with a lock still held. Calling endLock until it refuses
      // releases every level before the logout.
      while (cia_->endLock() == 0) {
      }
      cia_->logout(&module_);
    }
    DDSCloseLocalAgent();
    TreeReferralReset();
    TreeServerClose(remote_);
    TreeServerClose(local_);
    std::error_code ec;
    std::filesystem::remove_all(root_, ec);
  }

  // Stores the handle by value, so a test can reuse the same variable for its next context and the
  // earlier one is still freed in TearDown.
  int32_t Keep(int32_t c) {
    contexts_.push_back(c);
    return c;
  }

  // A failure comes back as the text "error", so a comparison with the expected name fails and
  // shows the reason.
  std::u16string ServerName(int32_t c) {
    uint16_t name[TKC_NAME_BYTES / 2];
    int st = TKCGetServerName(c, name, sizeof name, nullptr, 0);
    return st ? u"error" : Text(name);
  }

  // The present Status values of an entry.
  std::vector<int> Status(uint32_t id) {
    EXPECT_EQ(cia_->beginLock(CIA_LOCK_SHARED, 0, 0), 0);
    const CIAEntryTable& e = *cia_->store->entry;
    const CIAValueTable& v = *cia_->store->value;
    CIAHandle entry{CIA_KIND_STORE, 0}, value{CIA_KIND_STORE, 0};
    std::vector<int> out;
    if (e.use(&entry, id) == 0) {
      // Places the value handle on the first value of nickname 104. A non-zero status, here or
      // from next, ends the loop.
      int st = e.getAttributeOf(&entry, &value, cia_->nickNameToID(104));
      for (; st == 0; st = v.next(&value)) {
        // Replaced states remain in the entry without this bit and must not count as the server's
        // state.
        if (!(v.flags(&value) & kValuePresent)) continue;
        uint32_t state = 0;
        unsigned long got = 0;
        EXPECT_EQ(v.getData(&value, 4, &got, &state), 0);
        out.push_back(int(state));
      }
    }
    // Outside the if, so both handles are freed even when the entry was not found.
    v.free(&value);
    e.free(&entry);
    cia_->endLock();
    return out;
  }

  std::string root_;
  int32_t local_ = -1, remote_ = -1;
  int module_ = 0;
  uint32_t version_ = 0;
  CIAStructure* cia_ = nullptr;
  uint32_t self_ = 0, remoteEntry_ = 0, org_ = 0;
  std::vector<int32_t> contexts_;
};

// The callback cannot capture anything, so the counter arrives through user, which must point to
// an int.
int CountPartitions(int32_t, uint32_t, const TKCPartitionInfo*, void* user) {
  ++*static_cast<int*>(user);
  return 0;
}

TEST_F(ContextSlotsTest, LocalContextActsAsThisServer) {
  int32_t c = TKC_NO_CONTEXT;
  ASSERT_EQ(cia_->createLocalContext(&c), 0);
  Keep(c);
  EXPECT_EQ(ServerName(c), u"CN=SERVER.O=org.T=TREE");
  int partitions = 0;
  EXPECT_EQ(TKCListPartitionsToCB(c, 1, 4, CountPartitions, &partitions), 0);
  EXPECT_GT(partitions, 0);
  EXPECT_EQ(cia_->authenticateContext(c, self_), 0);
  EXPECT_EQ(cia_->createLocalContext(nullptr), DS_ERR_BAD_ARGUMENT);
  // Answers 0 although this test has not begun a ring read.
  EXPECT_EQ(cia_->endRingRead(), 0);

  // Slot 63 puts the context on the entry's counterpart, found by name.
  EXPECT_EQ(cia_->contextOperation(c, 1, remoteEntry_), 0);
  uint32_t at = 0;
  ASSERT_EQ(TKCContextEntryID(c, &at), 0);
  // The context is on this same server, so the entry found by name has the very ID that was passed
  // in.
  EXPECT_EQ(at, remoteEntry_);
  EXPECT_EQ(cia_->contextOperation(c, 2, remoteEntry_), CIA_ERR_NOT_SUPPORTED);
  // An ordinary ID that does not exist and an ID in the 0xFF000000 range are refused with
  // different codes.
  EXPECT_EQ(cia_->contextOperation(c, 1, 0xFEFFFFF0u), DS_ERR_NO_SUCH_ENTRY);
  EXPECT_EQ(cia_->contextOperation(c, 1, 0xFF000003u), DS_ERR_BAD_ARGUMENT);
}

TEST_F(ContextSlotsTest, ReferralsAreTheOnesTheAgentKnows) {
  struct Case {
    const char* what;
    uint32_t server;
    int code;
    const unsigned char* address;
  } cases[] = {
      {"this server: its own referral", self_, 0, kLocalAddress},
      {"another server: its Network Address values", remoteEntry_, 0, kRemoteAddress},
      {"an entry without addresses", org_, -634, nullptr},
      {"no such entry", 0xFEFFFFF0u, DS_ERR_NO_SUCH_ENTRY, nullptr},
      {"no server at all", 0, DS_ERR_NO_SUCH_ENTRY, nullptr},
  };
  for (const Case& c : cases) {
    // Starts as a non-null value, so the null check for the failing cases proves that the call
    // cleared it.
    void* referral = reinterpret_cast<void*>(1);
    EXPECT_EQ(cia_->serverReferral(c.server, &referral), c.code) << c.what;
    if (!c.address) {
      EXPECT_EQ(referral, nullptr) << c.what;
      continue;
    }
    // One address, of type 9 and length 6, each number in four bytes with the lowest first, then
    // the address itself: 18 bytes. The same number of bytes is read from the result.
    std::vector<unsigned char> expect = {1, 0, 0, 0, 9, 0, 0, 0, 6, 0, 0, 0};
    expect.insert(expect.end(), c.address, c.address + 6);
    const unsigned char* got = static_cast<const unsigned char*>(referral);
    EXPECT_EQ(std::vector<unsigned char>(got, got + expect.size()), expect) << c.what;
    // The caller owns the referral and gives it back through the agent's own release function.
    cia_->freeAgentMemory(referral);
  }
  EXPECT_EQ(cia_->serverReferral(self_, nullptr), DS_ERR_BAD_ARGUMENT);
}

// A process without an address of its own: the local server's referral is
// its entry's Network Address values, under which it is reached.
TEST_F(ContextSlotsTest, LocalReferralFromTheStoreWithoutOwnAddresses) {
  static const unsigned char kStored[6] = {0x02, 0x0C, 10, 0, 0, 1};
  // Takes away the address SetUp registered. With it in place, the referral would carry that one,
  // as the test above shows.
  ASSERT_EQ(DDSRemoveReferralAddress(9, 6, kLocalAddress), DS_OK);
  // The server must answer under the new address as well as have it in its entry, because the test
  // connects through the referral it gets back.
  ASSERT_EQ(TreeServerAddAddress(local_, 9, 6, kStored), DS_OK);
  ASSERT_NO_FATAL_FAILURE(AddNetworkAddress(self_, kStored));

  void* referral = nullptr;
  ASSERT_EQ(cia_->serverReferral(self_, &referral), 0);
  std::vector<unsigned char> expect = {1, 0, 0, 0, 9, 0, 0, 0, 6, 0, 0, 0};
  expect.insert(expect.end(), kStored, kStored + 6);
  const unsigned char* got = static_cast<const unsigned char*>(referral);
  EXPECT_EQ(std::vector<unsigned char>(got, got + expect.size()), expect);
  int32_t c = TKC_NO_CONTEXT;
  ASSERT_EQ(TKCCreateContext(nullptr, &c), 0);
  Keep(c);
  // Proves that the referral is usable and not merely well formed. It is freed only after the
  // connection and the name check.
  EXPECT_EQ(TKCConnectToReferral(c, 0, referral), 0);
  EXPECT_EQ(ServerName(c), u"CN=SERVER.O=org.T=TREE");
  cia_->freeAgentMemory(referral);
}

// The trees' names tell the servers apart: both are called CN=SERVER.O=org, so T=TREE or T=OTHER
// is what shows where a context ended up.
TEST_F(ContextSlotsTest, ContextsReachTheServerMeant) {
  int32_t c = TKC_NO_CONTEXT;
  ASSERT_EQ(cia_->contextForServer(remoteEntry_, &c), 0);
  Keep(c);
  EXPECT_EQ(ServerName(c), u"CN=SERVER.O=org.T=OTHER");
  // Another tree's server does not take this server's identity.
  EXPECT_EQ(cia_->authenticateContext(c, remoteEntry_), DS_ERR_INVALID);

  // Overwrites c; the first context is already in the list that TearDown frees.
  ASSERT_EQ(cia_->contextForServer(self_, &c), 0);
  Keep(c);
  EXPECT_EQ(ServerName(c), u"CN=SERVER.O=org.T=TREE");
  EXPECT_EQ(cia_->contextForServer(0xFEFFFFF0u, &c), DS_ERR_NO_SUCH_ENTRY);

  // Slot 20 moves a context to the server, by the known referral or a given one.
  ASSERT_EQ(cia_->createLocalContext(&c), 0);
  Keep(c);
  // Without a referral the agent uses the address in the server's entry. The next move passes one
  // built by hand, with a count of 1, and leads back to the local server.
  ASSERT_EQ(cia_->pointContextAtServer(c, remoteEntry_, nullptr), 0);
  EXPECT_EQ(ServerName(c), u"CN=SERVER.O=org.T=OTHER");
  std::vector<unsigned char> local = {1, 0, 0, 0, 9, 0, 0, 0, 6, 0, 0, 0};
  local.insert(local.end(), kLocalAddress, kLocalAddress + 6);
  ASSERT_EQ(cia_->pointContextAtServer(c, self_, local.data()), 0);
  EXPECT_EQ(ServerName(c), u"CN=SERVER.O=org.T=TREE");

  // Slot 59 resolves the entry's name.
  auto name = W(u"CN=admin.O=org.T=TREE");
  ASSERT_EQ(cia_->contextForEntry(8, name.data(), &c), 0);
  Keep(c);
  uint32_t admin = 0;
  ASSERT_EQ(TKCContextEntryID(c, &admin), 0);
  EXPECT_NE(admin, 0u);
  int32_t none = TKC_NO_CONTEXT;
  auto missing = W(u"CN=nobody.O=org.T=TREE");
  EXPECT_EQ(cia_->contextForEntry(8, missing.data(), &none), DS_ERR_NO_SUCH_ENTRY);
  // A failed call must leave the result as it was, so that no invalid handle gets freed later.
  EXPECT_EQ(none, TKC_NO_CONTEXT);
}

TEST_F(ContextSlotsTest, ServerStateIsPreparedOrSet) {
  using States = std::vector<int>;
  // Action 0 only prepares and action 1 writes the state. The rows depend on their order: status
  // is what the entry holds after the row, so a refused row repeats the value left by the one
  // before it.
  struct Case {
    const char* what;
    uint32_t server;
    int state, action, code;
    States status;
  } cases[] = {
      {"prepare: nothing written", remoteEntry_, 2, 0, 0, {}},
      {"prepare an unknown server", 0xFEFFFFF0u, 2, 0, DS_ERR_NO_SUCH_ENTRY, {}},
      {"set up", remoteEntry_, 2, 1, 0, {2}},
      {"set down", remoteEntry_, 1, 1, 0, {1}},
      {"set up again", remoteEntry_, 2, 1, 0, {2}},
      {"unknown state", remoteEntry_, 5, 1, DS_ERR_BAD_ARGUMENT, {2}},
      {"unknown action", remoteEntry_, 2, 3, DS_ERR_BAD_ARGUMENT, {2}},
      {"set an unknown server", 0xFEFFFFF0u, 2, 1, DS_ERR_NO_SUCH_ENTRY, {2}},
      {"set down again", remoteEntry_, 1, 1, 0, {1}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(cia_->prepareConnect(c.server, c.state, c.action), c.code) << c.what;
    // Reads the remote server's entry even when the row names another server, to show that a
    // refused call changed nothing there.
    EXPECT_EQ(Status(remoteEntry_), c.status) << c.what;
  }
  // Under a shared hold of the caller the write is refused.
  ASSERT_EQ(cia_->beginLock(CIA_LOCK_SHARED, 0, 0), 0);
  // A shared hold does not count as the lock a write needs. The value 1 checked afterwards is the
  // one left by the last row.
  EXPECT_EQ(cia_->prepareConnect(remoteEntry_, 2, 1), CIA_ERR_LOCK_NOT_HELD);
  ASSERT_EQ(cia_->endLock(), 0);
  EXPECT_EQ(Status(remoteEntry_), States{1});
}

// A state the agent replaces stays as a non-present value with a new stamp,
// so that a sync carries its end; the agent's write reads only the present
// value, whatever else the entry holds.
TEST_F(ContextSlotsTest, ServerStateReplacesThePresentValueOnly) {
  // Two different states in a row, so the second has to replace the first.
  ASSERT_EQ(cia_->prepareConnect(remoteEntry_, 1, 1), 0);
  ASSERT_EQ(cia_->prepareConnect(remoteEntry_, 2, 1), 0);
  EXPECT_EQ(Status(remoteEntry_), std::vector<int>{2});
  ASSERT_EQ(cia_->beginLock(CIA_LOCK_SHARED, 0, 0), 0);
  const CIAEntryTable& e = *cia_->store->entry;
  const CIAValueTable& v = *cia_->store->value;
  CIAHandle entry{CIA_KIND_STORE, 0}, value{CIA_KIND_STORE, 0};
  ASSERT_EQ(e.use(&entry, remoteEntry_), 0);
  struct Row {
    unsigned flags;
    uint32_t state;
    TIMESTAMP cts, mts;
  };
  std::vector<Row> rows;
  // The same walk as in Status but without the filter, since the replaced value is the one of
  // interest here.
  int st = e.getAttributeOf(&entry, &value, cia_->nickNameToID(104));
  for (; st == 0; st = v.next(&value)) {
    Row r{v.flags(&value), 0, v.cts(&value), v.mts(&value)};
    unsigned long got = 0;
    EXPECT_EQ(v.getData(&value, 4, &got, &r.state), 0);
    rows.push_back(r);
  }
  v.free(&value);
  e.free(&entry);
  ASSERT_EQ(cia_->endLock(), 0);
  // Must hold before the rows are indexed. Two values are expected: the old state without the
  // present bit, then the new one with it.
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(rows[0].state, 1u);
  EXPECT_EQ(rows[0].flags & kValuePresent, 0u);
  EXPECT_EQ(rows[1].state, 2u);
  EXPECT_NE(rows[1].flags & kValuePresent, 0u);
  // The replaced value was stamped again when it stopped being present.
  EXPECT_NE(std::memcmp(&rows[0].cts, &rows[0].mts, sizeof(TIMESTAMP)), 0);
}

// Slot 87: only this server's schema, only inside the exclusive lock; each
// reset that passes is counted.
TEST_F(ContextSlotsTest, SchemaResetIsThisServersUnderTheExclusiveLock) {
  // The counter may already stand above zero, so the test compares the difference and not the
  // total.
  const uint32_t before = TreeAgentSchemaResets();
  struct Case {
    const char* what;
    int lockMode;  // 0: no hold
    uint32_t server;
    int a, status;
  } cases[] = {
      {"no hold", 0, self_, 0, CIA_ERR_LOCK_NOT_HELD},
      {"shared hold", CIA_LOCK_SHARED, self_, 0, CIA_ERR_LOCK_NOT_HELD},
      {"another server", CIA_LOCK_EXCLUSIVE, remoteEntry_, 0, DS_ERR_BAD_ARGUMENT},
      {"second argument", CIA_LOCK_EXCLUSIVE, self_, 1, DS_ERR_BAD_ARGUMENT},
      // The local server holds its root's master: there is no other copy to take.
      {"this server, the root's master", CIA_LOCK_EXCLUSIVE, self_, 0, TREE_ERR_IS_MASTER},
  };
  // Counted from the expected codes in the table. No row expects 0 at present, so the counter must
  // not move; a row that does would raise the expected difference by one.
  uint32_t passed = 0;
  for (const Case& c : cases) {
    // Mode 0 skips both the begin and the end, which gives the case without a hold.
    if (c.lockMode) ASSERT_EQ(cia_->beginLock(c.lockMode, 0, 0), 0) << c.what;
    EXPECT_EQ(cia_->resetLocalSchema(c.server, c.a), c.status) << c.what;
    if (c.lockMode) ASSERT_EQ(cia_->endLock(), 0) << c.what;
    if (c.status == 0) ++passed;
  }
  EXPECT_EQ(TreeAgentSchemaResets() - before, passed);
}

}  // namespace
