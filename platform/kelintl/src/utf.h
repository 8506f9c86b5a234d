// Small UTF-8 / UCS-2 helpers shared by the formatter and the conversions.
#pragma once

#include <cstdint>
#include <string>

namespace kelintl {

constexpr char32_t kReplacement = 0xFFFD;

// Decodes one character of NUL-terminated UTF-8 at p and advances p past it.
// Malformed sequences (overlong, surrogates, beyond U+10FFFF, cut short)
// give U+FFFD and advance by one byte, so decoding always makes progress.
inline char32_t decodeUtf8(const unsigned char*& p) {
  unsigned char b0 = p[0];
  if (b0 < 0x80) {
    ++p;
    return b0;
  }
  int extra;
  char32_t cp;
  char32_t min;
  if ((b0 & 0xE0) == 0xC0) {
    extra = 1; cp = b0 & 0x1F; min = 0x80;
  } else if ((b0 & 0xF0) == 0xE0) {
    extra = 2; cp = b0 & 0x0F; min = 0x800;
  } else if ((b0 & 0xF8) == 0xF0) {
    extra = 3; cp = b0 & 0x07; min = 0x10000;
  } else {
    ++p;
    return kReplacement;
  }
  for (int i = 1; i <= extra; ++i) {
    if ((p[i] & 0xC0) != 0x80) {  // also stops at the NUL
      ++p;
      return kReplacement;
    }
    cp = (cp << 6) | (p[i] & 0x3F);
  }
  if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) {
    ++p;
    return kReplacement;
  }
  p += extra + 1;
  return cp;
}

// Appends a character as one UCS-2 unit; what UCS-2 cannot hold becomes U+FFFD.
inline void appendUcs2(std::u16string& out, char32_t cp) {
  if (cp > 0xFFFF || (cp >= 0xD800 && cp <= 0xDFFF)) cp = kReplacement;
  out.push_back(static_cast<char16_t>(cp));
}

inline void appendUtf8AsUcs2(std::u16string& out, const char* text) {
  auto p = reinterpret_cast<const unsigned char*>(text);
  while (*p) appendUcs2(out, decodeUtf8(p));
}

}  // namespace kelintl
