// DDSBkrHBackup: the live set streamed out through the caller's write
// callback, whole (a snapshot) or as the changes since the last backup.
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <vector>

#include "context.h"
#include "stream.h"
#include "tree/agent.h"
#include "tree/codes.h"
#include "tree/dsbackup.h"
#include "treestore/backup.h"
#include "treestore/status.h"
#include "treestore/store.h"

namespace {
namespace fs = std::filesystem;
using treebkr::Info;
using treebkr::JobLock;
using treebkr::Kind;
using treebkr::kInfoHasStreams;
using treebkr::kPieceSize;
using treebkr::kRecChangeset;
using treebkr::kRecDatabase;
using treebkr::LogDirectoryConfined;
using treebkr::OpenDataDir;
using treebkr::State;
using treebkr::StateLock;
using treebkr::StreamWriter;
using treestore::DataDir;
using treestore::kDibIoFailure;
using treestore::kInvalidRequest;
using treestore::kOk;
using treestore::Snapshot;
using treestore::Store;
using treestore::StoreOptions;

// Streams the set in fixed order: header, database pieces, stream files, end. The info is
// completed from the snapshot first because the header leaves before any data. A full backup uses
// up no incremental number: with 5 next in the state it carries 5 and 5, where an incremental one
// carries 5 and 6.
int WriteFull(DataDir& dir, const State& state, bool streams, StreamWriter* out, Info* info) {
  std::unique_ptr<Snapshot> snap;
  if (int st = Snapshot::open(dir, "", &snap)) return st;
  info->incrementalId = state.nextIncrementalId;
  info->nextIncrementalId = state.nextIncrementalId;
  info->databaseSize = snap->size();
  info->mark = snap->changeMark();
  if (int st = out->info(*info)) return st;
  // One piece in memory at a time, whatever the size of the set.
  std::vector<uint8_t> piece(kPieceSize - 64);
  for (uint64_t offset = 0; offset < snap->size();) {
    size_t got = 0;
    if (int st = snap->read(offset, piece.data(), piece.size(), &got)) return st;
    // Without this stop an empty read would leave offset unchanged and the loop would never end.
    if (got == 0) return kDibIoFailure;  // the file is shorter than its pages
    if (int st = out->record(kRecDatabase, uint32_t(got))) return st;
    if (int st = out->put(piece.data(), got)) return st;
    offset += got;
  }
  std::string live;
  if (int st = dir.current(&live)) return st;
  // Read while the snapshot still holds the set still.
  if (streams) {
    if (int st = WriteStreamFolder(dir.streamDir(live), out)) return st;
  }
  snap->close();
  return out->finish();
}

// Writes the changes after state.baseline and returns through `until` the mark they reach, which
// the caller stores as the next baseline.
int WriteIncremental(DataDir& dir, const State& state, bool streams, StreamWriter* out, Info* info,
                     int64_t* until) {
  StoreOptions o;
  o.readOnly = true;
  std::unique_ptr<Store> store;
  if (int st = Store::open(dir, "", o, &store)) return st;
  info->incrementalId = state.nextIncrementalId;
  info->nextIncrementalId = state.nextIncrementalId + 1;
  if (int st = out->info(*info)) return st;
  // Each block of changes becomes one record, its head before its bytes. A write error is handed
  // back through WriteChangeset and ends the backup.
  int st = WriteChangeset(*store, state.baseline, until, [out](const void* data, size_t size) {
    if (int rc = out->record(kRecChangeset, uint32_t(size))) return rc;
    return out->put(data, size);
  });
  // Stream files are carried whole, not only those changed since the baseline.
  if (st == kOk && streams) st = WriteStreamFolder(store->streamDir(), out);
  store.reset();
  return st ? st : out->finish();
}

// Log files before `first` are not needed by a restore of the newest backup.
// Only in a confined log directory, and only files of the log's own names.
void DeleteOldLogs(const std::string& folder, uint64_t first) {
  if (!LogDirectoryConfined(folder)) return;
  std::error_code ec;
  for (const auto& de : fs::directory_iterator(folder, ec)) {
    std::string name = de.path().filename().string();
    // Matches the form LogFileName gives: eight hex digits and ".log", so log 26 is 0000001a.log.
    if (name.size() != 12 || name.compare(8, 4, ".log") != 0) continue;
    // is_regular_file follows links, hence the separate test for a link.
    if (!de.is_regular_file(ec) || de.is_symlink(ec)) continue;
    const std::string digits = name.substr(0, 8);
    char* end = nullptr;
    unsigned long long number = std::strtoull(digits.c_str(), &end, 16);
    // A name such as 0000zzzz.log stops the parse early and is kept. With `first` 26, 00000019.log
    // (25) is removed and 0000001a.log stays.
    if (*end == '\0' && number < first) fs::remove(de.path(), ec);
  }
}

}  // namespace

extern "C" int DDSBkrHBackup(uint32_t version, uint32_t mode, uint32_t flags,
                             DDSBkrWriteFunc write, uint64_t context, void* /*area16*/) {
  if (version != 1 || !write || (mode != DDSBKR_MODE_WITH_STREAMS && mode != DDSBKR_MODE_DATABASE))
    return DS_ERR_BAD_ARGUMENT;
  // Held until return. A second job is told DS_ERR_BUSY at once instead of waiting through a long
  // backup.
  std::unique_lock<std::mutex> job(JobLock(), std::try_to_lock);
  if (!job.owns_lock()) return DS_ERR_BUSY;
  std::unique_ptr<DataDir> dir;
  if (int st = OpenDataDir(false, &dir)) return st;

  const bool incremental = flags & DDSBKR_INCREMENTAL;
  State state;
  {
    // Released before streaming starts: with logging on, each local commit takes this lock too,
    // and would otherwise wait for the whole backup.
    std::lock_guard<std::mutex> lock(StateLock());
    if (int st = LoadState(dir->path(), &state)) return st;
    // Changes up to the backup are in the logs too.
    if (int st = FlushLog(*dir, &state)) return st;
    // FlushLog may have moved on to the next log file, and that must be stored before others load
    // the state.
    if (int st = SaveState(dir->path(), state)) return st;
  }
  // The changes since the last backup only exist once there was a full one.
  if (incremental && !state.hasBaseline) return kInvalidRequest;

  bool reopen = false;
  if (flags & DDSBKR_COLD) {
    uint32_t agentState = 0;
    DDSGetLocalAgentInfo(&agentState, nullptr);
    if (agentState == DDS_AGENT_STATE_OPEN) {
      if (int st = DDSCloseLocalAgent()) return st;
      // Reopened only if this call closed it and neither flag asks for it to stay closed.
      reopen = !(flags & (DDSBKR_LEAVE_CLOSED_AFTER_COLD | DDSBKR_DISABLE_AFTER_COLD));
    }
  }

  StreamWriter out(incremental ? Kind::kIncremental : Kind::kFull,
                   [write, context](const void* data, size_t size) {
                     return write(context, uint32_t(size), data);
                   });
  const bool streams = mode == DDSBKR_MODE_WITH_STREAMS;
  Info info;
  // Read after the flush: if that rolled from log 7 to 8, a restore starts at 8.
  info.firstLog = state.currentLog;
  info.flags = streams ? kInfoHasStreams : 0;
  info.chainId = state.chainId;
  info.chainFirstLog = state.chainFirstLog;
  int64_t baseline = 0;
  int st = incremental ? WriteIncremental(*dir, state, streams, &out, &info, &baseline)
                       : WriteFull(*dir, state, streams, &out, &info);
  if (!incremental) baseline = info.mark;
  // Comes before the status test so that a failed backup also brings the agent back.
  if (reopen) DDSOpenLocalAgent();
  // On failure the stored baseline stays, so the next incremental backup covers the same changes
  // again.
  if (st != kOk) return st;

  std::lock_guard<std::mutex> lock(StateLock());
  // Loaded afresh because commits during the streaming may have rolled the log or switched logging
  // off. Saving the earlier copy would undo that.
  State now;
  if (int rc = LoadState(dir->path(), &now)) return rc;
  now.hasBaseline = true;
  now.baseline = baseline;
  if (incremental) now.nextIncrementalId = info.nextIncrementalId;
  now.neededLog = info.firstLog;
  // Bounded by this backup's first log, not the current one, which may have advanced meanwhile;
  // the logs between them are still needed.
  if ((flags & DDSBKR_DELETE_OLD_LOGS) != 0) DeleteOldLogs(LogDirectory(dir->path(), now), info.firstLog);
  return SaveState(dir->path(), now);
}
