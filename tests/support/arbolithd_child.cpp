/*
 * Runs arbolithd as a child process so that tests can type console lines at it, wait for its
 * output, signal it and read how it ended. ArbolithdChild::start forks and execs, keeps the write
 * end of the child's stdin and gives its stdout to a reader thread. That thread collects lines_,
 * reaps the process and sets ended_, waking waiters through changed_. next_ is the read cursor: a
 * successful waitFor moves it past the matched line, so successive waits go forward through the
 * output. Another start is refused until ended_ is set.
 */
#include "arbolithd_child.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <vector>

namespace tvtest {

namespace fs = std::filesystem;

// A file that cannot be opened gives an empty string, the same as an empty file.
std::string ReadFile(const fs::path& p) {
  std::ifstream in(p);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

ConsoleChild::ConsoleChild(const fs::path& dir, const fs::path& config,
                           std::map<std::string, std::string> env)
    : ArbolithdChild(dir, "arbolithd") {
  ChildStart how;
  how.config = config;
  how.console = true;
  how.env = std::move(env);
  // start unsets these names before it applies env, so a caller can still supply either one
  // through env.
  how.unsetEnv = {"AXD_MODULES_DIR", "ARBOLITH_ADMIN_PASSWORD"};
  start(how);
}

int FreeLoopbackPort() {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // sin_port is still zero here, which makes bind pick an unused port; getsockname then writes the
  // chosen number back into a.
  socklen_t n = sizeof a;
  ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &n);
  ::close(fd);
  return ntohs(a.sin_port);
}

ScratchDir::ScratchDir(const std::string& prefix) {
  std::string pattern = (fs::temp_directory_path() / (prefix + "-XXXXXX")).string();
  // mkdtemp overwrites the X's in place, so pattern holds the real name afterwards. On failure
  // path_ stays empty and the destructor removes nothing.
  if (::mkdtemp(pattern.data()) != nullptr) path_ = pattern;
}

ScratchDir::~ScratchDir() {
  std::error_code ignored;
  if (!path_.empty()) fs::remove_all(path_, ignored);
}

ArbolithdChild::ArbolithdChild(fs::path dir, std::string name)
    : dir_(std::move(dir)), errFile_(dir_ / (name + ".err")) {}

ArbolithdChild::~ArbolithdChild() {
  {
    std::lock_guard<std::mutex> lock(mu_);
    // The kill has to come before the join, since the reader blocks until the child's output
    // closes. The lock is released first because the reader needs mu_ to finish.
    if (!ended_ && pid_ > 0) ::kill(pid_, SIGKILL);
  }
  closeInput();
  reap();
}

void ArbolithdChild::reap() {
  if (reader_.joinable()) reader_.join();
}

namespace {

// Appends "q7r.sync.interval = 0" to the configuration unless it names an
// interval; a missing file stays missing (its refusal is what a test sees).
// TVTEST_TIMED_ROUNDS=1 leaves every child its own timed rounds, as a
// server runs them by default: the programs that steer rounds through the
// console pass with the rounds running between their steps too.
bool RoundsAsTheServerRunsThem() {
  const char* value = ::getenv("TVTEST_TIMED_ROUNDS");
  return value != nullptr && std::string(value) == "1";
}

bool NoTimedRounds(const std::filesystem::path& config) {
  std::ifstream in(config);
  if (!in) return true;
  std::string line;
  while (std::getline(in, line)) {
    const size_t key = line.find_first_not_of(" \t");
    // 17 is the length of the key. It must be the first non-blank text on the line, so a line that
    // starts with a comment sign does not count as naming an interval.
    if (key != std::string::npos && line.compare(key, 17, "q7r.sync.interval") == 0) return true;
  }
  in.close();
  std::ofstream out(config, std::ios::app);
  // The leading newline keeps the key on a line of its own when the file does not end with one.
  out << "\nq7r.sync.interval = 0\n";
  return bool(out);
}

}  // namespace

bool ArbolithdChild::start(const ChildStart& how) {
  {
    std::lock_guard<std::mutex> lock(mu_);
    if (!ended_) return false;
  }
  // The old reader must be joined before reader_ is assigned again, because assigning to a
  // joinable std::thread terminates the program.
  reap();
  closeInput();
  // The parent writes in[1] and reads out[0]. Close-on-exec keeps these ends out of other programs
  // the test starts, where a stray write end would hold back end of file; the dup2 copies in the
  // child do not carry the flag.
  int in[2], out[2];
  if (::pipe2(in, O_CLOEXEC) != 0) return false;
  if (::pipe2(out, O_CLOEXEC) != 0) {
    ::close(in[0]);
    ::close(in[1]);
    return false;
  }
  if (!how.timedRounds && !RoundsAsTheServerRunsThem() && !NoTimedRounds(how.config)) return false;
  std::vector<std::string> args = {ARBOLITHD_PATH, "-c", how.config.string()};
  if (how.console) args.push_back("-console");
  std::vector<char*> argv;
  // These pointers refer into args, so args must not change or go away before execv.
  for (std::string& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);

  // A console line sent to a child that just ended must fail, not end the test.
  ::signal(SIGPIPE, SIG_IGN);
  pid_t pid = ::fork();
  if (pid < 0) {
    for (int fd : {in[0], in[1], out[0], out[1]}) ::close(fd);
    return false;
  }
  // The child leaves only through execv or _exit, so the parent's exit handlers and buffered
  // output do not run twice. Status 126 means the setup failed and 127 that execv did.
  if (pid == 0) {
    if (::chdir(dir_.c_str()) != 0) ::_exit(126);
    if (how.umaskZero) ::umask(0);
    // A hard limit of zero leaves the inherited descriptor limits alone.
    if (how.descriptorsHard != 0) {
      const rlimit limit{how.descriptorsSoft, how.descriptorsHard};
      if (::setrlimit(RLIMIT_NOFILE, &limit) != 0) ::_exit(126);
    }
    ::signal(SIGPIPE, SIG_DFL);
    for (const std::string& name : how.unsetEnv) ::unsetenv(name.c_str());
    for (const auto& [k, v] : how.env) ::setenv(k.c_str(), v.c_str(), 1);
    std::vector<char*> entries;
    // These entries go into environ as they stand, without setenv, so they may repeat a name or
    // lack an equals sign. entries must live until execv reads it.
    if (!how.extraEnvEntries.empty()) {
      for (char** e = environ; *e != nullptr; ++e) entries.push_back(*e);
      for (const std::string& e : how.extraEnvEntries) entries.push_back(const_cast<char*>(e.c_str()));
      entries.push_back(nullptr);
      environ = entries.data();
    }
    ::dup2(in[0], STDIN_FILENO);
    ::dup2(out[1], STDOUT_FILENO);
    // Appended, so a restart keeps what the earlier runs wrote.
    if (!::freopen(errFile_.c_str(), "a", stderr)) ::_exit(126);
    ::execv(argv[0], argv.data());
    ::_exit(127);
  }
  ::close(in[0]);
  ::close(out[1]);
  input_ = in[1];
  {
    std::lock_guard<std::mutex> lock(mu_);
    if (!partial_.empty()) lines_.push_back(std::move(partial_));
    partial_.clear();
    // Waits after a restart begin with the new run's output, while lines() and out() still include
    // the earlier runs.
    next_ = lines_.size();
    ended_ = false;
    status_ = 0;
    pid_ = pid;
  }
  reader_ = std::thread(&ArbolithdChild::readOutput, this, out[0], pid);
  return true;
}

void ArbolithdChild::readOutput(int fd, pid_t pid) {
  char buffer[4096];
  for (;;) {
    ssize_t got = ::read(fd, buffer, sizeof buffer);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) break;
    std::lock_guard<std::mutex> lock(mu_);
    for (ssize_t i = 0; i < got; ++i) {
      if (buffer[i] == '\n') {
        lines_.push_back(std::move(partial_));
        partial_.clear();
      } else {
        partial_ += buffer[i];
      }
    }
    changed_.notify_all();
  }
  ::close(fd);
  // The output closes when the child ends; reaping here keeps its pid ours
  // until then.
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  std::lock_guard<std::mutex> lock(mu_);
  // A last line without a newline is kept too. It is stored before ended_ is set, so a waiter that
  // sees the end has the whole output to search.
  if (!partial_.empty()) lines_.push_back(std::move(partial_));
  partial_.clear();
  status_ = status;
  ended_ = true;
  changed_.notify_all();
}

bool ArbolithdChild::send(const std::string& line) {
  if (input_ < 0) return false;
  std::string text = line + "\n";
  size_t done = 0;
  // write may take only part of the text, so the loop carries on from done.
  while (done < text.size()) {
    ssize_t n = ::write(input_, text.data() + done, text.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    done += static_cast<size_t>(n);
  }
  return true;
}

void ArbolithdChild::closeInput() {
  if (input_ >= 0) ::close(input_);
  input_ = -1;
}

bool ArbolithdChild::waitFor(const std::string& text, std::chrono::seconds bound) {
  const auto deadline = std::chrono::steady_clock::now() + bound;
  std::unique_lock<std::mutex> lock(mu_);
  // The search uses a local cursor, so a failed wait leaves next_ alone and the same lines can be
  // searched again.
  size_t at = next_;
  for (;;) {
    for (; at < lines_.size(); ++at) {
      if (lines_[at].find(text) != std::string::npos) {
        next_ = at + 1;
        return true;
      }
    }
    // Checked only after the stored lines are searched, so a match in the child's last output
    // still counts.
    if (ended_) return false;
    // A timeout ends the wait only if no unsearched line has arrived; otherwise the loop searches
    // once more.
    if (changed_.wait_until(lock, deadline) == std::cv_status::timeout && at == lines_.size())
      return false;
  }
}

// Lines that arrived earlier but lie beyond next_ can also match. Call skipSeen first when an old
// line could pass for the answer.
bool ArbolithdChild::say(const std::string& line, const std::string& answer) {
  return send(line) && waitFor(answer);
}

std::string ArbolithdChild::answer(const std::string& line, const std::string& prefix) {
  if (!say(line, prefix)) return "(no answer)";
  const std::vector<std::string> seen = lines();
  // The search runs backwards from the line waitFor matched: if that was index 4, next_ is 5 and i
  // starts at 4. The result is the rest of the line after prefix.
  for (size_t i = position(); i-- > 0;)
    if (seen[i].rfind(prefix, 0) == 0) return seen[i].substr(prefix.size());
  return "(no answer)";
}

void ArbolithdChild::skipSeen() {
  std::lock_guard<std::mutex> lock(mu_);
  next_ = lines_.size();
}

size_t ArbolithdChild::position() const { return next_; }

bool ArbolithdChild::signal(int sig) {
  std::lock_guard<std::mutex> lock(mu_);
  return !ended_ && pid_ > 0 && ::kill(pid_, sig) == 0;
}

bool ArbolithdChild::signalAndWait(int sig, const std::string& marker) {
  // The cursor moves before the signal goes out, so an older marker cannot match and a quick reply
  // is not skipped.
  skipSeen();
  return signal(sig) && waitFor(marker);
}

int ArbolithdChild::ending(std::chrono::seconds bound) {
  std::unique_lock<std::mutex> lock(mu_);
  if (!changed_.wait_for(lock, bound, [this] { return ended_; }) || pid_ < 0) return -1;
  // Follows the shell's convention: an exit code is returned as it is, and death by SIGKILL (9)
  // gives 137. A child still running at the bound gives -1.
  return WIFEXITED(status_) ? WEXITSTATUS(status_) : 128 + WTERMSIG(status_);
}

int ArbolithdChild::stop(int sig) {
  signal(sig);
  return ending();
}

bool ArbolithdChild::running() const {
  std::lock_guard<std::mutex> lock(mu_);
  return !ended_;
}

bool ArbolithdChild::waitServing(int* http, int* https, std::chrono::seconds bound) {
  const std::string serving = "arbolithd: serving ";
  if (!waitFor(serving, bound)) return false;
  std::lock_guard<std::mutex> lock(mu_);
  // waitFor left next_ one past its match, so this is the serving line. Scanning starts at the
  // matched text, whatever precedes it, and succeeds only if both ports were read.
  const std::string& line = lines_[next_ - 1];
  return std::sscanf(line.c_str() + line.find(serving),
                     "arbolithd: serving http://127.0.0.1:%d/ and https://127.0.0.1:%d/", http,
                     https) == 2;
}

std::vector<std::string> ArbolithdChild::lines() const {
  std::lock_guard<std::mutex> lock(mu_);
  return lines_;
}

std::string ArbolithdChild::out() const {
  std::lock_guard<std::mutex> lock(mu_);
  std::string all;
  for (const std::string& line : lines_) all += line + "\n";
  // Includes the unfinished last line, which lines() leaves out.
  return all + partial_;
}

std::string ArbolithdChild::err() const { return ReadFile(errFile_); }

// Returns the first matching line of the error file. Restarts append to that file, so a report
// from an earlier run is found as well; an empty string means no line matched.
std::string ArbolithdChild::sanitizerReport() const {
  std::istringstream lines(err());
  for (std::string line; std::getline(lines, line);) {
    if (line.find("Sanitizer") != std::string::npos || line.find("runtime error") != std::string::npos)
      return line;
  }
  return "";
}

}  // namespace tvtest
