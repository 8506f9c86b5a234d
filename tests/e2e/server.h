// `arbolithd` run as a child process for the end-to-end tests: a temporary
// working directory, ports chosen by the server, the administrator password
// and ports read from its output, and SIGTERM to stop it (tests/support's
// ArbolithdChild runs the process). The optional
// module layout puts the test plug-ins beside the build's tools, or leaves a
// module out to make the start fail. One thread uses an instance at a time.
#pragma once
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "arbolithd_child.h"

namespace e2e {

// The sample tree's normal user ("user.org", in the operator role through
// its group) gets this password when a test server seeds its directory.
inline constexpr const char* kUserName = "user.org";
inline constexpr const char* kUserPassword = "e2e-user-pw";
inline constexpr const char* kAdminName = "admin.org";

struct Layout {
  bool guardprobe = false;                 // install the test plug-in in the tools directory
  std::vector<std::string> leaveOut{};     // infrastructure module files to leave out
  // Server library directory files to leave out ("libenvelix11.so.1"): the
  // others are linked into a directory of the test's own, which the server's
  // loader searches first.
  std::vector<std::string> leaveOutOfLib{};
};

// A fresh directory under the system's temporary directory, removed at the end.
class TempDir : public tvtest::ScratchDir {
 public:
  TempDir() : ScratchDir("tulvane-e2e") {}
};

class Server {
 public:
  // Runs in `work` (its ./var is the data directory). Without a layout the
  // build tree's modules are used as they are.
  explicit Server(std::filesystem::path work, const Layout* layout = nullptr);
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // Starts the child and waits until it serves or ends. False with the
  // reason (the child's stderr) in *why.
  bool Start(std::string* why);
  // SIGTERM; the exit status, or -1 when it did not exit normally in time.
  int Stop();
  // SIGKILL, as a crash ends it; 128 + 9 once it ended.
  int Kill();
  // The exit status once the child ended by itself (-1 when it did not).
  int WaitExit();
  // Sends a signal and waits until stdout shows `marker` once more.
  bool SignalAndWait(int sig, const std::string& marker);

  // Sends a console line (the server must run with `console`) and returns
  // the next output line that holds `answer`, or "" when none came in time.
  std::string Console(const std::string& line, const std::string& answer);
  // Sends a console line without waiting for an answer; false when the
  // child no longer reads.
  bool Send(const std::string& line);
  // The working directory the server runs in.
  const std::filesystem::path& work() const { return work_; }

  // Read at Start: console lines on standard input, and "key = value"
  // lines added to the configuration file.
  bool console = false;
  std::vector<std::string> settings;
  // Variables added to the child's environment.
  std::map<std::string, std::string> env;
  // The server's own timed synchronisation rounds at their default interval;
  // off unless `settings` names one (tvtest::ChildStart::timedRounds).
  bool timedRounds = false;
  // The child's descriptor limit, soft and hard (0: the test's own).
  unsigned descriptorsSoft = 0, descriptorsHard = 0;
  // The hashing cost of the passwords a new directory is seeded with: the
  // store's lowest, as the tests that check no password's cost need no more
  // (0: the server's own default, for the tests of logins and their guard).
  uint32_t seedPasswordIterations = 1000;
  // The ports to ask for (0: any free one), then the ones it serves on.
  int httpPort = 0;
  int httpsPort = 0;
  std::string password;  // printed at the first start only
  std::string cert;      // the server's certificate (PEM)
  std::string out() const { return child_.out(); }
  std::string err() const { return child_.err(); }
  // The first line of stderr that a sanitizer wrote (a leak, a fault), or "".
  std::string SanitizerReport() const { return child_.sanitizerReport(); }

 private:
  void MakeLayout(const Layout& layout);

  std::filesystem::path work_;
  std::filesystem::path modules_;  // empty: the build's own
  std::filesystem::path lib_;      // empty: the build's own
  tvtest::ArbolithdChild child_;
};

// One server shared by the tests of a suite: the suite's set-up starts it,
// its tear-down stops it. Static storage of a fixture holds it.
class SuiteServer {
 public:
  // A fresh working directory and a server in it (with `layout` when given);
  // `configure` sets the server's fields before it starts. False with the
  // reason in why().
  bool Start(const Layout* layout = nullptr, const std::function<void(Server&)>& configure = {});
  // Stops the server and removes its directory: its exit status, and in
  // *report the first line a sanitizer wrote (""). -1 when it was not running.
  int Stop(std::string* report);

  bool started() const { return started_; }
  const std::string& why() const { return why_; }
  // The server's standard error, whole, when Stop found a wrong exit status
  // or a sanitizer's report ("" otherwise).
  const std::string& err() const { return err_; }
  Server& server() { return *server_; }

 private:
  std::unique_ptr<TempDir> dir_;
  std::unique_ptr<Server> server_;
  bool started_ = false;
  std::string why_;
  std::string err_;
};

}  // namespace e2e
