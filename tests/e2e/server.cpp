#include "server.h"

#include <signal.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <thread>

namespace e2e {

namespace fs = std::filesystem;

namespace {

std::string ReadFile(const fs::path& p) {
  std::ifstream in(p);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

size_t Count(const std::string& text, const std::string& what) {
  size_t n = 0;
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

// Links every .so of `from` into `to`, except the names in `leaveOut`.
void LinkModules(const fs::path& from, const fs::path& to, const std::vector<std::string>& leaveOut) {
  fs::create_directories(to);
  for (const fs::directory_entry& e : fs::directory_iterator(from)) {
    std::string name = e.path().filename().string();
    if (!e.is_regular_file() || e.path().extension() != ".so") continue;
    bool skip = false;
    for (const std::string& l : leaveOut) skip = skip || l == name;
    if (!skip) fs::create_symlink(e.path(), to / name);
  }
}

}  // namespace

TempDir::TempDir() {
  std::string pattern = (fs::temp_directory_path() / "tulvane-e2e-XXXXXX").string();
  if (::mkdtemp(pattern.data()) != nullptr) path_ = pattern;
}

TempDir::~TempDir() {
  std::error_code ignored;
  if (!path_.empty()) fs::remove_all(path_, ignored);
}

Server::Server(fs::path work, const Layout* layout) : work_(std::move(work)) {
  if (layout != nullptr) MakeLayout(*layout);
}

Server::~Server() {
  if (pid_ > 0 && !done_) {
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
  }
}

void Server::MakeLayout(const Layout& layout) {
  const fs::path built = fs::path(E2E_BUILD_DIR) / "lib" / "axd-modules";
  modules_ = work_ / "axd-modules";
  LinkModules(built, modules_, {});
  LinkModules(built / "tulvane", modules_ / "tulvane", layout.leaveOut);
  LinkModules(built / "tulvane" / "tvtools", modules_ / "tulvane" / "tvtools", {});
  if (layout.guardprobe) {
    fs::create_symlink(fs::path(E2E_PLUGIN_DIR) / "libguardprobe.so",
                       modules_ / "tulvane" / "tvtools" / "libguardprobe.so");
  }
}

bool Server::ended() {
  if (!done_ && pid_ > 0 && ::waitpid(pid_, &status_, WNOHANG) == pid_) done_ = true;
  return done_;
}

std::string Server::out() const { return ReadFile(work_ / "arbolithd.out"); }
std::string Server::err() const { return ReadFile(work_ / "arbolithd.err"); }

std::string Server::SanitizerReport() const {
  std::istringstream lines(err());
  for (std::string line; std::getline(lines, line);) {
    if (line.find("Sanitizer") != std::string::npos || line.find("runtime error") != std::string::npos)
      return line;
  }
  return "";
}

bool Server::Start(std::string* why) {
  const fs::path config = work_ / "arbolithd.conf";
  std::ofstream(config) << "q7r.server.vardir = " << (work_ / "var").string() << "\n"
                        << "q7r.http.port = " << httpPort << "\nq7r.https.port = " << httpsPort
                        << "\n"
                        << "q7r.user.password = " << kUserPassword << "\n";
  done_ = false;
  pid_ = ::fork();
  if (pid_ == 0) {
    if (::chdir(work_.c_str()) != 0) ::_exit(126);
    ::unsetenv("ARBOLITH_ADMIN_PASSWORD");
    ::unsetenv("ARBOLITH_USER_PASSWORD");
    if (modules_.empty()) {
      ::unsetenv("AXD_MODULES_DIR");
    } else {
      ::setenv("AXD_MODULES_DIR", modules_.c_str(), 1);
    }
    // Append, so a restart keeps what the first run printed.
    if (!::freopen("arbolithd.out", "a", stdout) || !::freopen("arbolithd.err", "a", stderr))
      ::_exit(126);
    ::execl(ARBOLITHD_PATH, ARBOLITHD_PATH, "-c", config.c_str(), static_cast<char*>(nullptr));
    ::_exit(127);
  }
  const std::string serving = "arbolithd: serving ";
  const size_t before = Count(out(), serving);
  // Generous: a start under the sanitizers hashes passwords and loads every module.
  for (int i = 0; i < 1200; ++i) {
    std::string text = out();
    if (Count(text, serving) > before) {
      size_t at = text.rfind(serving);
      std::sscanf(text.c_str() + at, "arbolithd: serving http://127.0.0.1:%d/ and https://127.0.0.1:%d/",
                  &httpPort, &httpsPort);
      const std::string mark = "arbolithd: administrator password: ";
      if (size_t p = text.find(mark); p != std::string::npos && password.empty()) {
        size_t from = p + mark.size();
        password = text.substr(from, text.find('\n', from) - from);
      }
      cert = ReadFile(work_ / "var" / "server.crt");
      return httpPort > 0 && httpsPort > 0;
    }
    if (ended()) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  *why = "arbolithd did not start: " + err();
  return false;
}

int Server::WaitExit() {
  for (int i = 0; i < 1200 && !ended(); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  if (!ended() || !WIFEXITED(status_)) return -1;
  return WEXITSTATUS(status_);
}

int Server::Stop() {
  if (pid_ > 0 && !ended()) ::kill(pid_, SIGTERM);
  return WaitExit();
}

bool Server::SignalAndWait(int sig, const std::string& marker) {
  const size_t before = Count(out(), marker);
  if (pid_ <= 0 || ended() || ::kill(pid_, sig) != 0) return false;
  for (int i = 0; i < 400 && !ended(); ++i) {
    if (Count(out(), marker) > before) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(25));
  }
  return false;
}

}  // namespace e2e
