// Shared pieces of the directory's backup interface: the data directory of
// the local database (the local agent's), the lock that lets one
// backup or restore run at a time, the lock over the interface's state and
// log files, and the roll-forward log writer.
//
// Thread-safety: JobLock and StateLock are process-wide; everything else is
// called with StateLock held.
#pragma once
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

#include "state.h"
#include "treestore/datadir.h"

namespace treebkr {

// The set of the restored database while it is built and verified, kept
// apart from the live one until it replaces it.
inline constexpr const char* kRestoredSet = "AXR";

std::mutex& JobLock();
std::mutex& StateLock();

// Opens the local data directory (the local server's, else the setting
// "q7r.agent.datadir"). With `create` a missing directory is made (a restore
// into an empty directory). DS_ERR_DATABASE_CLOSED when neither names one.
int OpenDataDir(bool create, std::unique_ptr<treestore::DataDir>* out);

// Brings the current roll-forward log file up to date (when logging is on):
// it is rewritten whole as a log stream of the changes since its start, and
// rolled when it reached the maximum size. `state` is updated, not saved.
int FlushLog(treestore::DataDir& dir, State* state);
// Closes the current log (written a last time) and starts the next.
int RollLog(treestore::DataDir& dir, State* state);
// The current change mark of the live set (0 when it has no file).
int LiveMark(treestore::DataDir& dir, int64_t* mark);
// "<directory>/%08x.log"
std::string LogFileName(const std::string& directory, uint64_t number);

// Copies the stream files of a set's folder into a writer. Only names the
// store gives stream files (16 hex digits and ".stm") are carried or restored.
class StreamWriter;
int WriteStreamFolder(const std::string& folder, StreamWriter* out);
bool StreamFileNameOk(const std::string& name);

}  // namespace treebkr
