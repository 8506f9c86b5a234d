// The engine's texts in English (no language library) and in the server's
// language (library present), error texts, and the configuration calls.
#include <unistd.h>

#include <cstdlib>

#include "engine_fixture.h"

namespace vaulttest {
namespace {

// The length goes in as the buffer's size and comes back as the text's length without a
// terminator; counting one would break the exact comparisons below. A null language asks for the
// engine's own.
std::string ErrorText(int code, const char* language = nullptr) {
  char text[256];
  uint32_t length = sizeof text;
  EXPECT_EQ(VLTgetErrorMessage(text, &length, code, language), 0);
  return std::string(text, length);
}

TEST_F(EngineTest, EnglishTextsWithoutTheLanguageLibrary) {
  ASSERT_EQ(Backup(0, Set()), 0);
  EXPECT_TRUE(reports_.has("Backup type: Full"));
  // The last digit is left off, so a run of 0 to 9 seconds passes.
  EXPECT_TRUE(reports_.has("Completion time 00:00:0"));
  EXPECT_TRUE(reports_.has("Log file name: " + Log()));
  EXPECT_EQ(ErrorText(VLT_ERR_CANCELED), "Backup/Restore operation canceled!");
  EXPECT_EQ(ErrorText(VLT_ERR_VERIFY), "Verification failed.  Please see log file.");
  // A directory code a restore ends with says what was found and what to do.
  const std::string behind = ErrorText(-6034);
  EXPECT_NE(behind.find("would lose them"), std::string::npos) << behind;
  EXPECT_NE(behind.find("override the verification."), std::string::npos) << behind;
  EXPECT_NE(ErrorText(-5997).find("could not be opened"), std::string::npos);
  EXPECT_NE(ErrorText(-715).find("damaged or cut short"), std::string::npos);
  EXPECT_NE(ErrorText(-6036).find("another directory"), std::string::npos);
  // Two kinds of code without a text: this one gets a stock sentence, the next an empty string,
  // and both calls still return 0.
  EXPECT_EQ(ErrorText(-6035), "No message available");
  EXPECT_EQ(ErrorText(-11), "");
}

TEST_F(EngineTest, LogOpenFailureIsReportedToTheCaller) {
  int rc = VLTperformBackup(1, 0, 0, nullptr, Set().c_str(), (root_ / "no/such/dir/x.log").c_str(),
                            nullptr, nullptr, Callback, nullptr, &reports_);
  EXPECT_EQ(rc, VLT_ERR_LOG_OPEN);
  // With no log to write to, the callback is the only way these lines reach the caller.
  EXPECT_TRUE(reports_.has("Error!: -2"));
  EXPECT_TRUE(reports_.has("Unable to open log file!"));
  // The log is opened before the set is created, so a failed open leaves no set behind.
  EXPECT_FALSE(fs::exists(Set()));
}

// Restarts the engine with German catalogues in reach. Library path, catalogues, working directory
// and LANG must all be in place before VLTInit.
class ServerLanguageTest : public EngineTest {
 protected:
  void SetUp() override {
    EngineTest::SetUp();
    // The base fixture has already started the engine; without this exit the VLTInit below would
    // only raise the usage count.
    VLTExit();
    // The build tree's lib/ holds the language library (bin/ is beside it).
    const char* build = std::getenv("TULVANE_BUILD_DIR");
    // Without the variable the tree is found from the running program: /b/bin/test gives /b after
    // two steps up.
    fs::path tree = build ? fs::path(build) : fs::read_symlink("/proc/self/exe").parent_path().parent_path();
    fake::Dir().params["q7r.server.libdir"] = (tree / "lib").string();
    // The library's resource path is "../lang", seen from the working directory.
    WriteFile(root_ / "lang" / "vaultcore_de.msg",
              "40\tSicherungstyp: Voll\n3\tDauer %02d[1]:%02d[2]:%02d[3]\n");
    // Directory codes are looked up in this second catalogue. Both hold just a few entries, so
    // other texts have to fall back to English.
    WriteFile(root_ / "lang" / "common_de.msg", "-6034\tZeitvektoren weichen ab\n");
    fs::create_directories(root_ / "work");
    old_ = fs::current_path();
    fs::current_path(root_ / "work");
    setenv("LANG", "de_DE.UTF-8", 1);
    ASSERT_EQ(VLTInit(nullptr), 0);
  }
  void TearDown() override {
    unsetenv("LANG");
    // The working directory belongs to the whole process, so it is put back for later tests. The
    // path is empty if SetUp ended before saving it.
    if (!old_.empty()) fs::current_path(old_);
    EngineTest::TearDown();
  }
  fs::path old_;
};

TEST_F(ServerLanguageTest, TextsComeFromTheServerCataloguesWithEnglishForTheRest) {
  ASSERT_EQ(Backup(0, Set()), 0);
  EXPECT_TRUE(reports_.has("Sicherungstyp: Voll"));
  EXPECT_TRUE(reports_.has("Dauer 00:00:0"));
  EXPECT_TRUE(reports_.has("Backup completed successfully"));  // from the registered table
  EXPECT_EQ(ErrorText(-6034), "Zeitvektoren weichen ab");
  // A fixed-size record, not a plain string: the language code stands at offset 0 and the
  // character set at offset 6, after two letters and four zero bytes.
  char english[56] = "en\0\0\0\0UTF-8";
  EXPECT_NE(ErrorText(-6034, english).find("would lose them"), std::string::npos);
  EXPECT_EQ(ErrorText(VLT_ERR_BUSY, english), "Backup process busy!");
}

TEST_F(EngineTest, ConfigurationCallsReachTheDirectory) {
  fake::Dir().setFlagsCalls.clear();
  EXPECT_EQ(VLTsetConfig(VLT_CONFIG_SWITCH_RFL | VLT_CONFIG_SWITCH_STREAMS, nullptr, 0, 0), 0);
  // Switch bits without their matching ON bits turn both settings off, with one directory call for
  // each switch.
  EXPECT_EQ(fake::Dir().setFlagsCalls, (std::vector<uint64_t>{0xa, 0xa}));
  EXPECT_EQ(VLTsetConfig(VLT_CONFIG_SWITCH_RFL | VLT_CONFIG_RFL_ON | VLT_CONFIG_SWITCH_STREAMS |
                             VLT_CONFIG_STREAMS_ON | VLT_CONFIG_ROLL_RFL,
                         nullptr, 0, 0),
            0);
  EXPECT_EQ(fake::Dir().rollCount, 1);
  EXPECT_EQ(VLTsetConfig(VLT_CONFIG_RFL_SIZES, nullptr, 0, 500), 0);
  // A minimum of 0 becomes 100000, while the maximum of 500 goes through as given even though it
  // is smaller.
  EXPECT_EQ(fake::Dir().lastRflLimits[0], 100000u);
  EXPECT_EQ(fake::Dir().lastRflLimits[1], 500u);
  EXPECT_EQ(VLTsetConfig(VLT_CONFIG_RFL_DIRECTORY, (root_ / "missing").c_str(), 0, 0),
            VLT_ERR_BAD_DIRECTORY);
  ASSERT_EQ(VLTsetConfig(VLT_CONFIG_RFL_DIRECTORY, root_.c_str(), 0, 0), 0);

  int flags = 0;
  char dir[256];
  uint32_t minimum = 0, maximum = 0, last = 0, current = 0;
  ASSERT_EQ(VLTgetConfig(&flags, dir, sizeof dir, &minimum, &maximum, &last, &current), 0);
  // The flags read back are those of the second call above; the calls for sizes and directory have
  // not disturbed them.
  EXPECT_EQ(flags, VLT_CONFIG_RFL_ON | VLT_CONFIG_STREAMS_ON);
  EXPECT_EQ(std::string(dir), root_.string());
  EXPECT_EQ(minimum, 100000u);
  EXPECT_EQ(current, 1u);
}

TEST_F(EngineTest, RollForwardDirectoryMustHoldLogs) {
  fs::create_directories(root_ / "empty");
  EXPECT_EQ(Restore(VLT_RESTORE_OVERRIDE, nullptr, (root_ / "empty").c_str()), VLT_ERR_NO_LOGS);
  std::string tooLong(300, 'd');
  // A name of 300 characters is refused for its length, with another code than a directory that
  // merely holds no logs.
  EXPECT_EQ(Restore(VLT_RESTORE_OVERRIDE, nullptr, tooLong.c_str()), VLT_ERR_BUFFER);
}

TEST_F(EngineTest, UsageCountKeepsTheEngineUntilTheLastExit) {
  // The fixture's SetUp holds the first use. The first exit therefore only lowers the count, and
  // the second one stops the engine.
  ASSERT_EQ(VLTInit(nullptr), 0);  // two users now
  VLTExit();
  EXPECT_EQ(Backup(0, Set()), 0);  // still started
  VLTExit();
  EXPECT_EQ(Backup(0, Set()), VLT_ERR_BUSY);  // stopped: no job mutex
  ASSERT_EQ(VLTInit(nullptr), 0);  // for TearDown
}

}  // namespace
}  // namespace vaulttest
