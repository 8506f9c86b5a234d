// The console of a child arbolithd, with the test host module: module
// command lines, the loaded-module list, self-unload, the module catalogue
// with its dependencies, start-up flags across a restart, and the end of
// the console's input.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "arbolithd_child.h"
#include "https_get.h"

namespace {

namespace fs = std::filesystem;
using tvtest::ConsoleChild;
using tvtest::ReadFile;

// The tests wait for this line (or have already seen it pass) before sending their first command.
// StartupFlagsSurviveARestart expects it after "arbolithd: serving" and after the modules loaded
// at start, so what it finds on the output by then covers the whole start.
constexpr char kReady[] = "arbolithd: console: type help for the commands";

// The lines of a console "modules" answer that starts at or after `from`.
std::vector<std::string> ModulesListing(const std::vector<std::string>& lines, size_t from) {
  std::vector<std::string> listing;
  // False until the heading has been seen. The heading itself is skipped by the `continue`, so the
  // result holds just the indented entries; without a heading the result is empty.
  bool in = false;
  for (size_t i = from; i < lines.size(); ++i) {
    if (!in) {
      in = lines[i] == "arbolithd: loaded modules:";
      continue;
    }
    // rfind with position 0 can match nowhere but at the beginning, so this is a prefix test. The
    // first line not indented by two blanks, such as the closing count, ends the list.
    if (lines[i].rfind("  ", 0) != 0) break;
    listing.push_back(lines[i]);
  }
  return listing;
}

// A prefix test, not a whole-word one: "  svcbase" would also match a line for a longer name
// beginning the same way. Callers that need the exact name add the blank after it, as in "
// arbocon ".
bool HasLineStartingWith(const std::vector<std::string>& lines, const std::string& start) {
  return std::any_of(lines.begin(), lines.end(),
                     [&](const std::string& l) { return l.rfind(start, 0) == 0; });
}

// Gives every test a temporary directory of its own for the configuration, the data directory and
// the debug log. Children started one after another in the same test share that directory, which
// is how the restart tests carry state over; nothing passes from one test to the next.
class ConsoleTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp overwrites the six X's in place, so the template has to be a writable string. dir_
    // is set from it after the call, when it holds the name of the directory really made.
    std::string pattern = (fs::temp_directory_path() / "arbocon-XXXXXX").string();
    ASSERT_TRUE(::mkdtemp(pattern.data()));
    dir_ = pattern;
  }
  void TearDown() override {
    // The overload taking an error_code reports a failure there instead of throwing, so a leftover
    // file doesn't fail the test. Children are locals of the test body and are gone by the time
    // this runs.
    std::error_code ignored;
    fs::remove_all(dir_, ignored);
  }
  // The build's module directory (the catalogue and its service modules)
  // and the test modules' directory.
  fs::path writeConfig(const std::string& extra = "") {
    // The path is the same on every call, and opening the stream truncates the file. A second call
    // in one test therefore replaces the settings while the "var" directory stays, which is what
    // the tests that switch the network setting between starts need.
    fs::path p = dir_ / "arbolithd.conf";
    // The stream is a temporary, closed at the end of this statement, so the file is complete
    // before a child reads it. Port 0 leaves the choice to the system, so tests take the real port
    // from the child. `extra` goes in as it is, so each setting in it needs its own newline.
    std::ofstream(p) << "q7r.server.vardir = " << (dir_ / "var").string()
                     << "\nq7r.server.libdir = " << TULVANE_LIB_DIR << ":" << ARBOTEST_MODULE_DIR
                     << "\nq7r.http.port = 0\nq7r.https.port = 0\nq7r.host.module = arbotesthost\n"
                     << extra;
    return p;
  }
  // Puts the debug log inside the test's directory, where the first test reads it back to look for
  // words that must not be written.
  std::map<std::string, std::string> env() {
    return {{"KEL_DEBUG_LOG", (dir_ / "debug.log").string()}};
  }
  // Asks for the module list and returns it.
  static std::vector<std::string> modules(ConsoleChild& c) {
    // Taken before the command goes out, so that the listing is read from this answer and not from
    // an earlier one still among the lines.
    size_t from = c.position();
    // EXPECT rather than ASSERT, because a fatal assertion returns without a value and can't be
    // used in a function that returns one.
    EXPECT_TRUE(c.send("modules"));
    // The closing count is awaited, so all the entries printed before it have arrived when the
    // lines are read.
    EXPECT_TRUE(c.waitFor(" loaded in all"));
    return ModulesListing(c.lines(), from);
  }

  // Root of all the test writes: arbolithd.conf, debug.log, var, and any further directory a test
  // names. TearDown deletes it with its contents.
  fs::path dir_;
};

// Follows one module through load, repeated use and release, then tries lines the console must
// refuse, and at the end searches all output for the words that stood in for secrets.
TEST_F(ConsoleTest, ModuleLinesReachTheModuleAndAreNeverWritten) {
  ConsoleChild c(dir_, writeConfig(), env());
  ASSERT_TRUE(c.waitFor(kReady)) << c.out() << c.err();
  // The baseline for the comparison after the last unload. Whole lines are compared, so a change
  // in any entry's text would show as well as an added or missing entry.
  std::vector<std::string> before = modules(c);
  EXPECT_TRUE(HasLineStartingWith(before, "  arbotesthost")) << c.out();

  // The two blanks between the words are deliberate: the module must get the line as typed, not
  // words joined again with single blanks.
  ASSERT_TRUE(c.send("arbocon first  words"));
  EXPECT_TRUE(c.waitFor("arbocon: command line: arbocon first  words")) << c.out();
  EXPECT_TRUE(c.waitFor("arbolithd: arbocon loaded")) << c.out();
  // Loaded already: the line still reaches it.
  ASSERT_TRUE(c.send("arbocon second"));
  EXPECT_TRUE(c.waitFor("arbocon: command line: arbocon second")) << c.out();
  EXPECT_TRUE(c.waitFor("arbolithd: command given to arbocon")) << c.out();
  // Blanks around the line must not hinder finding the module. An echo of this line like that of
  // the two before it would put Secret-1234 into the output and fail the search at the end of the
  // test.
  ASSERT_TRUE(c.send("   arbocon quiet -e Secret-1234  "));
  EXPECT_TRUE(c.waitFor("arbolithd: command given to arbocon")) << c.out();
  // Three command lines have gone to the module, yet it must be listed once. The blank after the
  // name in the match keeps other names with the same beginning out of the count.
  std::vector<std::string> listing = modules(c);
  EXPECT_EQ(std::count_if(listing.begin(), listing.end(),
                          [](const std::string& l) { return l.rfind("  arbocon ", 0) == 0; }),
            1)
      << c.out();

  // Three loads, three uses.
  for (int i = 0; i < 2; ++i) {
    // Each pass gives back one of the three uses, so the count goes from 3 to 2 to 1 and the
    // module has to stay.
    ASSERT_TRUE(c.send("unload arbocon"));
    EXPECT_TRUE(c.waitFor("arbolithd: arbocon: one use released, still loaded")) << c.out();
  }
  // The last use goes here, so this is the unload that runs the module's exit; its own message has
  // to come before the server's "unloaded".
  ASSERT_TRUE(c.send("unload arbocon"));
  EXPECT_TRUE(c.waitFor("arbocon: exit")) << c.out();
  EXPECT_TRUE(c.waitFor("arbocon: exit asked (code 0)")) << c.out();
  EXPECT_TRUE(c.waitFor("arbolithd: arbocon unloaded")) << c.out();
  EXPECT_EQ(before, modules(c));

  // The line is a std::string because one row is built at run time: 5000 characters, past what the
  // console takes as a line. The row after it sends an ordinary command, which shows that the rest
  // of the long line was not taken for further commands and that the console still listens. The
  // two refused names carry Secret- words, so the refusal must not quote the line.
  struct Case {
    std::string line;
    const char* answer;
  } cases[] = {
      {"nosuchmodule -e Secret-5678", "arbolithd: unknown command or module; type help"},
      {"../arbocon Secret-9", "arbolithd: unknown command or module; type help"},
      {"unload nosuchmodule", "arbolithd: no loaded module of that name"},
      {"unload", "arbolithd: usage: unload NAME"},
      {"help", "  unload NAME"},
      {std::string(5000, 'S'), "arbolithd: console line too long"},
      {"arbocon after", "arbocon: command line: arbocon after"},
  };
  for (const Case& t : cases) {
    ASSERT_TRUE(c.send(t.line));
    EXPECT_TRUE(c.waitFor(t.answer)) << t.answer << "\n" << c.out();
  }
  // The operator's commands first; the test knobs under a heading of their own.
  {
    const std::string listed = c.out();
    // These are offsets into the whole output, so comparing them compares the order in which help
    // printed the lines.
    const size_t unload = listed.find("  unload NAME"),
                 heading = listed.find("\ntest knobs (the simulated servers and their stores):\n"),
                 knob = listed.find("  server NAME on|off");
    // One check for npos is enough. npos is the largest size_t, so a missing heading fails
    // `heading < knob`, and a missing unload line fails `unload < heading`.
    ASSERT_NE(knob, std::string::npos) << listed;
    EXPECT_LT(unload, heading) << listed;
    EXPECT_LT(heading, knob) << listed;
    // Searching from the start and from the heading must give the same offset, so this knob isn't
    // listed among the operator's commands above the heading.
    EXPECT_EQ(listed.find("  damage S KIND", 0), listed.find("  damage S KIND", heading)) << listed;
  }

  // The end of the input ends the console; the server goes on serving.
  c.closeInput();
  EXPECT_TRUE(c.waitFor("arbolithd: console input ended; serving goes on")) << c.out();
  std::string out = c.out(), body;
  int https = 0;
  // The configured port is 0, so the port in use is read from the address the child printed.
  size_t at = out.find("https://127.0.0.1:");
  ASSERT_NE(at, std::string::npos) << out;
  std::sscanf(out.c_str() + at, "https://127.0.0.1:%d/", &https);
  // A request without credentials is enough here: a 401 is an answer, and so shows that the server
  // still serves after the console's input has closed.
  EXPECT_EQ(HttpsGet(https, "/whoami", "", "", &body), 401);
  EXPECT_EQ(c.stop(SIGTERM), 0) << c.err();

  // Done after the stop, so that messages written while shutting down are searched too. The common
  // beginning "Secret-" covers all three words sent above.
  for (const std::string& text : {c.out(), c.err(), ReadFile(dir_ / "debug.log")})
    EXPECT_EQ(text.find("Secret-"), std::string::npos) << text;
  // Mode 0700: the backup directory is open to its owner and nobody else.
  EXPECT_EQ(fs::status(dir_ / "var" / "backup").permissions(), fs::perms::owner_all);
}

TEST_F(ConsoleTest, SelfUnloadLeavesTheModuleListAsItWas) {
  // Names a backup directory two levels deep, with a slash at the end. The test creates neither
  // level, so both must come from the child's run.
  ConsoleChild c(dir_, writeConfig("q7r.backup.dir = " + (dir_ / "sets" / "bk").string() + "/\n"),
                 env());
  ASSERT_TRUE(c.waitFor(kReady)) << c.out() << c.err();
  std::vector<std::string> before = modules(c);
  ASSERT_TRUE(c.send("arbocon selfunload"));
  // The waits follow the module's life in order: its work, its request to go, then its exit. After
  // the last of them the list must equal the one taken before the load, with no "unload" sent.
  for (const char* line : {"arbocon: work", "arbocon: asked to go (code 0)", "arbocon: exit",
                           "arbocon: exit asked (code 0)"})
    EXPECT_TRUE(c.waitFor(line)) << line << "\n" << c.out();
  EXPECT_EQ(before, modules(c));
  EXPECT_EQ(c.stop(SIGTERM), 0) << c.err();
  EXPECT_EQ(fs::status(dir_ / "sets" / "bk").permissions(), fs::perms::owner_all);
  // With a directory configured, the default place under var must not be made as well.
  EXPECT_FALSE(fs::exists(dir_ / "var" / "backup"));
}

TEST_F(ConsoleTest, CatalogueDependencyLoadsFirstAndStaysWhileNeeded) {
  ConsoleChild c(dir_, writeConfig(), env());
  ASSERT_TRUE(c.waitFor(kReady)) << c.out() << c.err();
  std::vector<std::string> before = modules(c);
  ASSERT_TRUE(c.send("svcsample"));
  // In this order: the base service starts, then the sample attaches to it.
  for (const char* line : {"svcbase: started", "svcbase: svcsample attached", "svcsample: started",
                           "arbolithd: svcsample loaded"})
    EXPECT_TRUE(c.waitFor(line)) << line << "\n" << c.out();
  // Taken with both modules loaded, and used again below to show that the refused unload changed
  // nothing.
  std::vector<std::string> listing = modules(c);
  EXPECT_TRUE(HasLineStartingWith(listing, "  svcbase")) << c.out();
  auto sample = std::find_if(listing.begin(), listing.end(),
                             [](const std::string& l) { return l.rfind("  svcsample", 0) == 0; });
  // The iterator is dereferenced next, so a missing entry has to end the test here.
  ASSERT_NE(sample, listing.end()) << c.out();
  EXPECT_NE(sample->find("[needs svcbase]"), std::string::npos) << *sample;

  // svcbase was never loaded by name, but came in with svcsample. While svcsample needs it, the
  // unload must be refused with -654.
  ASSERT_TRUE(c.send("unload svcbase"));
  EXPECT_TRUE(c.waitFor("arbolithd: svcbase stays: a loaded module needs it (code -654)")) << c.out();
  EXPECT_EQ(listing, modules(c));  // refused, and no use taken
  // Naming svcsample alone must take down both: it detaches and stops first, then svcbase stops
  // because nothing needs it any more. The reverse order would stop the base under a module still
  // attached to it.
  ASSERT_TRUE(c.send("unload svcsample"));
  for (const char* line : {"svcbase: svcsample detached", "svcsample: stopped", "svcbase: stopped",
                           "arbolithd: svcsample unloaded"})
    EXPECT_TRUE(c.waitFor(line)) << line << "\n" << c.out();
  EXPECT_EQ(before, modules(c));
  EXPECT_EQ(c.stop(SIGTERM), 0) << c.err();
}

TEST_F(ConsoleTest, StartupFlagsSurviveARestart) {
  // All three children below run on this one file and the same var directory, so the difference
  // between the starts comes from what the previous run stored.
  const fs::path config = writeConfig();
  {
    // The inner block ends this child's life before the next one opens the same data directory.
    ConsoleChild c(dir_, config, env());
    ASSERT_TRUE(c.waitFor(kReady)) << c.out() << c.err();
    // The first number gives the flags to set and the second those to clear. "0x1 0" leaves
    // svcsample with 0x1, which the second start must show; "0 0x1" takes it away again, and the
    // third start must not load the module.
    ASSERT_TRUE(c.send("arbocon quiet flags svcsample 0x1 0"));
    EXPECT_TRUE(c.waitFor("arbocon: flags svcsample code 0")) << c.out();
    EXPECT_EQ(c.stop(SIGTERM), 0) << c.err();
  }
  // Mode 0600: the stored flags decide what is loaded at start, and may be read and written by
  // their owner alone.
  EXPECT_EQ(fs::status(dir_ / "var" / "modules.flags").permissions(),
            fs::perms::owner_read | fs::perms::owner_write);
  {
    ConsoleChild c(dir_, config, env());
    // Loaded after the host module started, before serving.
    for (const char* line : {"svcbase: started", "svcsample: started",
                             "arbolithd: module svcsample loaded at start", "arbolithd: serving",
                             kReady})
      ASSERT_TRUE(c.waitFor(line)) << line << "\n" << c.out() << c.err();
    std::vector<std::string> listing = modules(c);
    auto sample = std::find_if(listing.begin(), listing.end(),
                               [](const std::string& l) { return l.rfind("  svcsample", 0) == 0; });
    ASSERT_NE(sample, listing.end()) << c.out();
    EXPECT_NE(sample->find("[flags 0x1]"), std::string::npos) << *sample;
    // Clearing the flag doesn't have to affect the module already loaded in this run; the effect
    // is checked at the next start.
    ASSERT_TRUE(c.send("arbocon quiet flags svcsample 0 0x1"));
    EXPECT_TRUE(c.waitFor("arbocon: flags svcsample code 0")) << c.out();
    EXPECT_EQ(c.stop(SIGTERM), 0) << c.err();
  }
  // The second run printed svcsample's lines before the ready line, so having reached the ready
  // line here without the name means that it wasn't loaded at start.
  ConsoleChild c(dir_, config, env());
  ASSERT_TRUE(c.waitFor(kReady)) << c.out() << c.err();
  EXPECT_EQ(c.out().find("svcsample"), std::string::npos) << c.out();
  EXPECT_EQ(c.stop(SIGTERM), 0) << c.err();
}

TEST_F(ConsoleTest, ServerCommandsSteerTheSimulatedServers) {
  ConsoleChild c(dir_, writeConfig(), env());
  int http = 0, https = 0;
  // Fills in the ports the child is serving on, which can't be known beforehand because the
  // configuration asks for port 0.
  ASSERT_TRUE(c.waitServing(&http, &https)) << c.out() << c.err();
  ASSERT_TRUE(c.waitFor(kReady)) << c.out();
  const std::string mark = "administrator password: ";
  const std::string out = c.out();
  const size_t at = out.find(mark);
  ASSERT_NE(at, std::string::npos) << out;
  // Cuts the password out of its line. The mark has 24 characters; if it is found at 100 and the
  // line ends at 140, the password starts at 124 and is 140 - 100 - 24 = 16 characters long.
  const std::string password = out.substr(at + mark.size(), out.find('\n', at) - at - mark.size());
  std::string body;
  // Shows that the name and password work before anything is switched, so that the 401 below can
  // be put down to the server being off.
  ASSERT_EQ(HttpsGet(https, "/whoami", "admin.org", password, &body), 200);

  // Off, the local server answers nobody, so no login gets through; on again, it does.
  ASSERT_TRUE(c.send("server SERVER off"));
  ASSERT_TRUE(c.waitFor("arbolithd: server SERVER off (code 0)")) << c.out();
  EXPECT_EQ(HttpsGet(https, "/whoami", "admin.org", password, &body), 401);
  ASSERT_TRUE(c.send("server SERVER on"));
  ASSERT_TRUE(c.waitFor("arbolithd: server SERVER on (code 0)")) << c.out();
  EXPECT_EQ(HttpsGet(https, "/whoami", "admin.org", password, &body), 200);

  // The rows run in order against one child, and some depend on earlier ones: the clock goes +75
  // and back -75, the database is closed and reopened, and the repeated address gets -614 because
  // the row before took it. Refused numbers sit just outside a range: 4294967296 is 2^32, port
  // 65536 is one above the highest, and 300 is no IPv4 octet. A row that leaves the server unable
  // to answer needs a later row to set it back, since a login follows the table.
  struct Case {
    const char* line;
    const char* answer;
  } cases[] = {
      {"server SERVER clock +75", "arbolithd: server SERVER clock +75 (code 0)"},
      {"server SERVER clock -75", "arbolithd: server SERVER clock -75 (code 0)"},
      {"server SERVER db close", "arbolithd: server SERVER db close (code 0)"},
      {"server SERVER db open", "arbolithd: server SERVER db open (code 0)"},
      {"server NOSUCH off", "arbolithd: no simulated server of that name"},
      {"server SERVER clock 75s", "arbolithd: usage: server NAME"},
      {"server SERVER clock 99999999999", "arbolithd: usage: server NAME"},
      {"server SERVER db", "arbolithd: usage: server NAME"},
      {"server SERVER", "arbolithd: usage: server NAME"},
      // No request of verb 92 came; holding it holds nothing yet.
      {"server SERVER verb 92", "arbolithd: server SERVER verb 92 received 0 (code 0)"},
      {"server SERVER hold 92", "arbolithd: server SERVER hold 92 (code 0)"},
      {"server SERVER held 92 0", "arbolithd: server SERVER held 92 0 (code 0)"},
      {"server SERVER next 92", "arbolithd: server SERVER next 92 (code 0)"},
      {"server SERVER release 92", "arbolithd: server SERVER release 92 (code 0)"},
      {"server SERVER next", "arbolithd: usage: server NAME"},
      {"server SERVER verb -1", "arbolithd: usage: server NAME"},
      {"server SERVER held 92", "arbolithd: usage: server NAME"},
      {"server SERVER verb 4294967296", "arbolithd: usage: server NAME"},
      // What the server reports and answers: set, refused with the usage
      // when the words are no value, or by the server, and set back.
      {"server SERVER version 462 c", "arbolithd: server SERVER version 462 c (code 0)"},
      {"server SERVER version 900", "arbolithd: server SERVER version 900 (code 0)"},
      {"server SERVER version 900 C", "arbolithd: usage: server NAME"},
      {"server SERVER version v9", "arbolithd: usage: server NAME"},
      {"server SERVER ns tcp:10.0.0.9:524", "arbolithd: server SERVER ns tcp:10.0.0.9:524 (code 0)"},
      {"server SERVER ns qtx:00000E1E:00000000000E:0451",
       "arbolithd: server SERVER ns qtx:00000E1E:00000000000E:0451 (code 0)"},
      {"server SERVER ns -", "arbolithd: server SERVER ns - (code 0)"},
      {"server SERVER ns tcp:10.0.0.300:524", "arbolithd: usage: server NAME"},
      {"server SERVER ns udp:10.0.0.9:65536", "arbolithd: usage: server NAME"},
      {"server SERVER ns 10.0.0.9:524", "arbolithd: usage: server NAME"},
      {"server SERVER ns qtx:0E1E:0E:0451", "arbolithd: usage: server NAME"},
      {"server SERVER ns qtx:00000E1E:00000000000E:0451:", "arbolithd: usage: server NAME"},
      // A new address the server answers on; another server's, or its own
      // again, is refused by the table.
      {"server SERVER address tcp:10.0.0.23:524",
       "arbolithd: server SERVER address tcp:10.0.0.23:524 (code 0)"},
      {"server SERVER address tcp:10.0.0.23:524",
       "arbolithd: server SERVER address tcp:10.0.0.23:524 (code -614)"},
      {"server SERVER address -", "arbolithd: usage: server NAME"},
      {"server SERVER address", "arbolithd: usage: server NAME"},
      {"server SERVER timesync 3 0x2", "arbolithd: server SERVER timesync 3 0x2 (code 0)"},
      {"server SERVER timesync 5 6", "arbolithd: server SERVER timesync 5 6 (code 0)"},
      {"server SERVER timesync 16 0x2", "arbolithd: usage: server NAME"},
      {"server SERVER timesync 0 0x2", "arbolithd: usage: server NAME"},
      {"server SERVER timesync 3 0x100", "arbolithd: usage: server NAME"},
      {"server SERVER answer 114 -625 2", "arbolithd: server SERVER answer 114 -625 2 (code 0)"},
      {"server SERVER answer 114 0 0", "arbolithd: server SERVER answer 114 0 0 (code 0)"},
      {"server SERVER answer 114 -625", "arbolithd: usage: server NAME"},
      {"server SERVER answer 114 x 1", "arbolithd: usage: server NAME"},
      {"server SERVER answer 114 -9999999999 1", "arbolithd: usage: server NAME"},
      {"server SERVER tree ELSEWHERE", "arbolithd: server SERVER tree ELSEWHERE (code 0)"},
      {"server SERVER tree A.B",
       "arbolithd: server SERVER tree A.B: refused, not a value it takes (code -702)"},
      {"server SERVER tree -", "arbolithd: server SERVER tree - (code 0)"},
      {"server SERVER tree", "arbolithd: usage: server NAME"},
      {"server NOSUCH tree X", "arbolithd: no simulated server of that name"},
      // Damage: its words, an unknown kind, a name with blanks that no entry has.
      {"damage SERVER 999 CN=x", "arbolithd: damage SERVER 999 CN=x (code -702)"},
      {"damage SERVER 5 \"CN=No Such.O=None\"",
       "arbolithd: damage SERVER 5 CN=No Such.O=None (code -601)"},
      {"damage SERVER 5 \"CN=No Such.O=None", "arbolithd: usage: damage SERVER KIND TARGET"},
      {"damage SERVER 5", "arbolithd: usage: damage SERVER KIND TARGET"},
      {"damage SERVER five CN=x", "arbolithd: usage: damage SERVER KIND TARGET"},
      {"damage SERVER 5 CN=x CN=y CN=z", "arbolithd: usage: damage SERVER KIND TARGET"},
      {"damage NOSUCH 5 CN=x", "arbolithd: no simulated server of that name"},
      {"calls 60", "arbolithd: slot 60 called 0"},
      {"calls 12", "arbolithd: slot 12 called 0"},
      {"calls", "arbolithd: usage: calls SLOT"},
      {"calls x", "arbolithd: usage: calls SLOT"},
      // Nothing waits on the stack's handler threads here.
      {"waits 0", "arbolithd: 0 requests wait"},
      {"waits", "arbolithd: usage: waits C"},
      {"waits -1", "arbolithd: usage: waits C"},
      // The local server is alone in its ring: a round has nothing to fail.
      {"sync", "arbolithd: sync round (code 0)"},
      {"sync now", "arbolithd: usage: sync"},
  };
  for (const Case& t : cases) {
    ASSERT_TRUE(c.send(t.line));
    // The expected text may be just a part of the line, so the usage rows give the beginning of
    // the usage message and not all of it.
    EXPECT_TRUE(c.waitFor(t.answer)) << t.line << "\n" << c.out();
  }
  // The same login as before the table: the local server must still answer after all those
  // settings and refusals.
  EXPECT_EQ(HttpsGet(https, "/whoami", "admin.org", password, &body), 200);
  EXPECT_EQ(c.stop(SIGTERM), 0) << c.err();
}

// "q7r.network = sample": the local server is A of the sample network, and
// the console reaches the other servers by name.
TEST_F(ConsoleTest, TheSampleNetworkSettingBuildsItAtStart) {
  ConsoleChild c(dir_, writeConfig("q7r.network = sample\n"), env());
  int http = 0, https = 0;
  ASSERT_TRUE(c.waitServing(&http, &https)) << c.out() << c.err();
  ASSERT_TRUE(c.waitFor(kReady)) << c.out();
  // The line for a newly made network shows that this start built it, and didn't find an earlier
  // one.
  EXPECT_NE(c.out().find("arbolithd: new sample network in "), std::string::npos) << c.out();
  const std::string mark = "administrator password: ";
  const std::string out = c.out();
  const size_t at = out.find(mark);
  ASSERT_NE(at, std::string::npos) << out;
  const std::string password = out.substr(at + mark.size(), out.find('\n', at) - at - mark.size());
  std::string body;
  // "admin.org" lives in B's partition and reached A by synchronisation.
  EXPECT_EQ(HttpsGet(https, "/whoami", "admin.org", password, &body), 200);

  // The round fails with -625 while C is off and succeeds once it is back, so the order of the
  // rows matters. A server may be named shortly or by its full name, as for E. D has an object in
  // the tree, used below, but is no simulated server, so a command for it is refused.
  struct Case {
    const char* line;
    const char* answer;
  } cases[] = {
      {"sync", "arbolithd: sync round (code 0)"},
      {"server C off", "arbolithd: server C off (code 0)"},
      {"sync", "arbolithd: sync round (code -625)"},
      {"server C on", "arbolithd: server C on (code 0)"},
      {"sync", "arbolithd: sync round (code 0)"},
      {"server CN=E.O=TOrg.T=SRCTREE clock +75",
       "arbolithd: server CN=E.O=TOrg.T=SRCTREE clock +75 (code 0)"},
      {"server D off", "arbolithd: no simulated server of that name"},
  };
  for (const Case& t : cases) {
    ASSERT_TRUE(c.send(t.line));
    EXPECT_TRUE(c.waitFor(t.answer)) << t.line << "\n" << c.out();
  }

  // D's object without its addresses, then with them given back: each
  // clear answers the values it took, a second one finds none.
  const std::string d = "CN=D.O=Org.T=TULVANE_TREE";
  // Sends a line and returns what follows `prefix` on the answering line. With a prefix ending in
  // "code " and an answer ending in "code -641" the result is "-641". A failed send or wait gives
  // "(no answer)", which equals none of the codes expected below.
  const auto answer = [&](const std::string& line, const std::string& prefix) {
    if (!c.send(line) || !c.waitFor(prefix)) return std::string("(no answer)");
    const std::vector<std::string> lines = c.lines();
    // Relies on position() standing one past the line that waitFor matched, so the line before it
    // is the answer.
    return lines[c.position() - 1].substr(lines[c.position() - 1].find(prefix) + prefix.size());
  };
  const std::string off = "arbocon quiet addresses " + d + " off";
  // The prefix includes "code 0:", so this succeeds only if the clear does, and what remains is
  // the list of values taken. It is appended to `on` below without a blank, and so has to bring
  // its own leading one.
  const std::string taken = answer(off, "arbocon: addresses " + d + " off code 0:");
  // One character could be no more than the separating blank; at least one value must follow it.
  ASSERT_GT(taken.size(), 1u) << c.out();
  // This prefix stops before the code, so the code itself comes back. Nothing after the colon
  // means that no values were taken.
  EXPECT_EQ(answer(off, "arbocon: addresses " + d + " off code "),
            "-603:");  // no such attribute
  const std::string on = "arbocon quiet addresses " + d + " on";
  // Bytes that are not hexadecimal, or none, are refused (-641).
  EXPECT_EQ(answer(on + " 0g", "arbocon: addresses " + d + " on code "), "-641");
  EXPECT_EQ(answer(on, "arbocon: addresses " + d + " on code "), "-641");
  // Gives the values back, takes them again to show that the same text returns, then gives them
  // back once more so that D ends with its addresses.
  EXPECT_EQ(answer(on + taken, "arbocon: addresses " + d + " on code "), "0");
  EXPECT_EQ(answer(off, "arbocon: addresses " + d + " off code 0:"), taken);
  EXPECT_EQ(answer(on + taken, "arbocon: addresses " + d + " on code "), "0");
  EXPECT_EQ(c.stop(SIGTERM), 0) << c.err();
}

// "q7r.network = sample-graft": G is the local server, its administrator
// the configured one with the local administrator's password (also while
// the directory is closed), T0's administrator one of another tree; the console plants children with a chosen stamp,
// reads stamps, and adds H to G's root ring.
TEST_F(ConsoleTest, TheGraftLayoutServesGAsTheLocalServer) {
  // A fixed password, so that the test can log in with it and also search the output for it.
  constexpr char kGPassword[] = "g-Adm1n-Secret";
  ConsoleChild c(dir_,
                 writeConfig(std::string("q7r.network = sample-graft\nq7r.admin.password = ") +
                             kGPassword + "\n"),
                 env());
  int http = 0, https = 0;
  ASSERT_TRUE(c.waitServing(&http, &https)) << c.out() << c.err();
  ASSERT_TRUE(c.waitFor(kReady)) << c.out();
  EXPECT_NE(c.out().find("arbolithd: new sample network in " + (dir_ / "var" / "dib").string() +
                         "; administrator \"admin.GOrg\""),
            std::string::npos)
      << c.out();
  // His password came from the setting: it is never printed; T0's
  // administrator's was made and printed as another tree's.
  EXPECT_EQ(c.out().find(kGPassword), std::string::npos);
  // Elsewhere in these tests the local administrator's password is made at the first start and
  // read from such a line; with a configured one the line must not appear.
  EXPECT_EQ(c.out().find("arbolithd: administrator password: "), std::string::npos) << c.out();
  EXPECT_NE(c.out().find("arbolithd: TULVANE_TREE's administrator \"admin.org\", password: "),
            std::string::npos)
      << c.out();
  EXPECT_TRUE(fs::exists(dir_ / "var" / "network" / "a"));
  std::string body;
  EXPECT_EQ(HttpsGet(https, "/whoami", "admin.GOrg", kGPassword, &body), 200);
  // admin.org belongs to another tree than the one G serves, so G must refuse the name even with
  // its own administrator's password.
  EXPECT_EQ(HttpsGet(https, "/whoami", "admin.org", kGPassword, &body), 401);

  // Marks where the answer can begin, so that the search below starts with lines printed after the
  // command.
  size_t from = c.position();
  ASSERT_TRUE(c.send("stamp G T=GTREE"));
  ASSERT_TRUE(c.waitFor("arbolithd: stamp G T=GTREE ")) << c.out();
  std::string stamp;
  const std::vector<std::string> lines = c.lines();
  for (size_t i = from; i < lines.size(); ++i) {
    const std::string& l = lines[i];
    const std::string mark = "arbolithd: stamp G T=GTREE ";
    // Takes the word after the mark. In "arbolithd: stamp G T=GTREE 1.2.3 (code 0)" the mark has
    // 27 characters and the next blank is at 32, so five characters are kept: "1.2.3".
    if (l.rfind(mark, 0) == 0) stamp = l.substr(mark.size(), l.find(' ', mark.size()) - mark.size());
  }
  // An empty stamp would turn the command built next into a plant without a chosen stamp, and the
  // rows comparing stamps would test nothing.
  ASSERT_FALSE(stamp.empty()) << c.out();
  // Plants an entry in E's tree under the very stamp that G's root carries. The table sends it
  // twice: the first succeeds and its stamp is read back, the second gets -606 because the entry
  // is there by then.
  const std::string twin = "plant E OU=Graft.O=TOrg.T=SRCTREE OU=Twin \"Organizational Unit\" " +
                           stamp;
  // Strings, because several rows are built from the stamp read above. The order counts: "same F"
  // gives -601 until "keep F" has stored a copy, and the changed definition reaches F with the
  // sync after it. Switching F off and setting E's answer come last, when no further round has to
  // succeed.
  struct Case {
    std::string line;
    std::string answer;
  } cases[] = {
      {"sync", "arbolithd: sync round (code 0)"},
      // A copy of F's store kept, then one class definition of E changed:
      // the next round carries it to F, which then holds two changed rows
      // (the definition and its entry); G, in another tree, none.
      {"same F", "arbolithd: same F: not compared (code -601)"},
      {"keep F", "arbolithd: keep F (code 0)"},
      {"keep G", "arbolithd: keep G (code 0)"},
      {"same F", "arbolithd: same F: as kept (code 0)"},
      {"contain E Device Locality on", "arbolithd: contain E Device in Locality on (code 0)"},
      {"contain E Device Nowhere on", "arbolithd: contain E Device in Nowhere on (code -601)"},
      {"contain E \"Organizational Unit\" Locality maybe",
       "arbolithd: usage: contain SERVER CLASS HOLDER on|off"},
      {"sync", "arbolithd: sync round (code 0)"},
      {"same F", "arbolithd: same F: 2 changed since kept, first entry "},
      {"same G", "arbolithd: same G: as kept (code 0)"},
      {"keep", "arbolithd: usage: keep SERVER"},
      {"same NOSUCH", "arbolithd: no simulated server of that name"},
      {twin, "arbolithd: plant E OU=Twin below OU=Graft.O=TOrg.T=SRCTREE (code 0)"},
      {"stamp E OU=Twin.OU=Graft.O=TOrg.T=SRCTREE",
       "arbolithd: stamp E OU=Twin.OU=Graft.O=TOrg.T=SRCTREE " + stamp + " (code 0)"},
      {twin, "arbolithd: plant E OU=Twin below OU=Graft.O=TOrg.T=SRCTREE (code -606)"},
      {"plant E OU=Graft.O=TOrg.T=SRCTREE T=GTREE \"Tree Root\"",
       "arbolithd: plant E T=GTREE below OU=Graft.O=TOrg.T=SRCTREE (code 0)"},
      {"plant E OU=Graft.O=TOrg.T=SRCTREE OU=X Nothing",
       "arbolithd: plant E OU=X below OU=Graft.O=TOrg.T=SRCTREE (code -601)"},
      {"plant E OU=Graft.O=TOrg.T=SRCTREE OU=X \"Organizational Unit\" 1.2",
       "arbolithd: usage: plant SERVER PARENT RDN CLASS"},
      {"plant E OU=Graft.O=TOrg.T=SRCTREE OU=X", "arbolithd: usage: plant SERVER PARENT RDN CLASS"},
      {"plant NOSUCH P OU=X C", "arbolithd: no simulated server of that name"},
      {"stamp G CN=Nobody.O=GOrg.T=GTREE",
       "arbolithd: stamp G CN=Nobody.O=GOrg.T=GTREE 0.0.0 (code -601)"},
      {"stamp G", "arbolithd: usage: stamp SERVER NAME"},
      {"damage G 20 T=GTREE CN=H.O=GOrg.T=GTREE",
       "arbolithd: damage G 20 T=GTREE CN=H.O=GOrg.T=GTREE (code 0)"},
      {"server F off", "arbolithd: server F off (code 0)"},
      {"server E answer 89 -649 1", "arbolithd: server E answer 89 -649 1 (code 0)"},
  };
  for (const Case& t : cases) {
    ASSERT_TRUE(c.send(t.line));
    EXPECT_TRUE(c.waitFor(t.answer)) << t.line << "\n" << c.out();
  }
  // Closed, the directory still lets its configured administrator in.
  ASSERT_TRUE(c.signalAndWait(SIGUSR1, "arbolithd: directory closed (code 0)")) << c.out();
  // The same login as at the start, now between the closing and the reopening: the configured
  // password must be enough while the directory can't be asked.
  EXPECT_EQ(HttpsGet(https, "/whoami", "admin.GOrg", kGPassword, &body), 200);
  ASSERT_TRUE(c.signalAndWait(SIGUSR2, "arbolithd: directory opened (code 0)")) << c.out();
  EXPECT_EQ(c.stop(SIGTERM), 0) << c.err();
}

// A data directory made as a single server is served as one under the
// network setting, its store kept, with a line saying how to start over.
TEST_F(ConsoleTest, ASingleServersDirectoryStaysOneUnderTheNetworkSetting) {
  // Declared outside the block because the later starts log in with the password the first one
  // printed.
  std::string password;
  {
    ConsoleChild c(dir_, writeConfig(), env());
    int http = 0, https = 0;
    ASSERT_TRUE(c.waitServing(&http, &https)) << c.out() << c.err();
    const std::string mark = "administrator password: ";
    const std::string out = c.out();
    const size_t at = out.find(mark);
    ASSERT_NE(at, std::string::npos) << out;
    password = out.substr(at + mark.size(), out.find('\n', at) - at - mark.size());
    EXPECT_EQ(c.stop(SIGTERM), 0) << c.err();
  }
  // Two starts, because the notice must come each time and the first start under the network
  // setting must not turn the directory into a network.
  for (int start = 0; start < 2; ++start) {
    // Rewrites the configuration with the network setting while var stays as the single server
    // left it.
    ConsoleChild c(dir_, writeConfig("q7r.network = sample\n"), env());
    int http = 0, https = 0;
    ASSERT_TRUE(c.waitServing(&http, &https)) << c.out() << c.err();
    ASSERT_TRUE(c.waitFor(kReady)) << c.out();
    const std::string out = c.out();
    EXPECT_NE(out.find("arbolithd: " + (dir_ / "var" / "dib").string() +
                       " was made as a single server and is served as one; to start over with "
                       "the sample network, stop the server and remove " +
                       (dir_ / "var").string()),
              std::string::npos)
        << out;
    EXPECT_EQ(out.find("new sample network"), std::string::npos) << out;
    EXPECT_FALSE(fs::exists(dir_ / "var" / "network"));
    std::string body;
    // The password from the first run still works, so the store was kept and not made anew.
    EXPECT_EQ(HttpsGet(https, "/whoami", "admin.org", password, &body), 200);
    // In the sample network B is one of the servers; here the name must be unknown.
    ASSERT_TRUE(c.send("server B on"));
    EXPECT_TRUE(c.waitFor("arbolithd: no simulated server of that name")) << c.out();
    EXPECT_EQ(c.stop(SIGTERM), 0) << c.err();
  }
}

// The converse: a directory the network made, started without the network
// setting, is served as a single server, and the start says so.
TEST_F(ConsoleTest, ANetworksDirectoryServedAsASingleServerSaysSo) {
  {
    ConsoleChild c(dir_, writeConfig("q7r.network = sample\n"), env());
    int http = 0, https = 0;
    ASSERT_TRUE(c.waitServing(&http, &https)) << c.out() << c.err();
    EXPECT_EQ(c.stop(SIGTERM), 0) << c.err();
  }
  // Makes sure that the first run really laid out a network; without it the message expected below
  // would have nothing to report.
  ASSERT_TRUE(fs::exists(dir_ / "var" / "network"));
  // writeConfig without an argument drops the network setting from the file, and the same data
  // directory is started again.
  ConsoleChild c(dir_, writeConfig(), env());
  int http = 0, https = 0;
  ASSERT_TRUE(c.waitServing(&http, &https)) << c.out() << c.err();
  const std::string out = c.out();
  EXPECT_NE(out.find("arbolithd: " + (dir_ / "var" / "dib").string() +
                     " was made with the sample network and is served as a single server"),
            std::string::npos)
      << out;
  EXPECT_EQ(c.stop(SIGTERM), 0) << c.err();
}

}  // namespace
