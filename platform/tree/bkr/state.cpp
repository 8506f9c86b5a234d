/*
 * Keeps the backup interface's settings and position as text, one key=value pair a line, and hands
 * them back as a State. ReadState only parses; LoadState then confines the log directory, settles
 * an owed chain reset and notes whether logging is on, stopping at the first error. SaveState
 * writes the full set of keys aside and renames the result into place. These functions do not take
 * StateLock themselves: WithState in rfl.cpp holds that plain std::mutex around load, change and
 * save, so locking it again would deadlock.
 */
#include "state.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <fstream>
#include <map>
#include <mutex>
#include <set>
#include <sstream>

#include "duties.h"
#include "tree/clientpaths.h"
#include "treestore/status.h"

namespace treebkr {

namespace {

constexpr const char* kFileName = "/bkr.state";

// The largest 64-bit value, 18446744073709551615, has 20 digits, hence the length limit;
// 18446744073709551616 passes that but sets errno and is refused. The sign is checked because
// strtoull accepts "-1" and wraps it to the largest value. On failure *out is left alone.
bool ParseU64(const std::string& text, uint64_t* out) {
  if (text.empty() || text.size() > 20) return false;
  char* end = nullptr;
  errno = 0;
  unsigned long long v = std::strtoull(text.c_str(), &end, 10);
  if (errno != 0 || *end != '\0' || text[0] == '-') return false;
  *out = v;
  return true;
}

// The state as the file holds it.
int ReadState(const std::string& dataDir, State* state) {
  *state = State{};
  std::ifstream in(dataDir + kFileName);
  if (!in) {
    // A fresh directory draws its first incremental ID from the clock, so
    // that IDs of an earlier installation are not met again.
    state->nextIncrementalId = uint64_t(std::time(nullptr));
    return treestore::kOk;
  }
  std::map<std::string, std::string> values;
  std::string line;
  while (std::getline(in, line)) {
    // Only the first '=' splits, so a directory such as /a=b comes back whole. A blank line has
    // none and counts as damage.
    size_t eq = line.find('=');
    if (eq == std::string::npos || eq == 0) return treestore::kDatabaseFormat;
    values[line.substr(0, eq)] = line.substr(eq + 1);
  }
  // The helpers below clear this and carry on, so one verdict at the end covers every key; on
  // failure the State may be partly filled.
  bool ok = true;
  auto number = [&](const char* key, uint64_t* out) {
    auto it = values.find(key);
    if (it == values.end() || !ParseU64(it->second, out)) ok = false;
  };
  // Marks are signed in State but not in the file: 9223372036854775808 parses as unsigned, yet is
  // refused because int64_t cannot hold it.
  auto mark = [&](const char* key, int64_t* out) {
    uint64_t v = 0;
    number(key, &v);
    if (v > uint64_t(INT64_MAX)) ok = false;
    *out = int64_t(v);
  };
  auto flag = [&](const char* key, bool* out) {
    uint64_t v = 0;
    number(key, &v);
    if (v > 1) ok = false;
    *out = v == 1;
  };
  flag("rfl", &state->rflOn);
  flag("streams", &state->streamsOn);
  auto dir = values.find("rfldir");
  if (dir == values.end()) ok = false;
  else state->rflDirectory = dir->second;
  number("min", &state->minimumSize);
  number("max", &state->maximumSize);
  number("log", &state->currentLog);
  mark("logstart", &state->logStart);
  flag("hasbaseline", &state->hasBaseline);
  mark("baseline", &state->baseline);
  number("nextinc", &state->nextIncrementalId);
  number("neededlog", &state->neededLog);
  flag("restored", &state->restoredKept);
  mark("restoredmark", &state->restoredMark);
  number("restorednext", &state->restoredNextId);
  number("restoredlog", &state->restoredFirstLog);
  // Keys a file may lack keep their defaults. Each group hangs on its first key: with chainowed
  // present, a missing chainnext or chainkeeps is damage.
  if (values.count("pullowed")) flag("pullowed", &state->pullOwed);
  if (values.count("chainowed")) {
    flag("chainowed", &state->chainOwed);
    number("chainnext", &state->chainNextId);
    flag("chainkeeps", &state->chainKeepsLogs);
  }
  if (values.count("chain")) {
    number("chain", &state->chainId);
    number("chainfirst", &state->chainFirstLog);
    number("restoredchain", &state->restoredChain);
  }
  if (values.count("rflstopped")) {
    flag("rflstopped", &state->rflStopped);
    number("rflstoperrno", &state->rflStopErrno);
  }
  return ok ? treestore::kOk : treestore::kDatabaseFormat;
}

}  // namespace

int LoadState(const std::string& dataDir, State* state) {
  int st = ReadState(dataDir, state);
  if (st == treestore::kOk) ConfineLogDirectory(dataDir, state);
  if (st == treestore::kOk && state->chainOwed) st = SettleChain(dataDir, state);
  if (st == treestore::kOk) NoteLogging(dataDir, state->rflOn || state->chainOwed);
  return st;
}

int CreateAfresh(const std::string& path) {
  // Whatever lies at the name (a stale file, or a link planted there) goes;
  // the new file is created, never opened through a link.
  if (::unlink(path.c_str()) != 0 && errno != ENOENT) return -1;
  // O_EXCL makes this fail if anything has appeared at the name since the unlink, so the caller
  // gets -1 instead of a file it did not create.
  return ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
}

bool LogDirectoryConfined(const std::string& directory) {
  uint32_t area = TREE_PATH_OUTSIDE;
  return TreeClientPathArea(directory.c_str(), &area) == 0 &&
         (area == TREE_PATH_RFL_DIR || area == TREE_PATH_BACKUP_DIR);
}

void ConfineLogDirectory(const std::string& dataDir, State* state) {
  // Once per data directory and process: the first load after the start.
  static std::mutex mu;
  static std::set<std::string> checked;
  {
    // The lock covers the set alone and is released before any file is written. For a directory
    // already seen, insert reports false and the call ends.
    std::lock_guard<std::mutex> lock(mu);
    if (!checked.insert(dataDir).second) return;
  }
  if (state->rflDirectory.empty() || LogDirectoryConfined(state->rflDirectory)) return;
  std::fprintf(stderr,
               "bkr: roll-forward log directory %s lies outside the backup directory and the "
               "data directory's rfl; reset to %s/rfl\n",
               state->rflDirectory.c_str(), dataDir.c_str());
  state->rflDirectory.clear();
  SaveState(dataDir, *state);
}

// A newline in the directory would add a line of its own: "/a\nrfl=0" would be read back as a
// second rfl key, and the later value wins.
int SaveState(const std::string& dataDir, const State& s) {
  if (s.rflDirectory.find('\n') != std::string::npos) return treestore::kInvalidParameter;
  std::ostringstream out;
  // The names must match those ReadState looks up. A key added later has to be read there under a
  // count() test, or files saved without it fail to load.
  out << "rfl=" << int(s.rflOn) << "\nstreams=" << int(s.streamsOn) << "\nrfldir="
      << s.rflDirectory << "\nmin=" << s.minimumSize << "\nmax=" << s.maximumSize
      << "\nlog=" << s.currentLog << "\nlogstart=" << s.logStart
      << "\nhasbaseline=" << int(s.hasBaseline) << "\nbaseline=" << s.baseline
      << "\nnextinc=" << s.nextIncrementalId << "\nneededlog=" << s.neededLog
      << "\nrestored=" << int(s.restoredKept) << "\nrestoredmark=" << s.restoredMark
      << "\nrestorednext=" << s.restoredNextId << "\nrestoredlog=" << s.restoredFirstLog
      << "\npullowed=" << int(s.pullOwed) << "\nchainowed=" << int(s.chainOwed)
      << "\nchainnext=" << s.chainNextId << "\nchainkeeps=" << int(s.chainKeepsLogs)
      << "\nchain=" << s.chainId << "\nchainfirst=" << s.chainFirstLog
      << "\nrestoredchain=" << s.restoredChain << "\nrflstopped=" << int(s.rflStopped) << "\nrflstoperrno=" << s.rflStopErrno << "\n";
  const std::string text = out.str();
  const std::string path = dataDir + kFileName;
  const std::string aside = path + ".new";
  int fd = CreateAfresh(aside);
  if (fd < 0) return treestore::kDibIoFailure;
  // A short write counts as a failure. The sync comes before the rename so that the contents are
  // on disk before the name points to them.
  bool ok = ::write(fd, text.data(), text.size()) == ssize_t(text.size()) && ::fsync(fd) == 0;
  ::close(fd);
  if (!ok || ::rename(aside.c_str(), path.c_str()) != 0) {
    ::unlink(aside.c_str());
    return treestore::kDibIoFailure;
  }
  NoteLogging(dataDir, s.rflOn || s.chainOwed);
  return treestore::kOk;
}

std::string LogDirectory(const std::string& dataDir, const State& state) {
  return state.rflDirectory.empty() ? dataDir + "/rfl" : state.rflDirectory;
}

}  // namespace treebkr
