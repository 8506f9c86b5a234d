#include "fixture.h"

#include <stdlib.h>

#include <filesystem>
#include <random>

#include "kelobj/utf8.h"
#include "mendkit/mendkit.h"
#include "handlers.h"
#include "localrepair.h"
#include "nicknames.h"
#include "operations.h"
#include "schemachanges.h"
#include "tree/agent.h"
#include "tree/paramstore.h"
#include "tulvanemsg/tulvanemsg.h"
#include "tree/tkc.h"
#include "dirclient/servers.h"
#include "xml_dump.h"

namespace mendtest {


namespace {

int32_t g_context = TKC_NO_CONTEXT;

std::vector<std::string> ProgressMethods() {
  std::vector<std::string> out;
  for (const mendkit::Operation& op : mendkit::Operations()) out.push_back(op.progress);
  return out;
}

struct Environment : ::testing::Environment {
  void SetUp() override {
#ifdef MENDTEST_NETWORK
    // The sample network: A local, B and C holding replicas of its
    // partitions.
    toolharness::UnitWorldSetup setup{"mendkit", mendkitGetBuiltInMsgTable(), "",
                                      ProgressMethods(), {}};
    setup.network = true;
    toolharness::StartUnitWorld(setup);
#else
    toolharness::StartUnitWorld(
        {"mendkit", mendkitGetBuiltInMsgTable(), "MENDTEST", ProgressMethods(), {}});
#endif
    toolharness::UnitLangMgr().AddMessage("common", "en", 219, "No such entry");
    ASSERT_EQ(TKCCreateContext(nullptr, &g_context), 0);
    ManagerStandIn& manager = toolharness::UnitManager();
    manager.loggedIn = {kClient, kOther};
    manager.loginContext = g_context;
#ifdef MENDTEST_NETWORK
    manager.userName = u"CN=admin.O=Org.T=" TREE_SAMPLE_T0;
#else
    manager.userName = u"CN=admin.O=org.T=MENDTEST";
#endif
  }
  void TearDown() override {
    TKCFreeContext(g_context);
    toolharness::StopUnitWorld();
  }
};
[[maybe_unused]] auto* env = ::testing::AddGlobalTestEnvironment(new Environment);

}  // namespace

tvmsgtest::FakeLangMgr& LangMgr() { return toolharness::UnitLangMgr(); }
ManagerStandIn& Manager() { return toolharness::UnitManager(); }

std::string Text(int number) { return mendkitGetBuiltInMsgTable()->messages[number]; }

void RestoreBuiltInPrintManagerClass() {
  constexpr unsigned kPrintManager = 163, kVolumeName = 162;
  const uint32_t manager = mendkit::KnownNickID(kPrintManager);
  const uint32_t volume = mendkit::KnownNickID(kVolumeName);
  if (manager == mendkit::kNoID || volume == mendkit::kNoID) return;
  EXPECT_GE(RemoveIDFromRule(manager, RULE_OPTIONAL, volume), 0);
  EXPECT_GE(AddIDToRule(manager, RULE_MANDATORY, volume), 0);
}

void ToolTest::SetUp() {
  // Each case starts as a new load of the tool would: the module words that
  // only a load clears are clear.
  mendkit::Repaired = 0;
  mendkit::PrintManagerFlag = 0;
  Pmx_ModHandle_t* module = nullptr;
  ASSERT_EQ(Pmx_ModGetHandle("treecore", &module), 0);
  ASSERT_EQ(mendkit::mendkitStart(module), 0);
  toolharness::UnitMail().AnswerYes();
  toolharness::UnitMail().Take(-1);
}

void ToolTest::TearDown() {
  WaitForWorkers();
  mendkit::mendkitClean();
}

void ToolTest::WaitForWorkers() { ASSERT_EQ(mendkit::mnlWaitForChildThreads(20000), 0); }

toolharness::Mailbox& ToolTest::mail() { return toolharness::UnitMail(); }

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

void WorkerBlockTest::OpenBlock() {
  block_ = mendkit::THLSData{};
  block_.connection = kClient;
  block_.operationBit = 0x400;
  block_.progressMethod = mendkit::kelGetReply(&block_);
  ASSERT_EQ(openSession(kClient, "mendkit", &block_.toolSession), 0);
  ASSERT_EQ(openSession(kClient, "common", &block_.commonSession), 0);
  ASSERT_EQ(mendkit::SetWorkerBlock(&block_), 0);
}

void WorkerBlockTest::CloseBlock() {
  mendkit::SetWorkerBlock(nullptr);
  if (block_.toolSession != nullptr) closeSession(block_.toolSession);
  if (block_.commonSession != nullptr) closeSession(block_.commonSession);
}

}  // namespace mendtest
