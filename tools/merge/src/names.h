// The request's names converted from UTF-8 to UTF-16 for directory requests
// and messages. `size` is the output's size in bytes on entry (514 for user
// and container names, 66 for tree names) and the bytes written on success;
// an empty name leaves both as they were. On failure the converter has
// published why ("too long" with the number of characters a user may give,
// else that the conversion failed), message 747 and the final error reply
// with the conversion's code, and returns -1.
#pragma once

#include <cstdint>

#include "tool.h"

namespace graftkit {

inline constexpr int kNameBytes = 514;
inline constexpr int kTreeNameUnicodeBytes = 66;
// A tree name in the local code page, as the agent holds it, with its end.
inline constexpr int kTreeNameLocalBytes = 33;

int utf8ToUnicodeSourceUserName(publishMsg* channel, const char* text, int* size, uint16_t* out);
int utf8ToUnicodeNewTreeName(publishMsg* channel, const char* text, int* size, uint16_t* out);
int utf8ToUnicodeTargetUserName(publishMsg* channel, const char* text, int* size, uint16_t* out);
int utf8ToUnicodeTargetTreeName(publishMsg* channel, const char* text, int* size, uint16_t* out);
int utf8ToUnicodeTargetContainerName(publishMsg* channel, const char* text, int* size,
                                     uint16_t* out);

}  // namespace graftkit
