/*
 * Converts text between KelString and UTF-8 and reads it out of DOM elements, then parses or
 * compares it as plain C++ strings. ChildText and AttrText treat a null element like a missing
 * name and return nullopt, so callers can tell absent from empty.
 */
#include "core/kelutil.h"

#include <cerrno>
#include <cstdlib>

#include "kelobj/utf8.h"

std::string Utf8(KelString const& text) { return KelUtf8(text); }

KelString Str(std::string_view utf8) { return KelFromUtf8(utf8); }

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
  // Parsing into 64 bits lets the range test see values that an int32 cannot hold: "2147483648"
  // parses as a number, exceeds INT32_MAX and gives nullopt.
  long long v = std::strtoll(begin, &end, 10);
  if (end == begin || errno == ERANGE || v < INT32_MIN || v > INT32_MAX) return std::nullopt;
  while (*end == ' ' || *end == '\t' || *end == '\r' || *end == '\n') ++end;
  // Only blanks may follow the digits: " 42 " gives 42, "42x" gives nullopt.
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
  // The size test keeps the prefix as long as the query; an empty query matches every name.
  return name.size() >= query.size() && SameNameIgnoreCase(name.substr(0, query.size()), query);
}
