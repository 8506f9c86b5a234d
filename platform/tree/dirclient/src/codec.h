// Requests and replies between the directory client and a server, as bytes.
//
// Fields use the directory protocol's wire encoding (tree/wire.h): 32-bit
// little-endian integers, length-prefixed data, UTF-16 strings with their
// terminator, time stamps. A reply starts with its 32-bit status; only a
// status of 0 is followed by the verb's fields. Readers never pass the end:
// a short or malformed message gives DS_ERR_BAD_REPLY. Values only; a
// Writer or Reader belongs to one thread.
#pragma once
#include <cstdint>
#include <string>
#include <vector>

#include "tree/wire.h"

namespace dirclient {

using Bytes = std::vector<char>;

class Writer {
 public:
  Writer& u32(uint32_t v);
  Writer& data(const void* p, size_t n);
  Writer& text(const std::u16string& s);  // a string: UTF-16 units and terminator
  Writer& stamp(const WTimeStamp& t);
  Writer& boolean(bool b);
  // Zero bytes up to a 4-byte boundary counted from the message's start.
  Writer& align();
  Writer& raw(const void* p, size_t n);
  size_t size() const { return out_.size(); }
  // Drops what was written after `size` (a record that did not fit).
  void cut(size_t size) { out_.resize(size); }
  // Rewrites the word written at byte `at`.
  void patch(size_t at, uint32_t v);
  Bytes take() { return std::move(out_); }

 private:
  char* grow(size_t n);
  Bytes out_;
};

class Reader {
 public:
  explicit Reader(const Bytes& b) : Reader(b.data(), b.size()) {}
  Reader(const char* p, size_t n) : base_(p), at_(p), end_(p + n) {}
  int u32(uint32_t* v);
  int data(std::string* out);
  int text(std::u16string* out);
  int stamp(WTimeStamp* t);
  int boolean(bool* b);  // one byte, 0 or 1
  // A referral as it stands on the wire (wire.h WGetReferral's checks).
  int referral(std::string* out);
  int u8(uint8_t* v);    // one byte
  // Skips to a 4-byte boundary counted from the message's start; the
  // padding must be zero bytes.
  int align();
  bool atEnd() const { return at_ == end_; }
  size_t left() const { return size_t(end_ - at_); }
  // What is left, as a message of its own (alignment counted from here).
  Reader rest() const { return Reader(at_, left()); }
  // The same, and this reader is at its end.
  Reader take() {
    Reader r = rest();
    at_ = end_;
    return r;
  }

 private:
  const char* base_;
  const char* at_;
  const char* end_;
};

}  // namespace dirclient
