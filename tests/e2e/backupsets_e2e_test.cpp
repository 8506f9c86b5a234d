// A set written by the console's backup module restores through the backup
// tool over /SOAP, and one the tool writes restores through the console:
// both lie in "q7r.backup.dir" under the same relative names, in one format.
// One server on the sample tree serves both; the administrator's
// "Description" marks the directory's state at each backup and is read back
// through the directory client once the other side restored the set.
#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "backup_support.h"
#include "server.h"
#include "tool_client.h"

namespace e2e {
namespace {

namespace fs = std::filesystem;

using Lines = std::vector<std::string>;

class BackupSetsE2eTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    suite_.Start(nullptr, [](Server& s) {
      s.console = true;
      s.settings = {"q7r.backup.dir = " + (s.work() / "sets").string(),
                    std::string("q7r.server.libdir = ") + E2E_BUILD_DIR + "/lib:" + E2E_PROBE_DIR};
    });
    if (suite_.started()) {
      pipe_ = std::make_unique<ResultPipe>();
      piped_ = pipe_->Open(suite_.server().work());
    }
  }
  static void TearDownTestSuite() {
    std::string report;
    if (suite_.started()) EXPECT_EQ(suite_.Stop(&report), 0) << suite_.err();
    EXPECT_EQ(report, "") << suite_.err();
    pipe_.reset();
  }

  void SetUp() override {
    ASSERT_TRUE(suite_.started()) << suite_.why();
    ASSERT_TRUE(piped_);
  }

  static Server& server() { return suite_.server(); }
  static fs::path Sets() { return server().work() / "sets"; }

  void Describe(const std::string& text) {
    ASSERT_EQ(ProbeDescribe(server(), kEntry, text, server().password), "netprobe: write (code 0)");
  }
  std::string Described() { return ProbeDescribed(server(), kEntry, server().password); }

  // A console command of the backup module and the result it handed on.
  int Command(const std::string& line) {
    if (!server().Send(line)) return ResultPipe::kNone;
    return pipe_->Next();
  }

  ToolClient Client() { return ToolClient(server(), kAdminName, server().password); }

  static SuiteServer suite_;
  static std::unique_ptr<ResultPipe> pipe_;
  static bool piped_;
};

SuiteServer BackupSetsE2eTest::suite_;
std::unique_ptr<ResultPipe> BackupSetsE2eTest::pipe_;
bool BackupSetsE2eTest::piped_ = false;

TEST_F(BackupSetsE2eTest, AConsoleSetRestoresThroughTheTool) {
  Describe("at-the-console-backup");
  ASSERT_EQ(Command("vaultrun backup -f console.bak -l console.log"), 0) << server().out();
  ASSERT_TRUE(fs::is_regular_file(Sets() / "console.bak")) << server().out();
  Describe("after-the-console-backup");

  // The live directory is ahead of the set, so it is not compared with it.
  ToolClient client = Client();
  // An engine that asks for incrementals gets none.
  Lines lines;
  std::string why;
  ASSERT_TRUE(RestoreToEnd(client,
                           "<VAULTINE:backupFileName>console.bak</VAULTINE:backupFileName>"
                           "<VAULTINE:logFileName>tool-restore.log</VAULTINE:logFileName>"
                           "<VAULTINE:restoreDIB/><VAULTINE:activateDIBafterVerify/>"
                           "<VAULTINE:openDatabaseAfterRestore/><VAULTINE:noVerifyRestore/>",
                           &lines, &why))
      << why;
  EXPECT_FALSE(AnyStatus(lines)) << ::testing::PrintToString(lines);
  EXPECT_EQ(lines.back(), kEnd);
  EXPECT_EQ(Described(), "read at-the-console-backup (code 0)");
}

TEST_F(BackupSetsE2eTest, AToolSetRestoresThroughTheConsole) {
  Describe("at-the-tool-backup");
  ToolClient client = Client();
  Immediate i = client.Call(VAULTINE("performBackup"),
                            "<VAULTINE:backupFileName>tool.bak</VAULTINE:backupFileName>"
                            "<VAULTINE:logFileName>tool.log</VAULTINE:logFileName>");
  ASSERT_EQ(i.status, 200);
  ASSERT_FALSE(i.hasCode) << i.body;
  ASSERT_TRUE(client.CollectUntilEnd()) << client.failure();
  const Lines lines = client.Take();
  ASSERT_FALSE(AnyStatus(lines)) << ::testing::PrintToString(lines);
  ASSERT_TRUE(fs::is_regular_file(Sets() / "tool.bak"));
  Describe("after-the-tool-backup");

  // Restored, activated and opened without the comparison (-n), by the
  // relative name the tool was given.
  ASSERT_EQ(Command("vaultrun restore -f tool.bak -l console-restore.log -r -a -o -n"), 0)
      << server().out() << tvtest::ReadFile(Sets() / "console-restore.log");
  EXPECT_EQ(Described(), "read at-the-tool-backup (code 0)");
  EXPECT_EQ(server().out().find("VAULTRUN error!"), std::string::npos) << server().out();
}

}  // namespace
}  // namespace e2e
