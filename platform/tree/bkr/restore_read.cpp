/*
 * Turns the record streams of a restore back into data: database bytes go to a staged set,
 * changesets into an open store, stream files into a folder. Each stream is read strictly forward:
 * its info record, then database or changeset records, then stream files up to the end record. The
 * loops over the first part stop by opening the record that follows it, so that record's type is
 * handed on to the shared tail reader. For a log, many such streams lie one after another in a
 * spooled file, and they are applied in order against one running mark.
 */
#include "restore_read.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <vector>

#include "context.h"
#include "log_file.h"
#include "treestore/status.h"

namespace treebkr {

namespace fs = std::filesystem;
using treestore::kChecksumFailure;
using treestore::kDibIoFailure;
using treestore::kOk;
using treestore::StagedSet;
using treestore::Store;

namespace {

// Little-endian decode of up to 8 bytes: 10 27 (hex) with bytes = 2 gives 0x2710, which is 10000.
// Each byte is widened before the shift, as a shift of 32 or more on an int is undefined.
uint64_t Get(const uint8_t* p, int bytes) {
  uint64_t v = 0;
  for (int i = 0; i < bytes; ++i) v |= uint64_t(p[i]) << (8 * i);
  return v;
}

int ReadInfo(StreamReader& in, Info* info) {
  uint8_t type = 0;
  uint32_t length = 0;
  if (int st = in.next(&type, &length)) return st;
  // The length is checked before the read because that many bytes go into a fixed array.
  if (type != kRecInfo || (length != kInfoSize && length != kInfoSizeUnchained))
    return kChecksumFailure;
  uint8_t data[kInfoSize];
  if (int st = in.read(data, length)) return st;
  DecodeInfo(data, length, info);
  return kOk;
}

// Writes the stream files of a stream into a folder, one file at a time.
class FolderWriter {
 public:
  explicit FolderWriter(std::string folder) : folder_(std::move(folder)) {}
  // Closes a file that an early error return left open; a finished file has already been closed by
  // end().
  ~FolderWriter() {
    if (fd_ >= 0) ::close(fd_);
  }
  // A stream-file record: its size and a checked name.
  int begin(StreamReader& in) {
    // A file may start only when the one before it has received all its bytes.
    if (fd_ >= 0 || left_) return kChecksumFailure;
    uint8_t head[28];
    if (in.left() != sizeof head) return kChecksumFailure;
    if (int st = in.read(head, sizeof head)) return st;
    std::string name(reinterpret_cast<char*>(head + 8), 20);
    if (!StreamFileNameOk(name)) return kChecksumFailure;
    std::error_code ec;
    // The error code is not looked at here: a folder that could not be made shows up as a failing
    // open.
    fs::create_directories(folder_, ec);
    fd_ = ::open((folder_ + "/" + name).c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd_ < 0) return kDibIoFailure;
    left_ = Get(head, 8);
    // An empty file needs no data record to finish it, so it is synced and closed at once.
    return left_ ? kOk : end();
  }
  // One file may span several data records. With an announced size of 10 and records of 6 and 4
  // bytes, left_ goes 10, 4, 0 and the second record closes the file. A record running past the
  // announced size is damage. `buf` must not be empty, or the loop would never advance.
  int data(StreamReader& in, std::vector<uint8_t>& buf) {
    if (fd_ < 0 || in.left() > left_) return kChecksumFailure;
    while (in.left()) {
      size_t k = std::min<size_t>(in.left(), buf.size());
      if (int st = in.read(buf.data(), k)) return st;
      if (::write(fd_, buf.data(), k) != ssize_t(k)) return kDibIoFailure;
      left_ -= k;
    }
    return left_ ? kOk : end();
  }
  bool complete() const { return fd_ < 0 && left_ == 0; }

 private:
  int end() {
    // The sync result is taken before the close, and the descriptor is given up whether or not it
    // succeeded.
    int st = ::fsync(fd_) == 0 ? kOk : kDibIoFailure;
    ::close(fd_);
    fd_ = -1;
    return st;
  }
  std::string folder_;
  int fd_ = -1;
  uint64_t left_ = 0;
};

// Serves the bytes of consecutive changeset records, after a few bytes that
// were read ahead. Stops at the first record of another type, which it keeps.
class ChangesetFeed {
 public:
  explicit ChangesetFeed(StreamReader& in) : in_(in) {}
  // May deliver fewer bytes than asked for; kOk with *got at 0 marks the end of the changeset.
  int read(void* data, size_t size, size_t* got) {
    *got = 0;
    if (ahead_ < aheadLen_) {
      size_t k = std::min(size, aheadLen_ - ahead_);
      std::memcpy(data, aheadBuf_ + ahead_, k);
      ahead_ += k;
      *got = k;
      return kOk;
    }
    // A loop, so that a changeset record of length 0 is passed over and not taken for the end.
    while (in_.left() == 0) {
      if (done_) return kOk;
      if (int st = in_.next(&nextType_, &nextLength_)) return st;
      if (nextType_ != kRecChangeset) {
        done_ = true;
        return kOk;
      }
    }
    size_t k = std::min<size_t>(size, in_.left());
    if (int st = in_.read(data, k)) return st;
    *got = k;
    return kOk;
  }
  int readAhead(size_t n) {
    aheadLen_ = 0;
    while (aheadLen_ < n) {
      size_t got = 0;
      if (int st = read(aheadBuf_ + aheadLen_, n - aheadLen_, &got)) return st;
      if (got == 0) return kChecksumFailure;
      aheadLen_ += got;
    }
    ahead_ = 0;
    return kOk;
  }
  const uint8_t* ahead() const { return aheadBuf_; }
  // Reads whatever is left of the changeset.
  int drain() {
    uint8_t scratch[4096];
    size_t got = 0;
    do {
      if (int st = read(scratch, sizeof scratch, &got)) return st;
    } while (got);
    return kOk;
  }
  // After the changeset: the record that followed it.
  bool finished() const { return done_; }
  uint8_t nextType() const { return nextType_; }

 private:
  StreamReader& in_;
  uint8_t aheadBuf_[24];
  size_t ahead_ = 0, aheadLen_ = 0;
  bool done_ = false;
  uint8_t nextType_ = 0;
  uint32_t nextLength_ = 0;
};

// Stream files up to the end record; `type` is the record already read.
// Without `keep` they are read (for the digest) and dropped.
int ReadFolderAndEnd(StreamReader& in, uint8_t type, const std::string& folder, bool keep,
                     bool* had) {
  FolderWriter files(folder);
  std::vector<uint8_t> buf;  // taken at the first stream data (most logs carry none)
  for (;;) {
    // With `keep`, an end record in the middle of a file is damage. Without it, nothing was given
    // to `files`, so there is nothing to check.
    if (type == kRecEnd) return !keep || files.complete() ? kOk : kChecksumFailure;
    // Stands for any record type not handled below, which makes it damage.
    int st = kChecksumFailure;
    if (type == kRecStreamFile) {
      *had = keep;
      st = keep ? files.begin(in) : in.skip();
    } else if (type == kRecStreamData) {
      if (keep && buf.empty()) buf.resize(kPieceSize);
      st = keep ? files.data(in, buf) : in.skip();
    }
    if (st) return st;
    uint32_t length = 0;
    if ((st = in.next(&type, &length))) return st;
  }
}

}  // namespace

// Bytes reach `stage` before the stream has proved whole, so its content counts only when this
// returns kOk.
int ReadFullStream(StreamReader& in, StagedSet& stage, const std::string& streamFolder,
                   Info* info, uint64_t* total) {
  Kind kind;
  if (int st = in.begin(&kind)) return st;
  if (kind != Kind::kFull) return kChecksumFailure;
  if (int st = ReadInfo(in, info)) return st;
  *total = info->databaseSize;
  std::vector<uint8_t> buf(kPieceSize);
  uint64_t written = 0;
  uint8_t type = 0;
  uint32_t length = 0;
  for (;;) {
    if (int st = in.next(&type, &length)) return st;
    // This record is already open; its type goes to ReadFolderAndEnd below, which must not call
    // next() for it.
    if (type != kRecDatabase) break;
    while (in.left()) {
      size_t k = std::min<size_t>(in.left(), buf.size());
      if (int st = in.read(buf.data(), k)) return st;
      if (int st = stage.write(buf.data(), k)) return st;
      written += k;
    }
  }
  // Catches a stream that has too few or too many database bytes, even if each record was
  // readable.
  if (written != info->databaseSize) return kChecksumFailure;
  bool had = false;
  return ReadFolderAndEnd(in, type, streamFolder, true, &had);
}

// *mark can already have moved when a later part of the stream fails, so its value counts only
// with kOk.
int ReadChangeStream(StreamReader& in, Kind expected, Store& store, int64_t* mark,
                     const std::string& streamFolder, Info* info, bool* hadStreams,
                     const uint64_t* chain) {
  *hadStreams = false;
  Kind kind;
  if (int st = in.begin(&kind)) return st;
  if (kind != expected) return kChecksumFailure;
  if (int st = ReadInfo(in, info)) return st;
  // Compared before the changeset is touched, since marks of different chains say nothing about
  // each other.
  if (chain && info->chainId != *chain) return kOtherChain;
  ChangesetFeed feed(in);
  // The changeset's own head: "TSCS", version, from-mark, to-mark.
  if (int st = feed.readAhead(24)) return st;
  const uint8_t* head = feed.ahead();
  if (std::memcmp(head, "TSCS", 4) != 0) return kChecksumFailure;
  int64_t from = int64_t(Get(head + 8, 8));
  int64_t to = int64_t(Get(head + 16, 8));
  if (from > to) return kChecksumFailure;
  bool applied = false;
  // With *mark at 100, a changeset 40 to 90 is drained, 120 to 150 is kNotNext, and 80 to 130 is
  // applied. One that ends exactly at 100 is applied too, so the stream folder it carries is still
  // taken.
  if (to < *mark) {
    // Its changes are in the set already: applying them would take rows back.
    if (int st = feed.drain()) return st;
  } else if (from > *mark) {
    return kNotNext;
  } else {
    int64_t until = 0;
    // The feed hands out the head bytes again first, so ApplyChangeset sees the changeset from its
    // very start.
    int st = ApplyChangeset(store, [&feed](void* data, size_t size, size_t* got) {
      return feed.read(data, size, got);
    }, &until);
    if (st) return st;
    // Bytes the changeset did not use are damage too.
    size_t extra = 0;
    uint8_t probe[1];
    if ((st = feed.read(probe, 1, &extra))) return st;
    if (extra) return kChecksumFailure;
    *mark = until;
    applied = true;
  }
  // ReadFolderAndEnd continues from a record already opened, and nextType() has no meaning until
  // the feed has met it.
  if (!feed.finished()) return kChecksumFailure;
  // A folder carried by changes that were not applied is older than the set's.
  bool had = false;
  int st = ReadFolderAndEnd(in, feed.nextType(), streamFolder, applied, &had);
  *hadStreams = st == kOk && applied && (info->flags & kInfoHasStreams);
  return st;
}

int SpoolAll(const StreamReader::Source& source, int fd) {
  std::vector<uint8_t> buf(kPieceSize);
  for (;;) {
    size_t got = 0;
    if (int st = source(buf.data(), buf.size(), &got)) return st;
    if (got == 0) return kOk;
    // A count larger than the buffer would make the write below read past its end.
    if (got > buf.size()) return kChecksumFailure;
    const uint8_t* p = buf.data();
    // A write may take only part of the bytes, so the rest is offered again; a result of 0 counts
    // as failure, or this could loop forever.
    for (size_t left = got; left;) {
      ssize_t w = ::write(fd, p, left);
      if (w <= 0) return kDibIoFailure;
      p += w;
      left -= size_t(w);
    }
  }
}

int ReadLogFile(int fd, uint64_t chain, Store& store, int64_t* mark,
                const std::string& streamFolder, Info* info, bool* hadStreams) {
  *hadStreams = false;
  // pread uses absolute offsets, so it does not matter where spooling left the file position.
  auto readAt = [fd](uint64_t offset, void* data, size_t want, size_t* got) {
    ssize_t n = ::pread(fd, data, want, off_t(offset));
    if (n < 0) return int(kDibIoFailure);
    *got = size_t(n);
    return int(kOk);
  };
  std::vector<LogPiece> pieces;
  LogTail tail = LogTail::kNone;
  if (int st = WalkLog(readAt, &pieces, &tail)) return st;
  // A log begins with a whole stream (its first is written aside).
  if (tail == LogTail::kDamaged || pieces.empty()) return kChecksumFailure;
  // A cut tail carried a write that was never answered: what stands before
  // it is whole and applies.
  const std::string pieceFolder = streamFolder + ".piece";
  std::error_code ec;
  for (const LogPiece& piece : pieces) {
    uint64_t at = piece.offset;
    const uint64_t end = piece.offset + piece.length;
    // The source is confined to its own piece. For offset 1000 and length 300, reads of 256 bytes
    // yield 256, then 44, then 0, and never run into the next stream.
    StreamReader in(
        [&readAt, &at, end](void* data, size_t want, size_t* got) {
          int st = readAt(at, data, size_t(std::min<uint64_t>(want, end - at)), got);
          if (st == kOk) at += *got;
          return st;
        },
        false, size_t(std::min<uint64_t>(piece.length, kPieceSize)));
    // Clears leftovers of an interrupted run, which would otherwise mix with this piece's files.
    fs::remove_all(pieceFolder, ec);
    bool had = false;
    int st = ReadChangeStream(in, Kind::kLog, store, mark, pieceFolder, info, &had, &chain);
    if (st == kOk && had) {
      // The old folder goes only after the piece has succeeded, and it must go first, as a rename
      // cannot replace a directory that has files in it.
      fs::remove_all(streamFolder, ec);
      fs::rename(pieceFolder, streamFolder, ec);
      if (ec) st = kDibIoFailure;
      *hadStreams = true;
    }
    fs::remove_all(pieceFolder, ec);
    // Stops at the first failing piece. Changes of the pieces before it stay in `store`, and
    // undoing them is up to the caller.
    if (st != kOk) return st;
  }
  return kOk;
}

}  // namespace treebkr
