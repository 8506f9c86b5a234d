// Conversions between UTF-8 bytes and the UTF-16 units of KelString.
#pragma once

#include <string>
#include <string_view>

namespace kel {

// UTF-8 to UTF-16. Bytes that are not valid UTF-8 are taken one unit each
// (as Latin-1), so no input is lost or refused.
std::u16string Utf8ToUtf16(std::string_view bytes);
// UTF-16 to UTF-8; an unpaired surrogate becomes U+FFFD.
std::string Utf16ToUtf8(std::u16string_view units);
// True when the bytes are valid UTF-8 (no overlongs, no surrogates).
bool IsValidUtf8(std::string_view bytes);

}  // namespace kel
