// Small text helpers of the gateway: object-layer text to UTF-8, and the
// reading of a "Content-Length" value. Stateless and thread-safe.
#pragma once

#include <cstddef>
#include <string>

class KelString;

namespace soapgate {

// The UTF-8 form of a text of the object layer ("" for an empty value).
std::string ToUtf8(KelString const& text);

// What a "Content-Length" value announces.
struct AnnouncedLength {
  enum Kind {
    kNone,      // not a number, or 0: no body
    kNegative,  // a negative number
    kBytes,     // `bytes` bytes (more than SIZE_MAX reads as SIZE_MAX)
  } kind = kNone;
  size_t bytes = 0;
};

// Reads a decimal number, optionally signed and surrounded by blanks; any
// other text is not a number.
AnnouncedLength ParseContentLength(const char* value);

}  // namespace soapgate
