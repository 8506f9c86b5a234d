// Base64 (RFC 4648, standard alphabet, "=" padding, no line breaks).
#pragma once
#include <cstddef>
#include <cstdint>

namespace vault {

// 4 * ceil(length / 3) characters into out; returns their count.
size_t Base64Encode(const uint8_t* in, size_t length, char* out);

// Incremental decoder: feed any split of the text; it keeps a partial group.
// A character outside the alphabet, or data after padding, makes it bad.
class Base64Decoder {
 public:
  // Decodes into out (room for at least (length / 4 + 1) * 3 bytes); returns
  // the bytes produced.
  size_t feed(const char* in, size_t length, uint8_t* out);
  // True when everything fed was valid and ended on a whole group.
  bool complete() const { return !bad_ && pending_ == 0; }
  bool bad() const { return bad_; }

 private:
  uint32_t group_ = 0;
  int pending_ = 0;
  bool padded_ = false;
  bool bad_ = false;
};

}  // namespace vault
