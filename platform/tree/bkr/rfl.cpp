// The roll-forward log and flag calls of the backup interface.
#include <cstring>
#include <filesystem>

#include "context.h"
#include "tree/codes.h"
#include "tree/dsbackup.h"
#include "treestore/status.h"

namespace {
namespace fs = std::filesystem;
using treebkr::LiveMark;
using treebkr::OpenDataDir;
using treebkr::State;
using treebkr::StateLock;

// Runs `change` on the loaded state under the state lock and saves it when
// the change succeeded.
template <typename F>
int WithState(F change) {
  // The data directory is found before the state lock is taken: finding it
  // takes the agent's mutex, which a writer of the store holds while its
  // commit brings the log up to date under the state lock.
  std::unique_ptr<treestore::DataDir> dir;
  if (int st = OpenDataDir(false, &dir)) return st;
  std::lock_guard<std::mutex> lock(StateLock());
  State state;
  if (int st = LoadState(dir->path(), &state)) return st;
  if (int st = change(*dir, state)) return st;
  return SaveState(dir->path(), state);
}

}  // namespace

extern "C" int DDSBkrGetInfo(uint32_t version, DDSBkrRflInfo* info) {
  if (version != 1 || !info) return DS_ERR_BAD_ARGUMENT;
  return WithState([info](treestore::DataDir& dir, State& state) {
    // The log a caller is told about is brought up to date first.
    FlushLog(dir, &state);
    info->currentLog = state.currentLog;
    info->lastLogNotUsed = state.neededLog > 0 ? state.neededLog - 1 : 0;
    info->minimumSize = state.minimumSize;
    info->maximumSize = state.maximumSize;
    info->incrementalId = state.nextIncrementalId;
    if (info->logDirectory && info->logDirectorySize) {
      char* out = reinterpret_cast<char*>(static_cast<uintptr_t>(info->logDirectory));
      std::string text = LogDirectory(dir.path(), state);
      if (text.size() + 1 > info->logDirectorySize) {
        out[0] = '\0';
        return int(DS_ERR_BUFFER_TOO_SMALL);
      }
      std::memcpy(out, text.c_str(), text.size() + 1);
    }
    return 0;
  });
}

extern "C" int DDSBkrGetFlags(uint64_t* flags) {
  if (!flags) return DS_ERR_BAD_ARGUMENT;
  *flags = 0;
  return WithState([flags](treestore::DataDir&, State& state) {
    *flags = (state.rflOn ? DDSBKR_FLAG_RFL_ON : 0) | (state.streamsOn ? DDSBKR_FLAG_STREAMS_ON : 0);
    if (state.rflStopped)
      *flags |= DDSBKR_FLAG_RFL_STOPPED |
                (state.rflStopErrno & 0xFFFF) << DDSBKR_FLAG_STOP_ERRNO_SHIFT;
    return 0;
  });
}

extern "C" int DDSBkrSetFlags(uint64_t flags, uint32_t version) {
  const uint64_t known = DDSBKR_FLAG_RFL_ON | DDSBKR_FLAG_RFL_OFF | DDSBKR_FLAG_STREAMS_ON |
                         DDSBKR_FLAG_STREAMS_OFF;
  if (version != 1 || (flags & ~known) ||
      (flags & (DDSBKR_FLAG_RFL_ON | DDSBKR_FLAG_RFL_OFF)) ==
          (DDSBKR_FLAG_RFL_ON | DDSBKR_FLAG_RFL_OFF) ||
      (flags & (DDSBKR_FLAG_STREAMS_ON | DDSBKR_FLAG_STREAMS_OFF)) ==
          (DDSBKR_FLAG_STREAMS_ON | DDSBKR_FLAG_STREAMS_OFF))
    return DS_ERR_BAD_ARGUMENT;
  return WithState([flags](treestore::DataDir& dir, State& state) {
    if ((flags & DDSBKR_FLAG_RFL_ON) && !state.rflOn) {
      // Logging starts now: the first log holds the changes from here on.
      if (int st = LiveMark(dir, &state.logStart)) return st;
      state.rflOn = true;
      state.rflStopped = false;
      state.rflStopErrno = 0;
    }
    if (flags & DDSBKR_FLAG_STREAMS_ON) state.streamsOn = true;
    if (flags & DDSBKR_FLAG_STREAMS_OFF) state.streamsOn = false;
    if ((flags & DDSBKR_FLAG_RFL_OFF) && state.rflOn) {
      // The current log is closed complete before logging stops.
      if (int st = RollLog(dir, &state)) return st;
      state.rflOn = false;
    }
    if (!state.rflOn) state.streamsOn = false;
    return 0;
  });
}

extern "C" int DDSBkrSetRflDir(const char* directory) {
  if (!directory || !*directory || std::strlen(directory) >= 1024) return DS_ERR_BAD_ARGUMENT;
  std::error_code ec;
  if (!fs::is_directory(directory, ec)) return DS_ERR_BAD_ARGUMENT;
  std::string path = fs::weakly_canonical(fs::absolute(directory, ec), ec).string();
  if (ec || path.empty() || path.find('\n') != std::string::npos) return DS_ERR_BAD_ARGUMENT;
  return WithState([&path](treestore::DataDir& dir, State& state) {
    // The log being written is finished where it was begun.
    if (state.rflOn) {
      if (int st = RollLog(dir, &state)) return st;
    }
    state.rflDirectory = path;
    return 0;
  });
}

extern "C" int DDSBkrSetRflFileLimits(uint32_t minimum, uint32_t maximum, uint32_t version) {
  if (version != 1 || minimum == 0 || minimum > maximum) return DS_ERR_BAD_ARGUMENT;
  return WithState([=](treestore::DataDir&, State& state) {
    state.minimumSize = minimum;
    state.maximumSize = maximum;
    return 0;
  });
}

extern "C" int DDSBkrRflRollToNextFile(void) {
  return WithState([](treestore::DataDir& dir, State& state) { return RollLog(dir, &state); });
}
