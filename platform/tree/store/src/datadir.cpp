#include "treestore/datadir.h"

#include <fcntl.h>
#include <signal.h>
#include <sqlite3.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <cstdio>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>

#include "db.h"
#include "pmx/pmx.h"
#include "treestore/status.h"

namespace {
namespace fs = std::filesystem;
}  // namespace

namespace treestore {
namespace {

constexpr const char* kControlFile = "dibsets.ctl";
constexpr const char* kStagePrefix = ".stage-";

// Open counts per data directory path and set, shared by every DataDir of
// the process.
std::mutex g_openMu;
std::map<std::string, std::map<std::string, int>> g_openCount;

// Held across a rename's moves and an open's finishing of a left-over one,
// so that two DataDir objects of one process never move the same files at
// once.
std::mutex g_moveMu;

bool ProcessAlive(long pid) {
  return pid > 0 && (pid == long(::getpid()) || ::kill(pid_t(pid), 0) == 0 || errno == EPERM);
}

// Set times follow the process's clock, virtual in tests.
int64_t Now() {
  int64_t seconds = 0;
  return Pmx_HiResTime(&seconds, nullptr) == PMX_OK ? seconds : int64_t(::time(nullptr));
}

int SyncPath(const std::string& path, bool dir) {
  int fd = ::open(path.c_str(), dir ? (O_RDONLY | O_DIRECTORY) : O_RDONLY);
  if (fd < 0) return kDibIoFailure;
  int rc = ::fsync(fd);
  ::close(fd);
  return rc == 0 ? kOk : kDibIoFailure;
}

// Rolls back a hot journal left by a crash before the set's file is moved or
// copied, so that the file never travels without its journal.
int Settle(const std::string& file) {
  std::error_code ec;
  if (!fs::exists(file + "-journal", ec)) return kOk;
  detail::Db db;
  int st = db.open(file, false, false);
  if (st == kOk) st = db.execScript("SELECT count(*) FROM sqlite_master");
  return st;
}

}  // namespace

int DataDir::open(const std::string& path, bool create, std::unique_ptr<DataDir>* out) {
  out->reset();
  if (path.empty()) return kInvalidParameter;
  std::error_code ec;
  if (!fs::is_directory(path, ec)) {
    if (!create) return kDatabaseNotFound;
    fs::create_directories(path, ec);
    if (ec) return kDibIoFailure;
    // The sets hold password hashes: only the server's own user may read them.
    fs::permissions(path, fs::perms::owner_all, fs::perm_options::replace, ec);
  }
  std::string abs = fs::weakly_canonical(fs::absolute(path, ec), ec).string();
  if (ec || abs.empty()) abs = path;
  std::unique_ptr<DataDir> dir(new DataDir(abs));
  Control c;
  int st = dir->readControl(&c);
  if (st == kDatabaseNotFound) {
    if (!create) return st;
    st = dir->writeControl(Control{});
  }
  if (st != kOk) return st;
  // An interrupted copy or restore leaves only its staging file behind; the
  // sets were never touched, so the file is dropped, unless the process that
  // writes it (this one included) is still alive.
  for (const auto& de : fs::directory_iterator(abs, ec)) {
    std::string name = de.path().filename().string();
    if (name.rfind(kStagePrefix, 0) != 0) continue;
    long pid = std::strtol(name.c_str() + std::strlen(kStagePrefix), nullptr, 10);
    if (!ProcessAlive(pid)) fs::remove(de.path(), ec);
  }
  // A rename whose process ended before its last control record is
  // finished: its source was settled before the move was noted, so what is
  // left is to move the rest of its files.
  if (!c.moving.empty()) {
    std::lock_guard<std::mutex> mg(g_moveMu);
    std::lock_guard<std::mutex> g(dir->mu_);
    Control now;
    if ((st = dir->readControl(&now)) != kOk) return st;
    if (!now.moving.empty() &&
        (now.moving.front().pid == long(::getpid()) || !ProcessAlive(now.moving.front().pid)) &&
        dir->refuseWhileOpen({now.moving.front().from, now.moving.front().to}) == kOk &&
        (st = dir->finishMove(&now)) != kOk)
      return st;
  }
  *out = std::move(dir);
  return kOk;
}

int DataDir::normalise(const std::string& name, std::string* out) {
  if (name.empty() || name.size() > 8) return kInvalidParameter;
  std::string n;
  for (char c : name) {
    unsigned char u = static_cast<unsigned char>(c);
    if (!(std::isalnum(u) || c == '_')) return kInvalidParameter;
    n.push_back(char(std::toupper(u)));
  }
  *out = n;
  return kOk;
}

std::string DataDir::stageFile(const std::string& what) const {
  return path_ + "/" + kStagePrefix + std::to_string(::getpid()) + "-" + what + ".db";
}

std::string DataDir::setFile(const std::string& name) const {
  std::string n;
  if (normalise(name, &n) != kOk) return {};
  return path_ + "/" + n + ".db";
}

std::string DataDir::streamDir(const std::string& name) const {
  std::string n;
  if (normalise(name, &n) != kOk) return {};
  return path_ + "/" + n + ".streams";
}

int DataDir::readControl(Control* c) const {
  std::ifstream in(path_ + "/" + kControlFile);
  if (!in) return kDatabaseNotFound;
  Control r;
  r.current.clear();
  std::string line;
  while (std::getline(in, line)) {
    if (line.empty()) continue;
    std::istringstream ls(line);
    std::string word, name;
    ls >> word >> name;
    std::string n;
    if (normalise(name, &n) != kOk) return kInconsistent;
    if (word == "current") {
      r.current = n;
    } else if (word == "moving") {
      Move m;
      int streams = -1;
      ls >> m.to >> streams >> m.pid;
      if (!ls || normalise(m.to, &m.to) != kOk || n == m.to || streams < 0 || streams > 2 ||
          !r.moving.empty())
        return kInconsistent;
      m.from = n;
      // 2 was a drop of the target's folder, which no rename does any more.
      m.streams = streams == 1 ? Move::kMove : Move::kKeep;
      r.moving.push_back(std::move(m));
    } else if (word == "set") {
      int64_t t = -1;
      ls >> t;
      if (!ls || t < 0) return kInconsistent;
      r.times.emplace_back(n, t);
    } else {
      return kInconsistent;
    }
  }
  if (r.current.empty()) return kInconsistent;
  *c = std::move(r);
  return kOk;
}

int DataDir::writeControl(const Control& c, const char* crashPoint) const {
  std::string tmp = path_ + "/" + kControlFile + ".new";
  std::ostringstream text;
  text << "current " << c.current << "\n";
  for (const auto& [n, t] : c.times) text << "set " << n << " " << t << "\n";
  for (const Move& m : c.moving)
    text << "moving " << m.from << " " << m.to << " " << int(m.streams) << " " << m.pid
         << "\n";
  const std::string bytes = text.str();
  int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) return kDibIoFailure;
  bool ok = ::write(fd, bytes.data(), bytes.size()) == ssize_t(bytes.size()) && ::fsync(fd) == 0;
  ::close(fd);
  if (!ok || ::rename(tmp.c_str(), (path_ + "/" + kControlFile).c_str()) != 0) {
    ::unlink(tmp.c_str());
    return kDibIoFailure;
  }
  if (crashPoint) detail::CrashPoint(crashPoint);
  return SyncPath(path_, true);
}

int DataDir::current(std::string* name) const {
  std::lock_guard<std::mutex> g(mu_);
  Control c;
  int st = readControl(&c);
  if (st == kOk) *name = c.current;
  return st;
}

bool DataDir::exists(const std::string& name) const {
  std::string f = setFile(name);
  std::error_code ec;
  return !f.empty() && fs::is_regular_file(f, ec);
}

int DataDir::setTime(const std::string& name, int64_t* seconds) const {
  std::string n;
  if (normalise(name, &n) != kOk) return kInvalidParameter;
  std::lock_guard<std::mutex> g(mu_);
  if (!exists(n)) return kDatabaseNotFound;
  Control c;
  int st = readControl(&c);
  if (st != kOk) return st;
  for (const auto& [cn, t] : c.times)
    if (cn == n) {
      *seconds = t;
      return kOk;
    }
  // A file the control file does not know (copied in by hand): its mtime.
  std::error_code ec;
  auto ft = fs::last_write_time(setFile(n), ec);
  if (ec) return kDibIoFailure;
  *seconds = std::chrono::duration_cast<std::chrono::seconds>(
                 std::chrono::file_clock::to_sys(ft).time_since_epoch())
                 .count();
  return kOk;
}

std::vector<std::string> DataDir::sets() const {
  std::vector<std::string> out;
  std::error_code ec;
  for (const auto& de : fs::directory_iterator(path_, ec)) {
    std::string f = de.path().filename().string();
    if (f.size() > 3 && f.substr(f.size() - 3) == ".db" && f.rfind(kStagePrefix, 0) != 0) {
      std::string n;
      if (normalise(f.substr(0, f.size() - 3), &n) == kOk) out.push_back(n);
    }
  }
  return out;
}

bool DataDir::anyOpen() const {
  std::lock_guard<std::mutex> g(g_openMu);
  return g_openCount.count(path_) != 0;
}

bool DataDir::isOpen(const std::string& name) const {
  std::string n;
  if (normalise(name, &n) != kOk) return false;
  std::lock_guard<std::mutex> g(g_openMu);
  auto it = g_openCount.find(path_);
  return it != g_openCount.end() && it->second.count(n) != 0;
}

void DataDir::noteOpened(const std::string& name) {
  std::string n;
  if (normalise(name, &n) != kOk) n.clear();
  std::lock_guard<std::mutex> g(g_openMu);
  ++g_openCount[path_][n];
}

void DataDir::noteClosed(const std::string& name) {
  std::string n;
  if (normalise(name, &n) != kOk) n.clear();
  std::lock_guard<std::mutex> g(g_openMu);
  auto dir = g_openCount.find(path_);
  if (dir == g_openCount.end()) return;
  auto set = dir->second.find(n);
  if (set != dir->second.end() && --set->second <= 0) dir->second.erase(set);
  if (dir->second.empty()) g_openCount.erase(dir);
}

int DataDir::refuseWhileOpen(std::initializer_list<std::string> names) const {
  for (const std::string& n : names)
    if (isOpen(n)) return kInUse;
  return kOk;
}

int DataDir::beginStaged(const std::string& from, const std::string& to, Control* c,
                         std::string* stage) const {
  if (int st = refuseWhileOpen({from, to})) return st;
  if (!exists(from)) return kDatabaseNotFound;
  if (int st = readControl(c)) return st;
  if (int st = Settle(setFile(from))) return st;
  *stage = stageFile(to);
  std::error_code ec;
  fs::remove(*stage, ec);
  return kOk;
}

int DataDir::noteCreated(const std::string& name) {
  std::string n;
  if (normalise(name, &n) != kOk) return kInvalidParameter;
  std::lock_guard<std::mutex> g(mu_);
  Control c;
  int st = readControl(&c);
  if (st != kOk) return st;
  std::erase_if(c.times, [&](const auto& p) { return p.first == n; });
  c.times.emplace_back(n, Now());
  return writeControl(c);
}

int DataDir::select(const std::string& name) {
  std::string n;
  if (normalise(name, &n) != kOk) return kInvalidParameter;
  std::lock_guard<std::mutex> g(mu_);
  if (!exists(n)) return kDatabaseNotFound;
  Control c;
  int st = readControl(&c);
  if (st != kOk) return st;
  if ((st = refuseWhileOpen({c.current, n})) != kOk) return st;
  c.current = n;
  return writeControl(c, "select");
}

int DataDir::settleCurrent(std::string* name) {
  std::lock_guard<std::mutex> g(mu_);
  Control c;
  int st = readControl(&c);
  if (st != kOk) return st;
  bool stranded = !exists(c.current) || c.current == kTempSet;
  if (stranded && c.current != kLiveSet && exists(kLiveSet) &&
      refuseWhileOpen({c.current, kLiveSet}) == kOk) {
    c.current = kLiveSet;
    if ((st = writeControl(c)) != kOk) return st;
  }
  *name = c.current;
  return kOk;
}

int DataDir::copy(const std::string& from, const std::string& to, bool withStreams,
                  const ProgressFn& progress) {
  std::string f, t;
  if (normalise(from, &f) != kOk || normalise(to, &t) != kOk || f == t) return kInvalidParameter;
  std::lock_guard<std::mutex> g(mu_);
  // Copy into a staging name first, so a failed or cancelled copy leaves any
  // existing target as it was.
  Control c;
  std::string stage;
  int st = beginStaged(f, t, &c, &stage);
  if (st != kOk) return st;
  std::error_code ec;
  {
    detail::Db src, dst;
    if ((st = src.open(setFile(f), false, true)) != kOk) return st;
    if ((st = dst.open(stage, true, false)) != kOk) return st;
    sqlite3_backup* b = sqlite3_backup_init(dst.raw(), "main", src.raw(), "main");
    if (!b) return detail::FromSqlite(sqlite3_errcode(dst.raw()));
    int rc;
    st = kOk;
    do {
      rc = sqlite3_backup_step(b, 256);
      if (progress && (rc == SQLITE_OK || rc == SQLITE_DONE)) {
        int total = sqlite3_backup_pagecount(b);
        if (progress(total - sqlite3_backup_remaining(b), total) != 0) {
          st = kCancelled;
          break;
        }
      }
    } while (rc == SQLITE_OK || rc == SQLITE_BUSY || rc == SQLITE_LOCKED);
    int frc = sqlite3_backup_finish(b);
    if (st == kOk && rc != SQLITE_DONE) st = detail::FromSqlite(rc);
    if (st == kOk && frc != SQLITE_OK) st = detail::FromSqlite(frc);
  }
  if (st != kOk) {
    fs::remove(stage, ec);
    return st;
  }
  if (withStreams && (st = copyStreams(f, t)) != kOk) {
    fs::remove(stage, ec);
    return st;
  }
  return finishStaged(stage, t, &c, "copy");
}

int DataDir::copyStreams(const std::string& from, const std::string& to) const {
  std::error_code ec;
  fs::remove_all(streamDir(to), ec);
  if (!fs::exists(streamDir(from), ec)) return kOk;
  fs::copy(streamDir(from), streamDir(to), fs::copy_options::recursive, ec);
  return ec ? kDibIoFailure : kOk;
}

int DataDir::finishStaged(const std::string& stage, const std::string& to, Control* c,
                          const char* crashPoint) const {
  std::error_code ec;
  if (::rename(stage.c_str(), setFile(to).c_str()) != 0) {
    fs::remove(stage, ec);
    return kDibIoFailure;
  }
  // The new set is in place; only its time is still to be noted.
  detail::CrashPoint(crashPoint);
  fs::remove(setFile(to) + "-journal", ec);
  std::erase_if(c->times, [&](const auto& p) { return p.first == to; });
  c->times.emplace_back(to, Now());
  return writeControl(*c);
}

int DataDir::rename(const std::string& from, const std::string& to, bool withStreams) {
  std::string f, t;
  if (normalise(from, &f) != kOk || normalise(to, &t) != kOk || f == t) return kInvalidParameter;
  std::lock_guard<std::mutex> mg(g_moveMu);
  std::lock_guard<std::mutex> g(mu_);
  if (int st = refuseWhileOpen({f, t})) return st;
  if (!exists(f)) return kDatabaseNotFound;
  Control c;
  int st = readControl(&c);
  if (st != kOk) return st;
  // One move at a time: one left by a failed call is finished first.
  if (!c.moving.empty() && (st = finishMove(&c)) != kOk) return st;
  if (!exists(f)) return kDatabaseNotFound;
  if ((st = Settle(setFile(f))) != kOk) return st;
  if ((st = Settle(setFile(t))) != kOk && exists(t)) return st;
  // Whether the source has a stream folder is fixed now: once it has moved,
  // a repeated step must not take the target's folder for a stale one. A
  // source without one leaves the target's folder as it is: a rename never
  // deletes a folder it does not replace.
  Move::Streams streams = Move::kKeep;
  if (withStreams) {
    std::error_code ec;
    if (fs::exists(streamDir(f), ec)) streams = Move::kMove;
  }
  c.moving.assign(1, Move{f, t, streams, long(::getpid())});
  if ((st = writeControl(c)) != kOk) return st;
  return finishMove(&c);
}

int DataDir::finishMove(Control* c) {
  if (c->moving.empty()) return kOk;
  const Move m = c->moving.front();
  std::error_code ec;
  if (exists(m.from)) {
    fs::remove(setFile(m.to) + "-journal", ec);
    if (::rename(setFile(m.from).c_str(), setFile(m.to).c_str()) != 0) return kDibIoFailure;
    if (int st = SyncPath(path_, true)) return st;
  }
  detail::CrashPoint("rename");
  if (m.streams == Move::kMove && fs::exists(streamDir(m.from), ec)) {
    fs::remove_all(streamDir(m.to), ec);
    if (ec) return kDibIoFailure;
    fs::rename(streamDir(m.from), streamDir(m.to), ec);
    if (ec) return kDibIoFailure;
  }
  int64_t time = Now();
  for (const auto& [n, tm] : c->times)
    if (n == m.from) time = tm;
  // Neither file there (removed by hand): nothing left to move.
  if (!exists(m.to)) {
    c->moving.clear();
    return writeControl(*c);
  }
  std::erase_if(c->times, [&](const auto& p) { return p.first == m.from || p.first == m.to; });
  c->times.emplace_back(m.to, time);
  if (c->current == m.from) c->current = m.to;
  c->moving.clear();
  return writeControl(*c);
}

int DataDir::remove(const std::string& name) {
  std::string n;
  if (normalise(name, &n) != kOk) return kInvalidParameter;
  std::lock_guard<std::mutex> g(mu_);
  if (int st = refuseWhileOpen({n})) return st;
  Control c;
  int st = readControl(&c);
  if (st != kOk) return st;
  if (!exists(n)) return kDatabaseNotFound;
  std::error_code ec;
  fs::remove(setFile(n), ec);
  if (ec) return kDibIoFailure;
  fs::remove(setFile(n) + "-journal", ec);
  fs::remove_all(streamDir(n), ec);
  std::erase_if(c.times, [&](const auto& p) { return p.first == n; });
  return writeControl(c);
}

int DataDir::rebuild(const std::string& from, const std::string& to) {
  return rebuildWith(from, to, [](const std::string& source, const std::string& stage) {
    detail::Db src;
    if (int st = src.open(source, false, false)) return st;
    sqlite3_stmt* s = nullptr;
    int rc = sqlite3_prepare_v2(src.raw(), "VACUUM INTO ?1", -1, &s, nullptr);
    if (rc == SQLITE_OK) {
      sqlite3_bind_text(s, 1, stage.c_str(), -1, SQLITE_TRANSIENT);
      rc = sqlite3_step(s);
      if (rc == SQLITE_DONE) rc = SQLITE_OK;
    }
    sqlite3_finalize(s);
    return detail::FromSqlite(rc);
  });
}

int DataDir::rebuildWith(const std::string& from, const std::string& to, const StageFill& fill) {
  std::string f, t;
  if (normalise(from, &f) != kOk || normalise(to, &t) != kOk) return kInvalidParameter;
  std::lock_guard<std::mutex> g(mu_);
  Control c;
  std::string stage;
  int st = beginStaged(f, t, &c, &stage);
  if (st != kOk) return st;
  std::error_code ec;
  // The stage is made here, empty, so that it is the owner's only whatever
  // writes into it (VACUUM INTO writes into an empty file as it finds it).
  if ((st = detail::CreatePrivateFile(stage)) != kOk) return st;
  if ((st = fill(setFile(f), stage)) != kOk) {
    fs::remove(stage, ec);
    fs::remove(stage + "-journal", ec);
    return st;
  }
  if ((st = Settle(stage)) != kOk || (st = SyncPath(stage, false)) != kOk) {
    fs::remove(stage, ec);
    return st;
  }
  // The rebuilt set carries the stream files its values name.
  if (f != t && (st = copyStreams(f, t)) != kOk) {
    fs::remove(stage, ec);
    return st;
  }
  return finishStaged(stage, t, &c, "rebuild");
}

}  // namespace treestore
