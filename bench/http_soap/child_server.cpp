/*
 * Runs a server as a child process and learns its ports by polling the file that its standard
 * output goes to. Start forks and execs, then loops until the serving line parses, the child exits
 * or the limit passes; Stop signals the child and reaps it. The methods share pid_: a positive
 * value means a child not yet reaped, and without one the two /proc readers return -1. Two free
 * functions prepare directories for such children: a temporary one, and a linked library tree with
 * one module swapped.
 */
#include "child_server.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

extern char** environ;

namespace httpsoap {
namespace {

namespace fs = std::filesystem;

constexpr auto kStartLimit = std::chrono::seconds(60);
constexpr auto kStopLimit = std::chrono::seconds(15);
constexpr auto kPollStep = std::chrono::milliseconds(20);
constexpr char kServingLine[] = "serving http://127.0.0.1:";

// A file that is missing or empty gives an empty string, not an error, so Start can poll before
// the child has created its output file. Reading to the end of the stream also suits /proc, where
// files report a size of 0.
std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

// Parses "serving http://127.0.0.1:H/ and https://127.0.0.1:S/".
bool ParsePorts(const std::string& output, int* http, int* https) {
  size_t at = output.find(kServingLine);
  if (at == std::string::npos || output.find('\n', at) == std::string::npos) return false;
  return std::sscanf(output.c_str() + at, "serving http://127.0.0.1:%d/ and https://127.0.0.1:%d/",
                     http, https) == 2;
}

// The environment for a child: the benchmark's own, without the variable
// that would move the server's module directory away from its library
// directory.
std::vector<std::string> ChildEnvironment() {
  std::vector<std::string> out;
  for (char** e = environ; *e != nullptr; ++e) {
    // The 16 characters include the '=', so a variable whose name merely begins the same way is
    // kept.
    if (std::strncmp(*e, "AXD_MODULES_DIR=", 16) != 0) out.emplace_back(*e);
  }
  return out;
}

}  // namespace

bool ChildServer::Start(const std::vector<std::string>& argv, const std::string& dir,
                        std::string* error) {
  // An object can be started again; without this the old pid would be overwritten and its process
  // never reaped.
  Stop();
  dir_ = dir;
  if (argv.empty() || access(argv[0].c_str(), X_OK) != 0) {
    *error = "cannot run " + (argv.empty() ? std::string("(nothing)") : argv[0]);
    return false;
  }
  // Both pointer arrays are built before the fork because allocating memory in the child is not
  // async-signal-safe. They point into argv and env, which must stay unchanged until execve.
  std::vector<std::string> env = ChildEnvironment();
  std::vector<char*> args, envp;
  for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  for (const std::string& e : env) envp.push_back(const_cast<char*>(e.c_str()));
  envp.push_back(nullptr);
  std::string out = dir + "/stdout.txt", err = dir + "/stderr.txt";
  pid_t parent = getpid();

  pid_t pid = fork();
  if (pid < 0) {
    *error = std::string("fork: ") + std::strerror(errno);
    return false;
  }
  if (pid == 0) {
    // Only async-signal-safe calls between fork and exec.
    prctl(PR_SET_PDEATHSIG, SIGTERM);
    // The death signal covers only a parent that dies after prctl. If it died earlier, the child
    // already has another parent and leaves here instead of running on unattended.
    if (getppid() != parent) _exit(127);
    if (chdir(dir.c_str()) != 0) _exit(127);
    int out_fd = open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    int err_fd = open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    if (out_fd < 0 || err_fd < 0 || dup2(out_fd, 1) < 0 || dup2(err_fd, 2) < 0) _exit(127);
    execve(args[0], args.data(), envp.data());
    _exit(127);
  }
  pid_ = pid;

  auto deadline = std::chrono::steady_clock::now() + kStartLimit;
  while (std::chrono::steady_clock::now() < deadline) {
    if (ParsePorts(ReadFile(out), &http_port_, &https_port_)) return true;
    int status = 0;
    if (waitpid(pid_, &status, WNOHANG) == pid_) {
      // The child has been reaped, so its pid may be reused; clearing it keeps Stop from
      // signalling an unrelated process.
      pid_ = -1;
      *error = argv[0] + " exited during start-up:\n" + Output();
      return false;
    }
    std::this_thread::sleep_for(kPollStep);
  }
  *error = argv[0] + " did not announce its ports in time:\n" + Output();
  Stop();
  return false;
}

void ChildServer::Stop() {
  if (pid_ <= 0) return;
  kill(pid_, SIGTERM);
  auto deadline = std::chrono::steady_clock::now() + kStopLimit;
  int status = 0;
  // Zero means still running. Both the child's pid and an error of -1 end the loop.
  while (waitpid(pid_, &status, WNOHANG) == 0) {
    if (std::chrono::steady_clock::now() >= deadline) {
      kill(pid_, SIGKILL);
      // This wait may block, since SIGKILL cannot be caught or ignored.
      waitpid(pid_, &status, 0);
      break;
    }
    std::this_thread::sleep_for(kPollStep);
  }
  pid_ = -1;
}

long ChildServer::RssKiB() const {
  if (pid_ <= 0) return -1;
  std::ifstream status("/proc/" + std::to_string(pid_) + "/status");
  std::string line;
  while (std::getline(status, line)) {
    // For "VmRSS:   51200 kB" strtol skips the blanks and stops at the unit, giving 51200.
    if (line.compare(0, 6, "VmRSS:") == 0) return std::strtol(line.c_str() + 6, nullptr, 10);
  }
  return -1;
}

double ChildServer::CpuMicros() const {
  if (pid_ <= 0) return -1;
  std::string stat = ReadFile("/proc/" + std::to_string(pid_) + "/stat");
  // The fields after the command name, which ends with the last ')'.
  size_t close = stat.rfind(')');
  if (close == std::string::npos) return -1;
  // The command name may itself hold spaces or parentheses, so splitting starts after it: the
  // first word read is then field 3.
  std::istringstream fields(stat.substr(close + 1));
  std::string field;
  unsigned long long utime = 0, stime = 0;
  // Field 3 is the state; utime and stime are fields 14 and 15.
  for (int i = 3; i <= 15 && fields >> field; ++i) {
    if (i == 14) utime = std::strtoull(field.c_str(), nullptr, 10);
    if (i == 15) stime = std::strtoull(field.c_str(), nullptr, 10);
  }
  long ticks = sysconf(_SC_CLK_TCK);
  if (ticks <= 0) return -1;
  // Clock ticks to microseconds: 25 ticks at 100 per second are 250000. Readings therefore move in
  // steps of one tick, here 10 ms.
  return static_cast<double>(utime + stime) * 1e6 / static_cast<double>(ticks);
}

std::string ChildServer::Output() const {
  // Standard error goes last, so cutting to the tail favours it over standard output.
  std::string text = ReadFile(dir_ + "/stdout.txt") + ReadFile(dir_ + "/stderr.txt");
  constexpr size_t kTail = 2000;
  return text.size() > kTail ? text.substr(text.size() - kTail) : text;
}

std::string MakeTempDir(const char* prefix) {
  const char* base = std::getenv("TMPDIR");
  std::string path = std::string(base != nullptr && *base != '\0' ? base : "/tmp") + "/" + prefix +
                     ".XXXXXX";
  // mkdtemp overwrites the six X in place; the length stays the same, so the string remains valid.
  if (mkdtemp(path.data()) == nullptr) return std::string();
  return path;
}

bool LinkLibraryLayout(const std::string& lib, const std::string& copy, const std::string& module,
                       const std::string& replacement, std::string* error) {
  // Only the directories on the way to the replaced file are real; every
  // other entry links to the build's own files, so the server loads the very
  // same libraries as the unchanged layout.
  const fs::path infra = fs::path("axd-modules") / "tulvane";
  std::error_code ec;
  for (const fs::path& level : {fs::path(), fs::path("axd-modules"), infra}) {
    fs::path from = fs::path(lib) / level, to = fs::path(copy) / level;
    fs::create_directories(to, ec);
    if (ec) break;
    for (const fs::directory_entry& entry : fs::directory_iterator(from, ec)) {
      fs::path name = entry.path().filename();
      // The next level needs a real directory of this name. Were it a link, the entries below
      // would be created through it, inside the build's own tree.
      if (level.empty() && name == "axd-modules") continue;
      if (level == "axd-modules" && name == "tulvane") continue;
      if (level == infra && name == module) continue;
      fs::create_symlink(entry.path(), to / name, ec);
      if (ec) break;
    }
    if (ec) break;
  }
  // A relative link target is resolved from the link's directory, not from the working directory,
  // hence the absolute path.
  if (!ec) fs::create_symlink(fs::absolute(replacement), fs::path(copy) / infra / module, ec);
  if (ec) {
    *error = "library layout at " + copy + ": " + ec.message();
    return false;
  }
  return true;
}

}  // namespace httpsoap
