// The data directory of one simulated directory server.
//
// It holds one SQLite file per database set ("AXD" live, "AXT" temporary,
// "AXO" old; names are 1 to 8 letters, digits or '_', compared without regard
// to case and kept upper case), a folder of stream values per set, and a
// small control file that names the current set and each set's creation time.
// The control file is replaced atomically (written aside, synced, renamed), so
// a crash leaves either the old or the new state.
//
// Copy, rename, delete, select and rebuild are refused with kInUse while a
// set they touch is open in this process (open counts are kept process-wide
// per directory and set), because they would change files under an open
// database; sets nobody holds open can be handled while another one serves.
// Select counts the current set as touched: the pointer must not move away
// from a set that is being served.
//
// Every file the directory makes (sets, their journals, the control file,
// staging files) is readable by its owner only, whatever the umask.
//
// Thread-safety: a DataDir may be shared between threads; its calls are
// serialised by an internal mutex. Opening the same directory twice in one
// process gives two DataDir objects over the same files: the open count is
// still shared, the control file is re-read on each call.
#pragma once
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace treestore {

// Progress of a long set operation: done and total units (pages or bytes).
// A nonzero answer cancels the operation, which then returns kCancelled.
using ProgressFn = std::function<int(int64_t done, int64_t total)>;

// Test hook: arms the point at which the store ends the process at once
// with kCrashExitCode (_exit, as a crash would), to prove that a set survives
// it: "copy" and "rebuild" (the staged copy or rebuild renamed onto the
// target, its time not yet in the control file), "select" (the control file
// replaced, before the folder is synced), "rename" (a set's file renamed,
// its control record not yet written), "reclaim" (the compaction part way
// through writing the compacted pages back under the journal), "schema" (a
// schema definition written, before its commit), "network" (a simulated
// network's first build, every store committed but its completion mark not
// yet written), "join" and "graft" (the agent's join or graft, the target's
// half made, the local one not begun). Empty: none.
void SetCrashPoint(const std::string& point);
// Ends the process there when `point` is the armed one; for writers outside
// the store (the agent's schema transactions) that reach one of its points.
void ReachCrashPoint(const char* point);
// Whether a crash point is armed (a test proving what a write leaves).
bool CrashPointArmed();
inline constexpr int kCrashExitCode = 86;

inline constexpr const char* kLiveSet = "AXD";
inline constexpr const char* kTempSet = "AXT";
inline constexpr const char* kOldSet = "AXO";

class DataDir {
 public:
  // Opens the data directory; with `create` it (and its control file, naming
  // "AXD" as current) is made when missing. Staging files left by an
  // interrupted copy or restore of a process that is gone are removed, and
  // a rename such a process left half done is finished.
  static int open(const std::string& path, bool create, std::unique_ptr<DataDir>* out);

  const std::string& path() const { return path_; }

  // Checks and normalises a set name (upper case). kInvalidParameter when bad.
  static int normalise(const std::string& name, std::string* out);

  int current(std::string* name) const;
  // Creation time of a set in seconds since the epoch; kDatabaseNotFound when
  // the set has no file.
  int setTime(const std::string& name, int64_t* seconds) const;
  bool exists(const std::string& name) const;
  std::vector<std::string> sets() const;

  // Makes `name` (which must exist) the current set.
  int select(const std::string& name);
  // At a server's start: when the current set is missing, or is the
  // temporary set "AXT" that an interrupted repair left current, "AXD"
  // becomes current again if it exists. *name gets the current set.
  int settleCurrent(std::string* name);
  // Copies a set with SQLite's online backup, page by page (and its stream
  // folder when withStreams). The target is replaced; its time is now.
  int copy(const std::string& from, const std::string& to, bool withStreams,
           const ProgressFn& progress = nullptr);
  // Renames a set (file, stream folder when withStreams, time kept); an
  // existing target is replaced, its stream folder only by the source's (a
  // source without one leaves the target's as it is). The current-set pointer follows a renamed
  // current set. The move is noted in the control file before any file
  // moves, and open finishes a move its process left half done, so a crash
  // leaves the source set or the whole renamed one.
  int rename(const std::string& from, const std::string& to, bool withStreams);
  // Deletes a set's file and stream folder. Deleting the current set leaves
  // the pointer naming a missing set until another is selected.
  int remove(const std::string& name);
  // Writes a compacted copy of `from` into `to` (VACUUM INTO) with a copy
  // of its stream folder; `to` is replaced, and may be `from` itself (a
  // rebuild in place).
  int rebuild(const std::string& from, const std::string& to);
  // The same with the stage written by `fill(sourceFile, stageFile)` (the
  // stage exists, empty and the owner's only): it replaces `to` only when
  // fill answers 0, and is removed otherwise.
  using StageFill = std::function<int(const std::string& source, const std::string& stage)>;
  int rebuildWith(const std::string& from, const std::string& to, const StageFill& fill);

  // True while a set of this directory is open in this process.
  bool anyOpen() const;
  // True while `name` is open in this process.
  bool isOpen(const std::string& name) const;

  // Paths; the name must be valid (see normalise), else empty.
  std::string setFile(const std::string& name) const;
  std::string streamDir(const std::string& name) const;

  // A staging file name of this process in the directory (".stage-<pid>-<what>.db").
  std::string stageFile(const std::string& what) const;

  // Records `name` in the control file with the time now (a new set).
  int noteCreated(const std::string& name);

  // Open counts kept per data directory and set, used by Store and Snapshot
  // (a file that is not a set of the directory counts under "").
  void noteOpened(const std::string& name);
  void noteClosed(const std::string& name);

 private:
  // A rename under way: noted before its files move, cleared with the
  // control record that ends it.
  struct Move {
    // The stream folders: left alone, or the source's moved onto the
    // target's (replacing it).
    enum Streams { kKeep = 0, kMove = 1 };
    std::string from, to;
    Streams streams = kKeep;
    long pid = 0;
  };
  struct Control {
    std::string current = "AXD";
    std::vector<std::pair<std::string, int64_t>> times;
    std::vector<Move> moving;  // at most one
  };
  explicit DataDir(std::string path) : path_(std::move(path)) {}
  int readControl(Control* c) const;
  int writeControl(const Control& c, const char* crashPoint = nullptr) const;
  // Replaces `to`'s stream folder with a copy of `from`'s (none when it
  // has none).
  int copyStreams(const std::string& from, const std::string& to) const;
  // Renames a filled stage onto `to` and notes its time (crash point
  // between the two: the set is whole, its time not yet noted).
  int finishStaged(const std::string& stage, const std::string& to, Control* c,
                   const char* crashPoint) const;
  // Moves the files of c->moving and writes the control record that ends
  // the move; each step may be repeated after a crash (caller holds mu_).
  int finishMove(Control* c);
  // kInUse when one of the sets is open in this process.
  int refuseWhileOpen(std::initializer_list<std::string> names) const;
  // The common start of a copy into a staged file (caller holds mu_): the
  // source set exists and is settled, the control record is read, and the
  // stale staging file of `to` is gone.
  int beginStaged(const std::string& from, const std::string& to, Control* c,
                  std::string* stage) const;

  std::string path_;
  mutable std::mutex mu_;
};

}  // namespace treestore
