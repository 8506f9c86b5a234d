// The byte stream of the directory's backups and roll-forward logs.
//
//   head (16 bytes): "TBKS", version 1, kind (1 full, 2 incremental, 3 log),
//                    zero (all 32-bit little endian)
//   records:         type (1 byte), payload length (32-bit), payload
//   end record:      type 0xFF, payload = record count before it (64-bit)
//   digest:          SHA-256 of every byte before it
//
// Record types: 1 information (the Info below, once, first; 44 or 60 bytes), 2 a piece of the
// database file, 3 a stream file (name, size) followed by its 4 pieces, 5 a
// piece of a store changeset. A reader reports damage (a wrong magic, a length
// past the data, a missing end, a digest that differs, bytes after the
// digest) as kChecksumFailure; what it read is only ever staged, so damage is
// never applied.
//
// Thread-safety: a writer or reader belongs to one thread.
#pragma once
#include <openssl/evp.h>

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace treebkr {

enum class Kind : uint32_t { kFull = 1, kIncremental = 2, kLog = 3 };

enum RecordType : uint8_t {
  kRecInfo = 1,
  kRecDatabase = 2,
  kRecStreamFile = 3,
  kRecStreamData = 4,
  kRecChangeset = 5,
  kRecEnd = 0xFF
};

constexpr size_t kHeadSize = 16;
constexpr size_t kPieceSize = 1u << 20;  // the size of each write and read
constexpr uint32_t kInfoHasStreams = 0x1;

struct Info {
  uint64_t incrementalId = 0;      // full: what the next incremental carries; else its own
  uint64_t nextIncrementalId = 0;  // what the incremental after this one carries
  uint64_t firstLog = 0;           // the log that was current when this was taken
  uint64_t databaseSize = 0;       // full: bytes of the database file
  int64_t mark = 0;                // full: the snapshot's change mark
  uint32_t flags = 0;              // kInfoHasStreams
  // The log chain of the set this was taken from: its identity (0: the
  // data directory's first chain, before any swap of its live set) and the
  // log it began at (0: not known). Marks only compare within one chain.
  uint64_t chainId = 0;
  uint64_t chainFirstLog = 0;
};
// The information record; streams written before chains were named carry
// the first 44 bytes only (their chain reads as 0, the first one).
constexpr size_t kInfoSize = 60;
constexpr size_t kInfoSizeUnchained = 44;
void EncodeInfo(const Info& info, uint8_t out[kInfoSize]);
// `size` is kInfoSize or kInfoSizeUnchained.
void DecodeInfo(const uint8_t* in, size_t size, Info* info);

class Sha256 {
 public:
  Sha256();
  ~Sha256();
  Sha256(const Sha256&) = delete;
  Sha256& operator=(const Sha256&) = delete;
  void update(const void* p, size_t n);
  bool final(uint8_t out[32]);
  bool ok() const { return ok_; }

 private:
  EVP_MD_CTX* ctx_;
  bool ok_;
};

// Collects the stream and hands it on in pieces of kPieceSize (the last one
// shorter). A non-zero answer of the sink ends the writer with that code.
class StreamWriter {
 public:
  using Sink = std::function<int(const void* data, size_t size)>;
  StreamWriter(Kind kind, Sink sink);
  int info(const Info& info);
  // Starts a record whose payload (length bytes) follows through put().
  int record(uint8_t type, uint32_t length);
  int put(const void* data, size_t size);
  // The end record and the digest; flushes everything.
  int finish();

 private:
  int flush();
  Sink sink_;
  std::vector<uint8_t> buf_;
  Sha256 hash_;
  uint64_t records_ = 0;
  int failed_ = 0;
};

// Pulls a stream from a source that fills up to `want` bytes (*got 0 at the
// end of the data). The first pull asks for exactly the head's 16 bytes.
// A reader made `followed` reads one stream of several laid end to end (the
// pieces of a roll-forward log): its end asks nothing of the bytes after the
// digest, and bytesRead() then is the stream's own length. `bufferSize` is
// the most it pulls at once (small streams read with a small buffer).
class StreamReader {
 public:
  using Source = std::function<int(void* data, size_t want, size_t* got)>;
  explicit StreamReader(Source source, bool followed = false, size_t bufferSize = kPieceSize);
  // Reads and checks the head: kChecksumFailure for a wrong magic or version.
  int begin(Kind* kind);
  // The next record's type and payload length; at the end record it checks
  // the count and the digest and that nothing follows (then *type is kRecEnd).
  int next(uint8_t* type, uint32_t* length);
  // Reads payload bytes of the current record (at most what is left of it).
  int read(void* data, size_t size);
  uint32_t left() const { return left_; }
  // Reads and drops the rest of the current record.
  int skip();
  uint64_t bytesRead() const { return total_; }
  // The source ended before the stream did (a cut stream, not a damaged one).
  bool ranOut() const { return ranOut_; }

 private:
  int fill(void* data, size_t size, bool hashed);
  Source source_;
  std::vector<uint8_t> buf_;
  size_t pos_ = 0, len_ = 0;
  bool end_ = false;
  Sha256 hash_;
  uint64_t records_ = 0;
  uint32_t left_ = 0;
  uint64_t total_ = 0;
  bool followed_ = false;
  bool ranOut_ = false;
};

}  // namespace treebkr
