/*
 * Encodes UTF-16 units as UTF-8 by hand, and makes a KelString from UTF-8 through the library's
 * constructor. KelUtf8 copies the wrapper's units out with getChars and passes them to
 * KelUtf16ToUtf8, so both ways of reading treat surrogates alike. Nothing is kept between calls.
 */
#include "kelobj/utf8.h"

#include <cstdint>

#include "kelobj/library.h"

std::string KelUtf16ToUtf8(std::u16string_view units) {
  // The leading ASCII run (usually the whole text) narrowed in one tight pass.
  size_t ascii = 0;
  while (ascii < units.size() && units[ascii] < 0x80) ++ascii;
  std::string out(ascii, '\0');
  for (size_t i = 0; i < ascii; ++i) out[i] = static_cast<char>(units[i]);
  if (ascii == units.size()) return out;
  // Worst case is three bytes for each unit left: with 2 ASCII units and 3 others, 5 + 3 * 2 = 11
  // = 2 + 9, so the loop below does not reallocate.
  out.reserve(units.size() + (units.size() - ascii) * 2);
  for (size_t i = ascii; i < units.size(); ++i) {
    uint32_t c = units[i];
    if (c >= 0xD800 && c <= 0xDBFF && i + 1 < units.size() && units[i + 1] >= 0xDC00 &&
        units[i + 1] <= 0xDFFF) {
      // D83D DE00 gives 0x10000 + (0x3D << 10) + 0x200 = 0x1F600; the extra increment skips the
      // low half.
      c = 0x10000 + ((c - 0xD800) << 10) + (units[i + 1] - 0xDC00);
      ++i;
    } else if (c >= 0xD800 && c <= 0xDFFF) {
      c = 0xFFFD;  // a lone surrogate has no UTF-8 form
    }
    if (c < 0x80) {
      out.push_back(static_cast<char>(c));
    } else if (c < 0x800) {
      out.push_back(static_cast<char>(0xC0 | (c >> 6)));
      out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
    } else if (c < 0x10000) {
      out.push_back(static_cast<char>(0xE0 | (c >> 12)));
      out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
      out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
    } else {
      out.push_back(static_cast<char>(0xF0 | (c >> 18)));
      out.push_back(static_cast<char>(0x80 | ((c >> 12) & 0x3F)));
      out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
      out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
    }
  }
  return out;
}

std::string KelUtf8(KelString const& text) {
  if (text == nullptr) return std::string();
  const int n = text.length();
  if (n <= 0) return std::string();
  std::u16string units(static_cast<size_t>(n), u'\0');
  text.getChars(0, n, reinterpret_cast<unsigned short*>(units.data()), 0);
  return KelUtf16ToUtf8(units);
}

KelString KelFromUtf8(std::string_view utf8) {
  const std::string copy(utf8);  // the constructor wants a terminated text
  return KelString(copy.c_str());
}
