// The backup module run from arbolithd's console: a backup of the live
// sample directory that a restore brings back while the server serves (and
// a backup over a device node, which is refused), a
// cancel that reaches a running backup, a password never echoed, commands in
// a row, and a shut-down while a command runs. Each result is read from "vaultrun.pipe" by a reader
// the test holds open; the console's test module (arbocon) changes and reads
// the local server's "Description" inside the server.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "arbolithd_child.h"
#include "backup_support.h"
#include "server.h"

namespace e2e {
namespace {

namespace fs = std::filesystem;

const std::string kLocal = "CN=SERVER.O=org.T=TULVANE_TREE";
constexpr int kCanceled = -21;    // the engine's cancel code
constexpr int kIncomplete = -7;   // a file of the set could not be read
constexpr int kParameter = -4;    // a name no set may have
constexpr int kWrongFile = -19;   // not a regular file under a set's name

class VaultrunE2e : public ::testing::Test {
 protected:
  void SetUp() override {
    const fs::path config = dir_.path() / "arbolithd.conf";
    std::ofstream(config) << "q7r.server.vardir = " << (dir_.path() / "var").string()
                          << "\nq7r.server.libdir = " << E2E_BUILD_DIR << "/lib:" << ARBOCON_DIR
                          << "\nq7r.http.port = 0\nq7r.https.port = 0\n"
                          << "q7r.admin.password = e2e-Admin-pw\n";
    child_ = std::make_unique<tvtest::ConsoleChild>(dir_.path(), config,
                                                    std::map<std::string, std::string>{});
    int http = 0, https = 0;
    ASSERT_TRUE(child_->waitServing(&http, &https) && child_->waitFor("arbolithd: console:"))
        << child_->out() << child_->err();
    // The reader is there before any command.
    ASSERT_TRUE(pipe_.Open(dir_.path()));
    backupDir_ = dir_.path() / "var" / "backup";
  }
  void TearDown() override {
    if (child_ && child_->running()) {
      EXPECT_EQ(child_->stop(SIGTERM), 0) << child_->err();
    }
    if (child_) EXPECT_EQ(child_->sanitizerReport(), "");
  }

  bool Say(const std::string& line, const std::string& answer) {
    return child_->send(line) && child_->waitFor(answer);
  }

  // The rest of the last line that starts with `prefix`, after a line sent.
  std::string Answer(const std::string& line, const std::string& prefix) {
    if (!Say(line, prefix)) return "(no answer)";
    std::vector<std::string> lines = child_->lines();
    for (size_t i = child_->position(); i-- > 0;)
      if (lines[i].rfind(prefix, 0) == 0) return lines[i].substr(prefix.size());
    return "(no answer)";
  }

  // The next result a command handed on through the pipe.
  int NextCode() { return pipe_.Next(); }

  // The names the console lists as loaded.
  std::vector<std::string> Loaded() {
    if (!Say("modules", " loaded in all")) return {"(no answer)"};
    std::vector<std::string> lines = child_->lines();
    std::vector<std::string> names;
    size_t end = child_->position() - 1;
    size_t start = end;
    while (start > 0 && lines[start - 1] != "arbolithd: loaded modules:") --start;
    for (size_t i = start; i < end; ++i) names.push_back(lines[i].substr(0, lines[i].find(' ', 2)));
    return names;
  }

  // A module asks for its unload as its last step, and the host runs that
  // after its work item returned: the list is looked at until it is back.
  bool LoadedAgain(const std::vector<std::string>& before) {
    for (int attempt = 0; attempt < 200; ++attempt)
      if (Loaded() == before) return true;
    return false;
  }

  // A FIFO named in an include list: the backup waits at it while it opens
  // it, after it printed its name, until the test opens its other end.
  std::string HeldInclude() {
    const fs::path held = backupDir_ / "held";
    EXPECT_EQ(::mkfifo(held.c_str(), 0600), 0);
    std::ofstream(backupDir_ / "held.list") << held.string() << ";";
    return held.string();
  }
  static void Release(const std::string& held) {
    int fd = ::open(held.c_str(), O_WRONLY | O_CLOEXEC);  // the backup has the read end
    ASSERT_GE(fd, 0);
    ::close(fd);
  }

  std::string Describe(const std::string& mark) {
    return Answer("arbocon quiet describe " + mark, "arbocon: describe code ");
  }
  std::string Described() {
    return Answer("arbocon quiet described " + kLocal, "arbocon: described " + kLocal + " code ");
  }

  TempDir dir_;
  fs::path backupDir_;
  std::unique_ptr<tvtest::ConsoleChild> child_;
  ResultPipe pipe_;
};

TEST_F(VaultrunE2e, AConsoleBackupRestoresTheServedDirectory) {
  ASSERT_EQ(Describe("kept-mark"), "0");
  const std::vector<std::string> before = Loaded();

  ASSERT_TRUE(child_->send("vaultrun backup -f e2e.bak -l e2e.log")) << child_->err();
  ASSERT_EQ(NextCode(), 0) << child_->out();
  // The set lies in the backup directory, in the engine's own format.
  ASSERT_TRUE(fs::is_regular_file(backupDir_ / "e2e.bak")) << child_->out();
  EXPECT_EQ(tvtest::ReadFile(backupDir_ / "e2e.bak").rfind("<?xml", 0), 0u);
  EXPECT_TRUE(LoadedAgain(before)) << child_->out();

  // A device node is not a set: the backup over it, with leave to
  // overwrite, is refused and leaves the node as it was; a name that is the
  // good set's aside name is no set's either.
  const fs::path node = backupDir_ / "nulldev";
  // Only root makes a device node; a FIFO is no regular file either.
  if (::mknod(node.c_str(), S_IFCHR | 0666, makedev(1, 3)) != 0)
    ASSERT_EQ(::mkfifo(node.c_str(), 0600), 0);
  struct stat planted;
  ASSERT_EQ(::lstat(node.c_str(), &planted), 0);
  ASSERT_TRUE(child_->send("vaultrun backup -f nulldev -l nd.log -w"));
  EXPECT_EQ(NextCode(), kWrongFile) << child_->out();
  EXPECT_TRUE(child_->waitFor("VAULTRUN error! -19")) << child_->out();
  struct stat st;
  ASSERT_EQ(::lstat(node.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & S_IFMT, planted.st_mode & S_IFMT);
  ASSERT_TRUE(child_->send("vaultrun backup -f e2e.bak.vltpart -l part.log -w"));
  EXPECT_EQ(NextCode(), kParameter) << child_->out();
  EXPECT_TRUE(child_->waitFor("VAULTRUN error! -4")) << child_->out();
  EXPECT_FALSE(fs::exists(backupDir_ / "e2e.bak.vltpart"));

  // The set, verified against the live directory, takes its place: the
  // server serves the restored data.
  ASSERT_TRUE(child_->send("vaultrun restore -f e2e.bak -l restore.log -r -a -o"));
  ASSERT_EQ(NextCode(), 0) << child_->out() << tvtest::ReadFile(backupDir_ / "restore.log");
  EXPECT_EQ(Described(), "0: kept-mark");

  // A change made after the backup is gone once the set is restored again
  // (without the verification, which refuses a live directory that is
  // newer than the set).
  ASSERT_EQ(Describe("changed-mark"), "0");
  ASSERT_EQ(Described(), "0: changed-mark");
  ASSERT_TRUE(child_->send("vaultrun restore -f e2e.bak -l again.log -r -a -o -n"));
  ASSERT_EQ(NextCode(), 0) << child_->out() << tvtest::ReadFile(backupDir_ / "again.log");
  EXPECT_EQ(Described(), "0: kept-mark");
  EXPECT_TRUE(LoadedAgain(before)) << child_->out();
  // The two refused backups' errors, no other.
  const std::string out = child_->out();
  size_t errors = 0;
  for (size_t at = out.find("VAULTRUN error!"); at != std::string::npos;
       at = out.find("VAULTRUN error!", at + 1))
    ++errors;
  EXPECT_EQ(errors, 2u) << out;
}

TEST_F(VaultrunE2e, CancelEndsARunningBackupWithTheCancelCode) {
  const std::vector<std::string> before = Loaded();
  const std::string held = HeldInclude();
  ASSERT_TRUE(child_->send("vaultrun backup -f cancel.bak -l cancel.log -u held.list"));
  ASSERT_TRUE(child_->waitFor("Backing up file: " + held)) << child_->out();

  ASSERT_TRUE(child_->send("vaultrun cancel"));
  ASSERT_EQ(NextCode(), 0) << child_->out();
  Release(held);
  EXPECT_EQ(NextCode(), kCanceled) << child_->out();
  EXPECT_TRUE(child_->waitFor("VAULTRUN error! -21")) << child_->out();
  EXPECT_TRUE(LoadedAgain(before)) << child_->out();
}

// Whatever follows -e is masked in the echo, a word that looks like an
// option too; the command refuses it as a missing password.
TEST_F(VaultrunE2e, APasswordIsNeverEchoedWhateverItLooksLike) {
  ASSERT_TRUE(child_->send("vaultrun backup -f pw.bak -l pw.log -e -S3cret"));
  EXPECT_EQ(NextCode(), 4) << child_->out();
  EXPECT_TRUE(child_->waitFor("VAULTRUN error! 4")) << child_->out();
  EXPECT_NE(child_->out().find("Command line  backup -f pw.bak -l pw.log -e XXXXXXX"),
            std::string::npos)
      << child_->out();
  EXPECT_EQ(child_->stop(SIGTERM), 0) << child_->err();
  for (const std::string& text : {child_->out(), child_->err()})
    EXPECT_EQ(text.find("S3cret"), std::string::npos) << text;
}

TEST_F(VaultrunE2e, CommandsInARowAndAShutDownDuringACommandLeaveNothingLoaded) {
  const std::vector<std::string> before = Loaded();
  ASSERT_TRUE(child_->send("vaultrun getconfig"));
  ASSERT_TRUE(child_->send("vaultrun setconfig -n"));
  const int first = NextCode(), second = NextCode();
  // The two run side by side: their results come in either order.
  EXPECT_EQ(first + second, 11) << child_->out();
  EXPECT_TRUE(first == 0 || first == 11) << first;
  EXPECT_TRUE(LoadedAgain(before)) << child_->out();

  const std::string held = HeldInclude();
  ASSERT_TRUE(child_->send("vaultrun backup -f down.bak -l down.log -u held.list"));
  ASSERT_TRUE(child_->waitFor("Backing up file: " + held)) << child_->out();
  ASSERT_TRUE(child_->signalAndWait(SIGTERM, "SIGTERM received")) << child_->out();
  // The shut-down waits for the command, which ends once its file opens
  // (the FIFO cannot be read as a file, so the set is incomplete).
  Release(held);
  EXPECT_EQ(NextCode(), kIncomplete) << child_->out();
  EXPECT_EQ(child_->ending(), 0) << child_->err();
  EXPECT_EQ(child_->sanitizerReport(), "");
}

}  // namespace
}  // namespace e2e
