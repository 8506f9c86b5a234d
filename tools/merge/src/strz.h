// Null-safe string helpers of the merge engine: a null text counts as
// empty and a null destination is left alone. `n` is the destination's size
// (copies, appends) or the number of characters compared.
//
// Thread-safety: pure functions.
#pragma once

#include <cstddef>

namespace graftkit {

size_t strzlen(const char* s);
char* strzcpy(char* d, const char* s);
// At most n - 1 bytes, always terminated (n above 0).
char* strzncpy(char* d, size_t n, const char* s);
char* strzcat(char* d, const char* s);
// Appends so that d holds at most n - 1 bytes; a d without a terminator in
// its first n bytes is left as it is.
char* strzncat(char* d, size_t n, const char* s);
// The difference of the first differing characters; a null text sorts first.
int strzcmp(const char* a, const char* b);
int strzncmp(const char* a, const char* b, size_t n);

}  // namespace graftkit
