// The console command against a recording engine: each line of the table
// is run whole (help, binding, echo, dispatch, failure texts, hand-off) and
// its printed text, result, and the engine call it made are compared.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "command.h"

namespace {

namespace fs = std::filesystem;
using vaultrun::RunCommand;

// ---- a recording engine ---------------------------------------------------

struct Call {
  std::string name;  // "" when the engine was not called
  // The tests expect 1 here from a backup and 2 from a restore; the other calls leave it 0.
  uint32_t api = 0;
  uint32_t flags = 0;
  uint64_t sizeMB = 0;
  std::string backupFile, logFile, includeFile, password, directory, incremental;
  // Kept apart from backupFile, where a null pointer shows up only as the text "(null)".
  bool nullBackupFile = false;
  uint32_t minimum = 0, maximum = 0;
};

// Holds just the latest engine call: each fake replaces the whole record. A test that runs several
// commands must reset it first if it wants to prove that a later one made no call.
Call g_call;
int g_result = 0;        // what the engine returns
int g_bindResult = 0;    // what binding returns
// With 0x40 the command prints the roll forward log status as ON and the stream file status as
// OFF.
int g_configFlags = 0x40;  // the flags the engine's getconfig reports
int g_binds = 0, g_releases = 0;
std::string g_answer;    // a question's answer after the callback

// Starts from an empty Call, so no value of an earlier call survives in a field that the present
// fake does not fill.
Call Named(const char* name, uint32_t api = 0, uint32_t flags = 0) {
  Call c;
  c.name = name;
  c.api = api;
  c.flags = flags;
  return c;
}

// Building a std::string from a null pointer is undefined, so null becomes a visible text that can
// be compared like any other value.
std::string Text(const char* s) { return s ? s : "(null)"; }

// A file that cannot be opened reads as "", the same as an empty one.
std::string ReadAll(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// A job reports a log line, a debug text and a question through the callback.
void Report(VLTStatusCallback callback, void* userData) {
  // 8 is the number of characters in "log line". The text carries no line break, yet the tests
  // expect one after it, so the break has to come from the command's callback.
  VLTLogLine line{8, "log line"};
  callback(VLT_STATUS_LOG_LINE, &line, userData);
  // The percent signs are there on purpose: the tests expect "50% %s done" unchanged, which fails
  // if the callback uses the text as a format. The cast is needed because the callback takes a
  // plain void pointer.
  callback(VLT_STATUS_DEBUG_TEXT, const_cast<char*>("50% %s done\n"), userData);
  char answer[1024] = "";
  char question[] = "Overwrite?";
  // 10 is the length of "Overwrite?". The answer buffer starts empty and is passed with its full
  // size, so a callback that writes nothing leaves an empty answer.
  VLTQuestion q{10, question, sizeof answer, answer, VLT_QUESTION_YES_NO};
  callback(VLT_STATUS_QUESTION, &q, userData);
  // Copied into a global because the buffer ends with this function. An empty result differs from
  // the "unset" of SetUp, which shows that the question was really asked.
  g_answer = answer;
}

// Records its arguments, then plays a job through Report only when it is to succeed. A failing
// backup therefore prints nothing between the echo and the error line.
int FakeBackup(uint32_t api, uint32_t flags, uint64_t sizeMB, int* elapsed, const char* backupFile,
               const char* logFile, const char* includeFile, const char* password,
               VLTStatusCallback callback, const char* language, void* userData) {
  g_call = Named("backup", api, flags);
  g_call.sizeMB = sizeMB;
  g_call.backupFile = Text(backupFile);
  g_call.logFile = Text(logFile);
  g_call.includeFile = Text(includeFile);
  g_call.password = Text(password);
  // The pointer itself must be valid although this fake never writes through it.
  EXPECT_NE(elapsed, nullptr);
  EXPECT_EQ(language, nullptr);
  if (g_result == 0) Report(callback, userData);
  return g_result;
}

// Unlike the backup, it reports nothing through the callback, so the restore rows of the table
// expect no text between the echo and the result.
int FakeRestore(uint32_t api, uint32_t flags, int*, const char* backupFile, const char* logFile,
                const char* rflDirectory, const char* tempDirectory, const char* password,
                VLTStatusCallback, const char*, void*, char* incremental) {
  g_call = Named("restore", api, flags);
  g_call.nullBackupFile = backupFile == nullptr;
  g_call.backupFile = Text(backupFile);
  g_call.logFile = Text(logFile);
  g_call.directory = Text(rflDirectory);
  g_call.password = Text(password);
  g_call.incremental = Text(incremental);
  EXPECT_EQ(tempDirectory, nullptr);
  return g_result;
}

// Fills every output even when g_result is an error. The failure test can then show that the
// command prints none of these values once the call has failed.
int FakeGetConfig(int* flags, char* directory, uint32_t size, uint32_t* minimum, uint32_t* maximum,
                  uint32_t* lastNotUsed, uint32_t* current) {
  g_call = Named("getconfig");
  // The flags word has to arrive cleared, and the directory buffer with its size of 1024, which
  // leaves ample room for the strcpy below.
  EXPECT_EQ(*flags, 0);
  EXPECT_EQ(size, 1024u);
  *flags = g_configFlags;
  std::strcpy(directory, "/var/rfl/");
  *minimum = 4096;
  *maximum = 4294967295u;
  *lastNotUsed = 0x1f;
  *current = 0x20;
  return g_result;
}

int FakeSetConfig(uint32_t flags, const char* directory, uint32_t minimum, uint32_t maximum) {
  g_call = Named("setconfig", 0, flags);
  g_call.directory = Text(directory);
  g_call.minimum = minimum;
  g_call.maximum = maximum;
  return g_result;
}

void FakeCancel() { g_call = Named("cancel"); }

// Counts attempts, failed ones included, and leaves the calls empty on failure. A command that
// went on regardless would call through a null pointer.
int Bind(void*, vaultrun::EngineCalls* calls) {
  ++g_binds;
  if (g_bindResult != 0) return g_bindResult;
  calls->performBackup = FakeBackup;
  calls->performRestore = FakeRestore;
  calls->getConfig = FakeGetConfig;
  calls->setConfig = FakeSetConfig;
  calls->cancel = FakeCancel;
  return 0;
}

void Release(void*) { ++g_releases; }

// Appends, since one command writes several texts; the context is the string that Run put into its
// Output.
void Collect(void* context, const char* text) { *static_cast<std::string*>(context) += text; }

// ---- fixture ----------------------------------------------------------------

class CommandTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // A writable array, because mkdtemp replaces the six X characters in place.
    char pattern[] = "/tmp/vaultrun-test-XXXXXX";
    ASSERT_NE(::mkdtemp(pattern), nullptr);
    dir_ = pattern;
    ASSERT_EQ(Pmx_AllocMemTag(nullptr, &tag_), 0);
    // Has no trailing slash, so the command must add one: "set.bak" is expected to become
    // "/srv/backup/set.bak".
    settings_.baseDirectory = "/srv/backup";
    settings_.tag = tag_;
    // Settings keeps only a char pointer, so the member string has to live as long as the settings
    // and must not change without the pointer being set again.
    handOff_ = dir_.string();
    settings_.handOffDirectory = handOff_.c_str();
    // The recording engine lives in globals that outlast a test; without this reset the counts and
    // results of one test would leak into the next.
    g_call = Call{};
    g_result = g_bindResult = g_binds = g_releases = 0;
    g_configFlags = 0x40;
    g_answer = "unset";
  }
  void TearDown() override {
    // Starts at 1 so that a statistics call that fills in nothing fails the check instead of
    // passing it.
    uint64_t blocks = 1, bytes = 0;
    // Has to come before the tag is freed, as the tag is what the counts are asked from.
    Pmx_MemTagStats(tag_, &blocks, &bytes);
    EXPECT_EQ(blocks, 0u) << "a command left buffers behind";
    Pmx_FreeMemTag(&tag_);
    fs::remove_all(dir_);
  }

  // Clears the text first because Collect appends, so `printed` holds the output of this one
  // command. The Output and EngineSource are locals, which is enough because RunCommand finishes
  // its work before it returns.
  int Run(const std::string& line, std::string* printed, bool tooLong = false) {
    printed->clear();
    const vaultrun::Output out{Collect, printed};
    const vaultrun::EngineSource engine{Bind, Release, nullptr};
    return RunCommand(line.c_str(), tooLong, engine, out, settings_);
  }

  // The 4 bytes in "vaultrun.err", or "none".
  std::string ErrFile() {
    // Reads the code in the machine's own byte order, as it was written. A missing file and one
    // shorter than 4 bytes both give "none"; a longer file is not noticed here, so the size has a
    // check of its own in the pipe test.
    std::ifstream in(dir_ / "vaultrun.err", std::ios::binary);
    int code = 0;
    if (!in.read(reinterpret_cast<char*>(&code), sizeof code)) return "none";
    return std::to_string(code);
  }

  fs::path dir_;
  std::string handOff_;
  Pmx_MemTag_t* tag_ = nullptr;
  vaultrun::Settings settings_;
};

// Expected after the echo for results 1 and -1, and without an echo when the line was too long.
constexpr char kHint[] = "Command line error!\nRun \"VAULTRUN help\" to get command line help.\n";

// Compared whole, so a changed letter, blank or line break in the command's help fails the test.
const std::string kRestoreHelp =
    "Perform an Arbolith restore\n"
    " restore -f<file name> -l<file name> [-d<directory name>][-i<file list>][-r][-a][-o][-u][-n][-v][-k]\n"
    "  -f Backup file name\n  -l Log file name\n  -d Roll forward log directory\n"
    "  -i Comma seperated list of incremental files in order\n  -e Restore VESK files\n"
    "  -u Restore user included files\n  -r Restore DIB set\n  -a Activate DIB after verify\n"
    "  -o Open database when finished\n  -n Do not verify database after restore\n"
    "  -v Override restore\n  -k Remove lockout on database\n"
    "  -s Do not reset Roll forward log after restore(to be used for default RFL location)\n";

const std::string kSetconfigHelp =
    "Set backup configuration\n"
    " setconfig [-L|-l][-T|-t][-r <directory name>][-n <size>][-m <size>][-s]\n"
    "  -L Start keeping roll forward logs\n  -l Stop keeping roll forward logs\n"
    "  -T Start logging of stream files\n  -t Stop logging of stream files\n"
    "  -r Set roll forward log directory\n  -n Set minimum roll forward log size\n"
    "  -m Set maximum roll forward log size\n  -s Start a new roll forward log\n";

// Also expected for a topic the command does not know, as in "help nothing".
const std::string kGeneralHelp =
    "VAULTRUN HELP\nTo get help on a specific function type \"help <function name>\"\n"
    " Current functions:\n  backup\n  restore\n  restadv\n  getconfig\n  setconfig\n  cancel\n";

const std::string kBackupHelpStart = "Perform an Arbolith backup\n";

// The console lines README.md gives run as written: the console hands the
// module the whole line, so each must be a command the module takes (a
// comment after it would be read as more of its arguments).
TEST_F(CommandTest, TheReadmeConsoleLinesRunAsWritten) {
  std::ifstream readme(TULVANE_README);
  ASSERT_TRUE(readme) << TULVANE_README;
  std::vector<std::string> lines;
  bool inBlock = false;
  for (std::string line; std::getline(readme, line);) {
    // rfind with position 0 tests for a prefix. A fence line flips the state and is itself never a
    // command; text outside the fences is ignored.
    if (line.rfind("```", 0) == 0) {
      inBlock = !inBlock;
      continue;
    }
    if (inBlock && line.rfind("vaultrun ", 0) == 0) lines.push_back(line);
  }
  // Without this a README with no console lines would pass, since the loop below would have
  // nothing to check.
  ASSERT_FALSE(lines.empty());
  for (const std::string& line : lines) {
    SCOPED_TRACE(line);
    std::string printed;
    // Cuts the module name but keeps the blank after it, the same form of text that the module's
    // load passes on.
    Run(line.substr(std::strlen("vaultrun")), &printed);
    EXPECT_EQ(printed.find("Command line error!"), std::string::npos) << printed;
    EXPECT_NE(g_call.name, "") << printed;
  }
}

TEST_F(CommandTest, HelpFormsPrintTheirTextAndHandOnZeroWithoutTheEngine) {
  // The rows cover the loose forms: "?" in place of "help", a blank after it or none, a topic
  // joined to "help", and words after the topic, which are ignored.
  const struct {
    const char* line;
    std::string text;
  } cases[] = {
      {" help restore", kRestoreHelp},
      {" ?setconfig", kSetconfigHelp},
      {" ? setconfig -x", kSetconfigHelp},
      {" help", kGeneralHelp},
      {"   help   nothing", kGeneralHelp},
      {" helpcancel", "Cancel running backup or restore operation\n cancel No options needed\n"},
      {" help getconfig", "Retrieve backup configuration\n getconfig No options needed\n"},
      {" help restadv",
       "Advanced restore options\n restadv -l<file name> [-o][-n][-v][-m][-k]\n  -l Log file name\n"
       "  -o Open database when finished\n  -n Try to verify a previously failed restore\n"
       "  -v Override restore\n  -m Remove restored DIB files\n  -k Remove lockout on database\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    std::string printed;
    EXPECT_EQ(Run(c.line, &printed), 0);
    EXPECT_EQ(printed, c.text);
    // Help must work where the engine cannot be bound, so no bind may even be tried; the result 0
    // is handed on all the same.
    EXPECT_EQ(g_binds, 0);
    EXPECT_EQ(ErrFile(), "0");
  }
  std::string printed;
  ASSERT_EQ(Run(" help backup", &printed), 0);
  EXPECT_EQ(printed.rfind(kBackupHelpStart, 0), 0u) << printed;
  EXPECT_NE(printed.find("  -a Delete old roll forward log files in current RFL directory\n"),
            std::string::npos);
  // 9 is the eight rows of the table plus the "help backup" run. The release is called even though
  // nothing was bound.
  EXPECT_EQ(g_releases, 9) << "every command releases, bound or not";
}

// One command run through a recording engine.
struct CommandCase {
  const char* line;
  int result;
  // Not used for results 1 and -1, where the test builds the hint and the error line itself.
  const char* printedAfterEcho;  // what follows "Command line ...\nProcessing command line\n"
  const char* call;              // the engine call made ("" none)
  // Compared only when an engine call is expected.
  uint32_t flags;
  const char* echoed = nullptr;  // the echo, when it is not the line itself
};

TEST_F(CommandTest, CommandsRunWithTheirFlagsOrEndWithTheirResult) {
  const std::string hint = kHint;
  // The restore rows show toggling: from 0x30, "-o -n" gives 0x0, and "-o -o" comes back to 0x30.
  // "backupx" gives 1 and not -1, because the name is matched as a prefix and the "x" is then a
  // stray argument. "-bw" gives 1 because letters cannot be joined, while a lone "-" is accepted.
  // A word starting with "-" does not count as the value of -e, -s or -m, so "-s -w" gives 11.
  const CommandCase cases[] = {
      // backup: each flag, the default full backup, the size.
      {" backup -f set -l log", 0, "log line\n50% %s done\n", "backup", 0x0},
      {" backup -f set -l log -b -c -o -d -i -t -w -S -a", 0, "log line\n50% %s done\n", "backup", 0x5CF},
      {" backup -fset -llog -u inc", 0, "log line\n50% %s done\n", "backup", 0x20},
      {" backup -f set -l log -s abc", 0, "log line\n50% %s done\n", "backup", 0x0},
      {" backup -f set -l log -e", 4, "Enter Password along with the (-e) option!\nVAULTRUN error! 4\n", "", 0},
      {" backup -f set -l log -e -w", 4, "Enter Password along with the (-e) option!\nVAULTRUN error! 4\n", "", 0,
       " backup -f set -l log -e XX"},
      {" backup -f -l log", 4, "VAULTRUN error! 4\n", "", 0},
      {" backup -f set -l", 4, "VAULTRUN error! 4\n", "", 0},
      {" backup -f set -l log -s", 11, "VAULTRUN error! 11\n", "", 0},
      {" backup -f set -l log -s -w", 11, "VAULTRUN error! 11\n", "", 0},
      {" backup -f set -l log stray", 1, "", "", 0},
      {" backup -f set -x", 1, "", "", 0},
      {" backup -f set -bw", 1, "", "", 0},
      {" backupx", 1, "", "", 0},
      {" backup -f set -l log -", 0, "log line\n50% %s done\n", "backup", 0x0},
      // restore: starts at 0x30; -o and -n toggle.
      {" restore -f set -l log", 0, "", "restore", 0x30},
      {" restore -f set -l log -o -n", 0, "", "restore", 0x0},
      {" restore -f set -l log -o -o", 0, "", "restore", 0x30},
      {" restore -f set -l log -r -a -o", 0, "", "restore", 0x1A0},
      {" restore -f set -l log -u -v -k -s", 0, "", "restore", 0x1471},
      {" restore -f set -l log -d", 4, "VAULTRUN error! 4\n", "", 0},
      {" restore -f set -l log -i", 4, "VAULTRUN error! 4\n", "", 0},
      {" restore -f set -l log -e", 4, "Enter Password along with the (-e) option!\nVAULTRUN error! 4\n", "", 0},
      {" restore -f set -l log -c", 1, "", "", 0},
      // restadv: starts at 0x10.
      {" restadv -l log -n", 0, "", "restore", 0x12},
      {" restadv -l log -o -v -m -k", 0, "", "restore", 0x640},
      {" restadv -l log -f set", 1, "", "", 0},
      // setconfig and the other commands.
      {" setconfig -L -T -r /rfl -n 5 -m 9 -s", 0, "Setconfig initiated.\nIt will take some time!!!",
       "setconfig", 0xDF},
      {" setconfig -l -t", 0, "Setconfig initiated.\nIt will take some time!!!", "setconfig", 0x3},
      {" setconfig -n", 11, "VAULTRUN error! 11\n", "", 0},
      {" setconfig -m -s", 11, "VAULTRUN error! 11\n", "", 0},
      {" setconfig -r", 4, "VAULTRUN error! 4\n", "", 0},
      {" cancel whatever", 0, "", "cancel", 0},
      {" frobnicate -f set", -1, "", "", 0},
      {" ", -1, "", "", 0},
  };
  for (const CommandCase& c : cases) {
    SCOPED_TRACE(c.line);
    // Otherwise a row that expects no call would still see the call of the row before it.
    g_call = Call{};
    std::string printed;
    EXPECT_EQ(Run(c.line, &printed), c.result);
    // The line keeps its leading blank, so two blanks stand between "Command line" and the
    // command's name.
    std::string expected = std::string("Command line ") + (c.echoed ? c.echoed : c.line) +
                           "\nProcessing command line\n";
    if (c.result == 1 || c.result == -1) {
      expected += hint + "VAULTRUN error! " + std::to_string(c.result) + "\n";
    } else {
      expected += c.printedAfterEcho;
    }
    EXPECT_EQ(printed, expected);
    EXPECT_EQ(g_call.name, c.call);
    if (*c.call) EXPECT_EQ(g_call.flags, c.flags) << std::hex << g_call.flags;
    EXPECT_EQ(ErrFile(), std::to_string(c.result));
  }
}

TEST_F(CommandTest, EngineCallsGetTheirValuesWithRelativeNamesUnderTheBackupDirectory) {
  std::string printed;
  // Mixes relative names with an absolute one: only the relative ones may be placed under the
  // backup directory.
  ASSERT_EQ(Run(" backup -f set.bak -l /abs/log -u inc -s 12 -e secret", &printed), 0) << printed;
  EXPECT_EQ(g_call.api, 1u);
  EXPECT_EQ(g_call.backupFile, "/srv/backup/set.bak");
  EXPECT_EQ(g_call.logFile, "/abs/log");
  EXPECT_EQ(g_call.includeFile, "/srv/backup/inc");
  EXPECT_EQ(g_call.sizeMB, 12u);
  EXPECT_EQ(g_call.password, "secret");
  // 0x220 is 0x20, which the table shows for -u, plus 0x200, which comes with -e; the size given
  // by -s adds no flag.
  EXPECT_EQ(g_call.flags, 0x220u);
  // The question went unanswered, so the engine reads it as no.
  EXPECT_EQ(g_answer, "");

  // The list given to -i is split at its commas and each name is placed on its own: "a" and "c" go
  // under the backup directory, while "/b" stays as it is.
  ASSERT_EQ(Run(" restore -f set.bak -l log -d rfl -i a,/b,c", &printed), 0);
  EXPECT_EQ(g_call.api, 2u);
  EXPECT_EQ(g_call.backupFile, "/srv/backup/set.bak");
  EXPECT_EQ(g_call.directory, "/srv/backup/rfl");
  EXPECT_EQ(g_call.incremental, "/srv/backup/a,/b,/srv/backup/c");
  // Without -e the engine gets an empty password, not a null one, which Text would show as
  // "(null)".
  EXPECT_EQ(g_call.password, "");

  // This command goes through the engine's restore call too, but with null for the backup file,
  // directory and list, which it has no options for.
  ASSERT_EQ(Run(" restadv -l log", &printed), 0);
  EXPECT_TRUE(g_call.nullBackupFile);
  EXPECT_EQ(g_call.directory, "(null)");
  EXPECT_EQ(g_call.incremental, "(null)");
  EXPECT_EQ(g_call.password, "");

  // With no base directory a relative name reaches the engine unchanged.
  settings_.baseDirectory = nullptr;
  // A number ends at its first character that is no digit, so "70000x" gives 70000. 99999999999 is
  // beyond the range and is held at 0x7FFFFFFF, not wrapped around.
  ASSERT_EQ(Run(" setconfig -r rfl -n 70000x -m 99999999999", &printed), 0);
  EXPECT_EQ(g_call.directory, "rfl");
  EXPECT_EQ(g_call.minimum, 70000u);
  EXPECT_EQ(g_call.maximum, 0x7FFFFFFFu);
}

TEST_F(CommandTest, GetconfigPrintsTheConfigurationOrTheEnginesError) {
  std::string printed;
  ASSERT_EQ(Run(" getconfig -anything", &printed), 0);
  // The log numbers print as eight hex digits, 0x1f as "0000001f". The maximum of 4294967295 shows
  // that sizes print unsigned; a signed format would give -1.
  EXPECT_EQ(printed,
            "Command line  getconfig -anything\nProcessing command line\n"
            "Roll forward log status ON\nStream file loggin status OFF\n"
            "Current roll forward log directory /var/rfl/\n"
            "Minimum roll forward log size 4096 bytes\nMaximum roll forward log size 4294967295 bytes\n"
            "Last roll forward log not used 0000001f.log\nCurrent roll forward log 00000020.log\n");
  // Logging stopped by a log that could not be written: the reason follows
  // the status (the system's text, or where to look when none came).
  const struct {
    // The error number travels in the same word, shifted up by VLT_CONFIG_STOP_ERRNO_SHIFT. The
    // first row carries ENOSPC and expects the system's text for it; the second carries 0 and
    // expects the fallback.
    int flags;
    const char* reason;
  } stops[] = {{VLT_CONFIG_RFL_STOPPED | ENOSPC << VLT_CONFIG_STOP_ERRNO_SHIFT, std::strerror(ENOSPC)},
               {VLT_CONFIG_RFL_STOPPED, "see the server's standard error"}};
  for (const auto& stop : stops) {
    g_configFlags = stop.flags;
    ASSERT_EQ(Run(" getconfig", &printed), 0);
    // The searched text runs from the status line into the start of the stream file line, so the
    // reason must stand exactly between the two.
    EXPECT_NE(printed.find(std::string("Roll forward log status OFF\nRoll forward logging stopped: "
                                       "the log could not be written (") +
                           stop.reason + "); writes since are in no log. Make room in the log "
                                         "directory, then setconfig -L\nStream file"),
              std::string::npos)
        << printed;
  }
  // The fake still fills in the configuration, so the exact text below also proves that none of it
  // is printed after an error.
  g_result = -25;
  ASSERT_EQ(Run(" getconfig", &printed), -25);
  EXPECT_EQ(printed, "Command line  getconfig\nProcessing command line\nVLTgetConfig err = -25\n"
                     "VAULTRUN error! -25\n");
  // The "initiated" text is printed after a failure as well. It ends without a line break, so the
  // error line follows directly on it.
  ASSERT_EQ(Run(" setconfig -s", &printed), -25);
  EXPECT_EQ(printed, "Command line  setconfig -s\nProcessing command line\nVLTsetConfig err = -25\n"
                     "Setconfig initiated.\nIt will take some time!!!VAULTRUN error! -25\n");
  EXPECT_EQ(ErrFile(), "-25");
}

TEST_F(CommandTest, EngineAndBindingFailuresArePrintedAndHandedOn) {
  std::string printed;
  // VLT_ERR_CANCELED is -21; an engine code passes through unchanged to the result, the text and
  // the err file.
  g_result = VLT_ERR_CANCELED;
  EXPECT_EQ(Run(" backup -f set -l log", &printed), -21);
  EXPECT_EQ(printed, "Command line  backup -f set -l log\nProcessing command line\nVAULTRUN error! -21\n");
  EXPECT_EQ(ErrFile(), "-21");

  // A failed bind ends the command before the echo, so the line and its password do not appear at
  // all, not even masked.
  g_bindResult = PMX_ERR_NOT_FOUND;
  EXPECT_EQ(Run(" backup -f set -l log -e secret", &printed), PMX_ERR_NOT_FOUND);
  EXPECT_EQ(printed, "Unable to load vaultcore module!\nVAULTRUN error! -5993\n");
  EXPECT_EQ(ErrFile(), "-5993");
  // Both counters cover the two runs of this test: the failed bind is counted as an attempt, and
  // its release is still called, so that whatever a bind took before failing can be given back.
  EXPECT_EQ(g_binds, 2);
  EXPECT_EQ(g_releases, 2);
}

TEST_F(CommandTest, EchoMasksEveryPasswordButTheEngineGetsItWhole) {
  // The mask works on the text, independently of the parser. Each character of the word after -e
  // becomes one X, so "pass-word" gives nine, and blanks and tabs stay. The setconfig row is
  // unmasked because only backup and restore lines take a password.
  const struct {
    const char* line;
    const char* echoed;
    const char* password;  // what the engine got (null: not called)
  } cases[] = {
      {" backup -f s -l l -e secret", " backup -f s -l l -e XXXXXX", "secret"},
      {" backup -esecret -f s -l l", " backup -eXXXXXX -f s -l l", "secret"},
      {" backup -f s -e \t pass-word -l l", " backup -f s -e \t XXXXXXXXX -l l", "pass-word"},
      {" backup-ehidden -f s -l l", " backup-eXXXXXX -f s -l l", "hidden"},
      {" restore -f s -l l -e secret -r", " restore -f s -l l -e XXXXXX -r", "secret"},
      // The parser stops at the missing value of -f; the echo still hides it.
      {" backup -f -e secret -l l", " backup -f -e XXXXXX -l l", nullptr},
      // Whatever follows -e may be the password: it is never shown, even
      // when the parser takes it for a missing value.
      {" backup -f s -l l -e -w", " backup -f s -l l -e XX", nullptr},
      {" backup -f s -l l -e -S3cret", " backup -f s -l l -e XXXXXXX", nullptr},
      {" restore -f s -l l -e\t-S3cret -r", " restore -f s -l l -e\tXXXXXXX -r", nullptr},
      {" backup -f s -l l -e", " backup -f s -l l -e", nullptr},
      {" setconfig -e secret", " setconfig -e secret", nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    g_call = Call{};
    std::string printed;
    // The result is not looked at, since some rows succeed and others are refused; the echo must
    // be right in both cases.
    Run(c.line, &printed);
    // The line break in the expected prefix matters: without it, unmasked characters left behind
    // the X's would go unnoticed.
    EXPECT_EQ(printed.rfind(std::string("Command line ") + c.echoed + "\n", 0), 0u) << printed;
    if (c.password) EXPECT_EQ(g_call.password, c.password);
    else EXPECT_EQ(g_call.name, "");
  }
}

TEST_F(CommandTest, LinesAndPasswordsThatDoNotFitAreRefusedNotCut) {
  std::string printed;
  // The line itself is short, so the refusal comes from the mark alone. Nothing is bound or
  // echoed.
  EXPECT_EQ(Run(" backup -f s -l l", &printed, true), 1);
  EXPECT_EQ(printed, std::string(kHint) + "VAULTRUN error! 1\n");
  EXPECT_EQ(g_binds, 0);
  EXPECT_EQ(ErrFile(), "1");

  // kPasswordSize is 256 with the terminating zero, so 255 characters are the most that fit; one
  // more is refused with a syntax error before the engine is called.
  const std::string fits(255, 'p'), over(256, 'p');
  EXPECT_EQ(Run(" backup -f s -l l -e " + fits, &printed), 0);
  EXPECT_EQ(g_call.password, fits);
  g_call = Call{};
  EXPECT_EQ(Run(" backup -f s -l l -e " + over, &printed), 1);
  EXPECT_EQ(g_call.name, "");
  // A name that no longer fits once it is placed under the backup directory.
  const std::string base = "/srv/" + std::string(100, 'b');
  settings_.baseDirectory = base.c_str();
  // The base has 105 characters; with a slash and 917 more the path is 1023 long, and the
  // terminating zero fills the 1024 of kLineSize. With 918 it no longer fits. The command line is
  // only 935 characters then, so it is the placed name that overflows, and "-l /l" is absolute to
  // keep the log out of it.
  EXPECT_EQ(Run(" backup -l /l -f " + std::string(917, 'n'), &printed), 0);
  g_call = Call{};
  EXPECT_EQ(Run(" backup -l /l -f " + std::string(918, 'n'), &printed), 1);
  EXPECT_EQ(g_call.name, "");
}

// ---- the hand-off ---------------------------------------------------------

mode_t Mode(const fs::path& p) {
  // Uses lstat, so a link reports its own mode and not its target's. The result is 0 when nothing
  // lies at the path.
  struct stat st;
  return ::lstat(p.c_str(), &st) == 0 ? (st.st_mode & 07777) : 0;
}

TEST_F(CommandTest, TheCodeReachesAReaderOfThePipeAndTheErrFile) {
  const fs::path pipe = dir_ / "vaultrun.pipe";
  std::string printed;
  // No reader: the pipe is made, the file still gets the code.
  EXPECT_EQ(Run(" backup -f s -l l -e", &printed), 4);
  EXPECT_EQ(ErrFile(), "4");
  struct stat st;
  ASSERT_EQ(::lstat(pipe.c_str(), &st), 0);
  EXPECT_TRUE(S_ISFIFO(st.st_mode));
  EXPECT_EQ(Mode(pipe), 0600u);
  EXPECT_EQ(Mode(dir_ / "vaultrun.err"), 0600u);

  // A reader opened beforehand sees the 4 bytes.
  int reader = ::open(pipe.c_str(), O_RDONLY | O_NONBLOCK);
  // The reader is opened non-blocking because a blocking open would wait for a writer, and the
  // writer here is the command this same thread runs next.
  ASSERT_GE(reader, 0);
  g_result = -21;
  EXPECT_EQ(Run(" backup -f s -l l", &printed), -21);
  int code = 0;
  // The command has closed its end by now, but the bytes stay in the pipe as long as this reader
  // holds it open.
  EXPECT_EQ(::read(reader, &code, sizeof code), 4);
  EXPECT_EQ(code, -21);
  ::close(reader);

  // An existing err file, even one open to others, becomes ours only.
  ::chmod((dir_ / "vaultrun.err").c_str(), 0666);
  g_result = 0;
  EXPECT_EQ(Run(" cancel", &printed), 0);
  EXPECT_EQ(ErrFile(), "0");
  EXPECT_EQ(Mode(dir_ / "vaultrun.err"), 0600u);
  // Each run empties the file before writing, so it stays at 4 bytes however many commands ran
  // before.
  EXPECT_EQ(fs::file_size(dir_ / "vaultrun.err"), 4u);
}

TEST_F(CommandTest, WhatIsNotAFifoAtThePipesNameOrALinkAtEitherNameIsLeftUntouched) {
  const fs::path target = dir_ / "target";
  const struct {
    const char* what;
    const char* pipeName;  // what lies at "vaultrun.pipe"
    const char* errName;   // what lies at "vaultrun.err"
    // Compared only where the err name is not a link of either kind.
    const char* errFile;   // its 4 bytes afterwards
  } cases[] = {
      {"a regular file at the pipe's name", "file", "none", "7"},
      {"a link at the pipe's name", "link", "none", "7"},
      {"a link at the err file's name", "none", "link", "none"},
      {"a hard link at the err file's name", "none", "hardlink", "none"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Removes a link itself and not its target, so each row starts with both names free and the
    // target with one name.
    fs::remove(dir_ / "vaultrun.pipe");
    fs::remove(dir_ / "vaultrun.err");
    // The temporary stream closes at the end of this statement, so the content is in the file
    // before the command runs.
    std::ofstream(target) << "keep";
    ::chmod(target.c_str(), 0644);
    // A kind of "none" matches no branch below and leaves the name free for the command to make.
    for (const auto& [name, kind] : {std::pair{"vaultrun.pipe", c.pipeName}, {"vaultrun.err", c.errName}}) {
      if (std::strcmp(kind, "file") == 0) fs::copy_file(target, dir_ / name);
      if (std::strcmp(kind, "link") == 0) fs::create_symlink(target, dir_ / name);
      // Gives the target a second name, so its link count is 2 and the check for a single link
      // refuses it, though it is our own regular file.
      if (std::strcmp(kind, "hardlink") == 0) fs::create_hard_link(target, dir_ / name);
    }
    g_result = 7;
    std::string printed;
    EXPECT_EQ(Run(" backup -f s -l l", &printed), 7);
    EXPECT_EQ(ReadAll(target), "keep");
    EXPECT_EQ(Mode(target), 0644u);
    // The pipe step accepts that the name exists and can open a regular file, so it is the check
    // of the file's kind that keeps "keep" in place.
    if (std::strcmp(c.pipeName, "file") == 0) EXPECT_EQ(ReadAll(dir_ / "vaultrun.pipe"), "keep");
    // ErrFile is no use for the links: it would read the four letters of "keep" through them as a
    // number. The test checks instead that the link is still there.
    if (std::strcmp(c.errName, "link") == 0) {
      EXPECT_TRUE(fs::is_symlink(dir_ / "vaultrun.err"));
    } else if (std::strcmp(c.errName, "hardlink") == 0) {
      EXPECT_EQ(fs::hard_link_count(target), 2u);
    } else {
      EXPECT_EQ(ErrFile(), c.errFile);
    }
  }
}

// The directory may be shared: what another user put at either name, even
// a file or FIFO open to us, is not written.
TEST_F(CommandTest, AnotherUsersFileOrFifoAtAHandOffNameIsLeftUntouched) {
  if (::geteuid() != 0) GTEST_SKIP() << "another user's file is made with chown, as root only";
  constexpr uid_t kOther = 4242;
  const fs::path pipe = dir_ / "vaultrun.pipe";
  const fs::path err = dir_ / "vaultrun.err";
  std::ofstream(err) << "keep";
  ASSERT_EQ(::chmod(err.c_str(), 0666), 0);
  ASSERT_EQ(::chown(err.c_str(), kOther, kOther), 0);
  ASSERT_EQ(::mkfifo(pipe.c_str(), 0666), 0);
  ASSERT_EQ(::chown(pipe.c_str(), kOther, kOther), 0);
  // The reader has to be open before the run. Without one the command's open would fail anyway,
  // and the test would not reach the check of the owner.
  int reader = ::open(pipe.c_str(), O_RDONLY | O_NONBLOCK);
  ASSERT_GE(reader, 0);

  g_result = 7;
  std::string printed;
  // The command's result does not depend on the hand-off: it is still 7 though neither name could
  // be written.
  EXPECT_EQ(Run(" backup -f s -l l", &printed), 7);
  int code = 0;
  // With no writer left, read returns 0; an error of -1 also means that no code arrived.
  EXPECT_LE(::read(reader, &code, sizeof code), 0) << "the code went into another user's FIFO";
  ::close(reader);
  EXPECT_EQ(ReadAll(err), "keep");
  struct stat st;
  // Owner and mode are checked along with the content, because the command also sets the mode of
  // an err file it accepts; ownership must be tested before that.
  ASSERT_EQ(::lstat(err.c_str(), &st), 0);
  EXPECT_EQ(st.st_uid, kOther);
  EXPECT_EQ(st.st_mode & 07777, 0666u);
}

TEST_F(CommandTest, AHandOffDirectoryThatCannotHoldThePipeWritesNothing) {
  handOff_ = (dir_ / "missing").string();
  // Assigning to handOff_ may move its characters, so the pointer in the settings has to be taken
  // again.
  settings_.handOffDirectory = handOff_.c_str();
  std::string printed;
  g_result = 3;
  EXPECT_EQ(Run(" backup -f s -l l", &printed), 3);
  // 2 is ENOENT. Any mkfifo failure other than an existing name ends the hand-off there, before
  // the err file is tried, and the run still returns the engine's 3.
  EXPECT_NE(printed.find("Unable to open vaultrun.pip err = 2\n"), std::string::npos) << printed;
  EXPECT_FALSE(fs::exists(dir_ / "missing"));
}

}  // namespace
