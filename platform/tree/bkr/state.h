// What the backup interface remembers between calls and across restarts: the
// roll-forward log settings and position, the change mark the next
// incremental starts from, and a restored set kept after a failed
// verification. It lives in a small text file of the data directory
// ("bkr.state"), replaced atomically (written aside, synced, renamed).
//
// Marks are change-log marks of the store (treestore/backup.h).
// Thread-safety: plain values; the caller serialises load and save.
#pragma once
#include <cstdint>
#include <string>

namespace treebkr {

struct State {
  bool rflOn = false;
  bool streamsOn = false;        // logs carry the stream folder too
  std::string rflDirectory;      // empty: the default, <data>/rfl
  uint64_t minimumSize = 1u << 20;
  uint64_t maximumSize = 64u << 20;
  uint64_t currentLog = 1;
  int64_t logStart = 0;          // mark the current log starts after
  bool hasBaseline = false;      // a full backup was taken since the last restore
  int64_t baseline = 0;          // mark the next incremental starts after
  uint64_t nextIncrementalId = 0;  // 0: not drawn yet
  uint64_t neededLog = 0;        // first log a restore of the latest backup reads
  // A restored set kept apart (verification failed): where its chain stands.
  bool restoredKept = false;
  int64_t restoredMark = 0;
  uint64_t restoredNextId = 0;
  uint64_t restoredFirstLog = 0;
  uint64_t restoredChain = 0;    // the log chain the kept set follows
  // A swapped-in set owes a pull of what its ring holds, done at the next
  // open of the directory, whoever opens it (a file without it owes none).
  bool pullOwed = false;
  // A swap of the live set owes the log chain its reset: once the restored
  // set took the live set's place it starts a chain of its own (a new log
  // from its mark, no baseline, incremental IDs after `chainNextId`, and
  // logging off unless `chainKeepsLogs`). Recorded with the swap and done
  // at the first load of the state after it (a file without it owes none).
  bool chainOwed = false;
  uint64_t chainNextId = 0;
  bool chainKeepsLogs = false;
  // The log chain the live set writes: its identity, which every log stream
  // and backup carries (0: the directory's first chain, as logs written
  // before chains were named are), and the log it began at (0: not known).
  // A swap starts a new one, drawn at random.
  uint64_t chainId = 0;
  uint64_t chainFirstLog = 0;
  // Logging stopped by itself because a log could not be written (the
  // system's error number of the failed call, 0 when it gave none); cleared
  // when logging is switched on again.
  bool rflStopped = false;
  uint64_t rflStopErrno = 0;
};

// Reads the state of the data directory; a missing file gives the defaults.
// A damaged file is kDatabaseFormat (nothing is guessed). A chain reset the
// last swap owes is done first (SettleChain, duties.h), so that no caller
// ever sees the old chain with the restored set.
int LoadState(const std::string& dataDir, State* state);
int SaveState(const std::string& dataDir, const State& state);
// Whether logging is on in a data directory, as its state was last read or
// written: LoggingOff tells the writers of the directory's store, after each
// commit, that no log needs writing (false when not known, and while a chain
// reset is owed, so that the next commit or open loads the state).
void NoteLogging(const std::string& dataDir, bool on);
bool LoggingOff(const std::string& dataDir);
// The log directory in force (the default when none was set).
std::string LogDirectory(const std::string& dataDir, const State& state);
// True when a log directory lies where clients may name one: in the data
// directory's "rfl" or inside the backup directory (tree/clientpaths.h).
bool LogDirectoryConfined(const std::string& directory);
// The first load of a data directory's state in the process resets a log
// directory that is not confined to the default, saved, with a line on
// standard error (LoadState calls it).
void ConfineLogDirectory(const std::string& dataDir, State* state);
// A new file at path, opened for writing (0600): whatever lay there is
// removed first, and a link put there meanwhile is never followed. The
// descriptor, or -1.
int CreateAfresh(const std::string& path);

}  // namespace treebkr
