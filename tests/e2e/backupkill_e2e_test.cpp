// A backup over an existing set with the server killed in it: at the job's
// first reply line, in the middle of an embedded user file, just before the
// new set is put in place and between the renames that put it there. After
// a restart the set under the name restores through the backup tool: the
// old one, or the new one once its renames had begun; nothing the killed
// job left beside it is read as a set.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "backup_support.h"
#include "server.h"
#include "suite_fixture.h"
#include "tool_client.h"

namespace e2e {
namespace {

namespace fs = std::filesystem;

using Lines = std::vector<std::string>;

class BackupKillE2eTest : public SuiteFixture<BackupKillE2eTest> {
 protected:
  static void SetUpTestSuite() {
    suite_.Start(nullptr, [](Server& s) {
      s.console = true;  // the Description goes through the console's probe
      s.settings = {"q7r.backup.dir = " + (s.work() / "sets").string(),
                    std::string("q7r.server.libdir = ") + E2E_BUILD_DIR + "/lib:" + E2E_PROBE_DIR};
    });
    if (!suite_.started()) return;
    // A user file of a few writes of the set, embedded by the backups that
    // are killed in it.
    fs::create_directories(Sets());
    std::ofstream(Sets() / "user.dat", std::ios::binary) << std::string(3 << 20, 'u');
    std::ofstream(Sets() / "user.lst") << (Sets() / "user.dat").string() << ";";
  }

  static fs::path Sets() { return suite_.server().work() / "sets"; }

  // Starts the server again on its data, with `crashPoint` armed when it is
  // not empty.
  void Restart(const std::string& crashPoint) {
    const std::vector<std::string> settings = server_->settings;
    const std::string password = server_->password;
    if (!crashPoint.empty()) server_->settings.push_back("q7r.test.crashpoint = " + crashPoint);
    StartAgain(*server_);
    server_->settings = settings;
    server_->password = password;
  }

  void Describe(const std::string& text) {
    ASSERT_EQ(ProbeDescribe(*server_, kEntry, text, server_->password), "netprobe: write (code 0)");
  }
  std::string Described() { return ProbeDescribed(*server_, kEntry, server_->password); }

  static std::string BackupParams(bool withUserFile) {
    return std::string("<VAULTINE:backupFileName>good.bak</VAULTINE:backupFileName>"
                       "<VAULTINE:logFileName>backup.log</VAULTINE:logFileName>"
                       "<VAULTINE:backupSize>1</VAULTINE:backupSize>"
                       "<VAULTINE:overwriteBackupFile/>") +
           (withUserFile ? "<VAULTINE:includeFileName>user.lst</VAULTINE:includeFileName>" : "");
  }
};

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
      ToolClient& client = Admin();
      Immediate i = client.Call(VAULTINE("performBackup"), BackupParams(false));
      ASSERT_FALSE(i.hasCode) << i.body;
      ASSERT_TRUE(client.CollectUntilEnd()) << client.failure();
      Lines lines = client.Take();
      ASSERT_FALSE(AnyStatus(lines)) << ::testing::PrintToString(lines);
    }
    Describe(after);

    if (*c.point) {
      ASSERT_EQ(server_->Stop(), 0);
      ASSERT_NO_FATAL_FAILURE(Restart(c.point));
    }
    {
      ToolClient& client = Admin();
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
    ASSERT_NO_FATAL_FAILURE(Restart(""));

    ToolClient& client = Admin();
    Lines lines;
    std::string why;
    ASSERT_TRUE(RestoreToEnd(client,
                             "<VAULTINE:backupFileName>good.bak</VAULTINE:backupFileName>"
                             "<VAULTINE:logFileName>restore.log</VAULTINE:logFileName>"
                             "<VAULTINE:restoreDIB/><VAULTINE:activateDIBafterVerify/>"
                             "<VAULTINE:openDatabaseAfterRestore/><VAULTINE:noVerifyRestore/>",
                             &lines, &why))
        << why;
    EXPECT_FALSE(AnyStatus(lines)) << ::testing::PrintToString(lines);
    EXPECT_EQ(Described(), "read " + (c.newSet ? after : good) + " (code 0)");
    // The restore put a set the killed job had recorded in place. Files it
    // never recorded are left for the next backup of that set to drop: a
    // restore deletes nothing.
    for (const auto& e : fs::directory_iterator(Sets())) {
      const std::string name = e.path().filename().string();
      EXPECT_EQ(name.find(c.newSet ? ".vlt" : ".vltdone"), std::string::npos) << e.path();
    }
  }
}

}  // namespace
}  // namespace e2e
