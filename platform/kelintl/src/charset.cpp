#include "charset.h"

#include <cstring>

namespace kelintl {
namespace {

// Upper case without "-" and "_", so "Shift_JIS", "SHIFT-JIS" and
// "shiftjis" compare equal.
std::string squeeze(const char* name) {
  std::string s;
  for (const char* p = name; *p; ++p) {
    char c = *p;
    if (c == '-' || c == '_') continue;
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    s += c;
  }
  return s;
}

bool startsWith(const std::string& s, const char* prefix) {
  return s.compare(0, std::strlen(prefix), prefix) == 0;
}

struct Width {
  const char* prefix;
  int bytes;
};

// Bytes per UCS-2 unit, by name prefix after squeeze(); first match wins.
// Stateful code pages need room for their shift sequences.
constexpr Width kWidths[] = {
    {"UNICODE11", 2}, {"UCS2", 2}, {"UTF16", 2}, {"UNICODE", 2},
    {"UCS4", 4}, {"UTF32", 4}, {"UTF8", 3},
    {"GB18030", 4}, {"EUCTW", 4}, {"EUCJP", 3}, {"EUCJISX0213", 3},
    {"SHIFTJIS", 2}, {"SJIS", 2}, {"MSKANJI", 2}, {"WINDOWS31J", 2}, {"CP932", 2},
    {"GBK", 2}, {"CP936", 2}, {"GB2312", 2}, {"EUCCN", 2}, {"EUCKR", 2}, {"CP949", 2},
    {"UHC", 2}, {"JOHAB", 2}, {"BIG5", 2}, {"CP950", 2},
    {"ISO2022", 8}, {"UTF7", 8}, {"HZ", 8},
    {"ISO8859", 1}, {"LATIN", 1}, {"CP125", 1}, {"WINDOWS125", 1}, {"KOI8", 1},
    {"ASCII", 1}, {"USASCII", 1}, {"ANSIX3.41968", 1}, {"CP437", 1}, {"CP850", 1},
    {"CP852", 1}, {"CP866", 1}, {"MACINTOSH", 1}, {"TIS620", 1},
};

// Anything not listed may be stateful or wide: size for the worst.
constexpr int kUnknownWidth = 8;

}  // namespace

bool validCharsetName(const char* charset) {
  size_t n = 0;
  for (const char* p = charset; *p; ++p, ++n) {
    char c = *p;
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
              std::strchr(".:_-()+", c) != nullptr;
    if (!ok || n >= 64) return false;
  }
  return n > 0;
}

std::string iconvName(const char* charset) {
  if (squeeze(charset) == "UNICODE11") return "UCS-2LE";
  return charset;
}

size_t unitWidth(const char* charset) {
  std::string s = squeeze(charset);
  if (startsWith(s, "UNICODE") || startsWith(s, "UCS2") || startsWith(s, "UTF16")) return 2;
  if (startsWith(s, "UCS4") || startsWith(s, "UTF32")) return 4;
  return 1;
}

int maxBytesPerUnit(const char* charset) {
  std::string s = squeeze(charset);
  for (const Width& w : kWidths) {
    if (startsWith(s, w.prefix)) return w.bytes;
  }
  return kUnknownWidth;
}

}  // namespace kelintl
