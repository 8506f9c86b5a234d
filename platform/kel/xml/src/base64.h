// Base64 (RFC 4648 alphabet, padded) for binary element content.
#pragma once

#include <string>
#include <string_view>

namespace kelxml::detail {

// Appends the encoding of `bytes` to `out`, without line breaks.
void AppendBase64(std::string_view bytes, std::string& out);

// Decodes `text` into `out` (replacing it). XML whitespace between groups is
// skipped; any other stray character, a wrong length or bad padding is false.
bool DecodeBase64(std::string_view text, std::string& out);

}  // namespace kelxml::detail
