// arbolithd run as a child process by a test. Standard input is a pipe
// that takes console lines (read when the child runs with -console),
// standard output a pipe that a thread reads line by line, standard error a
// file appended to by every run. Waits wait on what that thread reads and on
// the child's end, up to a bound; none of them sleeps.
//
// An instance can start the child again once the previous run ended; the
// output of every run stays in lines(). One test thread uses an instance.
#pragma once
#include <sys/types.h>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace tvtest {

struct ChildStart {
  std::filesystem::path config;                  // -c
  bool console = false;                          // -console
  std::map<std::string, std::string> env;        // set in the child
  std::vector<std::string> unsetEnv;             // removed in the child
  // "NAME=value" entries added after `env` as they are, a name that is
  // already there given again (as a parent may hand it over).
  std::vector<std::string> extraEnvEntries;
  bool umaskZero = false;                        // so modes are the child's own doing
  // The child's descriptor limit, soft and hard (0: the parent's).
  unsigned descriptorsSoft = 0, descriptorsHard = 0;
  // The server's own timed synchronisation rounds. Off (the default), the
  // line "q7r.sync.interval = 0" is added to an existing configuration that
  // names no interval, so that rounds run only when a test asks for them;
  // with TVTEST_TIMED_ROUNDS=1 in the environment they stay at the
  // server's default.
  bool timedRounds = false;
};

class ArbolithdChild {
 public:
  // `dir` is the child's working directory; its stderr goes to dir/<name>.err.
  ArbolithdChild(std::filesystem::path dir, std::string name);
  ~ArbolithdChild();  // kills a child that is still running
  ArbolithdChild(const ArbolithdChild&) = delete;
  ArbolithdChild& operator=(const ArbolithdChild&) = delete;

  static constexpr std::chrono::seconds kBound{120};

  // Starts a run; false when one is still running or the process cannot be
  // made. The cursor moves past what earlier runs printed.
  bool start(const ChildStart& how);

  // Writes one console line; false when the child no longer reads.
  bool send(const std::string& line);
  void closeInput();

  // Waits for a line after the cursor that holds `text` and moves the
  // cursor past it; false when the output ended or the bound passed first.
  bool waitFor(const std::string& text, std::chrono::seconds bound = kBound);
  // send, then waitFor(answer).
  bool say(const std::string& line, const std::string& answer);
  // The rest of the last answer line that starts with `prefix`, after the
  // line is sent; "(no answer)" when none came.
  std::string answer(const std::string& line, const std::string& prefix);
  // Moves the cursor past every line read so far.
  void skipSeen();
  // Position after the last line found.
  size_t position() const;

  // Sends a signal and waits for a new line holding `marker`.
  bool signalAndWait(int sig, const std::string& marker);
  bool signal(int sig);
  // Waits for the run to end: its exit code, 128 + the signal that ended
  // it, or -1 when it did not end within the bound.
  int ending(std::chrono::seconds bound = kBound);
  // signal, then ending().
  int stop(int sig);
  bool running() const;

  // Waits for "arbolithd: serving http://127.0.0.1:H/ and https://127.0.0.1:S/"
  // after the cursor and reads both ports.
  bool waitServing(int* http, int* https, std::chrono::seconds bound = kBound);

  std::vector<std::string> lines() const;
  std::string out() const;  // every line read, each ended by '\n'
  std::string err() const;
  // The first line of stderr a sanitizer wrote (a leak, a fault), or "".
  std::string sanitizerReport() const;

 private:
  void readOutput(int fd, pid_t pid);
  void reap();  // joins the reader of the last run

  std::filesystem::path dir_;
  std::filesystem::path errFile_;
  mutable std::mutex mu_;
  std::condition_variable changed_;
  std::vector<std::string> lines_;  // under mu_
  std::string partial_;             // under mu_
  bool ended_ = true;               // under mu_: the run's output closed and it was reaped
  int status_ = 0;                  // under mu_
  pid_t pid_ = -1;                  // under mu_
  size_t next_ = 0;                 // the cursor (test thread only)
  int input_ = -1;
  std::thread reader_;
};

// arbolithd started at once with -console in `dir`, with `env` added and
// AXD_MODULES_DIR unset, so the configuration's library directories decide
// where modules are found.
class ConsoleChild : public ArbolithdChild {
 public:
  ConsoleChild(const std::filesystem::path& dir, const std::filesystem::path& config,
               std::map<std::string, std::string> env);
};

// Removes the directory tree when it goes.
class ScratchDir {
 public:
  explicit ScratchDir(const std::string& prefix);
  ~ScratchDir();
  ScratchDir(const ScratchDir&) = delete;
  ScratchDir& operator=(const ScratchDir&) = delete;
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

std::string ReadFile(const std::filesystem::path& p);

// A loopback TCP port that was free a moment ago (another process may take
// it before the test binds it; use port 0 where the server can pick).
int FreeLoopbackPort();

}  // namespace tvtest
