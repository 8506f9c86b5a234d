#include "context.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <vector>

#include "../agent/local_directory.h"
#include "log_file.h"
#include "stream.h"
#include "tree/codes.h"
#include "tree/params.h"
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

// The system's error number of the last failed call of the log writer on
// this thread (0: none, or the failure was not a call's).
thread_local int tLogErrno = 0;
int IoFailure() {
  tLogErrno = errno;
  return kDibIoFailure;
}

// The test setting "q7r.test.rfl.fail" plants the failure of a log
// directory that takes no more writes: "nospace" (a full file system) or
// "readonly"; each append then fails as the file system would answer it.
int PlantedFailure() {
  char value[16];
  if (GetParam("q7r.test.rfl.fail", value, sizeof value) != 0) return 0;
  if (std::strcmp(value, "nospace") == 0) return ENOSPC;
  if (std::strcmp(value, "readonly") == 0) return EROFS;
  return 0;
}

// What this process knows of the current log file's end, so that a flush
// appends to it without reading it: the file (its identity as it was left
// here), its length, and the mark its last stream reached. Kept under the
// state lock.
struct Tail {
  bool known = false;
  std::string file;
  dev_t dev = 0;
  ino_t ino = 0;
  uint64_t size = 0;
  int64_t end = 0;
  std::string streams;  // the stream folder as the last stream carried it
};
Tail& tail() {
  static Tail* t = new Tail;
  return *t;
}

bool SameFile(const Tail& t, const struct stat& sb) {
  return S_ISREG(sb.st_mode) && sb.st_dev == t.dev && sb.st_ino == t.ino &&
         uint64_t(sb.st_size) == t.size;
}

// Finds where the log file ends: the whole streams at its start. A cut or
// damaged tail is truncated: its changes are written again from the live
// set by the next append, which starts where the whole streams end.
int FindTail(const std::string& file, int64_t logStart, Tail* t) {
  *t = Tail();
  t->file = file;
  t->end = logStart;
  struct stat sb;
  if (::lstat(file.c_str(), &sb) != 0) {
    if (errno != ENOENT) return IoFailure();
    t->known = true;
    return kOk;
  }
  // Not a file this writer made (a link planted at the name): it goes,
  // never written through.
  if (!S_ISREG(sb.st_mode)) {
    if (::unlink(file.c_str()) != 0) return IoFailure();
    t->known = true;
    return kOk;
  }
  int fd = ::open(file.c_str(), O_RDWR | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return IoFailure();
  std::vector<LogPiece> pieces;
  LogTail cut = LogTail::kNone;
  int st = WalkLog(
      [fd](uint64_t offset, void* data, size_t want, size_t* got) {
        ssize_t n = ::pread(fd, data, want, off_t(offset));
        if (n < 0) return IoFailure();
        *got = size_t(n);
        return int(kOk);
      },
      &pieces, &cut);
  const uint64_t whole = pieces.empty() ? 0 : pieces.back().offset + pieces.back().length;
  if (st == kOk && whole < uint64_t(sb.st_size)) {
    std::fprintf(stderr, "bkr: roll-forward log %s: %s tail of %llu bytes dropped\n", file.c_str(),
                 cut == LogTail::kCut ? "a cut" : "a damaged",
                 static_cast<unsigned long long>(uint64_t(sb.st_size) - whole));
    if (::ftruncate(fd, off_t(whole)) != 0 || ::fsync(fd) != 0) st = IoFailure();
  }
  if (st == kOk && ::fstat(fd, &sb) != 0) st = IoFailure();
  ::close(fd);
  if (st != kOk) return st;
  t->dev = sb.st_dev;
  t->ino = sb.st_ino;
  t->size = whole;
  if (!pieces.empty()) t->end = pieces.back().to;
  t->known = true;
  return kOk;
}

// Names, sizes and times of the stream files: the folder is carried again
// only when these changed.
std::string FolderPrint(const std::string& folder) {
  std::string print;
  std::error_code ec;
  if (!fs::is_directory(folder, ec)) return "-";
  std::vector<std::string> lines;
  for (const auto& de : fs::directory_iterator(folder, ec)) {
    struct stat sb;
    if (::lstat(de.path().c_str(), &sb) != 0) continue;
    lines.push_back(de.path().filename().string() + " " + std::to_string(sb.st_size) + " " +
                    std::to_string(sb.st_mtim.tv_sec) + "." + std::to_string(sb.st_mtim.tv_nsec));
  }
  std::sort(lines.begin(), lines.end());
  for (const std::string& l : lines) print += l + "\n";
  return print;
}

// Appends one log stream with the live set's changes after the log's end
// (and the stream folder, when logging carries it), synced before it
// returns. A file that has no stream yet gets one even without changes, so
// that a log that was current exists. Nothing is appended for a live set
// behind the log's end: it is not the set this log follows.
int Append(const std::string& folder, Store& live, const State& state, Tail* t) {
  int64_t mark = 0;
  if (int st = ChangeMark(live, &mark)) return st;
  if (mark < t->end) return kOk;
  std::string streams = state.streamsOn ? FolderPrint(live.streamDir()) : std::string();
  if (mark == t->end && t->size > 0 && streams == t->streams) return kOk;
  std::error_code ec, made;
  fs::create_directories(folder, made);
  if (!fs::is_directory(folder, ec)) {
    errno = made ? made.value() : ENOTDIR;
    return IoFailure();
  }
  if (int planted = PlantedFailure()) {
    errno = planted;
    return IoFailure();
  }
  // A file's first stream is written aside and renamed in: a file always
  // begins whole.
  const bool fresh = t->size == 0;
  const std::string aside = t->file + ".new";
  int fd = fresh ? CreateAfresh(aside)
                 : ::open(t->file.c_str(), O_WRONLY | O_APPEND | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return IoFailure();
  struct stat sb;
  if (!fresh && (::fstat(fd, &sb) != 0 || !SameFile(*t, sb))) {
    // Changed under this process: found again at the next flush.
    ::close(fd);
    t->known = false;
    return kDibIoFailure;
  }
  uint64_t written = 0;
  StreamWriter out(Kind::kLog, [fd, &written](const void* data, size_t size) {
    const char* p = static_cast<const char*>(data);
    while (size) {
      ssize_t w = ::write(fd, p, size);
      if (w <= 0) return IoFailure();
      p += w;
      size -= size_t(w);
      written += uint64_t(w);
    }
    return int(kOk);
  });
  Info info;
  info.firstLog = state.currentLog;
  info.flags = state.streamsOn ? kInfoHasStreams : 0;
  info.chainId = state.chainId;
  info.chainFirstLog = state.chainFirstLog;
  int64_t until = t->end;
  int st = out.info(info);
  if (st == kOk)
    st = WriteChangeset(live, t->end, &until, [&out](const void* data, size_t size) {
      if (int rc = out.record(kRecChangeset, uint32_t(size))) return rc;
      return out.put(data, size);
    });
  if (st == kOk && state.streamsOn) st = WriteStreamFolder(live.streamDir(), &out);
  if (st == kOk) st = out.finish();
  if (st == kOk && ::fdatasync(fd) != 0) st = IoFailure();
  if (st == kOk && ::fstat(fd, &sb) != 0) st = IoFailure();
  if (st != kOk) {
    // Nothing half written stays: the file goes back to its whole streams.
    if (fresh)
      ::unlink(aside.c_str());
    else if (written && (::ftruncate(fd, off_t(t->size)) != 0 || ::fsync(fd) != 0))
      t->known = false;
    ::close(fd);
    return st;
  }
  ::close(fd);
  if (fresh) {
    if (::rename(aside.c_str(), t->file.c_str()) != 0) {
      const int failed = IoFailure();
      ::unlink(aside.c_str());
      return failed;
    }
    // The new file's name is durable too.
    int dfd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dfd < 0 || ::fsync(dfd) != 0) st = IoFailure();
    if (dfd >= 0) ::close(dfd);
  }
  t->dev = sb.st_dev;
  t->ino = sb.st_ino;
  t->size = uint64_t(sb.st_size);
  t->end = until;
  t->streams = std::move(streams);
  return st;
}

// Brings the current log of the data directory `dataDir` up to the live
// set (`live`, else opened here through `dir`) and, with `roll` or at the
// maximum size, starts the next one.
int BringUp(const std::string& dataDir, DataDir* dir, Store* live, State* state, bool roll) {
  std::unique_ptr<Store> opened;
  if (!live) {
    bool missing = false;
    if (int st = OpenLive(*dir, &opened, &missing)) return st;
    live = opened.get();
  }
  const std::string folder = LogDirectory(dataDir, *state);
  const std::string file = LogFileName(folder, state->currentLog);
  Tail& t = tail();
  struct stat sb;
  if (!t.known || t.file != file || ::lstat(file.c_str(), &sb) != 0 || !SameFile(t, sb)) {
    if (int st = FindTail(file, state->logStart, &t)) return st;
  }
  if (live) {
    if (int st = Append(folder, *live, *state, &t)) return st;
  }
  if (roll || t.size >= state->maximumSize) {
    ++state->currentLog;
    state->logStart = t.end;
    t.known = false;
  }
  return kOk;
}

// A write whose changes its log could not take has been committed and is
// answered: logging stops, loudly (a line on standard error, and the state
// tells getconfig why), rather than answer writes the logs lack. The log
// keeps its whole streams; switching logging on again resumes the same log,
// which then catches up from where its last stream ended when it can.
void StopLogging(const std::string& dataDir, State* state, int status, int sysError) {
  const std::string file = LogFileName(LogDirectory(dataDir, *state), state->currentLog);
  std::fprintf(stderr,
               "bkr: roll-forward log %s could not be written (%d%s%s): roll-forward logging "
               "is off; writes from here on are in no log until it is switched on again\n",
               file.c_str(), status, sysError ? ", " : "", sysError ? std::strerror(sysError) : "");
  state->rflOn = false;
  state->streamsOn = false;
  state->rflStopped = true;
  state->rflStopErrno = uint64_t(sysError);
  // Even unsaved (the data directory may be as full), the commits of this
  // process stop trying.
  if (SaveState(dataDir, *state) != kOk) NoteLogging(dataDir, false);
}

// After each committed write of the local directory's store, and when it
// opens: the write's changes are appended to the current log (synced before
// the write is answered), and an open brings the log up to the live set, so
// that the logs hold each change once committed, also after a crash that
// came between a commit and its append.
void OnLocalCommit(Store& live) {
  std::string path;
  if (treeagent::LocalDirectoryPath(&path) != 0) return;
  // Most commits stop here: the state of the directory said logging is off
  // (its name as DataDir gives it).
  std::error_code ec;
  std::string abs = fs::weakly_canonical(fs::absolute(path, ec), ec).string();
  if (ec || abs.empty()) abs = path;
  if (LoggingOff(abs)) return;
  std::lock_guard<std::mutex> lock(StateLock());
  State state;
  if (LoadState(abs, &state) != kOk || !state.rflOn) return;
  const uint64_t current = state.currentLog;
  // The changes are read through the committing store itself; only a roll
  // changes the state. A file changed under this process is found again by
  // a second try; a directory that takes no writes fails it too.
  tLogErrno = 0;
  int st = BringUp(abs, nullptr, &live, &state, false);
  if (st != kOk) {
    tail().known = false;
    tLogErrno = 0;
    st = BringUp(abs, nullptr, &live, &state, false);
  }
  if (st != kOk)
    StopLogging(abs, &state, st, tLogErrno);
  else if (state.currentLog != current)
    SaveState(abs, state);
}

[[maybe_unused]] const bool kObserving = (treeagent::SetLocalCommitObserver(OnLocalCommit), true);

}  // namespace

int FlushLog(DataDir& dir, State* state) {
  if (!state->rflOn) return kOk;
  return BringUp(dir.path(), &dir, nullptr, state, false);
}

int RollLog(DataDir& dir, State* state) {
  if (!state->rflOn) return kInvalidRequest;
  return BringUp(dir.path(), &dir, nullptr, state, true);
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
