#include "fixture.h"

#include <stdlib.h>

#include <filesystem>
#include <random>

#include "kelobj/utf8.h"
#include "mendkit/mendkit.h"
#include "handlers.h"
#include "operations.h"
#include "tree/agent.h"
#include "tree/paramstore.h"
#include "tree/tkc.h"
#include "dirclient/servers.h"
#include "xml_dump.h"

namespace mendtest {


namespace {

tvmsgtest::FakeLangMgr* g_lm = nullptr;
ManagerStandIn* g_manager = nullptr;
toolharness::Mailbox* g_mail = nullptr;
std::string g_root;
int32_t g_server = -1;

std::vector<std::string> ProgressMethods() {
  std::vector<std::string> out;
  for (const mendkit::Operation& op : mendkit::Operations()) out.push_back(op.progress);
  return out;
}

struct Environment : ::testing::Environment {
  void SetUp() override {
    g_lm = new tvmsgtest::FakeLangMgr();
    g_lm->KeepRequests(false);
    const MessageTable* table = mendkitGetBuiltInMsgTable();
    for (int n = 1; n <= table->count; ++n) {
      if (table->messages[n] != nullptr) g_lm->AddMessage("mendkit", "en", n, table->messages[n]);
    }
    g_lm->AddMessage("common", "en", 219, "No such entry");
    g_manager = new ManagerStandIn();
    g_mail = new toolharness::Mailbox(ProgressMethods());

    std::string tmpl = (std::filesystem::temp_directory_path() / "mendkit-XXXXXX").string();
    ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
    g_root = tmpl;
    std::string data = g_root + "/data";
    // A fresh password per run: the sample tree needs one, none is kept.
    std::random_device random;
    std::string password;
    for (int i = 0; i < 16; ++i) password += "0123456789abcdef"[random() % 16];
    TreeServerConfig config{};
    config.dataDir = data.c_str();
    config.create = 1;
    config.seedAdminPassword = password.c_str();
    config.treeName = "MENDTEST";
    config.passwordIterations = 1000;
    ASSERT_EQ(TreeServerOpen(&config, &g_server, nullptr), 0);
    ASSERT_EQ(TreeServerSetLocal(g_server), 0);
    ASSERT_EQ(DDSOpenLocalAgent(), 0);
  }
  void TearDown() override {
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

std::string Text(int number) { return mendkitGetBuiltInMsgTable()->messages[number]; }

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
    lastDocument = tvmsgtest::DumpXml(params);
    if (!refuseRegistration) params.set(KelString("TVR:ToolHandle"), 0x4711L);
    return;
  }
  int connection = static_cast<int>(params.get(KelString("Connection")).getInteger());
  if (connection != kClient && connection != kOther) return;
  // The manager hands out its own context; the tool duplicates it.
  static int32_t context = [] {
    int32_t c = TKC_NO_CONTEXT;
    TKCCreateContext(nullptr, &c);
    return c;
  }();
  params.set(KelString("CML:LoginInfo"), static_cast<int>(context));
  char16_t name[] = u"CN=admin.O=org.T=MENDTEST";
  KelBinary user(KelGetObject(0x40001, 0));
  user.write(reinterpret_cast<signed char*>(name), 0, static_cast<int>(sizeof name));
  user.close();
  user.setNodeName(KelString("CM:UserName"));
  params.set(user);
}

void ToolTest::SetUp() {
  Pmx_ModHandle_t* module = nullptr;
  ASSERT_EQ(Pmx_ModGetHandle("treecore", &module), 0);
  ASSERT_EQ(mendkit::mendkitStart(module), 0);
  g_mail->AnswerYes();
  g_mail->Take(-1);
}

void ToolTest::TearDown() {
  WaitForWorkers();
  mendkit::mendkitClean();
}

void ToolTest::WaitForWorkers() { ASSERT_EQ(mendkit::mnlWaitForChildThreads(20000), 0); }

toolharness::Mailbox& ToolTest::mail() { return *g_mail; }

KelDOMElement ToolTest::Request(const std::string& method,
                                const std::vector<std::pair<std::string, std::string>>& children,
                                int connection) {
  KelEvent event(KelGetObject(0x400e4, KelNameToTag("tester")));
  event.setAction(KelString(method.c_str()));
  KelDOMElement params(event.getObject(0x40010));
  params.setNodeName(KelString("params"));
  if (connection >= 0) params.set(KelString("Connection"), connection);
  for (const auto& [name, value] : children) {
    params.set(KelString(name.c_str()), KelFromUtf8(value));
  }
  event.setParameters(params);
  // Straight to the handlers, as the dispatcher calls them.
  const mendkit::Operation* op = mendkit::OperationByMethod(method.c_str());
  if (op != nullptr && op->bit == mendkit::kBitCancel) {
    mendkit::HandleCancel(event);
  } else if (op != nullptr) {
    mendkit::HandleRequest(*op, event);
  }
  return event.getParameters();
}

int64_t ToolTest::Code(KelDOMElement reply) {
  if (reply == nullptr) return INT64_MAX;
  KelDOMElement error = reply.get(KelString("TVX:XError"));
  if (error == nullptr) return INT64_MAX;
  return std::stoll(KelUtf8(error.getAttribute(KelString("TVX:ErrorCode"))));
}

}  // namespace mendtest
