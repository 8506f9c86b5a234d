// The roll-forward log file: log streams laid end to end, one appended per
// flush, each carrying the changeset from where the one before it ended to
// the live set's mark then. A file of one stream (as logs were written
// whole before) is the same format.
//
// A file's first stream is written aside and renamed into place, later ones
// are appended; each is synced before the write it carries is answered. So
// a crash can only cut the last stream of a file that begins whole: a walk
// finds the whole streams before such a cut tail, which a reader drops and
// the writer truncates. Anything else (a stream that fails its checks, one
// followed by a whole stream, a file that does not begin whole) is damage.
//
// Thread-safety: plain functions; the caller owns the file.
#pragma once
#include <cstdint>
#include <functional>
#include <vector>

namespace treebkr {

// One whole stream of a log file: where it lies and the marks of its
// changeset (the changes after `from` up to `to`).
struct LogPiece {
  uint64_t offset = 0;
  uint64_t length = 0;
  int64_t from = 0;
  int64_t to = 0;
};

enum class LogTail {
  kNone,     // the whole file is whole streams
  kCut,      // the last stream ends early (a write cut short)
  kDamaged,  // a stream whose bytes are all there fails its checks
};

// Reads up to `want` bytes at `offset`; *got 0 at the end of the file.
using ReadAt = std::function<int(uint64_t offset, void* data, size_t want, size_t* got)>;

// Walks a log file from its start: *pieces gets the whole streams before
// the first that is cut or damaged (each checked whole, digest included),
// *tail says what follows them. An answer other than 0 is a read failure.
int WalkLog(const ReadAt& read, std::vector<LogPiece>* pieces, LogTail* tail);

}  // namespace treebkr
