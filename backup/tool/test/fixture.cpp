/*
 * Starts one test world for the whole program and, for each ToolTest, one start and clean-up of
 * the tool on top of it. Request calls the tool's handlers directly on the test's thread and reads
 * the answer from the event it passed in, while what a job sends later is collected from the
 * shared mailbox. The recorder, the mailbox and the engine folder outlive a single test, so SetUp
 * resets them before the tool starts and TearDown puts the folder back.
 */
#include "fixture.h"

#include <stdlib.h>

#include <filesystem>

#include "kelobj/utf8.h"
#include "tree/paramstore.h"
#include "vaultkit/vaultkit.h"

namespace vaultkittest {

namespace {

std::string g_backup, g_data;

struct Environment : ::testing::Environment {
  void SetUp() override {
    toolharness::StartUnitWorld({"vaultkit", vaultkitGetBuiltInMsgTable(), "",
                                 {vaultkit::kStatusMethod}, nullptr, true});
    // An ASSERT that fails inside StartUnitWorld returns only from that function, so its failure
    // has to be checked here before the folders are built on it.
    if (::testing::Test::HasFatalFailure()) return;
    g_backup = Root() + "/backup";
    g_data = Root() + "/data";
    std::filesystem::create_directories(g_backup);
    ASSERT_EQ(TreeParamSet("q7r.backup.dir", g_backup.c_str()), 0);
    ASSERT_EQ(TreeParamSet("q7r.agent.datadir", g_data.c_str()), 0);
    UseEngineFolder("");
  }
  void TearDown() override { toolharness::StopUnitWorld(); }
};
// GoogleTest takes ownership of the environment and deletes it, so nothing here may.
[[maybe_unused]] auto* env = ::testing::AddGlobalTestEnvironment(new Environment);

}  // namespace

tvmsgtest::FakeLangMgr& LangMgr() { return toolharness::UnitLangMgr(); }
ManagerStandIn& Manager() { return toolharness::UnitManager(); }
const std::string& BackupDir() { return g_backup; }
const std::string& DataDir() { return g_data; }
const std::string& Root() { return toolharness::UnitRoot(); }

void UseEngineFolder(const std::string& folder) {
  ::setenv("AXD_MODULES_DIR", folder.empty() ? VAULTKIT_RECORDER_DIR : folder.c_str(), 1);
}

Pmx_ModHandle_t* Module() { return toolharness::UnitModule(); }

std::string M(int number) { return toolharness::ClientMessage(vaultkitGetBuiltInMsgTable(), number); }

void ToolTest::SetUp() {
  // Comes before the start, because a refusing initResult left by an earlier test would make
  // vaultkitStart fail.
  engine().Reset();
  client().Take(-1);
  client().AnswerYes();
  client().AnswerInputs({});
  ASSERT_EQ(vaultkit::vaultkitStart(Module()), 0);
}

void ToolTest::TearDown() {
  vaultkit::vaultkitClean();
  UseEngineFolder("");
}

void ToolTest::WaitForWorkers() { ASSERT_TRUE(vaultkit::WaitForWorkers(20000)); }

Lines ToolTest::WaitForEnd(int connection) {
  Lines lines = client().WaitForEnd(connection);
  // The size test comes first: for a line shorter than four characters size() - 4 would wrap
  // around and compare would throw.
  const bool ended = !lines.empty() && lines.back().size() >= 4 &&
                     lines.back().compare(lines.back().size() - 4, 4, " END") == 0;
  EXPECT_TRUE(ended) << "no end mark for connection " << connection;
  return lines;
}

vaultrec::Recorder& ToolTest::engine() { return *VaultRecorder(); }
toolharness::Mailbox& ToolTest::client() { return toolharness::UnitMail(); }

KelDOMElement ToolTest::Request(const std::string& method, const Children& children,
                                int connection) {
  const std::string action = vaultkit::kMethodPrefix + method;
  KelEvent event = toolharness::ClientRequest(action, children, connection);
  bool found = false;
  for (const vaultkit::Action& row : vaultkit::eventList()) {
    if (action == row.method) {
      row.handler(event);
      found = true;
    }
  }
  EXPECT_TRUE(found) << method;
  return event.getParameters();
}

int ToolTest::Code(KelDOMElement reply) {
  if (reply == nullptr) return 0;
  KelDOMElement error = reply.get(KelString("TVX:XError"));
  if (error == nullptr) return 0;
  return std::stoi(KelUtf8(error.getAttribute(KelString("TVX:ErrorCode"))));
}

std::string ToolTest::Message(KelDOMElement reply) {
  return reply == nullptr ? "" : toolharness::ElementBytes(reply.get(KelString("VAULTINE:Message")));
}

// The end mark can arrive while the worker is still finishing. Scripts capture the test's locals
// by reference, so the worker has to be gone before the caller leaves their scope or sets the next
// script.
Lines ToolTest::Job(const std::string& method, const Children& children) {
  EXPECT_EQ(Code(Request(method, children)), 0) << method;
  Lines lines = WaitForEnd();
  WaitForWorkers();
  return lines;
}

}  // namespace vaultkittest
