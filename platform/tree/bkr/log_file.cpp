#include "log_file.h"

#include <algorithm>
#include <cstring>
#include <vector>

#include "stream.h"
#include "treestore/status.h"

namespace treebkr {

using treestore::kChecksumFailure;
using treestore::kOk;

namespace {

int64_t Mark(const uint8_t* p) {
  uint64_t v = 0;
  for (int i = 0; i < 8; ++i) v |= uint64_t(p[i]) << (8 * i);
  return int64_t(v);
}

// A log holds a stream per write: they are checked through a window of
// the file and with a small buffer each, so that a walk reads the file
// once, whatever the number of streams.
constexpr size_t kCheckBuffer = 4096;

class Window {
 public:
  explicit Window(const ReadAt& read) : read_(read), buf_(kPieceSize) {}
  int get(uint64_t at, void* data, size_t want, size_t* got) {
    *got = 0;
    if (at < start_ || at >= start_ + len_) {
      start_ = at;
      len_ = 0;
      if (int st = read_(at, buf_.data(), buf_.size(), &len_)) return st;
      if (len_ > buf_.size()) return kChecksumFailure;
    }
    if (at >= start_ + len_) return kOk;
    *got = std::min<size_t>(want, size_t(start_ + len_ - at));
    std::memcpy(data, buf_.data() + (at - start_), *got);
    return kOk;
  }

 private:
  const ReadAt& read_;
  std::vector<uint8_t> buf_;
  uint64_t start_ = 0;
  size_t len_ = 0;
};

// Checks one stream at `offset`; *piece gets its length and marks.
int CheckPiece(const ReadAt& read, uint64_t offset, LogPiece* piece, bool* ranOut) {
  uint64_t at = offset;
  StreamReader in(
      [&read, &at](void* data, size_t want, size_t* got) {
        int st = read(at, data, want, got);
        if (st == kOk) at += *got;
        return st;
      },
      true, kCheckBuffer);
  // The changeset's head ("TSCS", version, from, to) opens its first record.
  uint8_t head[24];
  size_t headLen = 0;
  Kind kind;
  int st = in.begin(&kind);
  if (st == kOk && kind != Kind::kLog) st = kChecksumFailure;
  for (bool info = false; st == kOk;) {
    uint8_t type = 0;
    uint32_t length = 0;
    if ((st = in.next(&type, &length)) != kOk) break;
    if (type == kRecEnd) break;
    if (!info && type != kRecInfo) st = kChecksumFailure;
    info = true;
    if (st == kOk && type == kRecChangeset && headLen < sizeof head) {
      size_t k = std::min<size_t>(length, sizeof head - headLen);
      st = in.read(head + headLen, k);
      headLen += k;
    }
    if (st == kOk) st = in.skip();
  }
  *ranOut = in.ranOut();
  if (st != kOk) return st;
  if (headLen < sizeof head || std::memcmp(head, "TSCS", 4) != 0) return kChecksumFailure;
  piece->offset = offset;
  piece->length = in.bytesRead();
  piece->from = Mark(head + 8);
  piece->to = Mark(head + 16);
  return piece->from <= piece->to ? kOk : kChecksumFailure;
}

// Whether a whole stream starts anywhere at or after `from`: the file is
// searched through `scan`, a candidate checked through `read`.
int WholeStreamAfter(const ReadAt& scan, const ReadAt& read, uint64_t from, bool* found) {
  *found = false;
  static constexpr uint8_t kMagic[4] = {'T', 'B', 'K', 'S'};
  std::vector<uint8_t> buf(kPieceSize + sizeof kMagic - 1);
  for (uint64_t at = from;;) {
    size_t got = 0;
    if (int st = scan(at, buf.data(), buf.size(), &got)) return st;
    if (got < sizeof kMagic) return kOk;
    const uint8_t* end = buf.data() + got;
    for (const uint8_t* p = buf.data(); (p = std::search(p, end, kMagic, kMagic + 4)) != end; ++p) {
      LogPiece piece;
      bool ranOut = false;
      int st = CheckPiece(read, at + uint64_t(p - buf.data()), &piece, &ranOut);
      if (st == kOk) {
        *found = true;
        return kOk;
      }
      if (st != kChecksumFailure) return st;
    }
    at += got - (sizeof kMagic - 1);
  }
}

}  // namespace

int WalkLog(const ReadAt& file, std::vector<LogPiece>* pieces, LogTail* tail) {
  pieces->clear();
  *tail = LogTail::kNone;
  Window window(file);
  const ReadAt read = [&window](uint64_t at, void* data, size_t want, size_t* got) {
    return window.get(at, data, want, got);
  };
  uint64_t offset = 0;
  for (;;) {
    uint8_t probe[1];
    size_t got = 0;
    if (int st = read(offset, probe, sizeof probe, &got)) return st;
    if (got == 0) return kOk;
    LogPiece piece;
    bool ranOut = false;
    int st = CheckPiece(read, offset, &piece, &ranOut);
    if (st == kChecksumFailure) {
      *tail = LogTail::kDamaged;
      // A stream the file ends in was cut, unless a whole one follows it (a
      // damaged length ran it past its end).
      if (ranOut) {
        bool followed = false;
        if ((st = WholeStreamAfter(file, read, offset + 1, &followed))) return st;
        if (!followed) *tail = LogTail::kCut;
      }
      return kOk;
    }
    if (st != kOk) return st;
    // Each stream goes on where the one before it ended.
    if (!pieces->empty() && piece.from != pieces->back().to) {
      *tail = LogTail::kDamaged;
      return kOk;
    }
    pieces->push_back(piece);
    offset += piece.length;
  }
}

}  // namespace treebkr
