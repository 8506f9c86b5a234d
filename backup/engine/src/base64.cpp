/*
 * Turns bytes into base64 text in one call, and text back into bytes piece by piece. The decoder
 * carries its partial group and its padding and error state from one feed to the next, so a caller
 * asks complete() after the last piece.
 */
#include "base64.h"

namespace vault {
namespace {

const char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

int Value(char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '+') return 62;
  if (c == '/') return 63;
  return -1;
}

}  // namespace

// Writes no terminating NUL; empty input gives 0.
size_t Base64Encode(const uint8_t* in, size_t length, char* out) {
  size_t n = 0;
  size_t i = 0;
  for (; i + 3 <= length; i += 3) {
    uint32_t v = (uint32_t{in[i]} << 16) | (uint32_t{in[i + 1]} << 8) | in[i + 2];
    // No mask is needed, since v holds only 24 bits.
    out[n++] = kAlphabet[v >> 18];
    out[n++] = kAlphabet[(v >> 12) & 63];
    out[n++] = kAlphabet[(v >> 6) & 63];
    out[n++] = kAlphabet[v & 63];
  }
  if (length - i == 1) {
    uint32_t v = uint32_t{in[i]} << 16;
    out[n++] = kAlphabet[v >> 18];
    out[n++] = kAlphabet[(v >> 12) & 63];
    out[n++] = '=';
    out[n++] = '=';
  } else if (length - i == 2) {
    uint32_t v = (uint32_t{in[i]} << 16) | (uint32_t{in[i + 1]} << 8);
    out[n++] = kAlphabet[v >> 18];
    out[n++] = kAlphabet[(v >> 12) & 63];
    out[n++] = kAlphabet[(v >> 6) & 63];
    out[n++] = '=';
  }
  return n;
}

size_t Base64Decoder::feed(const char* in, size_t length, uint8_t* out) {
  size_t n = 0;
  for (size_t i = 0; i < length && !bad_; ++i) {
    char c = in[i];
    // Outlives the call, so data after padding is caught even in a later feed.
    if (padded_ && c != '=') { bad_ = true; break; }
    if (c == '=') {
      // "xx==" or "xxx=": padding only in the last two places of a group.
      if (pending_ < 2) { bad_ = true; break; }
      if (!padded_) {
        // Two characters hold 12 bits, the low 4 of them filler: "TQ==" gives 19 * 64 + 16 = 1232,
        // and 1232 >> 4 is 77, "M".
        if (pending_ == 2) out[n++] = static_cast<uint8_t>(group_ >> 4);
        else {
          out[n++] = static_cast<uint8_t>(group_ >> 10);
          out[n++] = static_cast<uint8_t>(group_ >> 2);
        }
        padded_ = true;
      }
      // Padding counts towards the group, so "TQ=" stays incomplete, and a further "=" after
      // "TQ==" finds pending_ 0 and is bad.
      if (++pending_ == 4) pending_ = 0;
      continue;
    }
    int v = Value(c);
    if (v < 0) { bad_ = true; break; }
    group_ = (group_ << 6) | static_cast<uint32_t>(v);
    if (++pending_ == 4) {
      out[n++] = static_cast<uint8_t>(group_ >> 16);
      out[n++] = static_cast<uint8_t>(group_ >> 8);
      out[n++] = static_cast<uint8_t>(group_);
      pending_ = 0;
      group_ = 0;
    }
  }
  return n;
}

}  // namespace vault
