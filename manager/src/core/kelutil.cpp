#include "core/kelutil.h"

#include <cerrno>
#include <cstdlib>
#include <vector>

std::string Utf8(KelString const& text) {
  if (text == nullptr) return std::string();
  int n = text.length();
  if (n <= 0) return std::string();
  std::vector<unsigned short> units(static_cast<size_t>(n));
  text.getChars(0, n, units.data(), 0);
  std::string out;
  out.reserve(units.size());
  for (size_t i = 0; i < units.size(); ++i) {
    uint32_t c = units[i];
    if (c >= 0xD800 && c <= 0xDBFF && i + 1 < units.size() && units[i + 1] >= 0xDC00 &&
        units[i + 1] <= 0xDFFF) {
      c = 0x10000 + ((c - 0xD800) << 10) + (units[i + 1] - 0xDC00);
      ++i;
    } else if (c >= 0xD800 && c <= 0xDFFF) {
      c = 0xFFFD;  // a lone surrogate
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

KelString Str(std::string_view utf8) {
  std::string copy(utf8);
  return KelString(copy.c_str());
}

std::optional<std::string> ChildText(KelDOMElement& parent, const char* name) {
  if (parent == nullptr) return std::nullopt;
  KelDOMElement child = parent.get(KelString(name));
  if (child == nullptr) return std::nullopt;
  return Utf8(child.getString());
}

std::optional<std::string> AttrText(KelDOMElement& element, const char* name) {
  KelString key(name);
  if (element == nullptr || element.hasAttribute(key) == 0) return std::nullopt;
  return Utf8(element.getAttribute(key));
}

std::optional<int32_t> ParseInt32(std::string_view text) {
  std::string s(text);
  const char* begin = s.c_str();
  while (*begin == ' ' || *begin == '\t' || *begin == '\r' || *begin == '\n') ++begin;
  if (*begin == '\0') return std::nullopt;
  char* end = nullptr;
  errno = 0;
  long long v = std::strtoll(begin, &end, 10);
  if (end == begin || errno == ERANGE || v < INT32_MIN || v > INT32_MAX) return std::nullopt;
  while (*end == ' ' || *end == '\t' || *end == '\r' || *end == '\n') ++end;
  if (*end != '\0') return std::nullopt;
  return static_cast<int32_t>(v);
}

namespace {
char LowerAscii(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c + 32) : c; }
}  // namespace

bool SameNameIgnoreCase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (LowerAscii(a[i]) != LowerAscii(b[i])) return false;
  }
  return true;
}

bool BeginsWithIgnoreCase(std::string_view name, std::string_view query) {
  return name.size() >= query.size() && SameNameIgnoreCase(name.substr(0, query.size()), query);
}
