// A backup over an existing set with the server killed in it: at the job's
// first reply line, in the middle of an embedded user file, just before the
// new set is put in place and between the renames that put it there. After
// a restart the set under the name restores through the backup tool: the
// old one, or the new one once its renames had begun; nothing the killed
// job left beside it is read as a set.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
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

class BackupKillE2eTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    dir_ = std::make_unique<TempDir>();
    server_ = std::make_unique<Server>(dir_->path());
    server_->console = true;  // the Description goes through the console's probe
    server_->settings = {"q7r.backup.dir = " + Sets().string(),
                         std::string("q7r.server.libdir = ") + E2E_BUILD_DIR + "/lib:" +
                             E2E_PROBE_DIR};
    std::string why;
    started_ = server_->Start(&why);
    why_ = why;
    password_ = server_->password;
    // A user file of a few writes of the set, embedded by the backups that
    // are killed in it.
    fs::create_directories(Sets());
    std::ofstream(Sets() / "user.dat", std::ios::binary) << std::string(3 << 20, 'u');
    std::ofstream(Sets() / "user.lst") << (Sets() / "user.dat").string() << ";";
  }
  static void TearDownTestSuite() {
    if (server_ && started_) {
      EXPECT_EQ(server_->Stop(), 0);
      EXPECT_EQ(server_->SanitizerReport(), "");
    }
    server_.reset();
    dir_.reset();
  }

  void SetUp() override { ASSERT_TRUE(started_) << why_; }

  static fs::path Sets() { return dir_->path() / "sets"; }

  // Starts the server again, with `crashPoint` armed when it is not empty.
  static bool Restart(const std::string& crashPoint) {
    std::vector<std::string> settings = server_->settings;
    if (!crashPoint.empty()) server_->settings.push_back("q7r.test.crashpoint = " + crashPoint);
    std::string why;
    bool ok = server_->Start(&why);
    server_->settings = settings;
    server_->password = password_;
    EXPECT_TRUE(ok) << why;
    return ok;
  }

  ToolClient Client() { return ToolClient(*server_, kAdminName, password_); }
  void Describe(const std::string& text) {
    ASSERT_EQ(ProbeDescribe(*server_, kEntry, text, password_), "netprobe: write (code 0)");
  }
  std::string Described() { return ProbeDescribed(*server_, kEntry, password_); }

  static std::string BackupParams(bool withUserFile) {
    return std::string("<VAULTINE:backupFileName>good.bak</VAULTINE:backupFileName>"
                       "<VAULTINE:logFileName>backup.log</VAULTINE:logFileName>"
                       "<VAULTINE:backupSize>1</VAULTINE:backupSize>"
                       "<VAULTINE:overwriteBackupFile/>") +
           (withUserFile ? "<VAULTINE:backupIncludeFiles/>"
                           "<VAULTINE:includeFileName>user.lst</VAULTINE:includeFileName>"
                         : "");
  }

  static std::unique_ptr<TempDir> dir_;
  static std::unique_ptr<Server> server_;
  static std::string password_;
  static std::string why_;
  static bool started_;
};

std::unique_ptr<TempDir> BackupKillE2eTest::dir_;
std::unique_ptr<Server> BackupKillE2eTest::server_;
std::string BackupKillE2eTest::password_;
std::string BackupKillE2eTest::why_;
bool BackupKillE2eTest::started_ = false;

TEST_F(BackupKillE2eTest, AKilledOverwritingBackupLeavesASetThatRestores) {
  struct Case {
    const char* point;  // "" kills the server at the job's first reply line
    bool newSet;        // the set under the name is the new one
  } cases[] = {{"", false},
               {"backup file", false},
               {"backup set whole", false},
               {"backup set in place", true}};
  int round = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string("killed at \"") + c.point + "\"");
    const std::string good = "in-the-good-set-" + std::to_string(++round);
    const std::string after = "after-the-good-set-" + std::to_string(round);
    Describe(good);
    {
      ToolClient client = Client();
      Immediate i = client.Call(VAULTINE("performBackup"), BackupParams(false));
      ASSERT_FALSE(i.hasCode) << i.body;
      ASSERT_TRUE(client.CollectUntilEnd()) << client.failure();
      Lines lines = client.Take();
      ASSERT_FALSE(AnyStatus(lines)) << ::testing::PrintToString(lines);
    }
    Describe(after);

    if (*c.point) {
      ASSERT_EQ(server_->Stop(), 0);
      ASSERT_TRUE(Restart(c.point));
    }
    {
      ToolClient client = Client();
      client.Call(VAULTINE("performBackup"), BackupParams(true));  // the server may end first
      if (*c.point) {
        EXPECT_EQ(server_->WaitExit(), 128 + 9) << server_->out();
      } else {
        // The first line the job sends, then the kill.
        for (int polls = 0; polls < 20; ++polls) {
          Response r = client.soap().Call("envelix.poll", "<Wait>5</Wait>");
          if (!ReadPoll(r.body).lines.empty()) break;
        }
        EXPECT_EQ(server_->Kill(), 128 + 9);
      }
    }
    ASSERT_TRUE(Restart(""));

    ToolClient client = Client();
    Immediate i = client.Call(VAULTINE("performRestore"),
                              "<VAULTINE:backupFileName>good.bak</VAULTINE:backupFileName>"
                              "<VAULTINE:logFileName>restore.log</VAULTINE:logFileName>"
                              "<VAULTINE:restoreDIB/><VAULTINE:activateDIBafterVerify/>"
                              "<VAULTINE:openDatabaseAfterRestore/><VAULTINE:noVerifyRestore/>");
    ASSERT_FALSE(i.hasCode) << i.body;
    while (client.CollectUntilQuestion()) ASSERT_TRUE(client.AnswerText("")) << client.failure();
    ASSERT_TRUE(client.ended()) << client.failure();
    Lines lines = client.Take();
    EXPECT_FALSE(AnyStatus(lines)) << ::testing::PrintToString(lines);
    EXPECT_EQ(Described(), "read " + (c.newSet ? after : good) + " (code 0)");
    // The restore settled what the killed job left beside the set.
    for (const auto& e : fs::directory_iterator(Sets()))
      EXPECT_EQ(e.path().filename().string().find(".vlt"), std::string::npos) << e.path();
  }
}

}  // namespace
}  // namespace e2e
