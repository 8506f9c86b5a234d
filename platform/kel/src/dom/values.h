// Text forms of the typed element values. Numbers are stored as decimal text,
// so a value set as an int and as the text of the same int read back alike.
#pragma once

#include <string>

namespace kel {

std::u16string BoolText(bool v);
std::string FloatText(float v);
std::string LongDoubleText(long double v);
// Decimal integer with optional sign and surrounding blanks; 0 when the text
// is not a number (or out of range).
long ParseLong(const std::string& text);
// "true", "yes", "on" (ASCII case ignored) and any nonzero number are true.
bool ParseBool(const std::string& text);

}  // namespace kel
