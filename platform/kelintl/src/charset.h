// Code page names as the callers give them, mapped to what iconv knows.
#pragma once

#include <string>

namespace kelintl {

// Whether a name may be handed to iconv: letters, digits and ".:_-()+",
// at most 64 characters. Names come from clients; this keeps out iconv's
// "//" suffixes, which would change how a conversion treats bad input.
bool validCharsetName(const char* charset);

// The iconv name of a code page: "UNICODE-1-1" is UCS-2 little-endian.
std::string iconvName(const char* charset);

// Width in bytes of one code unit, and so of the terminator: 2 for the
// 16-bit code pages, 4 for the 32-bit ones, 1 for every other.
size_t unitWidth(const char* charset);

// Bytes that one UCS-2 unit may need in the code page (see KIGetMaxCharBytes).
int maxBytesPerUnit(const char* charset);

}  // namespace kelintl
