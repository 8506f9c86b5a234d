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
  Bytes take() { return std::move(out_); }

 private:
  char* grow(size_t n);
  Bytes out_;
};

class Reader {
 public:
  explicit Reader(const Bytes& b) : at_(b.data()), end_(b.data() + b.size()) {}
  int u32(uint32_t* v);
  int data(std::string* out);
  int text(std::u16string* out);
  int stamp(WTimeStamp* t);
  bool atEnd() const { return at_ == end_; }

 private:
  const char* at_;
  const char* end_;
};

}  // namespace dirclient
