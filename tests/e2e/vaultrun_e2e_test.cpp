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
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <sstream>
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
                          << "q7r.admin.password = e2e-Admin-pw\n"
                          << "q7r.test.password.iterations = 1000\n";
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

  // A restore of a set name that is a FIFO is refused at once, without
  // waiting at it, and the directory is left as it was.
  const fs::path fifo = backupDir_ / "fifoset";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  ASSERT_TRUE(child_->send("vaultrun restore -f fifoset -l fifo.log -r -a -o"));
  EXPECT_EQ(NextCode(), kWrongFile) << child_->out();
  EXPECT_TRUE(child_->waitFor("VAULTRUN error! -19")) << child_->out();
  EXPECT_EQ(Described(), "0: kept-mark");
  ASSERT_EQ(::lstat(fifo.c_str(), &st), 0);
  EXPECT_TRUE(S_ISFIFO(st.st_mode));
  EXPECT_FALSE(fs::exists(dir_.path() / "var" / "dib" / "AXR.db"));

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
  // The two refused backups' and the refused restore's errors, no other.
  const std::string out = child_->out();
  size_t errors = 0;
  for (size_t at = out.find("VAULTRUN error!"); at != std::string::npos;
       at = out.find("VAULTRUN error!", at + 1))
    ++errors;
  EXPECT_EQ(errors, 3u) << out;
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

// The configuration of a console server of these tests in `dir`, on the
// sample network of that name.
std::string NetworkSettings(const fs::path& dir, const std::string& network) {
  return "q7r.server.vardir = " + (dir / "var").string() + "\nq7r.server.libdir = " +
         E2E_BUILD_DIR + "/lib:" + ARBOCON_DIR +
         "\nq7r.http.port = 0\nq7r.https.port = 0\nq7r.network = " + network +
         "\nq7r.admin.password = e2e-Admin-pw\nq7r.test.password.iterations = 1000\n";
}

// A restore of A on the sample network, run from the console while the
// rounds run only when the test says "sync": A's and B's own copies of A's
// "Description" (its server object lies in O=Org, which A and B hold) read
// afterwards. One server for the suite; each test
// writes marks of its own and puts the servers back on first.
class VaultrunNetworkE2e : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    dir_ = new TempDir;
    const fs::path config = dir_->path() / "arbolithd.conf";
    std::ofstream(config) << NetworkSettings(dir_->path(), "sample");
    child_ = new tvtest::ConsoleChild(dir_->path(), config, {});
    int http = 0, https = 0;
    ready_ = child_->waitServing(&http, &https) && child_->waitFor("arbolithd: console:");
    pipe_ = new ResultPipe;
    ready_ = ready_ && pipe_->Open(dir_->path());
  }
  static void TearDownTestSuite() {
    EXPECT_EQ(child_->stop(SIGTERM), 0) << child_->err();
    EXPECT_EQ(child_->sanitizerReport(), "");
    delete child_;
    delete pipe_;
    delete dir_;
  }
  void SetUp() override {
    ASSERT_TRUE(ready_) << child_->out() << child_->err();
    for (const char* s : {"B", "C"})
      ASSERT_TRUE(Say(std::string("server ") + s + " on",
                      std::string("arbolithd: server ") + s + " on (code 0)"));
    ASSERT_TRUE(Sync()) << child_->out();
  }

  static bool Say(const std::string& line, const std::string& answer) {
    return child_->say(line, answer);
  }
  static std::string Answer(const std::string& line, const std::string& prefix) {
    return child_->answer(line, prefix);
  }
  static bool Sync(const std::string& code = "0") {
    return Say("sync", "arbolithd: sync round (code " + code + ")");
  }
  static void Describe(const std::string& mark) {
    ASSERT_EQ(Answer("arbocon quiet describe " + mark, "arbocon: describe code "), "0");
  }
  // Every value of A's "Description" on the server, separated by blanks.
  static std::string Described(const std::string& server) {
    return Answer("arbocon quiet described " + server, "arbocon: described " + server + " code ");
  }
  static void ExpectEverywhere(const std::string& values) {
    for (const std::string& server : {kA, kB}) EXPECT_EQ(Described(server), values) << server;
  }
  // The values as a sorted list, whatever order a server holds them in.
  static std::vector<std::string> Sorted(const std::string& described) {
    std::vector<std::string> words;
    std::istringstream in(described);
    for (std::string w; in >> w;) words.push_back(w);
    std::sort(words.begin(), words.end());
    return words;
  }
  // Server S's definition of one class, or a digest of every class.
  static std::string Schema(const std::string& server, const std::string& cls = "") {
    return Answer("schema " + server + (cls.empty() ? "" : " " + cls),
                  "arbolithd: schema " + server + ": ");
  }
  static bool Contain(const std::string& on) {
    return Say("contain A User Domain " + on,
               "arbolithd: contain A User in Domain " + on + " (code 0)");
  }
  // A console command of the backup module and the result it handed on.
  static int Run(const std::string& line) {
    if (!child_->send("vaultrun " + line)) return ResultPipe::kNone;
    return pipe_->Next();
  }
  static std::string Log(const std::string& name) {
    return tvtest::ReadFile(dir_->path() / "var" / "backup" / name);
  }

  static inline const std::string kA = "CN=A.O=Org.T=TULVANE_TREE";
  static inline const std::string kB = "CN=B.O=Org.T=TULVANE_TREE";
  static TempDir* dir_;
  static tvtest::ConsoleChild* child_;
  static ResultPipe* pipe_;
  static bool ready_;
};

TempDir* VaultrunNetworkE2e::dir_ = nullptr;
tvtest::ConsoleChild* VaultrunNetworkE2e::child_ = nullptr;
ResultPipe* VaultrunNetworkE2e::pipe_ = nullptr;
bool VaultrunNetworkE2e::ready_ = false;

// Rounds that carry nothing after the backup block no restore; the changes
// A sent before it are back on A at once, and a write on A in the same
// second as the restore wins on every server.
TEST_F(VaultrunNetworkE2e, ARestoreAfterRoundsNeedsNoOverrideAndTheServersAgree) {
  Describe("quiet-d0");
  ASSERT_TRUE(Sync());
  ASSERT_EQ(Run("backup -f quiet.bak -l quiet.log"), 0) << child_->out();
  ASSERT_TRUE(Sync());
  ASSERT_EQ(Run("restore -f quiet.bak -l quiet-r1.log -r -a -o"), 0)
      << child_->out() << Log("quiet-r1.log");
  ExpectEverywhere("0: quiet-d0");

  // A change that B and C hold is no loss: no override either.
  Describe("quiet-x0");
  ASSERT_TRUE(Sync());
  ASSERT_TRUE(Sync());
  ASSERT_EQ(Run("restore -f quiet.bak -l quiet-r2.log -r -a -o"), 0)
      << child_->out() << Log("quiet-r2.log");
  EXPECT_EQ(Described(kA), "0: quiet-x0");
  Describe("quiet-y0");
  for (int round = 0; round < 3; ++round) ASSERT_TRUE(Sync());
  ExpectEverywhere("0: quiet-y0");
}

// With B and C off, A's change after the backup cannot be told from a lost
// one: the verification refuses, names the partition, and the live set
// stays. Overridden, A never issues that change's stamp again: its next
// write, in the same second, is later than it and reaches B.
TEST_F(VaultrunNetworkE2e, ARestoredServerNeverIssuesAStampItSentBefore) {
  Describe("stamp-d0");
  ASSERT_TRUE(Sync());
  ASSERT_EQ(Run("backup -f stamp.bak -l stamp.log"), 0) << child_->out();
  Describe("stamp-x0");
  ASSERT_TRUE(Sync());
  for (const char* s : {"B", "C"})
    ASSERT_TRUE(Say(std::string("server ") + s + " off",
                    std::string("arbolithd: server ") + s + " off (code 0)"));
  EXPECT_EQ(Run("restore -f stamp.bak -l stamp-r1.log -r -a -o"), -6034) << child_->out();
  const std::string log = Log("stamp-r1.log");
  EXPECT_NE(log.find("Replica: O=Org.T=TULVANE_TREE\n      Status: ERROR = -6034"), std::string::npos)
      << log;
  // Refused, it swapped nothing: the logs were not turned off.
  EXPECT_EQ(log.find("Roll forward logs have been turned off"), std::string::npos) << log;
  EXPECT_EQ(Described(kA), "0: stamp-x0");

  ASSERT_EQ(Run("restore -f stamp.bak -l stamp-r2.log -r -a -o -v"), 0)
      << child_->out() << Log("stamp-r2.log");
  EXPECT_EQ(Described(kA), "0: stamp-d0");
  Describe("stamp-y0");
  for (const char* s : {"B", "C"})
    ASSERT_TRUE(Say(std::string("server ") + s + " on",
                    std::string("arbolithd: server ") + s + " on (code 0)"));
  for (int round = 0; round < 3; ++round) ASSERT_TRUE(Sync());
  // B takes A's new write, which is later than the one A sent before the
  // restore, and it replaces that one: both servers hold it alone.
  ExpectEverywhere("0: stamp-y0");
  EXPECT_NE(Log("stamp-r2.log").find("Roll forward logs have been turned off"), std::string::npos);
}

// A change A has not sent yet (no round since) is only on A: the
// verification names the partition and refuses; the change stays and goes
// out with the next round.
TEST_F(VaultrunNetworkE2e, TheVerificationRefusesToLoseAChangeOnlyTheLiveSetHolds) {
  Describe("unsent-d0");
  ASSERT_TRUE(Sync());
  ASSERT_EQ(Run("backup -f unsent.bak -l unsent.log"), 0) << child_->out();
  ASSERT_TRUE(Sync());
  Describe("unsent-x0");
  EXPECT_EQ(Run("restore -f unsent.bak -l unsent-r.log -r -a -o"), -6034) << child_->out();
  const std::string log = Log("unsent-r.log");
  EXPECT_NE(log.find("Replica: O=Org.T=TULVANE_TREE\n      Status: ERROR = -6034"), std::string::npos)
      << log;
  // B was asked and answered.
  EXPECT_NE(log.find("Server: " + kB), std::string::npos) << log;
  EXPECT_EQ(Described(kA), "0: unsent-x0");
  ASSERT_TRUE(Sync());
  ExpectEverywhere("0: unsent-x0");
}

// Incrementals out of order: the restore ends in an error and the live set
// stays, whatever it applied on the way.
TEST_F(VaultrunNetworkE2e, ABrokenIncrementalChainLeavesTheLiveSet) {
  Describe("chain-f");
  ASSERT_EQ(Run("backup -f chain.bak -l chain.log"), 0) << child_->out();
  Describe("chain-i1");
  ASSERT_EQ(Run("backup -f chain-i1.bak -l chain-i1.log -i"), 0) << child_->out();
  Describe("chain-i2");
  ASSERT_EQ(Run("backup -f chain-i2.bak -l chain-i2.log -i"), 0) << child_->out();
  Describe("chain-live");
  ASSERT_TRUE(Sync());
  for (const char* list : {"chain-i2.bak,chain-i1.bak", "chain-i2.bak"}) {
    SCOPED_TRACE(list);
    EXPECT_NE(Run(std::string("restore -f chain.bak -l chain-r.log -i ") + list + " -r -a -o -v"), 0)
        << child_->out();
    EXPECT_EQ(Described(kA), "0: chain-live");
  }
}

// Roll-forward logs hold each change once it is committed: a copy of them
// taken after changes made since the last backup and the last read of the
// configuration (the last of them never sent) brings them all back.
TEST_F(VaultrunNetworkE2e, ARestoreWithTheLogsBringsBackEveryChange) {
  ASSERT_EQ(Run("setconfig -L"), 0) << child_->out();
  Describe("logs-d0");
  ASSERT_TRUE(Sync());
  ASSERT_EQ(Run("backup -f logs.bak -l logs.log"), 0) << child_->out();
  ASSERT_EQ(Run("getconfig"), 0) << child_->out();
  Describe("logs-sent");
  ASSERT_TRUE(Sync());
  ASSERT_TRUE(Sync());
  Describe("logs-unsent");
  // The logs as they lie now, as if the data directory were lost.
  const fs::path copy = dir_->path() / "var" / "backup" / "logs-copy";
  fs::create_directories(copy);
  for (const auto& log : fs::directory_iterator(dir_->path() / "var" / "dib" / "rfl"))
    fs::copy_file(log.path(), copy / log.path().filename());
  ASSERT_EQ(Run("restore -f logs.bak -l logs-r.log -r -a -o -d " + copy.string()), 0)
      << child_->out() << Log("logs-r.log");
  EXPECT_EQ(Described(kA), "0: logs-unsent");
  ASSERT_TRUE(Sync());
  ExpectEverywhere("0: logs-unsent");
}

// A restore that leaves the directory closed owes the pull of what the
// ring holds to the next open, whoever opens: the operator's open brings
// A's change that B and C hold back before any round, and A's next write
// replaces it on every server.
TEST_F(VaultrunNetworkE2e, ARestoreLeftClosedTakesWhatTheRingHoldsAtTheNextOpen) {
  Describe("closed-d0");
  ASSERT_TRUE(Sync());
  ASSERT_EQ(Run("backup -f closed.bak -l closed.log"), 0) << child_->out();
  Describe("closed-ahead");
  ASSERT_TRUE(Sync());
  ASSERT_TRUE(Sync());
  ASSERT_EQ(Run("restore -f closed.bak -l closed-r.log -r -a"), 0)
      << child_->out() << Log("closed-r.log");
  ASSERT_TRUE(child_->signalAndWait(SIGUSR2, "arbolithd: directory opened (code 0)"))
      << child_->out();
  EXPECT_EQ(Described(kA), "0: closed-ahead");
  Describe("closed-newest");
  for (int round = 0; round < 3; ++round) ASSERT_TRUE(Sync());
  ExpectEverywhere("0: closed-newest");
}

// A restore that only verified its set left the directory closed; every
// door that opens it (-o) and ends 0 opens it, and it serves at once: the
// restore that activates the kept set, the one that keeps a new set, and the
// advanced restores that take nothing or drop the kept set.
TEST_F(VaultrunNetworkE2e, OpeningAfterARestoreOpensADirectoryAnEarlierRestoreClosed) {
  const char* doors[] = {
      "restore -f reopen.bak -l reopen-r2.log -r -a -o",
      "restore -f reopen.bak -l reopen-r2.log -r -o",
      "restadv -l reopen-r2.log -o",
      "restadv -l reopen-r2.log -m -o",
  };
  int round = 0;
  for (const char* door : doors) {
    SCOPED_TRACE(door);
    const std::string mark = "reopen-d" + std::to_string(round++);
    Describe(mark);
    ASSERT_TRUE(Sync());
    ASSERT_EQ(Run("backup -f reopen.bak -l reopen.log -w"), 0) << child_->out();
    ASSERT_EQ(Run("restore -f reopen.bak -l reopen-r1.log -r"), 0)
        << child_->out() << Log("reopen-r1.log");
    ASSERT_EQ(Described(kA).rfind("0:", 0), std::string::npos) << "the directory is open";
    ASSERT_EQ(Run(door), 0) << child_->out() << Log("reopen-r2.log");
    EXPECT_EQ(Described(kA), "0: " + mark);
    Describe(mark + "x");
    ASSERT_TRUE(Sync());
    ExpectEverywhere("0: " + mark + "x");
  }
}

// A set made by the local server of another sample network (the merge
// layout, and the graft layout's G of the tree GTREE), restored on A: it is
// refused as another directory's before anything is restored, also with
// the override, and A serves its own data on.
TEST_F(VaultrunNetworkE2e, ASetOfAnotherDirectoryIsRefusedAndTheOverrideDoesNotCoverIt) {
  Describe("other-d0");
  ASSERT_TRUE(Sync());
  for (const char* network : {"sample-merge", "sample-graft"}) {
    SCOPED_TRACE(network);
    TempDir other;
    const fs::path config = other.path() / "arbolithd.conf";
    std::ofstream(config) << NetworkSettings(other.path(), network);
    tvtest::ConsoleChild maker(other.path(), config, {});
    int http = 0, https = 0;
    ASSERT_TRUE(maker.waitServing(&http, &https) && maker.waitFor("arbolithd: console:"))
        << maker.out() << maker.err();
    ResultPipe made;
    ASSERT_TRUE(made.Open(other.path()));
    ASSERT_TRUE(maker.send("vaultrun backup -f other.bak -l other.log"));
    ASSERT_EQ(made.Next(), 0) << maker.out();
    EXPECT_EQ(maker.stop(SIGTERM), 0) << maker.err();
    const fs::path sets = dir_->path() / "var" / "backup";
    fs::copy_file(other.path() / "var" / "backup" / "other.bak", sets / "other.bak",
                  fs::copy_options::overwrite_existing);
    for (const char* flags : {"-r -a -o", "-r -a -o -v"}) {
      SCOPED_TRACE(flags);
      EXPECT_EQ(Run(std::string("restore -f other.bak -l other-r.log ") + flags), -6036)
          << child_->out() << Log("other-r.log");
      EXPECT_FALSE(fs::exists(dir_->path() / "var" / "dib" / "AXR.db"));
      EXPECT_EQ(Described(kA), "0: other-d0");
    }
  }
  Describe("other-x0");
  ASSERT_TRUE(Sync());
  ExpectEverywhere("0: other-x0");
}

// Writes of A sent one after another (each waiting for its answer) while a
// restore of A runs, from the restore's start or up to 32 reads later, until
// one is refused or the restore ends: whether the restore swapped its set
// or failed, A reads the last write answered 0, so none answered 0 was
// lost. A write is refused with -654 once the restore owns the set, -663
// while the directory is closed for the swap.
TEST_F(VaultrunNetworkE2e, NoWriteAnsweredWhileARestoreRunsIsLost) {
  constexpr int kOffsets = 17, kSweeps = 2;
  for (int trial = 0; trial < kOffsets * kSweeps; ++trial) {
    const int offset = 2 * (trial % kOffsets);
    SCOPED_TRACE("trial " + std::to_string(trial) + ", reads first " + std::to_string(offset));
    const std::string base = "race" + std::to_string(trial);
    Describe(base);
    ASSERT_TRUE(Sync());
    ASSERT_EQ(Run("backup -f race.bak -l race.log -w"), 0) << child_->out();
    ASSERT_TRUE(child_->send("vaultrun restore -f race.bak -l race-r.log -r -a -o"));
    for (int read = 0; read < offset; ++read) Described(kA);
    std::string last = base;
    for (int n = 0; !pipe_->Ready(); ++n) {
      const std::string mark = base + "w" + std::to_string(n);
      const std::string answer = Answer("arbocon quiet describe " + mark, "arbocon: describe code ");
      if (answer != "0") {
        // The restore owns the set, or has closed the directory for its swap.
        EXPECT_TRUE(answer == "-654" || answer == "-663") << answer;
        break;
      }
      last = mark;
    }
    const int code = pipe_->Next();
    ASSERT_NE(code, ResultPipe::kNone) << child_->out();
    EXPECT_EQ(Described(kA), "0: " + last) << "restore result " << code;
  }
}

// A schema change on A gets the verification every replica gets: while
// only A's live set holds it, the restore is refused naming the schema and
// the change stays; once B and C hold it, the restore goes through and A
// has the ring's schema back at once, before any round.
TEST_F(VaultrunNetworkE2e, ASchemaChangeOnlyTheLiveSetHoldsIsNeverDropped) {
  ASSERT_EQ(Run("backup -f schema.bak -l schema.log"), 0) << child_->out();
  const std::string before = Schema("A", "User");
  ASSERT_TRUE(Contain("on")) << child_->out();
  const std::string changed = Schema("A", "User");
  ASSERT_NE(changed, before);

  EXPECT_EQ(Run("restore -f schema.bak -l schema-r1.log -r -a -o"), -6034) << child_->out();
  const std::string log = Log("schema-r1.log");
  EXPECT_NE(log.find("Replica: [Schema]\n      Status: ERROR = -6034"), std::string::npos) << log;
  EXPECT_EQ(Schema("A", "User"), changed);
  ASSERT_TRUE(Sync());
  EXPECT_EQ(Schema("B", "User"), changed);

  EXPECT_EQ(Run("restore -f schema.bak -l schema-r2.log -r -a -o"), 0)
      << child_->out() << Log("schema-r2.log");
  EXPECT_EQ(Schema("A", "User"), changed);
  for (const char* server : {"B", "C"}) EXPECT_EQ(Schema("A"), Schema(server)) << server;

  ASSERT_TRUE(Contain("off")) << child_->out();
  ASSERT_TRUE(Sync());
  for (const char* server : {"A", "B", "C"}) EXPECT_EQ(Schema(server, "User"), before) << server;
}

// A set older than a schema change that was sent, restored with the
// verification overridden and B and C on: the ring's schema comes back with
// the partitions, before any round, so that A, B and C hold the same
// definitions and values at once, and still after a round.
TEST_F(VaultrunNetworkE2e, ARestoreOlderThanASentSchemaChangeTakesTheRingsSchemaAtOnce) {
  Describe("older-d0");
  ASSERT_TRUE(Sync());
  ASSERT_EQ(Run("backup -f older.bak -l older.log"), 0) << child_->out();
  ASSERT_TRUE(Contain("on")) << child_->out();
  Describe("older-x0");
  ASSERT_TRUE(Sync());
  const std::string digest = Schema("B");
  ASSERT_EQ(Schema("A"), digest);
  ASSERT_EQ(Run("restore -f older.bak -l older-r.log -r -a -o -v"), 0)
      << child_->out() << Log("older-r.log");
  for (const char* server : {"A", "B", "C"}) EXPECT_EQ(Schema(server), digest) << server;
  ExpectEverywhere("0: older-x0");
  ASSERT_TRUE(Sync());
  for (const char* server : {"A", "B", "C"}) EXPECT_EQ(Schema(server), digest) << server;
  ExpectEverywhere("0: older-x0");

  ASSERT_TRUE(Contain("off")) << child_->out();
  ASSERT_TRUE(Sync());
}

// The server started again, after a kill, on `settings` alone (the test's
// crash point gone), serving and at its console.
void StartAgain(tvtest::ConsoleChild& child, const fs::path& config, const std::string& settings) {
  std::ofstream(config, std::ios::trunc) << settings;
  tvtest::ChildStart how;
  how.config = config;
  how.console = true;
  how.unsetEnv = {"AXD_MODULES_DIR", "ARBOLITH_ADMIN_PASSWORD"};
  ASSERT_TRUE(child.start(how));
  int http = 0, https = 0;
  ASSERT_TRUE(child.waitServing(&http, &https) && child.waitFor("arbolithd: console:"))
      << child.out() << child.err();
}

// The restore killed right after its set took the live set's place: the
// pull it owed is done when the restarted server opens the directory, so A
// answers what its ring holds before any round, and its next write
// replaces it on every server.
TEST(VaultrunKilledSwapE2e, TheRestartedServerTakesWhatTheRingHolds) {
  TempDir dir;
  const fs::path config = dir.path() / "arbolithd.conf";
  const std::string common = "q7r.server.vardir = " + (dir.path() / "var").string() +
                             "\nq7r.server.libdir = " + E2E_BUILD_DIR + "/lib:" + ARBOCON_DIR +
                             "\nq7r.http.port = 0\nq7r.https.port = 0\nq7r.network = sample\n"
                             "q7r.admin.password = e2e-Admin-pw\n";
  std::ofstream(config) << common << "q7r.test.restore.killat = swapped\n";
  tvtest::ConsoleChild child(dir.path(), config, {});
  int http = 0, https = 0;
  ASSERT_TRUE(child.waitServing(&http, &https) && child.waitFor("arbolithd: console:"))
      << child.out() << child.err();
  ResultPipe pipe;
  ASSERT_TRUE(pipe.Open(dir.path()));
  const std::string a = "CN=A.O=Org.T=TULVANE_TREE", b = "CN=B.O=Org.T=TULVANE_TREE";
  auto describe = [&](const std::string& mark) {
    return child.answer("arbocon quiet describe " + mark, "arbocon: describe code ");
  };
  auto described = [&](const std::string& server) {
    return child.answer("arbocon quiet described " + server,
                        "arbocon: described " + server + " code ");
  };
  auto sync = [&] { return child.say("sync", "arbolithd: sync round (code 0)"); };

  ASSERT_EQ(describe("killed-d0"), "0");
  ASSERT_TRUE(sync());
  ASSERT_TRUE(child.send("vaultrun backup -f killed.bak -l killed.log"));
  ASSERT_EQ(pipe.Next(), 0) << child.out();
  ASSERT_EQ(describe("killed-ahead"), "0");
  ASSERT_TRUE(sync());
  ASSERT_TRUE(sync());
  ASSERT_TRUE(child.send("vaultrun restore -f killed.bak -l killed-r.log -r -a -o"));
  EXPECT_EQ(child.ending(), 128 + SIGKILL) << child.out();
  EXPECT_NE(child.err().find("after the step \"swapped\""), std::string::npos) << child.err();

  ASSERT_NO_FATAL_FAILURE(StartAgain(child, config, common));
  EXPECT_EQ(described(a), "0: killed-ahead");
  ASSERT_EQ(describe("killed-newest"), "0");
  for (int round = 0; round < 3; ++round) ASSERT_TRUE(sync());
  for (const std::string& server : {a, b}) EXPECT_EQ(described(server), "0: killed-newest") << server;
  EXPECT_EQ(child.stop(SIGTERM), 0) << child.err();
  EXPECT_EQ(child.sanitizerReport(), "");
}

// A restore that swapped its set starts a log chain of its own, whether it
// ran to its end or was killed right after the swap and the server started
// again: the log current before it is left as it was, the next log is
// current, a write after it lands there, and a restore of a backup taken
// since, with those logs, brings that write back.
TEST(VaultrunKilledSwapE2e, TheRestoredSetStartsItsOwnLogChain) {
  for (const char* killat : {"", "swapped"}) {
    SCOPED_TRACE(*killat ? killat : "completed");
    TempDir dir;
    const fs::path config = dir.path() / "arbolithd.conf";
    const std::string common = "q7r.server.vardir = " + (dir.path() / "var").string() +
                               "\nq7r.server.libdir = " + E2E_BUILD_DIR + "/lib:" + ARBOCON_DIR +
                               "\nq7r.http.port = 0\nq7r.https.port = 0\n"
                               "q7r.admin.password = e2e-Admin-pw\n";
    std::ofstream(config) << common
                          << (*killat ? std::string("q7r.test.restore.killat = ") + killat + "\n"
                                      : std::string());
    tvtest::ConsoleChild child(dir.path(), config, {});
    int http = 0, https = 0;
    ASSERT_TRUE(child.waitServing(&http, &https) && child.waitFor("arbolithd: console:"))
        << child.out() << child.err();
    ResultPipe pipe;
    ASSERT_TRUE(pipe.Open(dir.path()));
    auto run = [&](const std::string& line) {
      return child.send("vaultrun " + line) ? pipe.Next() : ResultPipe::kNone;
    };
    // The rest of the last line holding `marker` (the backup module ends
    // some of its lines without a line break), after `line` is sent.
    auto answer = [&](const std::string& line, const std::string& marker) {
      if (!child.send(line) || !child.waitFor(marker)) return std::string("(no answer)");
      const std::vector<std::string> lines = child.lines();
      for (size_t i = child.position(); i-- > 0;) {
        const size_t at = lines[i].find(marker);
        if (at != std::string::npos) return lines[i].substr(at + marker.size());
      }
      return std::string("(no answer)");
    };
    auto describe = [&](const std::string& mark) {
      return answer("arbocon quiet describe " + mark, "arbocon: describe code ");
    };
    auto described = [&] {
      return answer("arbocon quiet described " + kLocal, "arbocon: described " + kLocal + " code ");
    };
    // The current log's file name and whether logging is on, as getconfig
    // prints them.
    auto current = [&] {
      const std::string log = answer("vaultrun getconfig", "Current roll forward log 0");
      const int code = pipe.Next();
      std::string status;
      for (const std::string& l : child.lines()) {
        const size_t at = l.find("Roll forward log status ");
        if (at != std::string::npos) status = l.substr(at + 24);
      }
      return std::to_string(code) + " " + status + " 0" + log;
    };
    const fs::path rfl = dir.path() / "var" / "dib" / "rfl";
    const fs::path sets = dir.path() / "var" / "backup";

    ASSERT_EQ(run("setconfig -L"), 0) << child.out();
    ASSERT_EQ(describe("chain-d0"), "0") << child.out();
    ASSERT_EQ(run("backup -f chain.bak -l chain.log"), 0) << child.out();
    ASSERT_EQ(describe("chain-ahead"), "0");
    const std::string before = current();
    ASSERT_EQ(before, "0 ON 00000001.log");
    // Kept logging (-s), overridden (A alone holds its change).
    const std::string restore = "restore -f chain.bak -l chain-r.log -r -a -o -v -s";
    if (*killat) {
      ASSERT_TRUE(child.send("vaultrun " + restore));
      EXPECT_EQ(child.ending(), 128 + SIGKILL) << child.out();
      ASSERT_NE(child.err().find("after the step \"swapped\""), std::string::npos) << child.err();
    } else {
      ASSERT_EQ(run(restore), 0) << child.out() << tvtest::ReadFile(sets / "chain-r.log");
    }
    const std::string oldLog = tvtest::ReadFile(rfl / "00000001.log");
    ASSERT_FALSE(oldLog.empty());
    if (*killat) ASSERT_NO_FATAL_FAILURE(StartAgain(child, config, common));
    EXPECT_EQ(described(), "0: chain-d0");
    EXPECT_EQ(current(), "0 ON 00000002.log");

    ASSERT_EQ(run("backup -f after.bak -l after.log"), 0) << child.out();
    ASSERT_EQ(describe("chain-newest"), "0");
    // The old chain's last log is as the swap left it.
    EXPECT_TRUE(tvtest::ReadFile(rfl / "00000001.log") == oldLog) << "written after the swap";
    const fs::path copy = sets / "chain-logs";
    fs::create_directories(copy);
    for (const auto& log : fs::directory_iterator(rfl))
      fs::copy_file(log.path(), copy / log.path().filename());
    EXPECT_EQ(run("restore -f after.bak -l after-r.log -r -a -o -d " + copy.string()), 0)
        << child.out() << tvtest::ReadFile(sets / "after-r.log");
    EXPECT_EQ(described(), "0: chain-newest");
    EXPECT_EQ(child.stop(SIGTERM), 0) << child.err();
    EXPECT_EQ(child.sanitizerReport(), "");
  }
}

// A server of the default layout of its own, on `settings` added to the
// common ones, driven through its console: vaultrun commands with their
// results, and A's "Description" written and read.
class OwnServer {
 public:
  explicit OwnServer(const std::string& settings = "") {
    const fs::path config = dir_.path() / "arbolithd.conf";
    std::ofstream(config) << "q7r.server.vardir = " << (dir_.path() / "var").string()
                          << "\nq7r.server.libdir = " << E2E_BUILD_DIR << "/lib:" << ARBOCON_DIR
                          << "\nq7r.http.port = 0\nq7r.https.port = 0\n"
                          << "q7r.admin.password = e2e-Admin-pw\n"
                          << "q7r.test.password.iterations = 1000\n"
                          << settings;
    child_ = std::make_unique<tvtest::ConsoleChild>(dir_.path(), config,
                                                    std::map<std::string, std::string>{});
    int http = 0, https = 0;
    ready_ = child_->waitServing(&http, &https) && child_->waitFor("arbolithd: console:") &&
             pipe_.Open(dir_.path());
  }
  ~OwnServer() {
    if (child_->running()) EXPECT_EQ(child_->stop(SIGTERM), 0) << child_->err();
    EXPECT_EQ(child_->sanitizerReport(), "");
  }
  bool ready() const { return ready_; }
  tvtest::ConsoleChild& child() { return *child_; }
  fs::path rfl() const { return dir_.path() / "var" / "dib" / "rfl"; }
  fs::path sets() const { return dir_.path() / "var" / "backup"; }
  int run(const std::string& line) {
    return child_->send("vaultrun " + line) ? pipe_.Next() : ResultPipe::kNone;
  }
  // The result of a vaultrun command sent through answer().
  int result() { return pipe_.Next(); }
  // The rest of the last line holding `marker` once `line` was sent.
  std::string answer(const std::string& line, const std::string& marker) {
    if (!child_->send(line) || !child_->waitFor(marker)) return "(no answer)";
    const std::vector<std::string> lines = child_->lines();
    for (size_t i = child_->position(); i-- > 0;) {
      const size_t at = lines[i].find(marker);
      if (at != std::string::npos) return lines[i].substr(at + marker.size());
    }
    return "(no answer)";
  }
  std::string describe(const std::string& mark) {
    return answer("arbocon quiet describe " + mark, "arbocon: describe code ");
  }
  std::string described() {
    return answer("arbocon quiet described " + kLocal, "arbocon: described " + kLocal + " code ");
  }
  // getconfig's lines that hold `what` (each from there on).
  std::string config(const std::string& what) {
    const size_t before = child_->lines().size();
    // Its last line is out before its lines are read; then its result.
    if (!child_->send("vaultrun getconfig") || !child_->waitFor("Current roll forward log 0") ||
        pipe_.Next() != 0)
      return "(getconfig failed)";
    std::string text;
    const std::vector<std::string> lines = child_->lines();
    for (size_t i = before; i < lines.size(); ++i) {
      const size_t at = lines[i].find(what);
      if (at != std::string::npos) text += lines[i].substr(at) + "\n";
    }
    return text;
  }
  // A copy of the log directory as it lies now, in the backup directory,
  // without the logs named in `leaveOut`.
  fs::path copyLogs(const std::string& name, const std::vector<std::string>& leaveOut = {}) {
    const fs::path copy = sets() / name;
    fs::create_directories(copy);
    for (const auto& log : fs::directory_iterator(rfl())) {
      const std::string file = log.path().filename().string();
      if (std::find(leaveOut.begin(), leaveOut.end(), file) == leaveOut.end())
        fs::copy_file(log.path(), copy / file);
    }
    return copy;
  }
  std::string log(const std::string& name) { return tvtest::ReadFile(sets() / name); }

 private:
  TempDir dir_;
  std::unique_ptr<tvtest::ConsoleChild> child_;
  ResultPipe pipe_;
  bool ready_ = false;
};

constexpr int kOtherChain = -6040;  // a log of another chain follows the set's
constexpr int kLogMissing = -6041;  // a log is missing before a later one

// A restore reads the log chain of its set only, in order. After a
// restore that swapped the live set (logging kept, its logs the live
// directory's), the directory holds two chains: the set from before with
// both ends at the new chain's first log (-6040, named in the log) and
// leaves the live set; with its own chain it comes back to the restore's
// point; a set taken since with both brings back the newest write. A log
// missing while a later one of the chain lies there ends the restore -6041,
// naming the missing file.
TEST(VaultrunLogChainE2e, ARestoreReadsOneChainInOrderAndStopsAtAnotherOrAGap) {
  OwnServer s;
  ASSERT_TRUE(s.ready()) << s.child().out() << s.child().err();
  ASSERT_EQ(s.run("setconfig -L"), 0) << s.child().out();
  ASSERT_EQ(s.run("backup -f F.bak -l F.log"), 0) << s.child().out();
  for (const char* a : {"a0", "a1", "a2", "a3"}) ASSERT_EQ(s.describe(a), "0");
  const fs::path oldChain = s.copyLogs("old-chain");
  ASSERT_EQ(s.run("restore -f F.bak -l swap.log -r -a -o -s -d " + s.rfl().string()), 0)
      << s.child().out() << s.log("swap.log");
  ASSERT_EQ(s.described(), "0: a3");
  ASSERT_EQ(s.describe("b1"), "0");
  ASSERT_EQ(s.run("backup -f G.bak -l G.log"), 0) << s.child().out();
  ASSERT_EQ(s.describe("b2"), "0");
  const fs::path both = s.copyLogs("both-chains");
  ASSERT_TRUE(fs::exists(both / "00000002.log"));

  const struct {
    const char* name;
    std::string restore;
    int result;
    std::string after;     // A's Description then
    std::string logNames;  // a line of the restore's log
  } cases[] = {
      {"the set from before with both chains", "-f F.bak -d " + both.string(), kOtherChain,
       "0: b2", "Error restore roll forward log " + both.string() + "/00000002.log"},
      {"the set from before with its own chain", "-f F.bak -v -d " + oldChain.string(), 0,
       "0: a3", "Restore completed successfully"},
      {"a set taken since with both chains", "-f G.bak -v -d " + both.string(), 0, "0: b2",
       "Restore completed successfully"},
  };
  int round = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string log = "chain" + std::to_string(++round) + ".log";
    EXPECT_EQ(s.run("restore " + c.restore + " -l " + log + " -r -a -o"), c.result)
        << s.child().out() << s.log(log);
    EXPECT_NE(s.log(log).find(c.logNames), std::string::npos) << s.log(log);
    EXPECT_EQ(s.described(), c.after);
  }

  // Three logs of one chain, the middle one gone from the copy.
  ASSERT_EQ(s.run("setconfig -L"), 0) << s.child().out();
  ASSERT_EQ(s.run("backup -f H.bak -l H.log"), 0) << s.child().out();
  // The log's name follows the marker (not the directory's line).
  const std::string current = "0" + s.answer("vaultrun getconfig", "Current roll forward log 0");
  ASSERT_NE(current, "0(no answer)");
  ASSERT_EQ(s.result(), 0);  // of that getconfig
  const unsigned first = std::stoul(current.substr(0, 8), nullptr, 16);
  for (const char* c : {"c1", "c2", "c3"}) {
    ASSERT_EQ(s.describe(c), "0");
    ASSERT_EQ(s.run("setconfig -s"), 0) << s.child().out();
  }
  char missing[16];
  std::snprintf(missing, sizeof missing, "%08x.log", first + 1);
  const fs::path gap = s.copyLogs("gap", {missing});
  EXPECT_EQ(s.run("restore -f H.bak -l gap.log -r -a -o -v -d " + gap.string()), kLogMissing)
      << s.child().out() << s.log("gap.log");
  EXPECT_NE(s.log("gap.log").find("Unable to open log file: " + (gap / missing).string()),
            std::string::npos)
      << s.log("gap.log");
  EXPECT_EQ(s.described(), "0: c3");
}

// A log directory that takes no more writes (a full file system, planted;
// a read-only directory): writes are answered 0 and logging stops, loudly:
// a line on standard error names the log, and getconfig shows it off with
// the reason. setconfig -L switches it on again once the directory takes
// writes.
TEST(VaultrunLogChainE2e, ALogDirectoryThatTakesNoWritesStopsLoggingLoudly) {
  const struct {
    const char* name;
    std::string settings;
    bool readOnly;  // the log directory made read-only
  } cases[] = {{"a full file system", "q7r.test.rfl.fail = nospace\n", false},
               {"a read-only log directory", "", true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    OwnServer s(c.settings);
    ASSERT_TRUE(s.ready()) << s.child().out() << s.child().err();
    fs::create_directories(s.rfl());
    bool mounted = false;
    std::string reason = std::strerror(ENOSPC);
    if (c.readOnly) {
      // Root passes a directory's mode: a read-only mount then, where allowed.
      if (::geteuid() != 0) {
        ASSERT_EQ(::chmod(s.rfl().c_str(), 0555), 0);
        reason = std::strerror(EACCES);
      } else if (::mount("none", s.rfl().c_str(), "tmpfs", MS_RDONLY, "size=64k") == 0) {
        mounted = true;
        reason = std::strerror(EROFS);
      } else {
        GTEST_SKIP() << "no read-only directory can be made here";
      }
    }
    EXPECT_EQ(s.run("setconfig -L"), 0) << s.child().out();
    for (const char* w : {"w1", "w2", "w3"}) EXPECT_EQ(s.describe(w), "0");
    EXPECT_EQ(s.described(), "0: w3");
    EXPECT_EQ(s.config("Roll forward log"),
              "Roll forward log status OFF\nRoll forward logging stopped: the log could not be "
              "written (" + reason + "); writes since are in no log. Make room in the log "
              "directory, then setconfig -L\n");
    const std::string err = s.child().err();
    EXPECT_NE(err.find("00000001.log could not be written"), std::string::npos) << err;
    // No assertion returns between the mount and its end.
    if (mounted) EXPECT_EQ(::umount(s.rfl().c_str()), 0);
    if (c.readOnly) ::chmod(s.rfl().c_str(), 0755);
    if (!c.readOnly) continue;  // the planted failure stays for the server's life
    ASSERT_EQ(s.run("setconfig -L"), 0) << s.child().out();
    EXPECT_EQ(s.describe("w4"), "0");
    EXPECT_EQ(s.config("Roll forward log status"), "Roll forward log status ON\n");
    EXPECT_TRUE(fs::exists(s.rfl() / "00000001.log"));
  }
}

}  // namespace
}  // namespace e2e
