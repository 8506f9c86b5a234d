// Dotted-decimal object identifiers <-> their ASN.1 encoding in a fixed field.
#include "tree/oid.h"
#include "tree/codes.h"

#include <cstring>
#include <string>
#include <vector>

namespace {

// The tag byte that opens every encoded field; the decoder refuses a non-zero field that starts
// with anything else.
constexpr uint8_t kTag = 0x06;

// Each arc must open with a digit, so an empty text, "1..2" and a trailing dot all fail. On false,
// arcs may already hold the numbers read so far.
bool parseArcs(const char* text, std::vector<uint64_t>* arcs) {
  const char* p = text;
  while (true) {
    if (*p < '0' || *p > '9') return false;
    if (*p == '0' && p[1] >= '0' && p[1] <= '9') return false;  // no leading zeros
    uint64_t v = 0;
    while (*p >= '0' && *p <= '9') {
      v = v * 10 + static_cast<uint64_t>(*p++ - '0');
      // Checked after each digit, so v fits 32 bits before the next multiplication and the 64-bit
      // value cannot overflow.
      if (v > 0xFFFFFFFFu) return false;
    }
    arcs->push_back(v);
    if (*p == '\0') return true;
    if (*p++ != '.') return false;
  }
}

// Collects 7-bit groups from the low end, then writes them in reverse with 0x80 on all but the
// last: 840 becomes 86 48. Zero still yields one byte.
void putBase128(uint64_t v, std::vector<uint8_t>* out) {
  uint8_t groups[10];
  int n = 0;
  do {
    groups[n++] = static_cast<uint8_t>(v & 0x7F);
    v >>= 7;
  } while (v);
  while (n > 1) out->push_back(groups[--n] | 0x80);
  out->push_back(groups[0]);
}

}  // namespace

extern "C" int DSEncodeASN1oid(const char* text, uint8_t* encoded) {
  if (!text || !encoded) return DS_ERR_BAD_ARGUMENT;
  std::vector<uint64_t> arcs;
  // The first two arcs are packed into one number, which can be split again only if the second
  // stays below 40 under 0 and 1.
  if (!parseArcs(text, &arcs) || arcs.size() < 2 || arcs[0] > 2 || (arcs[0] < 2 && arcs[1] >= 40))
    return DS_ERR_INVALID;
  std::vector<uint8_t> content;
  // "1.2.840" gives 42 and 840, so the field starts 06 03 2A 86 48.
  putBase128(arcs[0] * 40 + arcs[1], &content);
  for (size_t i = 2; i < arcs.size(); ++i) putBase128(arcs[i], &content);
  if (content.size() + 2 > DS_OID_SIZE) return DS_ERR_BUFFER_TOO_SMALL;
  std::memset(encoded, 0, DS_OID_SIZE);
  encoded[0] = kTag;
  encoded[1] = static_cast<uint8_t>(content.size());
  std::memcpy(encoded + 2, content.data(), content.size());
  return DS_OK;
}

// An all-zero field decodes to an empty text. text is written only once the whole result is known
// to fit.
extern "C" int DSDecodeASN1oid(const uint8_t* encoded, char* text, uint32_t capacity) {
  if (!encoded || !text || capacity == 0) return DS_ERR_BAD_ARGUMENT;
  static const uint8_t zeros[DS_OID_SIZE] = {};
  std::string out;
  if (std::memcmp(encoded, zeros, DS_OID_SIZE) != 0) {
    size_t length = encoded[1];
    if (encoded[0] != kTag || length == 0 || length + 2 > DS_OID_SIZE) return DS_ERR_INVALID;
    const uint8_t* p = encoded + 2;
    const uint8_t* end = p + length;
    bool first = true;
    while (p < end) {
      if (*p == 0x80) return DS_ERR_INVALID;  // not the shortest form
      uint64_t v = 0;
      int groups = 0;
      do {
        // Five groups hold 35 bits, enough for a 32-bit arc; p == end catches a last byte that
        // still announces another.
        if (p == end || ++groups > 5) return DS_ERR_INVALID;
        v = (v << 7) | (*p & 0x7F);
      } while (*p++ & 0x80);
      if (first) {
        // 42 splits into 1.2 and 180 into 2.100.
        uint64_t a = v < 40 ? 0 : v < 80 ? 1 : 2;
        out = std::to_string(a) + "." + std::to_string(v - 40 * a);
        first = false;
      } else {
        if (v > 0xFFFFFFFFu) return DS_ERR_INVALID;
        out += "." + std::to_string(v);
      }
    }
  }
  if (out.size() + 1 > capacity) return DS_ERR_BUFFER_TOO_SMALL;
  std::memcpy(text, out.c_str(), out.size() + 1);
  return DS_OK;
}
