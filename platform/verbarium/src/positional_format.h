// Formats a text whose placeholders carry their argument's position, such as
// "%s[2] before %02d[1]"; a placeholder without a position takes the next
// one. Conversions: d i u x X c (int; l/ll for long/long long), s (text),
// U (UTF-16 text, written as UTF-8), f e g (double), p, and %%.
#pragma once
#include <cstdarg>
#include <string>

namespace verbarium {

// false when the format is malformed (unknown conversion, a position above
// 32, or two placeholders of one position with different argument types).
bool FormatPositional(const char* format, va_list arguments, std::string* out);

}  // namespace verbarium
