/*
 * Decides by spelling alone which action names pass, using plain ASCII ranges, so the locale has
 * no influence.
 */
#include "method_name.h"

#include "envelix/envelix.h"

namespace envelix {
namespace {

bool IsLetter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool IsDigit(char c) { return c >= '0' && c <= '9'; }

}  // namespace

bool IsClientMethodName(std::string_view name) {
  if (name.empty() || name.size() > kMaxMethodName) return false;
  int segments = 0;
  size_t at = 0;
  // The "<=" lets a trailing dot be seen: for "a.b." the third turn starts at 4, the size, finds
  // an empty segment and refuses the name. Without that dot `at` ends at size + 1.
  while (at <= name.size()) {
    size_t end = name.find('.', at);
    if (end == std::string_view::npos) end = name.size();
    std::string_view seg = name.substr(at, end - at);
    if (seg.empty() || !IsLetter(seg[0])) return false;
    for (char c : seg) {
      if (!IsLetter(c) && !IsDigit(c) && c != '_' && c != '-') return false;
    }
    ++segments;
    at = end + 1;
  }
  return segments >= 2;
}

bool IsReservedName(std::string_view name) {
  std::string_view prefix = kEnvelixActionPrefix;
  return name.substr(0, prefix.size()) == prefix;
}

}  // namespace envelix
