/*
 * A header value is scanned once from left to right, and the result keeps its default kNone until
 * the whole text has proved to be a number.
 */
#include "text.h"

#include <limits>
#include <string>

#include "kel/kel.h"
#include "kelobj/utf8.h"

namespace soapgate {

std::string ToUtf8(KelString const& text) { return KelUtf8(text); }

AnnouncedLength ParseContentLength(const char* value) {
  AnnouncedLength result;
  if (value == nullptr) return result;
  const char* p = value;
  while (*p == ' ' || *p == '\t') ++p;
  bool negative = false;
  if (*p == '-' || *p == '+') negative = *p++ == '-';
  if (*p < '0' || *p > '9') return result;
  size_t bytes = 0;
  bool overflow = false;
  for (; *p >= '0' && *p <= '9'; ++p) {
    const size_t digit = static_cast<size_t>(*p - '0');
    // Checked before multiplying, as size_t would wrap silently. For a limit of 65535, 6553 takes
    // a 5 but not a 6. The flag is kept because a later, smaller digit may pass again.
    if (bytes > (std::numeric_limits<size_t>::max() - digit) / 10) {
      overflow = true;
    } else {
      bytes = bytes * 10 + digit;
    }
  }
  while (*p == ' ' || *p == '\t') ++p;
  if (*p != '\0') return result;
  if (overflow) bytes = std::numeric_limits<size_t>::max();
  if (bytes == 0) return result;
  result.kind = negative ? AnnouncedLength::kNegative : AnnouncedLength::kBytes;
  result.bytes = bytes;
  return result;
}

}  // namespace soapgate
