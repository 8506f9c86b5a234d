/*
 * Converts typed values to text, and text to integers and booleans; unreadable text gives 0 or
 * false, and ParseBool asks ParseLong about text that begins with none of its words.
 */
#include "dom/values.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <strings.h>

namespace kel {

std::u16string BoolText(bool v) { return v ? u"true" : u"false"; }

std::string FloatText(float v) {
  char buf[64];
  // Nine significant digits tell any two floats apart: 0.1f becomes "0.100000001".
  std::snprintf(buf, sizeof buf, "%.9g", static_cast<double>(v));
  return buf;
}

std::string LongDoubleText(long double v) {
  char buf[80];
  std::snprintf(buf, sizeof buf, "%.21Lg", v);
  return buf;
}

long ParseLong(const std::string& text) {
  const char* s = text.c_str();
  char* end = nullptr;
  errno = 0;
  long v = std::strtol(s, &end, 10);
  if (end == s || errno == ERANGE) return 0;
  while (*end == ' ' || *end == '\t' || *end == '\r' || *end == '\n') ++end;
  // Trailing blanks are accepted, other leftovers are not: "12 " gives 12, "12x" gives 0.
  return *end == '\0' ? v : 0;
}

bool ParseBool(const std::string& text) {
  const char* s = text.c_str();
  while (*s == ' ' || *s == '\t' || *s == '\r' || *s == '\n') ++s;
  if (strncasecmp(s, "true", 4) == 0 || strncasecmp(s, "yes", 3) == 0 ||
      strncasecmp(s, "on", 2) == 0) {
    return true;
  }
  return ParseLong(text) != 0;
}

}  // namespace kel
