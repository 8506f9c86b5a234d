// The plug-in's frame: the version rule, binding the engine, registration
// and the teardown.
#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <thread>

#include "fixture.h"
#include "kelobj/utf8.h"
#include "tool_init.h"
#include "vaultkit/vaultkit.h"

namespace vaultkittest {
namespace {

// Not a ToolTest, because that fixture has already started the tool, and these tests call
// vaultkitInit and vaultkitDestroy themselves.
class Init : public ::testing::Test {
 protected:
  void SetUp() override {
    VaultRecorder()->Reset();
    Manager().refuseRegistration = false;
    Manager().registrations = 0;
  }
  void TearDown() override {
    Manager().refuseRegistration = false;
    LangMgr().SetMode(tvmsgtest::FakeLangMgr::Mode::kNormal);
    UseEngineFolder("");
  }
  // A request on the dispatcher as the SOAP service would publish it; true
  // when the tool answered it.
  static bool Answered(const char* method, const char* element = "VAULTINE:Message") {
    return toolharness::PublishAnswered((std::string(vaultkit::kMethodPrefix) + method).c_str(),
                                        kClient, element);
  }
};

TEST_F(Init, VersionRule) {
  const char* const with11[] = {"1.0", "1.1", nullptr};
  const char* const upper[] = {"1.1", nullptr};
  const char* const without[] = {"1.0", "2.0", nullptr};
  // A manager at "1.0" is accepted whatever it offers. For another version the offered list
  // decides, and there "1.1" is what counts: "9.9" passes with {"1.1"}, while "2.0" fails with
  // {"1.0", "2.0"} although "1.0" is listed. "1.1" as the manager's own version, without a list,
  // is not enough.
  struct Case {
    const char* manager;
    const char* const* offered;
    int result;
  } cases[] = {
      {"1.0", nullptr, VAULTKIT_INIT_OK},
      {"1.1", nullptr, VAULTKIT_INIT_NO_VERSION},
      {"9.9", with11, VAULTKIT_INIT_OK},
      {"9.9", upper, VAULTKIT_INIT_OK},
      {"2.0", without, VAULTKIT_INIT_NO_VERSION},
      {"1.0", without, VAULTKIT_INIT_OK},
  };
  for (const Case& c : cases) {
    VaultRecorder()->Reset();
    // A value that is neither zero nor expected, so that the check of the handle proves
    // vaultkitInit wrote it.
    uint64_t handle = 7;
    EXPECT_EQ(vaultkitInit(Module(), c.manager, c.offered, &handle), c.result) << c.manager;
    if (c.result == VAULTKIT_INIT_OK) {
      EXPECT_EQ(handle, toolharness::kToolHandle);
      vaultkitDestroy();
      EXPECT_EQ(VaultRecorder()->exitCalls, 1);
    } else {
      // Nothing was started.
      EXPECT_EQ(VaultRecorder()->initCalls, 0);
    }
  }
}

// Both rows fail before registration but at different depths. Without a library in the folder the
// engine's init is not reached, so initCalls stays 0; a refusing engine is asked once and returns
// -3. Neither may be followed by an exit call, since no engine was successfully started.
TEST_F(Init, AnEngineThatCannotStartLeavesNothingBehind) {
  const std::string empty = Root() + "/no-engine";
  std::filesystem::create_directories(empty);
  struct Case {
    const char* name;
    std::string folder;
    int initResult;
    int initCalls;
  } cases[] = {
      {"engine missing", empty, 0, 0},
      {"engine start refused", "", -3, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    VaultRecorder()->Reset();
    VaultRecorder()->initResult = c.initResult;
    UseEngineFolder(c.folder);
    Manager().registrations = 0;
    uint64_t handle = 7;
    EXPECT_EQ(vaultkitInit(Module(), "1.0", nullptr, &handle), VAULTKIT_INIT_START_FAILED);
    EXPECT_EQ(handle, 0u);
    EXPECT_EQ(VaultRecorder()->initCalls, c.initCalls);
    EXPECT_EQ(VaultRecorder()->exitCalls, 0);
    EXPECT_EQ(Manager().registrations, 0);
    EXPECT_FALSE(Answered("getConfiguration"));
  }
}

TEST_F(Init, RegistrationAndTeardown) {
  // A refused message table is no failure; a refused tool is.
  LangMgr().SetMode(tvmsgtest::FakeLangMgr::Mode::kFixedError, -7890);
  uint64_t handle = 0;
  ASSERT_EQ(vaultkitInit(Module(), "1.0", nullptr, &handle), VAULTKIT_INIT_OK);
  LangMgr().SetMode(tvmsgtest::FakeLangMgr::Mode::kNormal);
  EXPECT_TRUE(Answered("getConfiguration"));
  // With no job running, by its refusal.
  EXPECT_TRUE(Answered("cancelOperation", "TVX:XError"));
  vaultkitDestroy();
  EXPECT_EQ(VaultRecorder()->exitCalls, 1);
  EXPECT_FALSE(Answered("getConfiguration"));

  Manager().refuseRegistration = true;
  VaultRecorder()->Reset();
  EXPECT_EQ(vaultkitInit(Module(), "1.0", nullptr, &handle), VAULTKIT_INIT_NOT_REGISTERED);
  // The engine was already running when the manager refused, so the failed start has to shut it
  // down again.
  EXPECT_EQ(VaultRecorder()->exitCalls, 1);
  EXPECT_FALSE(Answered("getConfiguration"));
}

TEST_F(Init, DestroyWaitsForAFinishingJob) {
  uint64_t handle = 0;
  ASSERT_EQ(vaultkitInit(Module(), "1.0", nullptr, &handle), VAULTKIT_INIT_OK);
  std::atomic<bool> release{false};
  // Set before the event is published, because the engine copies the script when it admits the
  // job.
  VaultRecorder()->script = [&release](const vaultrec::Script& s) {
    uint64_t written = 0;
    s.callback(VLT_STATUS_BACKUP_PROGRESS, &written, s.userData);
    while (!release) s.waitForCancel();
    return 0;
  };
  KelEvent event(KelGetObject(0x400e4, KelNameToTag("tester")));
  event.setAction(KelString("kastrin.tulvane.vaultine.performBackup"));
  KelDOMElement params(event.getObject(0x40010));
  params.setNodeName(KelString("params"));
  params.set(KelString("Connection"), kClient);
  params.set(KelString("VAULTINE:backupFileName"), KelString("a"));
  event.setParameters(params);
  event.publish();
  // The recording engine's exit does not wait; the tool must, for the
  // worker's last replies.
  std::thread releaser([&release] {
    // The flag goes up before the cancel. RunJob lowers the engine's cancelled flag when a job is
    // admitted, so a cancel that comes earlier is lost, but the script then finds release set and
    // does not wait. In the reverse order the script could miss both and sit out the full wait.
    release = true;
    VLTCancel();
  });
  vaultkitDestroy();
  // Joined before the locals go: the thread refers to release, and destroying a joinable
  // std::thread ends the program.
  releaser.join();
  // With no time allowed for waiting, this holds only if the worker is already gone.
  EXPECT_TRUE(vaultkit::WaitForWorkers(0));
}

}  // namespace
}  // namespace vaultkittest
