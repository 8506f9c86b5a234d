/*
 * Starts the server with fork and exec, writes console lines into one pipe and cuts the bytes from
 * another into lines. Reading happens only in readSome, which waitFor and stop repeat until they
 * have what they want, the output ends or the deadline passes. Each successful wait moves next_
 * past its line, so consecutive waits match lines in order of output. After a successful stop the
 * child is reaped and the destructor has nothing left to kill.
 */
#include "console_child.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <fstream>
#include <sstream>

namespace arbotest {

namespace fs = std::filesystem;

ConsoleChild::ConsoleChild(const fs::path& dir, const fs::path& config,
                           const std::map<std::string, std::string>& env)
    : errFile_(dir / "arbolithd.err") {
  int in[2], out[2];
  // Close-on-exec keeps the child from holding the write end of its own input, which would hide
  // the end that closeInput makes. The copies made by dup2 do not carry the flag. If a pipe fails,
  // the members stay at -1 and send, waitFor and stop report failure.
  if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0) return;
  pid_ = ::fork();
  if (pid_ == 0) {
    if (::chdir(dir.c_str()) != 0) ::_exit(126);
    ::unsetenv("AXD_MODULES_DIR");
    ::unsetenv("ARBOLITH_ADMIN_PASSWORD");
    for (const auto& [k, v] : env) ::setenv(k.c_str(), v.c_str(), 1);
    ::dup2(in[0], STDIN_FILENO);
    ::dup2(out[1], STDOUT_FILENO);
    if (!::freopen(errFile_.c_str(), "w", stderr)) ::_exit(126);
    const char* exe = ARBOLITHD_PATH;
    ::execl(exe, exe, "-c", config.c_str(), "-console", static_cast<char*>(nullptr));
    ::_exit(127);
  }
  ::close(in[0]);
  ::close(out[1]);
  // The parent's copy of the output's write end is closed by now. Otherwise read would never
  // report the end of the output, and stop would run into its bound.
  input_ = in[1];
  output_ = out[0];
}

ConsoleChild::~ConsoleChild() {
  if (pid_ > 0) {
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
  }
  closeInput();
  if (output_ >= 0) ::close(output_);
}

bool ConsoleChild::send(const std::string& line) {
  if (input_ < 0) return false;
  std::string text = line + "\n";
  size_t done = 0;
  while (done < text.size()) {
    // write may take only part of the text, so the loop goes on from done.
    ssize_t n = ::write(input_, text.data() + done, text.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    done += static_cast<size_t>(n);
  }
  return true;
}

void ConsoleChild::closeInput() {
  if (input_ >= 0) ::close(input_);
  input_ = -1;
}

bool ConsoleChild::readSome(std::chrono::steady_clock::time_point deadline) {
  if (ended_ || output_ < 0) return false;
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
  if (left.count() <= 0) return false;
  pollfd fd{output_, POLLIN, 0};
  int n = ::poll(&fd, 1, static_cast<int>(left.count()));
  // True without new data makes the caller try again, with the remaining time computed afresh.
  if (n < 0 && errno == EINTR) return true;
  if (n <= 0) return false;
  char buffer[4096];
  ssize_t got = ::read(output_, buffer, sizeof buffer);
  if (got < 0 && errno == EINTR) return true;
  if (got <= 0) {
    ended_ = true;
    if (!partial_.empty()) lines_.push_back(partial_);
    partial_.clear();
    return false;
  }
  // A read can end inside a line: "ab\ncd" stores "ab" and keeps "cd" in partial_ until its
  // newline arrives.
  for (ssize_t i = 0; i < got; ++i) {
    if (buffer[i] == '\n') {
      lines_.push_back(partial_);
      partial_.clear();
    } else {
      partial_ += buffer[i];
    }
  }
  return true;
}

bool ConsoleChild::waitFor(const std::string& text, std::chrono::seconds bound) {
  auto deadline = std::chrono::steady_clock::now() + bound;
  // A failed wait leaves next_ alone, so a later wait searches the same lines again.
  size_t at = next_;
  for (;;) {
    for (; at < lines_.size(); ++at) {
      if (lines_[at].find(text) != std::string::npos) {
        next_ = at + 1;
        return true;
      }
    }
    if (!readSome(deadline)) return false;
  }
}

int ConsoleChild::stop(int signal) {
  if (pid_ <= 0) return -1;
  ::kill(pid_, signal);
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(120);
  // Draining comes before waitpid, since a child blocked on a full pipe could not exit.
  while (readSome(deadline)) {
  }
  if (!ended_) return -1;  // the destructor kills it
  int status = 0;
  ::waitpid(pid_, &status, 0);
  pid_ = -1;
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

std::string ConsoleChild::err() const {
  std::ifstream in(errFile_);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

std::string ConsoleChild::out() const {
  std::string all;
  for (const std::string& line : lines_) all += line + "\n";
  return all + partial_;
}

std::vector<std::string> ModulesListing(const std::vector<std::string>& lines, size_t from) {
  std::vector<std::string> listing;
  bool in = false;
  for (size_t i = from; i < lines.size(); ++i) {
    if (!in) {
      in = lines[i] == "arbolithd: loaded modules:";
      continue;
    }
    // rfind with position 0 tests for a prefix: the first line not indented by two spaces ends the
    // listing. Without the heading the result is empty.
    if (lines[i].rfind("  ", 0) != 0) break;
    listing.push_back(lines[i]);
  }
  return listing;
}

}  // namespace arbotest
