// The server process's directory, driven from inside by the arbostorehost
// module: one server per data directory, its sets handled while it is
// closed, a restore of the live set through the backup engine served
// without a restart, and a restore killed at its steps. Children run with umask 0,
// so the modes of what they make are their own doing.
#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "arbolithd_child.h"
#include "https_get.h"

namespace {

namespace fs = std::filesystem;

constexpr char kAdmin[] = "admin.org";
constexpr char kAdminPassword[] = "store-Admin1";
constexpr char kUser[] = "user.org";
constexpr char kUserPassword[] = "store-User1";
constexpr char kClosed[] = "arbolithd: directory closed (code 0)";
constexpr char kOpened[] = "arbolithd: directory opened (code 0)";
constexpr uint64_t kServerAdminIdentity = 0x1000000;  // the connection table's offline admin

// Restore flags of the engine.
constexpr char kRestoreActivate[] = "180";             // restore the set, activate it
constexpr char kRestoreActivateClosed[] = "190";       // ... and leave the directory closed

using tvtest::ReadFile;

// One arbolithd child on a data directory of the test, with umask 0.
class Server {
 public:
  Server(fs::path dir, std::string name)
      : dir_(std::move(dir)), name_(std::move(name)), child_(dir_, name_) {}

  // Starts it with the settings; true once it serves, false when it ended.
  bool start(const std::string& var, const std::string& extra = "") {
    tvtest::ChildStart how;
    how.config = dir_ / (name_ + ".conf");
    std::ofstream(how.config) << "q7r.server.vardir = " << var << "\nq7r.http.port = 0\n"
                              << "q7r.https.port = 0\nq7r.host.module = arbostorehost\n"
                              << "q7r.admin.password = " << kAdminPassword << "\n"
                              << "q7r.user.password = " << kUserPassword << "\n"
                              << extra;
    how.umaskZero = true;
    how.unsetEnv = {"ARBOLITH_ADMIN_PASSWORD", "ARBOLITH_USER_PASSWORD"};
    how.env = {{"AXD_MODULES_DIR", ARBOSTORE_MODULE_DIR}, {"ARBOTEST_WORK", dir_.string()}};
    int http = 0;
    return child_.start(how) && child_.waitServing(&http, &https_) && https_ > 0;
  }
  bool signalAndWait(int sig, const std::string& marker) { return child_.signalAndWait(sig, marker); }
  // The way it ended: its exit code, or 128 + the signal that ended it; -1
  // when it did not end within the wait.
  int ending() { return child_.ending(); }
  int stop() { return child_.stop(SIGTERM); }
  // "/dir/..." of the module; the reply body ("<code> <text>"), or the HTTP
  // status when it is not 200 ("HTTP 401"; 0 when no reply came).
  std::string get(const std::string& path, const char* user = kAdmin,
                  const char* password = kAdminPassword) {
    std::string body;
    int status = HttpsGet(https_, path, user, password, &body);
    return status == 200 ? body : "HTTP " + std::to_string(status);
  }
  std::string output() const { return child_.out(); }
  std::string errors() const { return child_.err(); }
  std::string sanitizerReport() const { return child_.sanitizerReport(); }

 private:
  fs::path dir_;
  std::string name_;
  tvtest::ArbolithdChild child_;
  int https_ = 0;
};

class DirectoryTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string pattern = (fs::temp_directory_path() / "arbodir-XXXXXX").string();
    ASSERT_TRUE(::mkdtemp(pattern.data()));
    dir_ = pattern;
    var_ = (dir_ / "var").string();
  }
  void TearDown() override {
    std::error_code ignored;
    fs::remove_all(dir_, ignored);
  }
  fs::perms Mode(const std::string& path) {
    return fs::status(path).permissions() & fs::perms::all;
  }

  fs::path dir_;
  std::string var_;
};

TEST_F(DirectoryTest, ClosedDirectoryHandlesItsSetsAndAnswersAsClosed) {
  Server server(dir_, "server");
  ASSERT_TRUE(server.start(var_)) << server.errors();
  ASSERT_EQ(server.get("/dir/write/first"), "0");
  EXPECT_EQ(server.get("/dir/tree"), "0 TULVANE_TREE");

  // A second server on the same directory is refused; the first serves on.
  Server second(dir_, "second");
  EXPECT_FALSE(second.start(var_));
  EXPECT_EQ(second.ending(), 1);
  EXPECT_NE(second.errors().find("the data directory " + var_ + " is in use by another arbolithd"),
            std::string::npos)
      << second.errors();
  EXPECT_EQ(second.output().find("arbolithd: serving"), std::string::npos);
  EXPECT_EQ(server.get("/dir/read"), "0 first");

  ASSERT_TRUE(server.signalAndWait(SIGUSR1, kClosed)) << server.output();
  EXPECT_EQ(server.get("/dir/tree"), "0");  // answers, without its tree
  EXPECT_EQ(server.get("/dir/read"), "-663");
  EXPECT_EQ(server.get("/dir/write/closed"), "-663");
  // The administrator still logs in, with the offline identity; a user cannot.
  EXPECT_EQ(server.get("/dir/whoami"), "0 " + std::to_string(kServerAdminIdentity));
  EXPECT_EQ(server.get("/dir/whoami", kUser, kUserPassword), "HTTP 401");
  EXPECT_EQ(server.get("/dir/copy/AXD/AXO"), "0");  // keeps "first"

  ASSERT_TRUE(server.signalAndWait(SIGUSR2, kOpened)) << server.output();
  EXPECT_EQ(server.get("/dir/whoami", kUser, kUserPassword).substr(0, 2), "0 ");
  ASSERT_EQ(server.get("/dir/write/second"), "0");
  // Open, the served set stays where it is.
  EXPECT_EQ(server.get("/dir/select/AXO"), "-131");
  EXPECT_EQ(server.get("/dir/rename/AXD/AXT"), "-131");

  ASSERT_TRUE(server.signalAndWait(SIGUSR1, kClosed)) << server.output();
  EXPECT_EQ(server.get("/dir/select/AXO"), "0");
  EXPECT_EQ(server.get("/dir/rename/AXD/AXT"), "0");
  ASSERT_TRUE(server.signalAndWait(SIGUSR2, kOpened)) << server.output();
  // The set that is current now is the one served.
  EXPECT_EQ(server.get("/dir/current"), "0 AXO");
  EXPECT_EQ(server.get("/dir/read"), "0 first");
  EXPECT_EQ(server.stop(), 0) << server.errors();
  EXPECT_EQ(server.sanitizerReport(), "");

  // What the server made is its own only, whatever its umask.
  EXPECT_EQ(Mode(var_), fs::perms::owner_all);
  EXPECT_EQ(Mode(var_ + "/dib"), fs::perms::owner_all);
  for (const char* file : {"/dib/AXO.db", "/dib/AXT.db", "/dib/dibsets.ctl"})
    EXPECT_EQ(Mode(var_ + file), fs::perms::owner_read | fs::perms::owner_write) << file;
}

TEST_F(DirectoryTest, RestoreOfTheLiveSetIsServedWithoutARestart) {
  Server server(dir_, "server");
  ASSERT_TRUE(server.start(var_)) << server.errors();
  ASSERT_EQ(server.get("/dir/write/backedup"), "0");
  ASSERT_EQ(server.get("/dir/backup"), "0") << ReadFile(dir_ / "backup.log");
  ASSERT_EQ(server.get("/dir/write/later"), "0");

  ASSERT_EQ(server.get(std::string("/dir/restore/") + kRestoreActivate), "0")
      << ReadFile(dir_ / "restore.log") << server.errors();
  EXPECT_EQ(server.get("/dir/read"), "0 backedup");

  // A module that refuses the close keeps the restore out; nothing changes.
  ASSERT_EQ(server.get("/dir/write/kept"), "0");
  ASSERT_EQ(server.get("/dir/veto/-774"), "0");
  EXPECT_EQ(server.get(std::string("/dir/restore/") + kRestoreActivate), "-774");
  EXPECT_EQ(server.get("/dir/read"), "0 kept");
  EXPECT_EQ(server.get("/dir/tree"), "0 TULVANE_TREE");
  ASSERT_EQ(server.get("/dir/veto/0"), "0");

  // Asked to stay closed, it does, on the restored set.
  ASSERT_EQ(server.get(std::string("/dir/restore/") + kRestoreActivateClosed), "0");
  EXPECT_EQ(server.get("/dir/read"), "-663");
  ASSERT_TRUE(server.signalAndWait(SIGUSR2, kOpened)) << server.output();
  EXPECT_EQ(server.get("/dir/read"), "0 backedup");
  EXPECT_EQ(server.stop(), 0) << server.errors();
  EXPECT_EQ(server.sanitizerReport(), "");
}

// Each start but the last is killed by the test setting at a step of the
// restore's swap; the next start must find a whole set and serve it.
TEST_F(DirectoryTest, RestoreKilledAtItsStepsLeavesAnIntactSet) {
  struct Case {
    const char* step;    // where this start's restore is killed (null: no restore)
    const char* served;  // what this start finds served
  } starts[] = {
      {"staged", nullptr},
      {"swapped", "later"},    // the live set was not touched yet
      {nullptr, "backedup"},   // the restored set had taken its place
  };
  for (const Case& c : starts) {
    SCOPED_TRACE(c.step ? c.step : "last");
    Server server(dir_, std::string("start-") + (c.step ? c.step : "last"));
    ASSERT_TRUE(server.start(var_, c.step ? std::string("q7r.test.restore.killat = ") + c.step +
                                                "\n"
                                          : std::string()))
        << server.errors();
    if (c.served) {
      EXPECT_EQ(server.get("/dir/current"), "0 AXD");
      EXPECT_EQ(server.get("/dir/check"), "0 0");  // no problem found
      EXPECT_EQ(server.get("/dir/read"), std::string("0 ") + c.served);
    } else {
      ASSERT_EQ(server.get("/dir/write/backedup"), "0");
      ASSERT_EQ(server.get("/dir/backup"), "0");
      ASSERT_EQ(server.get("/dir/write/later"), "0");
    }
    if (!c.step) {
      EXPECT_EQ(server.stop(), 0) << server.errors();
      EXPECT_EQ(server.sanitizerReport(), "");
      continue;
    }
    EXPECT_EQ(server.get(std::string("/dir/restore/") + kRestoreActivate), "HTTP 0");
    EXPECT_EQ(server.ending(), 128 + SIGKILL);
    EXPECT_NE(server.errors().find(std::string("after the step \"") + c.step), std::string::npos)
        << server.errors();
    EXPECT_EQ(server.sanitizerReport(), "");
  }
}

}  // namespace
