// The server process run as a child on a temporary data directory with the
// test host module: first and second start, SIGTERM, and failed starts.
#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "arbolithd_child.h"
#include "https_get.h"

namespace {

namespace fs = std::filesystem;

using tvtest::ReadFile;

// A child started at once with the test host module's directory.
class Child : public tvtest::ArbolithdChild {
 public:
  // The child is running once this constructor returns, so the configuration file must be written
  // before a Child is made. AXD_MODULES_DIR is set after env has been moved in and so replaces a
  // value the caller gave under that name.
  Child(const fs::path& dir, const std::string& name, const fs::path& config,
        std::map<std::string, std::string> env, std::vector<std::string> extraEntries = {})
      : ArbolithdChild(dir, name) {
    tvtest::ChildStart how;
    how.config = config;
    how.env = std::move(env);
    how.extraEnvEntries = std::move(extraEntries);
    how.env["AXD_MODULES_DIR"] = ARBOTEST_MODULE_DIR;
    // A password variable inherited from the test runner would keep the first start from
    // generating and printing one. A value passed through env must still reach the child, which
    // the test of given passwords relies on.
    how.unsetEnv = {"ARBOLITH_ADMIN_PASSWORD"};
    start(how);
  }
};

// Every test gets a new fixture, and with it an empty directory and a port. Starts within one test
// share both, so they must run one after the other.
class ArbolithdTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string pattern = (fs::temp_directory_path() / "arbolithd-XXXXXX").string();
    // mkdtemp replaces the six X in place, so it needs the string's own writable buffer, and dir_
    // can be set only afterwards.
    ASSERT_TRUE(::mkdtemp(pattern.data()));
    dir_ = pattern;
    port_ = tvtest::FreeLoopbackPort();
  }
  void TearDown() override {
    // The overload with an error code does not throw, so a failed cleanup does not turn into a
    // test failure.
    std::error_code ignored;
    fs::remove_all(dir_, ignored);
  }
  // Each call overwrites the same arbolithd.conf. A new var gives the server an empty data
  // directory, while the same var lets it find what an earlier start left. Lines in extra must
  // bring their own newline. The stream is a temporary, so the file is flushed and closed before
  // the path is returned.
  fs::path writeConfig(const std::string& module, const std::string& extra = "",
                       const std::string& var = "var") {
    fs::path p = dir_ / "arbolithd.conf";
    std::ofstream(p) << "# test server\nq7r.server.vardir = " << (dir_ / var).string()
                     << "\nq7r.http.port = " << port_ << "\nq7r.https.port = 0\n"
                     << "q7r.host.module = " << module << "\n"
                     << extra;
    return p;
  }
  // The host module appends to its log, so a test that compares the whole log needs a different
  // log name for each start. The probe port is the configured HTTP port, which the module tries to
  // connect to during its start.
  std::map<std::string, std::string> env(const std::string& log) {
    return {{"ARBOTEST_LOG", (dir_ / log).string()},
            {"ARBOTEST_PROBE_PORT", std::to_string(port_)}};
  }

  fs::path dir_;
  int port_ = 0;
};

constexpr char kServing[] = "arbolithd: serving";
constexpr char kPasswordLine[] = "administrator password: ";

TEST_F(ArbolithdTest, FirstStartSeedsSecondReusesAndSigtermStopsCleanly) {
  fs::path config = writeConfig("arbotesthost");
  std::string password;
  {
    // The block ends this child's life before the second one starts on the same port and data
    // directory.
    Child first(dir_, "first", config, env("first.log"));
    ASSERT_TRUE(first.waitFor(kServing)) << first.out() << first.err();
    std::string out = first.out();
    size_t at = out.find(kPasswordLine);
    ASSERT_NE(at, std::string::npos) << out;
    // sizeof counts the terminating null, hence the minus 1: the label has 24 characters and
    // sizeof gives 25, so the password begins at at + 24. The next line cuts it off at the end of
    // its line.
    password = out.substr(at + sizeof kPasswordLine - 1);
    password = password.substr(0, password.find('\n'));
    EXPECT_GE(password.size(), 16u);
    EXPECT_TRUE(fs::exists(dir_ / "var" / "server.crt"));
    EXPECT_TRUE(fs::exists(dir_ / "var" / "server.key"));
    EXPECT_EQ(fs::status(dir_ / "var" / "server.key").permissions() & fs::perms::others_read,
              fs::perms::none);
    first.signal(SIGTERM);
    // ending() has to come before the log is read, because the module writes "exit" only while the
    // server shuts down.
    EXPECT_EQ(first.ending(), 0) << first.err();
    // The listener came only after the module's start; the module stopped.
    EXPECT_EQ(ReadFile(dir_ / "first.log"), "init\nno listener during init\nexit\n");
  }
  // The password lives only as a salted hash in the store.
  for (const auto& f : fs::recursive_directory_iterator(dir_ / "var"))
    if (f.is_regular_file())
      EXPECT_EQ(ReadFile(f.path()).find(password), std::string::npos) << f.path();

  auto second_env = env("second.log");
  // The module logs in with this during its start. Success with the password printed by the first
  // start shows that the second start kept the stored administrator.
  second_env["ARBOTEST_LOGIN"] = "admin.org:" + password;
  Child second(dir_, "second", config, second_env);
  ASSERT_TRUE(second.waitFor(kServing)) << second.out() << second.err();
  EXPECT_EQ(second.out().find(kPasswordLine), std::string::npos);

  // HTTPS Basic credentials are checked by a directory login, and the
  // connection table learns the user.
  std::string out = second.out(), body;
  size_t at = out.find("https://127.0.0.1:");
  ASSERT_NE(at, std::string::npos) << out;
  int https = std::atoi(out.c_str() + at + 18);
  EXPECT_EQ(HttpsGet(https, "/whoami", "admin.org", password + "x", &body), 401) << body;
  ASSERT_EQ(HttpsGet(https, "/whoami", "admin.org", password, &body), 200);
  std::istringstream fields(body);
  std::string userWord, tableWord;
  uint64_t user = 0, table = 0;
  int nameLength = 0;
  // The module answers in the form "user 5 table 5 9": identity, identity in the connection table,
  // length of the name there. If the table has no entry the answer ends in "none", the extraction
  // leaves table at 0, and the comparison with user fails.
  fields >> userWord >> user >> tableWord >> table >> nameLength;
  EXPECT_NE(user, 0u) << body;
  EXPECT_EQ(table, user) << body;
  EXPECT_EQ(nameLength, 9) << body;  // "admin.org"

  // SIGINT here, where the first run used SIGTERM: both must lead to exit status 0 and a stopped
  // module.
  second.signal(SIGINT);
  EXPECT_EQ(second.ending(), 0) << second.err();
  EXPECT_EQ(ReadFile(dir_ / "second.log"),
            "init\nno listener during init\nlogin 0\nwrong password -669\nexit\n");
}

// Whichever wins, neither password variable is left in the environment that
// the server's own programs inherit, nor in the bytes the process was started
// with (the host module looks at both at its start), not even a second copy
// of a variable given twice.
TEST_F(ArbolithdTest, GivenAdministratorPasswordIsUsedAndNotPrinted) {
  // A null setting leaves the line out of the configuration, and a null variable leaves the entry
  // out of the environment.
  struct Case {
    const char* what;
    const char* setting;  // q7r.admin.password, or null
    const char* variable;  // ARBOLITH_ADMIN_PASSWORD, or null
    const char* expected;
    bool twice;  // both variables come a second time, with other values
  } cases[] = {
      {"environment variable", nullptr, "from-Environment1", "from-Environment1", false},
      {"the setting wins", "from-Setting1", "from-Environment1", "from-Setting1", false},
      {"variables given twice", nullptr, "from-Environment1", "from-Environment1", true},
  };
  int n = 0;
  for (const Case& t : cases) {
    SCOPED_TRACE(t.what);
    // Each case has its own data directory and log (given0, given1, given2). On a shared directory
    // the later cases would meet the administrator already stored by the first one.
    std::string name = "given" + std::to_string(n++);
    fs::path config = writeConfig(
        "arbotesthost", t.setting ? std::string("q7r.admin.password = ") + t.setting + "\n" : "",
        name);
    auto e = env(name + ".log");
    if (t.variable) e["ARBOLITH_ADMIN_PASSWORD"] = t.variable;
    // No login uses this password. It is there so that the module can look for it: a copy left in
    // the environment or in the starting bytes adds a line to the log, and the exact comparison
    // below fails.
    e["ARBOLITH_USER_PASSWORD"] = "user-Environment1";
    e["ARBOTEST_LOGIN"] = std::string("admin.org:") + t.expected;
    std::vector<std::string> again;
    // These go in as raw NAME=value entries because a map cannot hold the same name twice. The
    // expected login is still the one with the first value.
    if (t.twice) again = {"ARBOLITH_ADMIN_PASSWORD=again-Environment2",
                          "ARBOLITH_USER_PASSWORD=again-Environment2"};
    Child child(dir_, name, config, e, again);
    ASSERT_TRUE(child.waitFor(kServing)) << child.out() << child.err();
    EXPECT_EQ(child.out().find(kPasswordLine), std::string::npos) << child.out();
    child.signal(SIGTERM);
    EXPECT_EQ(child.ending(), 0) << child.err();
    EXPECT_EQ(ReadFile(dir_ / (name + ".log")),
              "init\nno listener during init\nlogin 0\nwrong password -669\nexit\n");
  }
}

// What holds the sets, the backup sets and the roll-forward logs is the
// server's user's alone after every start, however it was left before.
TEST_F(ArbolithdTest, DataDirectoriesAreTheServersAloneAfterEveryStart) {
  const fs::path var = dir_ / "var";
  const fs::path dirs[] = {var, var / "dib", var / "dib" / "rfl", var / "backup"};
  fs::path config = writeConfig("arbotesthost");
  for (bool openedBefore : {false, true}) {
    SCOPED_TRACE(openedBefore ? "opened to everyone before the start" : "first start");
    if (openedBefore) {
      for (const fs::path& d : dirs) {
        fs::create_directories(d);
        // The second pass sets 0777 on directories that already exist, and 0700 must be there once
        // the server is serving. A server that set the mode only when creating them would pass the
        // first round and fail this one.
        fs::permissions(d, fs::perms::all);
      }
    }
    Child child(dir_, "modes", config, env("modes.log"));
    ASSERT_TRUE(child.waitFor(kServing)) << child.out() << child.err();
    for (const fs::path& d : dirs)
      EXPECT_EQ(fs::status(d).permissions(), fs::perms::owner_all) << d;
    child.signal(SIGTERM);
    EXPECT_EQ(child.ending(), 0) << child.err();
  }
}

TEST_F(ArbolithdTest, FailedStartExitsNonZeroWithoutServing) {
  // The module name also names the child and its log file, so it must differ between cases. An
  // empty log means that no code of the module ran.
  struct Case {
    const char* what;
    const char* module;
    bool failInit;
    const char* reason;
    const char* log;
  } cases[] = {
      {"start of the module fails", "arbotesthost", true, "did not start",
       "init\nno listener during init\n"},
      {"module missing", "nosuchhostmodule", false, "is missing", ""},
      // A file that the dynamic loader refuses: its reason is told.
      {"module not loadable", "notalibrary", false, "libnotalibrary.so: file too short", ""},
  };
  // In a library directory of the test's own.
  std::ofstream(dir_ / "libnotalibrary.so") << "not a shared library\n";
  // The loader's reason depends on the size of the file just written: its 21 bytes are fewer than
  // an ELF header, which gives "file too short". A longer text would be refused with a different
  // message.
  for (const Case& t : cases) {
    SCOPED_TRACE(t.what);
    fs::path config = writeConfig(t.module, "q7r.server.libdir = " + dir_.string() + "\n");
    auto e = env(std::string(t.module) + ".log");
    // The module then returns an error after its port probe, so the log has "init" and the probe
    // line. There is no "exit", as the module's exit function must not run after a failed start.
    if (t.failInit) e["ARBOTEST_FAIL"] = "1";
    Child child(dir_, t.module, config, e);
    // No signal is sent: the server has to give up by itself.
    EXPECT_EQ(child.ending(), 1);
    EXPECT_NE(child.err().find(t.reason), std::string::npos) << child.err();
    EXPECT_EQ(child.out().find(kServing), std::string::npos) << child.out();
    EXPECT_EQ(ReadFile(dir_ / (std::string(t.module) + ".log")), t.log);
  }
}

TEST_F(ArbolithdTest, BadConfigurationIsReported) {
  fs::path config = dir_ / "bad.conf";
  std::ofstream(config) << "q7r.http.port = 8028\nthis line has no equals sign\n";
  // The first line of the file is valid, so the reported 2 shows that lines are counted from 1 and
  // that the faulty one is named.
  Child child(dir_, "bad", config, {});
  EXPECT_EQ(child.ending(), 1);
  EXPECT_NE(child.err().find("bad line 2"), std::string::npos) << child.err();
}

TEST_F(ArbolithdTest, UnknownSettingsAreNamedOnceAndTheServerStillStarts) {
  // Two of the five lines must be reported: the misspelt q7r.htpp.port, and q7r.network.password,
  // which lacks the tree part that q7r.network.SRCTREE.password has. The q7r.test. name and the
  // name outside q7r. must pass without a message.
  fs::path config = writeConfig("arbotesthost",
                                "q7r.htpp.port = 1\n"
                                "q7r.network.SRCTREE.password = known-by-form\n"
                                "q7r.network.password = no-tree\n"
                                "q7r.test.anything = 1\n"
                                "other.module.key = 1\n",
                                "unknown");
  Child child(dir_, "unknown", config, env("unknown.log"));
  ASSERT_TRUE(child.waitFor(kServing)) << child.out() << child.err();
  child.signal(SIGTERM);
  EXPECT_EQ(child.ending(), 0) << child.err();
  const std::string err = child.err();
  std::vector<std::string> named;
  // Collects each message from its first word to the end of its line. Comparing the whole vector
  // also catches a setting named twice or in another order.
  for (size_t at = err.find("unknown setting "); at != std::string::npos;
       at = err.find("unknown setting ", at + 1)) {
    named.push_back(err.substr(at, err.find('\n', at) - at));
  }
  EXPECT_EQ(named, (std::vector<std::string>{"unknown setting q7r.htpp.port is ignored",
                                             "unknown setting q7r.network.password is ignored"}))
      << err;
}

// Where the message states a range, the numbers lie just outside it: 0 and 3601 for 1 to 3600, 1
// and 1000001 for 2 to 1000000. Widening a limit in the server means changing both the value and
// the text here.
TEST_F(ArbolithdTest, BadNumberSettingsAreReported) {
  const struct {
    const char* setting;
    const char* value;
    const char* says;
  } cases[] = {
      {"q7r.password.checks", "many", "is not a count of password checks"},
      {"q7r.password.checks", "-1", "is not a count of password checks"},
      {"q7r.password.checks", "1025", "is not a count of password checks"},
      {"q7r.http.request.deadline", "soon", "is not a number of seconds (1 to 3600)"},
      {"q7r.http.request.deadline", "0", "is not a number of seconds (1 to 3600)"},
      {"q7r.http.request.deadline", "3601", "is not a number of seconds (1 to 3600)"},
      {"q7r.http.sessions", "1", "is not a count of sessions (2 to 1000000)"},
      {"q7r.http.sessions", "1000001", "is not a count of sessions (2 to 1000000)"},
      {"q7r.http.connections", "-1", "is not a count of connections (0 to 1000000)"},
      {"q7r.http.connections", "1000001", "is not a count of connections (0 to 1000000)"},
      {"q7r.test.password.iterations", "999", "is not a count of hash iterations"},
      {"q7r.test.password.iterations", "10000001", "is not a count of hash iterations"},
  };
  int n = 0;
  for (const auto& c : cases) {
    const std::string name = "number" + std::to_string(++n);
    fs::path config = dir_ / (name + ".conf");
    std::ofstream(config) << c.setting << " = " << c.value << "\n";
    Child child(dir_, name, config, {});
    EXPECT_EQ(child.ending(), 1) << c.setting << " " << c.value;
    // The message must join name and reason with one space, as in "q7r.http.sessions is not a
    // count of sessions (2 to 1000000)".
    EXPECT_NE(child.err().find(std::string(c.setting) + " " + c.says), std::string::npos)
        << c.setting << " " << c.value << ": " << child.err();
  }
}

}  // namespace
