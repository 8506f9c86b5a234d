#include "context.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <vector>

#include "../agent/local_directory.h"
#include "stream.h"
#include "tree/codes.h"
#include "treestore/backup.h"
#include "treestore/status.h"
#include "treestore/store.h"

namespace treebkr {

namespace fs = std::filesystem;
using treestore::DataDir;
using treestore::kDibIoFailure;
using treestore::kInvalidRequest;
using treestore::kOk;
using treestore::Store;
using treestore::StoreOptions;

std::mutex& JobLock() {
  static std::mutex* m = new std::mutex;
  return *m;
}

std::mutex& StateLock() {
  static std::mutex* m = new std::mutex;
  return *m;
}

int OpenDataDir(bool create, std::unique_ptr<DataDir>* out) {
  std::string path;
  if (int st = treeagent::LocalDirectoryPath(&path)) return st;
  return DataDir::open(path, create, out);
}

namespace {

struct Logging {
  std::mutex mu;
  std::string dataDir;
  bool on = false;
};
Logging& logging() {
  static Logging* l = new Logging;
  return *l;
}

// After each committed write of the local directory's store: the current
// log is written again, so that the logs hold every change once committed.
void OnLocalCommit() {
  std::string path;
  if (treeagent::LocalDirectoryPath(&path) != 0) return;
  // Most commits stop here: the state of the directory said logging is off
  // (its name as DataDir gives it).
  std::error_code ec;
  std::string abs = fs::weakly_canonical(fs::absolute(path, ec), ec).string();
  if (LoggingOff(ec || abs.empty() ? path : abs)) return;
  std::unique_ptr<DataDir> dir;
  if (DataDir::open(path, false, &dir) != kOk) return;
  std::lock_guard<std::mutex> lock(StateLock());
  State state;
  if (LoadState(dir->path(), &state) != kOk || !state.rflOn) return;
  if (FlushLog(*dir, &state) == kOk) SaveState(dir->path(), state);
}

[[maybe_unused]] const bool kObserving = (treeagent::SetLocalCommitObserver(OnLocalCommit), true);

}  // namespace

void NoteLogging(const std::string& dataDir, bool on) {
  Logging& l = logging();
  std::lock_guard<std::mutex> g(l.mu);
  l.dataDir = dataDir;
  l.on = on;
}

bool LoggingOff(const std::string& dataDir) {
  Logging& l = logging();
  std::lock_guard<std::mutex> g(l.mu);
  return !l.dataDir.empty() && l.dataDir == dataDir && !l.on;
}

std::string LogFileName(const std::string& directory, uint64_t number) {
  char name[32];
  std::snprintf(name, sizeof name, "/%08llx.log", static_cast<unsigned long long>(number));
  return directory + name;
}

namespace {

int OpenLive(DataDir& dir, std::unique_ptr<Store>* store, bool* missing) {
  std::string live;
  *missing = false;
  if (int st = dir.current(&live)) return st;
  if (!dir.exists(live)) {
    *missing = true;
    return kOk;
  }
  StoreOptions o;
  o.readOnly = true;
  return Store::open(dir, live, o, store);
}

// Writes the current log file whole (aside, then renamed over the old one).
int WriteLog(DataDir& dir, const State& state, int64_t* until) {
  *until = state.logStart;
  std::unique_ptr<Store> store;
  bool missing = false;
  if (int st = OpenLive(dir, &store, &missing)) return st;
  if (missing) return kOk;
  const std::string folder = LogDirectory(dir.path(), state);
  std::error_code ec;
  fs::create_directories(folder, ec);
  if (!fs::is_directory(folder, ec)) return kDibIoFailure;
  const std::string file = LogFileName(folder, state.currentLog);
  const std::string aside = file + ".new";
  int fd = CreateAfresh(aside);
  if (fd < 0) return kDibIoFailure;
  StreamWriter out(Kind::kLog, [fd](const void* data, size_t size) {
    const char* p = static_cast<const char*>(data);
    while (size) {
      ssize_t w = ::write(fd, p, size);
      if (w <= 0) return int(kDibIoFailure);
      p += w;
      size -= size_t(w);
    }
    return int(kOk);
  });
  Info info;
  info.firstLog = state.currentLog;
  info.flags = state.streamsOn ? kInfoHasStreams : 0;
  int st = out.info(info);
  if (st == kOk)
    st = WriteChangeset(*store, state.logStart, until, [&out](const void* data, size_t size) {
      if (int rc = out.record(kRecChangeset, uint32_t(size))) return rc;
      return out.put(data, size);
    });
  if (st == kOk && state.streamsOn) st = WriteStreamFolder(store->streamDir(), &out);
  store.reset();
  if (st == kOk) st = out.finish();
  if (st == kOk && ::fsync(fd) != 0) st = kDibIoFailure;
  ::close(fd);
  if (st == kOk && ::rename(aside.c_str(), file.c_str()) != 0) st = kDibIoFailure;
  if (st != kOk) ::unlink(aside.c_str());
  return st;
}

}  // namespace

int FlushLog(DataDir& dir, State* state) {
  if (!state->rflOn) return kOk;
  int64_t until = 0;
  if (int st = WriteLog(dir, *state, &until)) return st;
  struct stat sb;
  std::string file = LogFileName(LogDirectory(dir.path(), *state), state->currentLog);
  if (::stat(file.c_str(), &sb) == 0 && uint64_t(sb.st_size) >= state->maximumSize) {
    ++state->currentLog;
    state->logStart = until;
  }
  return kOk;
}

int RollLog(DataDir& dir, State* state) {
  if (!state->rflOn) return kInvalidRequest;
  int64_t until = 0;
  if (int st = WriteLog(dir, *state, &until)) return st;
  ++state->currentLog;
  state->logStart = until;
  return kOk;
}

int LiveMark(DataDir& dir, int64_t* mark) {
  *mark = 0;
  std::unique_ptr<Store> store;
  bool missing = false;
  if (int st = OpenLive(dir, &store, &missing)) return st;
  return missing ? kOk : ChangeMark(*store, mark);
}

bool StreamFileNameOk(const std::string& name) {
  if (name.size() != 20 || name.compare(16, 4, ".stm") != 0) return false;
  return std::all_of(name.begin(), name.begin() + 16, [](char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
  });
}

int WriteStreamFolder(const std::string& folder, StreamWriter* out) {
  std::error_code ec;
  if (!fs::is_directory(folder, ec)) return kOk;
  std::vector<std::string> names;
  for (const auto& de : fs::directory_iterator(folder, ec)) {
    std::string name = de.path().filename().string();
    if (de.is_regular_file(ec) && StreamFileNameOk(name)) names.push_back(name);
  }
  if (ec) return kDibIoFailure;
  std::sort(names.begin(), names.end());
  std::vector<uint8_t> piece(kPieceSize / 2);
  for (const std::string& name : names) {
    int fd = ::open((folder + "/" + name).c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return kDibIoFailure;
    struct stat sb;
    if (::fstat(fd, &sb) != 0) {
      ::close(fd);
      return kDibIoFailure;
    }
    uint64_t size = uint64_t(sb.st_size);
    uint8_t head[8 + 20];
    for (int i = 0; i < 8; ++i) head[i] = uint8_t(size >> (8 * i));
    std::copy(name.begin(), name.end(), head + 8);
    int st = out->record(kRecStreamFile, sizeof head);
    if (st == kOk) st = out->put(head, sizeof head);
    for (uint64_t done = 0; st == kOk && done < size;) {
      size_t want = size_t(std::min<uint64_t>(piece.size(), size - done));
      ssize_t got = ::pread(fd, piece.data(), want, off_t(done));
      // A file that shrank under the backup cannot be carried as declared.
      if (got <= 0) {
        st = kDibIoFailure;
        break;
      }
      st = out->record(kRecStreamData, uint32_t(got));
      if (st == kOk) st = out->put(piece.data(), size_t(got));
      done += uint64_t(got);
    }
    ::close(fd);
    if (st) return st;
  }
  return kOk;
}

}  // namespace treebkr
