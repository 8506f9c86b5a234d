#include "fixture.h"

#include <vector>

#include "agentaccess/attach.h"
#include "agentaccess/namebase.h"
#include "agentaccess/schema.h"
#include "dirclient/servers.h"
#include "globals.h"
#include "graftkit/graftkit.h"
#include "resources.h"
#include "tulvanemsg/tulvanemsg.h"
#include "tree/cia.h"
#include "tree/paramstore.h"
#include "tree/referral.h"
#include "tree/tkc.h"
#include "tree/unitext.h"
#include "fake_langmgr.h"

namespace grafttest {

namespace {

constexpr uint32_t kFixtureFile = 88;
// The environment's own login, kept apart from the manager's loginContext because FreshNetwork
// replaces that one; TearDown frees this handle whichever login the manager holds by then.
int32_t g_context = -1;

std::vector<std::string> ProgressMethods() {
  std::vector<std::string> out;
  for (const graftkit::Method& m : graftkit::Methods()) out.push_back(m.progress);
  return out;
}

// googletest runs this once around the whole program, so whatever a test changes here stays
// changed for later tests until FreshNetwork restores it.
struct Environment : ::testing::Environment {
  void SetUp() override {
    // The sample network: A local, B and C holding replicas of its partitions.
    toolharness::UnitWorldSetup setup{"graftkit", graftkitGetBuiltInMsgTable(), "",
                                      ProgressMethods(), {}};
    setup.network = true;
    // Laid out for a merge of T0 into T1: no root child of one tree shares
    // its creation stamp with one of the other's.
    setup.layout = TREE_SAMPLE_LAYOUT_MERGE;
    toolharness::StartUnitWorld(setup);
    // A's own referral holds its portal's address, as the server's start
    // gives it one: the tool reaches A through it.
    static const char16_t kPortal[] = u"https://127.0.0.1:8443/";
    // The size is in bytes and counts the closing null: 23 characters and the null are 24 units,
    // 48 bytes.
    EXPECT_EQ(DDSAddReferralAddress(DDS_ADDRESS_TYPE_URL, sizeof kPortal, kPortal), 0);
    // The stores as built are what every fresh network starts from,
    // whichever test happens to run first.
    ASSERT_NO_FATAL_FAILURE(toolharness::RestoreUnitWorld());
    // The workers open the directory's "common" texts beside their own.
    toolharness::UnitLangMgr().AddMessage("common", "en", 1, "Unknown error");
    EXPECT_EQ(TreeLoginContext(reinterpret_cast<const uint16_t*>(u"." TREE_SAMPLE_T0 "."),
                               reinterpret_cast<const uint16_t*>(u"admin.Org"),
                               toolharness::UnitPassword().c_str(), &g_context, nullptr),
              0);
    toolharness::ManagerStandIn& manager = toolharness::UnitManager();
    // kNoLogin is left out of both lists on purpose, so it stands for a client the manager has no
    // login for.
    manager.loggedIn = {kClient, kOther};
    manager.loginGone = {kLoginGone};
    manager.loginContext = g_context;
    manager.userName = u"CN=admin.O=Org.T=" TREE_SAMPLE_T0;
  }
  void TearDown() override {
    // The referrals and the login go before the world they were made in is stopped.
    TreeReferralReset();
    TKCFreeContext(g_context);
    toolharness::StopUnitWorld();
  }
};
// googletest takes ownership of the environment and deletes it itself. The variable exists only so
// that its initialiser registers the environment before main runs.
[[maybe_unused]] auto* env = ::testing::AddGlobalTestEnvironment(new Environment);

}  // namespace

uint32_t ServerID(const std::u16string& name) {
  return LocalID(u"CN=" + name + u".O=Org.T=" TREE_SAMPLE_T0);
}

Pmx_ModHandle_t* Module() { return toolharness::UnitModule(); }
toolharness::Mailbox& Mail() { return toolharness::UnitMail(); }

std::string M(int number, const std::vector<std::string>& args) {
  return toolharness::ClientMessage(graftkitGetBuiltInMsgTable(), number, args);
}

// Uses EXPECT throughout, since ASSERT needs a void function; after a failure the context is still
// freed.
uint32_t LocalID(const std::u16string& name) {
  int32_t c = TKC_NO_CONTEXT;
  uint32_t id = 0;
  const std::u16string full = u"." + name;
  EXPECT_EQ(TKCCreateContext(nullptr, &c), 0);
  EXPECT_EQ(TKCSetContextLocal(c, 0, 0), 0);
  EXPECT_EQ(TKCResolveName(c, 0, reinterpret_cast<const uint16_t*>(full.c_str())), 0);
  EXPECT_EQ(TKCContextEntryID(c, &id), 0);
  TKCFreeContext(c);
  return id;
}

// Both parameters are set before the restore and the login. Without timed rounds each is passed as
// null, so a setting from an earlier test does not carry over.
void FreshNetwork(bool timedRounds, const char* interval) {
  ASSERT_EQ(TreeParamSet("q7r.clock.virtual", timedRounds ? "1" : nullptr), 0);
  ASSERT_EQ(TreeParamSet("q7r.sync.interval", timedRounds ? interval : nullptr), 0);
  ASSERT_NO_FATAL_FAILURE(toolharness::RestoreUnitWorld());
  toolharness::ManagerStandIn& manager = toolharness::UnitManager();
  int32_t login = TKC_NO_CONTEXT;
  ASSERT_EQ(TreeLoginContext(reinterpret_cast<const uint16_t*>(u"." TREE_SAMPLE_T0 "."),
                             reinterpret_cast<const uint16_t*>(u"admin.Org"),
                             toolharness::UnitPassword().c_str(), &login, nullptr),
            0);
  // The environment frees the first login; later ones are freed here.
  static int32_t previous = TKC_NO_CONTEXT;
  if (previous != TKC_NO_CONTEXT) TKCFreeContext(previous);
  // Reached only after the new login succeeded. The first call frees nothing; the second frees the
  // first call's context, and so on, so a context copied from the manager's is unaffected only if
  // it is a true duplicate.
  previous = login;
  manager.loginContext = login;
}

// D's "Network Address" values made present (or not) on A, as the agent
// rewrites values; without them the agent knows no address of D.
void SetAddressesOfD(bool present) {
  // The lock encloses the transaction, and the two are ended in the opposite order below.
  ASSERT_EQ(graftkit::LocalBeginExclusiveLock(nullptr, GRF_TAG(kFixtureFile)), 0);
  ASSERT_EQ(graftkit::LocalBeginNameBaseTransaction(GRF_TAG(kFixtureFile)), 0);
  SchemaH attribute;
  ASSERT_EQ(attribute.use(false, reinterpret_cast<const unsigned short*>(u"Network Address")), 0);
  NBEntryH d;
  NBValueH value;
  ASSERT_EQ(d.use(ServerID(u"D")), 0);
  std::vector<std::vector<char>> data;
  std::vector<CIAValueRecord> records;
  for (int st = d.getAttribute(&value, attribute.id()); st == 0; st = value.next()) {
    const auto* bytes = static_cast<const char*>(value.data(static_cast<unsigned long>(-1)));
    data.emplace_back(bytes, bytes + value.size());
    CIAValueRecord r{};
    r.attrID = attribute.id();
    // Only the present bit changes; the value's other flags are written back as read.
    r.flags = present ? (value.flags() | kValuePresent) : (value.flags() & ~kValuePresent);
    records.push_back(r);
  }
  ASSERT_FALSE(records.empty());
  // The pointers are filled in a second pass, once data has stopped growing. They point into its
  // buffers, which must live until the operation returns.
  for (size_t i = 0; i < records.size(); ++i) {
    records[i].size = data[i].size();
    records[i].data = data[i].data();
  }
  EXPECT_EQ(CIA->valueRecordOperation(56, d.id(), static_cast<unsigned>(records.size()),
                                      records.data(), 0),
            0);
  EXPECT_EQ(graftkit::LocalEndNameBaseTransaction(GRF_TAG(kFixtureFile)), 0);
  graftkit::LocalEndExclusiveLock(GRF_TAG(kFixtureFile));
}

std::u16string TreeOf(const char* referral) {
  int32_t c = TKC_NO_CONTEXT;
  // The constant counts bytes, hence the halving for 16-bit units. Zero filling makes the result
  // an empty string if the ping writes nothing.
  uint16_t tree[TKC_TREE_NAME_BYTES / 2] = {0};
  EXPECT_EQ(TKCCreateContext(nullptr, &c), 0);
  EXPECT_EQ(TKCConnectToReferral(c, 0, referral), 0);
  EXPECT_EQ(TKCPing(c, nullptr, nullptr, 0, 0, tree), 0);
  TKCFreeContext(c);
  return reinterpret_cast<const char16_t*>(tree);
}

// Pairs bytes and flags by index and stops at the shorter list: three values with two flags give
// two records. The caller must keep data alive and unchanged while the records are in use.
std::vector<CIAValueRecord> ReplicaRecords(std::vector<std::vector<char>>& data,
                                           const std::vector<unsigned>& flags) {
  constexpr int kReplicaNickname = 94;
  std::vector<CIAValueRecord> records;
  for (size_t i = 0; i < data.size() && i < flags.size(); ++i) {
    CIAValueRecord r{};
    r.attrID = NNID(kReplicaNickname);
    r.flags = flags[i];
    r.size = data[i].size();
    r.data = data[i].data();
    records.push_back(r);
  }
  return records;
}

// Looks at no more than the first 256 log items, so a test that counts requests should clear the
// server's log first.
std::vector<uint32_t> RequestSizes(int32_t server, uint32_t verb) {
  TreeServerLogItem items[256];
  uint32_t count = 0;
  EXPECT_EQ(TreeServerGetLog(server, 0, 256, items, &count), 0);
  std::vector<uint32_t> sizes;
  for (uint32_t i = 0; i < count; ++i) {
    if (items[i].verb == verb) sizes.push_back(items[i].size);
  }
  return sizes;
}

std::string ErrorName(int code) {
  return graftkitGetBuiltInMsgTable()->messages[graftkit::errToMsgID(code)];
}

// M puts a two-character mark before the text, as in "M:Graft"; substr(2) drops it, so code -669
// gives "S:-669:", the text of 736 and " END".
std::string Final(int code) {
  return "S:" + std::to_string(code) + ":" + M(736, {std::to_string(code)}).substr(2) + " END";
}

void ToolTest::SetUp() {
  ASSERT_EQ(graftkit::graftkitStart(Module()), 0);
  Mail().Take(-1);
}

// Workers are waited for first, because they run on the tool state that graftkitClean takes down.
void ToolTest::TearDown() {
  WaitForWorkers();
  graftkit::SetThreadStart(nullptr);
  graftkit::graftkitClean();
}

// A fatal failure here leaves only this function; the caller goes on unless it checks for it.
void ToolTest::WaitForWorkers() { ASSERT_EQ(graftkit::grfWaitForChildThreads(20000), 0); }

void ChannelTest::SetUp() {
  ToolTest::SetUp();
  ASSERT_EQ(graftkit::grfAcquireLock(), 0);
  ASSERT_EQ(graftkit::grfSetAbortOperation(0), 0);
  ASSERT_EQ(openSession(kClient, "graftkit", &channel_.toolSession), 0);
  channel_.progressName = graftkit::Methods()[0].progress;
  channel_.connID = kClient;
}

// Undoes SetUp in reverse: session, lock, then the base fixture.
void ChannelTest::TearDown() {
  closeSession(channel_.toolSession);
  // Every case gives back what it took: nothing is left to release.
  EXPECT_EQ(graftkit::FreeAllLocalResources(), 0);
  // A phase run here past its point of no return leaves the mark, which
  // the worker's end would clear.
  graftkit::OperationCompleted = 0;
  graftkit::grfReleaseLock();
  ToolTest::TearDown();
}

KelDOMElement ToolTest::Request(const std::string& method, const Children& children,
                                int connection) {
  const std::string action = graftkit::kMethodPrefix + method;
  KelEvent event = toolharness::ClientRequest(action, children, connection);
  if (const graftkit::Method* m = graftkit::MethodByAction(action.c_str())) {
    graftkit::HandleOperation(*m, event);
  } else {
    // A name outside the method table must be the cancel action; any other is recorded as a
    // failure, though it still goes to the cancel handler.
    EXPECT_TRUE(graftkit::IsCancel(action.c_str())) << method;
    graftkit::kelCallCancel(event);
  }
  return event.getParameters();
}

// The end mark can arrive before the worker's thread has finished, so the workers are waited for
// as well before the lines are returned.
Lines ToolTest::Run(const std::string& method, const Children& children, int connection) {
  EXPECT_EQ(Code(Request(method, children, connection)), 0) << method;
  Lines lines = Mail().WaitForEnd(connection);
  WaitForWorkers();
  return lines;
}

}  // namespace grafttest
