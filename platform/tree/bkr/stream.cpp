/*
 * Writes and reads the framed, hashed byte stream. StreamWriter gathers head, records and end
 * record in one buffer, hashes the bytes as it hands them to the sink, and adds the digest in
 * finish(). StreamReader goes the other way: begin() once, then next(), using up each payload with
 * read() or skip() before the following next(), down to the end record, where count and digest are
 * checked. Until next() returns kOk for kRecEnd, payload already handed out is unverified.
 */
#include "stream.h"

#include <algorithm>
#include <cstring>

#include "treestore/status.h"

namespace treebkr {

using treestore::kChecksumFailure;
using treestore::kNoMemory;
using treestore::kOk;

namespace {

constexpr uint8_t kMagic[4] = {'T', 'B', 'K', 'S'};
constexpr uint32_t kVersion = 1;

void Put(uint8_t* p, uint64_t v, int bytes) {
  for (int i = 0; i < bytes; ++i) p[i] = uint8_t(v >> (8 * i));
}

// The cast comes before the shift: a bare uint8_t would be promoted to int, and shifting that by
// 32 or more is undefined.
uint64_t Get(const uint8_t* p, int bytes) {
  uint64_t v = 0;
  for (int i = 0; i < bytes; ++i) v |= uint64_t(p[i]) << (8 * i);
  return v;
}

}  // namespace

void EncodeInfo(const Info& info, uint8_t out[kInfoSize]) {
  Put(out, info.incrementalId, 8);
  Put(out + 8, info.nextIncrementalId, 8);
  Put(out + 16, info.firstLog, 8);
  Put(out + 24, info.databaseSize, 8);
  Put(out + 32, uint64_t(info.mark), 8);
  Put(out + 40, info.flags, 4);
  Put(out + 44, info.chainId, 8);
  Put(out + 52, info.chainFirstLog, 8);
}

// The input must hold at least 44 bytes, as the first six fields are read whatever size says. The
// chain fields come last, at 44 and 52, so the shorter layout is a plain prefix of the longer one.
void DecodeInfo(const uint8_t* in, size_t size, Info* info) {
  info->incrementalId = Get(in, 8);
  info->nextIncrementalId = Get(in + 8, 8);
  info->firstLog = Get(in + 16, 8);
  info->databaseSize = Get(in + 24, 8);
  info->mark = int64_t(Get(in + 32, 8));
  info->flags = uint32_t(Get(in + 40, 4));
  info->chainId = size >= kInfoSize ? Get(in + 44, 8) : 0;
  info->chainFirstLog = size >= kInfoSize ? Get(in + 52, 8) : 0;
}

Sha256::Sha256() : ctx_(EVP_MD_CTX_new()) {
  ok_ = ctx_ && EVP_DigestInit_ex(ctx_, EVP_sha256(), nullptr) == 1;
}
Sha256::~Sha256() { EVP_MD_CTX_free(ctx_); }
// A failure sticks in ok_: later updates do nothing and final() returns false, so checking at the
// end is enough.
void Sha256::update(const void* p, size_t n) {
  if (ok_ && n) ok_ = EVP_DigestUpdate(ctx_, p, n) == 1;
}
bool Sha256::final(uint8_t out[32]) {
  unsigned len = 0;
  return ok_ && EVP_DigestFinal_ex(ctx_, out, &len) == 1 && len == 32;
}

// The head goes through the buffer like the rest, so it is hashed with the first piece, and the
// sink sees nothing before a piece is full or finish() runs.
StreamWriter::StreamWriter(Kind kind, Sink sink) : sink_(std::move(sink)) {
  buf_.reserve(kPieceSize);
  uint8_t head[kHeadSize] = {};
  std::memcpy(head, kMagic, 4);
  Put(head + 4, kVersion, 4);
  Put(head + 8, uint32_t(kind), 4);
  buf_.insert(buf_.end(), head, head + kHeadSize);
}

int StreamWriter::flush() {
  if (buf_.empty() || failed_) return failed_;
  hash_.update(buf_.data(), buf_.size());
  failed_ = sink_(buf_.data(), buf_.size());
  buf_.clear();
  return failed_;
}

int StreamWriter::put(const void* data, size_t size) {
  const uint8_t* p = static_cast<const uint8_t*>(data);
  while (size && !failed_) {
    // A full buffer is flushed at once, so there is room here and k is at least 1. With 1048571
    // bytes held and 10 to add, 5 complete the piece and 5 start the next.
    size_t k = std::min(size, kPieceSize - buf_.size());
    buf_.insert(buf_.end(), p, p + k);
    p += k;
    size -= k;
    if (buf_.size() == kPieceSize) flush();
  }
  return failed_;
}

int StreamWriter::record(uint8_t type, uint32_t length) {
  uint8_t head[5];
  head[0] = type;
  Put(head + 1, length, 4);
  ++records_;
  return put(head, sizeof head);
}

int StreamWriter::info(const Info& info) {
  uint8_t data[kInfoSize];
  EncodeInfo(info, data);
  if (int st = record(kRecInfo, kInfoSize)) return st;
  return put(data, sizeof data);
}

int StreamWriter::finish() {
  // Built by hand because record() would count the end record too.
  uint8_t end[13];
  end[0] = kRecEnd;
  Put(end + 1, 8, 4);
  Put(end + 5, records_, 8);
  if (int st = put(end, sizeof end)) return st;
  // The digest covers everything before it, the end record included.
  hash_.update(buf_.data(), buf_.size());
  uint8_t digest[32];
  if (!hash_.final(digest)) return kNoMemory;
  // flush() cannot serve here: it would hash the bytes again, after final(). With 1048550 bytes
  // held, the digest would make 1048582, over the piece size of 1048576, so the digest goes out as
  // a piece of its own.
  if (buf_.size() + 32 > kPieceSize) {
    if ((failed_ = sink_(buf_.data(), buf_.size()))) return failed_;
    buf_.clear();
  }
  buf_.insert(buf_.end(), digest, digest + 32);
  failed_ = sink_(buf_.data(), buf_.size());
  buf_.clear();
  return failed_;
}

// The buffer holds at least one byte: with none, fill() would ask for 0 bytes and take the answer
// for the end of the data.
StreamReader::StreamReader(Source source, bool followed, size_t bufferSize)
    : source_(std::move(source)), buf_(std::max<size_t>(bufferSize, 1)), followed_(followed) {}

int StreamReader::fill(void* data, size_t size, bool hashed) {
  uint8_t* out = static_cast<uint8_t*>(data);
  while (size) {
    if (pos_ == len_) {
      if (end_) return kChecksumFailure;  // the data ends inside the stream
      size_t got = 0;
      if (int st = source_(buf_.data(), buf_.size(), &got)) return st;
      if (got == 0 || got > buf_.size()) {
        end_ = true;
        ranOut_ = got == 0;
        return kChecksumFailure;
      }
      pos_ = 0;
      len_ = got;
    }
    size_t k = std::min(size, len_ - pos_);
    std::memcpy(out, buf_.data() + pos_, k);
    if (hashed) hash_.update(buf_.data() + pos_, k);
    pos_ += k;
    out += k;
    size -= k;
    total_ += k;
  }
  return kOk;
}

int StreamReader::begin(Kind* kind) {
  if (!hash_.ok()) return kNoMemory;
  // The head alone first: its 16 bytes are the only read of that size.
  uint8_t head[kHeadSize];
  size_t got = 0;
  if (int st = source_(head, kHeadSize, &got)) return st;
  if (got != kHeadSize) {
    // A short first piece: gather the rest of the head from the next reads.
    if (got > kHeadSize) return kChecksumFailure;
    ranOut_ = got == 0;
    hash_.update(head, got);
    total_ += got;
    if (int st = fill(head + got, kHeadSize - got, true)) return st;
  } else {
    hash_.update(head, kHeadSize);
    total_ += kHeadSize;
  }
  if (std::memcmp(head, kMagic, 4) != 0 || Get(head + 4, 4) != kVersion) return kChecksumFailure;
  uint64_t k = Get(head + 8, 4);
  if (k < 1 || k > 3 || Get(head + 12, 4) != 0) return kChecksumFailure;
  *kind = Kind(k);
  return kOk;
}

int StreamReader::next(uint8_t* type, uint32_t* length) {
  if (left_) return kChecksumFailure;  // the caller left payload unread
  uint8_t head[5];
  if (int st = fill(head, sizeof head, true)) return st;
  *type = head[0];
  *length = uint32_t(Get(head + 1, 4));
  if (*type != kRecEnd) {
    if (*type < kRecInfo || *type > kRecChangeset) return kChecksumFailure;
    ++records_;
    left_ = *length;
    return kOk;
  }
  uint8_t count[8], expect[32], got[32];
  if (*length != 8) return kChecksumFailure;
  if (int st = fill(count, 8, true)) return st;
  // The expected digest is computed after the count and before the stored digest is read, which is
  // why that read is not hashed.
  if (!hash_.final(expect)) return kNoMemory;
  if (int st = fill(got, 32, false)) return st;
  if (Get(count, 8) != records_ || std::memcmp(expect, got, 32) != 0) return kChecksumFailure;
  // The buffer may already hold bytes of the next stream, so its start is found from bytesRead(),
  // not from how far the source was read.
  if (followed_) return kOk;
  // Nothing may follow the digest.
  if (pos_ != len_) return kChecksumFailure;
  size_t more = 0;
  uint8_t probe[1];
  if (int st = source_(probe, sizeof probe, &more)) return st;
  return more == 0 ? kOk : kChecksumFailure;
}

int StreamReader::read(void* data, size_t size) {
  if (size > left_) return kChecksumFailure;
  if (int st = fill(data, size, true)) return st;
  left_ -= uint32_t(size);
  return kOk;
}

int StreamReader::skip() {
  // Dropped bytes still go through read(), since the digest covers them.
  uint8_t scratch[4096];
  while (left_) {
    size_t k = std::min<size_t>(left_, sizeof scratch);
    if (int st = read(scratch, k)) return st;
  }
  return kOk;
}

}  // namespace treebkr
