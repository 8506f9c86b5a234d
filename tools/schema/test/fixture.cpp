#include "fixture.h"

#include <stdlib.h>

#include <filesystem>
#include <random>

#include "agentaccess/attach.h"
#include "kelobj/utf8.h"
#include "schemakit/schemakit.h"
#include "tree/agent.h"
#include "tree/paramstore.h"
#include "tree/tkc.h"
#include "tree/unitext.h"
#include "dirclient/servers.h"
#include "treestore/datadir.h"
#include "treestore/schema.h"
#include "treestore/status.h"
#include "treestore/store.h"

namespace schematest {

namespace {

tvmsgtest::FakeLangMgr* g_lm = nullptr;
ManagerStandIn* g_manager = nullptr;
toolharness::Mailbox* g_mail = nullptr;
std::string g_root;
std::string g_password;
int32_t g_server = -1;
int32_t g_context = -1;

// The manager's own context for the test connections, the administrator's
// login; the tool duplicates it.
int32_t AdministratorContext() {
  int32_t c = TKC_NO_CONTEXT;
  int rc = TKCCreateContext(nullptr, &c);
  if (rc == 0) rc = TKCSetContextFlags(c, TKC_FLAGS_TOOLBOX, 0);
  if (rc == 0) {
    rc = TKCSetContextBaseDN(c, reinterpret_cast<const uint16_t*>(u".SCHEMATEST."), DotDelims);
  }
  if (rc == 0) rc = TKCConnectToReferral(c, 0, nullptr);
  if (rc == 0) {
    rc = TKCResolveName(c, TKC_RESOLVE_LOGIN, reinterpret_cast<const uint16_t*>(u"admin.org"));
  }
  if (rc == 0) rc = TKCLogin(c, g_password.c_str());
  if (rc == 0) rc = TKCAuthenticateConnection(c);
  EXPECT_EQ(rc, 0);
  return c;
}

// A container class by its nickname (131) that holds an organization, and
// a class it may hold that the domain class may not yet: the containment
// check changes "Leaf" only.
void PlantContainment(const std::string& data) {
  namespace ts = treestore;
  std::unique_ptr<ts::DataDir> dir;
  ASSERT_EQ(ts::DataDir::open(data, false, &dir), ts::kOk);
  std::unique_ptr<ts::Store> store;
  ASSERT_EQ(ts::Store::open(*dir, "", ts::StoreOptions{}, &store), ts::kOk);
  ts::Schema schema(*store);
  uint32_t top = 0, organization = 0;
  ASSERT_EQ(schema.findByName(true, u"Top", &top), ts::kOk);
  ASSERT_EQ(schema.findByName(true, u"Organization", &organization), ts::kOk);
  ts::ClassDef region;
  region.name = u"Region";
  region.flags = ts::kSfClass | ts::kSfContainer | ts::kSfEffective;
  region.nickname = 131;
  region.rules[ts::kRuleSuper] = {top};
  region.rules[ts::kRuleContainment] = {organization};
  ASSERT_EQ(schema.createClass(&region), ts::kOk);
  ts::ClassDef leaf;
  leaf.name = u"Leaf";
  leaf.flags = ts::kSfClass | ts::kSfEffective;
  leaf.rules[ts::kRuleSuper] = {top};
  leaf.rules[ts::kRuleContainment] = {region.id};
  ASSERT_EQ(schema.createClass(&leaf), ts::kOk);
}

std::vector<std::string> ProgressMethods() {
  std::vector<std::string> out;
  for (const schemakit::Method& m : schemakit::Methods()) {
    out.push_back(std::string(schemakit::kMethodPrefix) + m.name + "Progress");
  }
  return out;
}

struct Environment : ::testing::Environment {
  void SetUp() override {
    g_lm = new tvmsgtest::FakeLangMgr();
    g_lm->KeepRequests(false);
    const MessageTable* table = schemakitGetBuiltInMsgTable();
    for (int n = 1; n <= table->count; ++n) {
      g_lm->AddMessage("schemakit", "en", n, table->messages[n]);
    }
    g_manager = new ManagerStandIn();
    g_mail = new toolharness::Mailbox(ProgressMethods());

    std::string tmpl = (std::filesystem::temp_directory_path() / "schemakit-XXXXXX").string();
    ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
    g_root = tmpl;
    std::string data = g_root + "/data";
    // A fresh password per run: the sample tree needs one, none is kept.
    std::random_device random;
    std::string password;
    for (int i = 0; i < 16; ++i) password += "0123456789abcdef"[random() % 16];
    g_password = password;
    TreeServerConfig config{};
    config.dataDir = data.c_str();
    config.create = 1;
    config.seedAdminPassword = password.c_str();
    config.treeName = "SCHEMATEST";
    config.passwordIterations = 1000;
    ASSERT_EQ(TreeServerOpen(&config, &g_server, nullptr), 0);
    ASSERT_EQ(TreeServerClose(g_server), 0);
    PlantContainment(data);
    config.seedAdminPassword = nullptr;
    ASSERT_EQ(TreeServerOpen(&config, &g_server, nullptr), 0);
    ASSERT_EQ(TreeServerSetLocal(g_server), 0);
    ASSERT_EQ(DDSOpenLocalAgent(), 0);
    g_context = AdministratorContext();
  }
  void TearDown() override {
    TKCFreeContext(g_context);
    DDSCloseLocalAgent();
    TreeServerClose(g_server);
    delete g_mail;
    delete g_manager;
    delete g_lm;
    std::error_code ec;
    std::filesystem::remove_all(g_root, ec);
  }
};
[[maybe_unused]] auto* env = ::testing::AddGlobalTestEnvironment(new Environment);

}  // namespace

tvmsgtest::FakeLangMgr& LangMgr() { return *g_lm; }
ManagerStandIn& Manager() { return *g_manager; }
int32_t AdministratorLogin() { return g_context; }

Pmx_ModHandle_t* Module() {
  Pmx_ModHandle_t* module = nullptr;
  EXPECT_EQ(Pmx_ModGetHandle("treecore", &module), 0);
  return module;
}

std::string M(int number, const std::vector<std::string>& args) {
  std::string text = schemakitGetBuiltInMsgTable()->messages[number];
  for (const std::string& arg : args) {
    size_t at = text.find('%');
    size_t close = text.find(']', at);
    if (at == std::string::npos || close == std::string::npos) break;
    text = text.substr(0, at) + arg + text.substr(close + 1);
  }
  return "M:" + text;
}

std::string Status(int code) {
  return "S:" + std::to_string(code) + ":" + schemakitGetBuiltInMsgTable()->messages[163];
}

ManagerStandIn::ManagerStandIn() : KelObject(nullptr, reinterpret_cast<KelDummy*>(0x40006)) {
  setService(KelNameToTag("TulvaneMgr"));
  for (const char* action :
       {"kastrin.tulvane.tvtoolsmgr.registertvtool", "kastrin.tulvane.connmgr.getlogininfo"}) {
    KelEvent filter(KelGetObject(0x400e4, 0));
    filter.set(KelString(action));
    KelProcess::getDispatcher().subscribe(*this, filter);
  }
}

ManagerStandIn::~ManagerStandIn() { KelProcess::getDispatcher().unsubscribe(*this); }

void ManagerStandIn::eventHandler(KelEvent& event) {
  KelDOMElement params = event.getParameters();
  if (params == nullptr) return;
  std::string action = KelUtf8(event.getActionName());
  if (action == "kastrin.tulvane.tvtoolsmgr.registertvtool") {
    if (!refuseRegistration) params.set(KelString("TVR:ToolHandle"), 0x4711L);
    return;
  }
  int connection = static_cast<int>(params.get(KelString("Connection")).getInteger());
  if (connection != kClient && connection != kOther) return;
  params.set(KelString("CML:LoginInfo"), static_cast<int>(g_context));
  KelBinary user(KelGetObject(0x40001, 0));
  user.write(reinterpret_cast<signed char*>(userName.data()), 0,
             static_cast<int>(userName.size() * 2));
  user.close();
  user.setNodeName(KelString("CM:UserName"));
  params.set(user);
}

void ToolTest::SetUp() {
  ASSERT_EQ(schemakit::schemakitStart(Module()), 0);
  g_mail->Take(-1);
}

void ToolTest::TearDown() {
  WaitForWorkers();
  schemakit::SetThreadStart(nullptr);
  schemakit::schemakitClean();
}

void ToolTest::WaitForWorkers() { ASSERT_EQ(orqWaitForChildThreads(20000), 0); }

toolharness::Mailbox& ToolTest::mail() { return *g_mail; }

KelDOMElement ToolTest::Request(const std::string& method, const Children& children,
                                int connection) {
  KelEvent event(KelGetObject(0x400e4, KelNameToTag("tester")));
  const std::string action = schemakit::kMethodPrefix + method;
  event.setAction(KelString(action.c_str()));
  KelDOMElement params(event.getObject(0x40010));
  params.setNodeName(KelString("params"));
  if (connection >= 0) params.set(KelString("Connection"), connection);
  for (const auto& [name, value] : children) {
    params.set(KelString(name.c_str()), KelFromUtf8(value));
  }
  event.setParameters(params);
  const schemakit::Method* m = schemakit::MethodByAction(action.c_str());
  EXPECT_NE(m, nullptr) << method;
  if (m != nullptr) schemakit::HandleRequest(*m, event);
  return event.getParameters();
}

int64_t ToolTest::Code(KelDOMElement reply) {
  if (reply == nullptr) return INT64_MAX;
  KelDOMElement error = reply.get(KelString("TVX:XError"));
  if (error == nullptr) return INT64_MAX;
  return std::stoll(KelUtf8(error.getAttribute(KelString("TVX:ErrorCode"))));
}

Lines ToolTest::Run(const std::string& method, const Children& children, int connection) {
  EXPECT_EQ(Code(Request(method, children, connection)), INT64_MAX) << method;
  Lines lines = g_mail->WaitForEnd(connection);
  WaitForWorkers();
  return lines;
}

}  // namespace schematest
