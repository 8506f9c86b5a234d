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

int32_t g_context = -1;

// The manager's own context for the test connections, the administrator's
// login; the tool duplicates it.
int32_t AdministratorContext() {
  int32_t c = TKC_NO_CONTEXT;
  EXPECT_EQ(TreeLoginContext(reinterpret_cast<const uint16_t*>(u".SCHEMATEST."),
                             reinterpret_cast<const uint16_t*>(u"admin.org"),
                             toolharness::UnitPassword().c_str(), &c, nullptr),
            0);
  return c;
}

// A class that the organization (a container by its nickname, 131) may
// hold and the domain class may not yet: the containment check changes
// "Leaf" only.
void PlantContainment(const std::string& data) {
  namespace ts = treestore;
  // Declared in the order directory, store, schema, so they are destroyed in reverse and none
  // outlives the object it was opened on.
  std::unique_ptr<ts::DataDir> dir;
  ASSERT_EQ(ts::DataDir::open(data, false, &dir), ts::kOk);
  std::unique_ptr<ts::Store> store;
  ASSERT_EQ(ts::Store::open(*dir, "", ts::StoreOptions{}, &store), ts::kOk);
  ts::Schema schema(*store);
  uint32_t top = 0, organization = 0;
  ASSERT_EQ(schema.findByName(true, u"Top", &top), ts::kOk);
  ASSERT_EQ(schema.findByName(true, u"Organization", &organization), ts::kOk);
  ts::ClassDef leaf;
  leaf.name = u"Leaf";
  leaf.flags = ts::kSfClass | ts::kSfEffective;
  leaf.rules[ts::kRuleSuper] = {top};
  leaf.rules[ts::kRuleContainment] = {organization};
  ASSERT_EQ(schema.createClass(&leaf), ts::kOk);
}

std::vector<std::string> ProgressMethods() {
  std::vector<std::string> out;
  for (const schemakit::Method& m : schemakit::Methods()) {
    // Must match the names the tool publishes on, or the mailbox gets no lines: a method
    // "resetLocalSchema" gives the prefix followed by "resetLocalSchemaProgress".
    out.push_back(std::string(schemakit::kMethodPrefix) + m.name + "Progress");
  }
  return out;
}

struct Environment : ::testing::Environment {
  void SetUp() override {
    toolharness::StartUnitWorld({"schemakit", schemakitGetBuiltInMsgTable(), "SCHEMATEST",
                                 ProgressMethods(), PlantContainment});
    // The login needs the running agent, so it comes after the world's start; for the same reason
    // TearDown frees the context before stopping the world.
    g_context = AdministratorContext();
    ManagerStandIn& manager = toolharness::UnitManager();
    manager.loggedIn = {kClient, kOther};
    manager.loginContext = g_context;
    manager.userName = u"CN=admin.O=org.T=SCHEMATEST";
  }
  void TearDown() override {
    TKCFreeContext(g_context);
    toolharness::StopUnitWorld();
  }
};
// Registered during static initialization, before the tests run; googletest owns and deletes the
// object, and the variable exists only to make the call.
[[maybe_unused]] auto* env = ::testing::AddGlobalTestEnvironment(new Environment);

}  // namespace

tvmsgtest::FakeLangMgr& LangMgr() { return toolharness::UnitLangMgr(); }
ManagerStandIn& Manager() { return toolharness::UnitManager(); }
int32_t AdministratorLogin() { return g_context; }

Pmx_ModHandle_t* Module() { return toolharness::UnitModule(); }

std::string M(int number, const std::vector<std::string>& args) {
  return toolharness::ClientMessage(schemakitGetBuiltInMsgTable(), number, args);
}

std::string Status(int code) {
  return "S:" + std::to_string(code) + ":" + schemakitGetBuiltInMsgTable()->messages[163];
}

void ToolTest::SetUp() {
  ASSERT_EQ(schemakit::schemakitStart(Module()), 0);
  toolharness::UnitMail().Take(-1);
}

void ToolTest::TearDown() {
  // Workers use the tool's state until they return, so they are waited for before the clean. The
  // thread start is a global and would otherwise stay replaced for the next test.
  WaitForWorkers();
  schemakit::SetThreadStart(nullptr);
  schemakit::schemakitClean();
}

void ToolTest::WaitForWorkers() { ASSERT_EQ(orqWaitForChildThreads(20000), 0); }

toolharness::Mailbox& ToolTest::mail() { return toolharness::UnitMail(); }

KelDOMElement ToolTest::Request(const std::string& method, const Children& children,
                                int connection) {
  const std::string action = schemakit::kMethodPrefix + method;
  KelEvent event = toolharness::ClientRequest(action, children, connection);
  const schemakit::Method* m = schemakit::MethodByAction(action.c_str());
  EXPECT_NE(m, nullptr) << method;
  // An unknown method fails the expectation and reaches no handler; the event's parameters are
  // still returned.
  if (m != nullptr) schemakit::HandleRequest(*m, event);
  return event.getParameters();
}

Lines ToolTest::Run(const std::string& method, const Children& children, int connection) {
  EXPECT_EQ(Code(Request(method, children, connection)), INT64_MAX) << method;
  Lines lines = toolharness::UnitMail().WaitForEnd(connection);
  // The end mark is not the worker's end: RunWorker publishes it before closing its session and
  // freeing its context and block.
  WaitForWorkers();
  return lines;
}

}  // namespace schematest
