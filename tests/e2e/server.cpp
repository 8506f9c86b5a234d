/*
 * Writes arbolithd's configuration and, when asked, a private tree of module links, then runs the
 * server as a child process in the given working directory. The constructor lays out the links;
 * Start writes the configuration and reads back the ports, password and certificate; the other
 * calls pass lines and signals to the child. SuiteServer pairs one such server with a temporary
 * directory, and its Stop copies what is still needed before destroying both.
 */
#include "server.h"

#include <signal.h>

#include <fstream>

namespace e2e {

namespace fs = std::filesystem;

namespace {

// Links every .so of `from` (every versioned one too when `versioned`) into
// `to`, except the names in `leaveOut`.
void LinkModules(const fs::path& from, const fs::path& to, const std::vector<std::string>& leaveOut,
                 bool versioned = false) {
  // A link whose name is already present in `to` throws, so a layout needs a fresh working
  // directory.
  fs::create_directories(to);
  for (const fs::directory_entry& e : fs::directory_iterator(from)) {
    std::string name = e.path().filename().string();
    // A versioned name such as libenvelix11.so.1 has the extension .1, so only the search for
    // ".so." finds it.
    const bool library = e.path().extension() == ".so" ||
                         (versioned && name.find(".so.") != std::string::npos);
    // Subdirectories are skipped here, which is why MakeLayout links each level by its own call.
    if (!e.is_regular_file() || !library) continue;
    bool skip = false;
    for (const std::string& l : leaveOut) skip = skip || l == name;
    if (!skip) fs::create_symlink(e.path(), to / name);
  }
}

}  // namespace

Server::Server(fs::path work, const Layout* layout)
    : work_(std::move(work)), child_(work_, "arbolithd") {
  if (layout != nullptr) MakeLayout(*layout);
}

void Server::MakeLayout(const Layout& layout) {
  const fs::path built = fs::path(E2E_BUILD_DIR) / "lib" / "axd-modules";
  modules_ = work_ / "axd-modules";
  LinkModules(built, modules_, {});
  LinkModules(built / "tulvane", modules_ / "tulvane", layout.leaveOut);
  LinkModules(built / "tulvane" / "tvtools", modules_ / "tulvane" / "tvtools", {});
  if (!layout.leaveOutOfLib.empty()) {
    lib_ = work_ / "lib";
    LinkModules(fs::path(E2E_BUILD_DIR) / "lib", lib_, layout.leaveOutOfLib, true);
  }
  // The link goes into a directory that LinkModules created above, so this step has to follow it.
  if (layout.guardprobe) {
    fs::create_symlink(fs::path(E2E_PLUGIN_DIR) / "libguardprobe.so",
                       modules_ / "tulvane" / "tvtools" / "libguardprobe.so");
  }
}

bool Server::Start(std::string* why) {
  const fs::path config = work_ / "arbolithd.conf";
  {
    // The inner block closes the file, and so flushes it, before the child is started. A restart
    // rewrites it with the ports of the previous run, so the server asks for the same ones again.
    std::ofstream file(config);
    file << "q7r.server.vardir = " << (work_ / "var").string() << "\n"
         << "q7r.http.port = " << httpPort << "\nq7r.https.port = " << httpsPort << "\n"
         << "q7r.user.password = " << kUserPassword << "\n";
    if (seedPasswordIterations != 0)
      file << "q7r.test.password.iterations = " << seedPasswordIterations << "\n";
    for (const std::string& s : settings) file << s << "\n";
  }
  tvtest::ChildStart how;
  how.config = config;
  how.console = console;
  how.timedRounds = timedRounds;
  how.descriptorsSoft = descriptorsSoft;
  how.descriptorsHard = descriptorsHard;
  how.unsetEnv = {"ARBOLITH_ADMIN_PASSWORD", "ARBOLITH_USER_PASSWORD"};
  how.env = env;
  // Set after the copy of env, so the layout's directories replace entries of the same name there.
  if (!lib_.empty()) how.env["LD_LIBRARY_PATH"] = lib_.string();
  if (modules_.empty()) {
    how.unsetEnv.push_back("AXD_MODULES_DIR");
  } else {
    how.env["AXD_MODULES_DIR"] = modules_.string();
  }
  if (!child_.start(how)) {
    *why = "arbolithd could not be started";
    return false;
  }
  // The password line comes before the serving line, at the first start only.
  const size_t from = child_.position();
  if (!child_.waitServing(&httpPort, &httpsPort)) {
    *why = "arbolithd did not start: " + err();
    return false;
  }
  const std::string mark = "arbolithd: administrator password: ";
  const std::vector<std::string> lines = child_.lines();
  // A password already known ends the loop at once, so a restart keeps the one from the first
  // start.
  for (size_t i = from; i < lines.size() && password.empty(); ++i) {
    if (size_t p = lines[i].find(mark); p != std::string::npos) password = lines[i].substr(p + mark.size());
  }
  cert = tvtest::ReadFile(work_ / "var" / "server.crt");
  return httpPort > 0 && httpsPort > 0;
}

std::string Server::Console(const std::string& line, const std::string& answer) {
  if (!child_.send(line) || !child_.waitFor(answer)) return "";
  const std::vector<std::string> lines = child_.lines();
  // The position is one past the line that matched, hence the index at - 1.
  const size_t at = child_.position();
  return at > 0 && at <= lines.size() ? lines[at - 1] : "";
}

bool Server::Send(const std::string& line) { return child_.send(line); }

int Server::WaitExit() { return child_.ending(); }

int Server::Stop() { return child_.stop(SIGTERM); }

int Server::Kill() { return child_.stop(SIGKILL); }

bool Server::SignalAndWait(int sig, const std::string& marker) {
  return child_.signalAndWait(sig, marker);
}

bool SuiteServer::Start(const Layout* layout, const std::function<void(Server&)>& configure) {
  dir_ = std::make_unique<TempDir>();
  server_ = std::make_unique<Server>(dir_->path(), layout);
  // The layout is already on disk here, but the fields that configure sets are not read until
  // Start.
  if (configure) configure(*server_);
  started_ = server_->Start(&why_);
  if (started_ && server_->password.empty()) {
    why_ = "no administrator password was printed: " + server_->out();
    started_ = false;
  }
  return started_;
}

int SuiteServer::Stop(std::string* report) {
  int status = -1;
  report->clear();
  err_.clear();
  if (server_ != nullptr && started_) {
    status = server_->Stop();
    *report = server_->SanitizerReport();
    // Kept past the directory, which goes below.
    if (status != 0 || !report->empty()) err_ = server_->err();
  }
  started_ = false;
  server_.reset();
  dir_.reset();
  return status;
}

}  // namespace e2e
