// What the directory's backup interface needs of the store: a consistent
// snapshot of a set read in pieces, changesets of what changed since a mark
// (incrementals and roll-forward logs), and a staged restore that is verified
// before it replaces a set.
//
// Snapshot: holds a read transaction on its own connection, so the set's file
// cannot change while it is read; the bytes are read through SQLite's own file
// handle in pieces of the caller's size (never the whole file in memory).
// Writers of the set wait (up to their busy time-out) until it is closed.
//
// Changeset: the store notes every written row in a change log (one row per
// key, with a rising sequence). A changeset since mark M holds the current
// state of each row noted after M (or its deletion), framed as
//   "TSCS", version 1, from-mark, to-mark (8 bytes each, little endian)
//   records: op (1 upsert, 2 delete), table, row key, [columns]
//   trailer: 0xFF, record count, SHA-256 of every byte before the trailer.
// Applying checks the frame and the checksum and applies inside a savepoint
// that is rolled back when anything is wrong, so damage is reported, never
// applied. Stream files are not part of changesets.
//
// StagedSet: a restore writes the snapshot bytes into a staging file of the
// data directory; verify() runs the store check on it; install() renames it
// over the target set (atomic on one file system) only after a successful
// verify, and only while no set of the directory is open. A crash before
// install() leaves the live set untouched; a later DataDir::open drops the
// stage of the dead process.
//
// Thread-safety: each object is used by one thread at a time.
#pragma once
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "treestore/check.h"
#include "treestore/datadir.h"
#include "treestore/store.h"

namespace treestore {

class Snapshot {
 public:
  static int open(DataDir& dir, const std::string& set, std::unique_ptr<Snapshot>* out);
  ~Snapshot();
  Snapshot(const Snapshot&) = delete;
  Snapshot& operator=(const Snapshot&) = delete;

  uint64_t size() const { return size_; }
  // The change-log mark of the snapshot: a changeset since this mark, applied
  // to a restored snapshot, gives the later state.
  int64_t changeMark() const { return mark_; }
  // Reads up to n bytes (at most 1 GiB per call) at offset; *got is 0 at the end.
  int read(uint64_t offset, void* buf, size_t n, size_t* got);
  int close();

 private:
  explicit Snapshot(DataDir& dir);
  DataDir& dir_;
  std::string set_;
  struct Impl;
  std::unique_ptr<Impl> impl_;
  uint64_t size_ = 0;
  int64_t mark_ = 0;
  bool counted_ = false;
};

// Receives changeset bytes; a nonzero answer stops the writer with that status.
using WriteFn = std::function<int(const void* data, size_t size)>;
// Supplies changeset bytes: fills up to `size`, *got 0 at the end of input.
using ReadFn = std::function<int(void* data, size_t size, size_t* got)>;

// The store's current change-log mark.
int ChangeMark(Store& store, int64_t* mark);
// Writes the changes after `since` through `write`; *until is the mark it
// reaches (the `since` of the next incremental). Refused (kTransactionActive)
// while the store has a transaction open, whose rows are not yet committed.
int WriteChangeset(Store& store, int64_t since, int64_t* until, const WriteFn& write);
// Applies a changeset. *until receives its to-mark. kChecksumFailure for a
// damaged or truncated changeset (nothing applied).
int ApplyChangeset(Store& store, const ReadFn& read, int64_t* until);
// The latest stamp carrying `replica`'s number among the partition's entries
// and values, a replica's own records left out (seconds 0: none).
int LatestStampOf(Store& store, uint32_t partition, uint16_t replica, TimeStamp* out);

class StagedSet {
 public:
  static int create(DataDir& dir, std::unique_ptr<StagedSet>* out);
  ~StagedSet();  // abandons an uninstalled stage
  StagedSet(const StagedSet&) = delete;
  StagedSet& operator=(const StagedSet&) = delete;

  int write(const void* data, size_t size);
  // Closes the file and runs the store check on it; *found counts problems.
  int verify(const ProblemFn& report, int* found);
  // Replaces `set` with the verified stage. kInvalidRequest before a clean
  // verify(); kInUse while a set of the directory is open.
  int install(const std::string& set);
  int abandon();
  const std::string& path() const { return path_; }

 private:
  StagedSet(DataDir& dir, std::string path) : dir_(dir), path_(std::move(path)) {}
  DataDir& dir_;
  std::string path_;
  int fd_ = -1;
  bool verified_ = false;
  bool done_ = false;
};

}  // namespace treestore
