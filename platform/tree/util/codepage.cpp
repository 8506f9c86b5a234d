// UTF-16 <-> UTF-8, strict in both directions.
#include "tree/codepage.h"
#include "tree/codes.h"

#include <string>

namespace {

void clearTarget(char* t, size_t size) {
  if (t && size) t[0] = '\0';
}
// The size is in bytes here too, so a whole unit needs two.
void clearTarget(uint16_t* t, size_t size) {
  if (t && size >= 2) t[0] = 0;
}

int fail(int code, char* t, size_t size) {
  clearTarget(t, size);
  return code;
}
int fail(int code, uint16_t* t, size_t size) {
  clearTarget(t, size);
  return code;
}

}  // namespace

// The first four parameters are ignored. The size is the target's room in bytes, and the source is
// read up to its zero unit. Text is built apart and copied only when it fits whole, so a failed
// conversion leaves an empty string if there is room for one.
extern "C" int UniToLocal(uint64_t, uint32_t, uint32_t, uint32_t, const uint16_t* source, size_t size,
                          char* target) {
  if (!source || !target) return DS_ERR_BAD_ARGUMENT;
  std::string out;
  for (size_t i = 0; source[i]; ++i) {
    uint32_t c = source[i];
    if (c >= 0xD800 && c <= 0xDBFF) {
      // At the end of the text this reads the terminator, which is no low surrogate and so is
      // refused.
      uint32_t low = source[i + 1];
      if (low < 0xDC00 || low > 0xDFFF) return fail(DS_ERR_INVALID, target, size);
      // Each half carries ten bits: D83D DE00 gives 0x10000 + (0x3D << 10) + 0x200 = 0x1F600.
      c = 0x10000 + ((c - 0xD800) << 10) + (low - 0xDC00);
      ++i;
    } else if (c >= 0xDC00 && c <= 0xDFFF) {
      return fail(DS_ERR_INVALID, target, size);
    }
    if (c < 0x80) {
      out += static_cast<char>(c);
    } else if (c < 0x800) {
      // U+00E9 becomes C3 A9: the top bits 3 go into the lead byte and the low six, 0x29, into the
      // next.
      out += static_cast<char>(0xC0 | (c >> 6));
      out += static_cast<char>(0x80 | (c & 0x3F));
    } else if (c < 0x10000) {
      out += static_cast<char>(0xE0 | (c >> 12));
      out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
      out += static_cast<char>(0x80 | (c & 0x3F));
    } else {
      out += static_cast<char>(0xF0 | (c >> 18));
      out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
      out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
      out += static_cast<char>(0x80 | (c & 0x3F));
    }
  }
  if (out.size() + 1 > size) return fail(DS_ERR_BUFFER_TOO_SMALL, target, size);
  out.copy(target, out.size());
  target[out.size()] = '\0';
  return DS_OK;
}

extern "C" int UniFromLocal(uint64_t, uint32_t, uint32_t, uint32_t, const char* source, size_t size,
                            uint16_t* target) {
  if (!source || !target) return DS_ERR_BAD_ARGUMENT;
  std::u16string out;
  const auto* s = reinterpret_cast<const unsigned char*>(source);
  for (size_t i = 0; s[i];) {
    uint32_t c = s[i];
    int extra;
    // The smallest value that needs this many bytes. It refuses overlong forms: C0 AF decodes to
    // 0x2F, below 0x80.
    uint32_t min;
    if (c < 0x80) {
      extra = 0, min = 0;
    } else if ((c & 0xE0) == 0xC0) {
      extra = 1, min = 0x80, c &= 0x1F;
    } else if ((c & 0xF0) == 0xE0) {
      extra = 2, min = 0x800, c &= 0x0F;
    } else if ((c & 0xF8) == 0xF0) {
      extra = 3, min = 0x10000, c &= 0x07;
    } else {
      return fail(DS_ERR_INVALID, target, size);
    }
    for (int k = 1; k <= extra; ++k) {
      if ((s[i + k] & 0xC0) != 0x80) return fail(DS_ERR_INVALID, target, size);  // also stops at NUL
      c = (c << 6) | (s[i + k] & 0x3F);
    }
    // Also refuses values above the Unicode range and surrogates encoded as UTF-8, such as ED A0
    // 80, which is 0xD800.
    if (c < min || c > 0x10FFFF || (c >= 0xD800 && c <= 0xDFFF)) return fail(DS_ERR_INVALID, target, size);
    i += 1 + extra;
    if (c >= 0x10000) {
      c -= 0x10000;
      out += static_cast<char16_t>(0xD800 + (c >> 10));
      out += static_cast<char16_t>(0xDC00 + (c & 0x3FF));
    } else {
      out += static_cast<char16_t>(c);
    }
  }
  // Room is in bytes, two for each unit and two for the terminator.
  if ((out.size() + 1) * 2 > size) return fail(DS_ERR_BUFFER_TOO_SMALL, target, size);
  for (size_t k = 0; k < out.size(); ++k) target[k] = out[k];
  target[out.size()] = 0;
  return DS_OK;
}
