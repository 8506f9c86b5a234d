/*
 * Copies, appends and compares C strings with null checks ahead of the library calls; strzncat
 * rests on strzncpy and strzcmp on strzncmp, so the limits are kept in those two.
 */
#include "strz.h"

#include <cstring>

namespace graftkit {

size_t strzlen(const char* s) { return s == nullptr ? 0 : std::strlen(s); }

char* strzcpy(char* d, const char* s) {
  // memmove allows the two texts to overlap; the extra byte is the terminator.
  if (d != nullptr && s != nullptr) std::memmove(d, s, std::strlen(s) + 1);
  return d;
}

char* strzncpy(char* d, size_t n, const char* s) {
  if (d == nullptr || s == nullptr || n == 0) return d;
  const size_t k = strnlen(s, n - 1);
  std::memmove(d, s, k);
  d[k] = '\0';
  return d;
}

char* strzcat(char* d, const char* s) {
  if (d != nullptr && s != nullptr) std::memmove(d + std::strlen(d), s, std::strlen(s) + 1);
  return d;
}

char* strzncat(char* d, size_t n, const char* s) {
  if (d == nullptr || s == nullptr || n == 0) return d;
  const size_t used = strnlen(d, n);
  if (used == n) return d;  // no terminator within its size
  // With n 8 and "abc" in d, strzncpy gets 5 bytes: four characters and the terminator.
  // Subtracting used turns its result back into d.
  return strzncpy(d + used, n - used, s) - used;
}

int strzncmp(const char* a, const char* b, size_t n) {
  if (a == nullptr || b == nullptr) return (a != nullptr) - (b != nullptr);
  for (size_t i = 0; i < n; ++i) {
    const int d = static_cast<unsigned char>(a[i]) - static_cast<unsigned char>(b[i]);
    if (d != 0 || a[i] == '\0') return d;
  }
  return 0;
}

int strzcmp(const char* a, const char* b) { return strzncmp(a, b, static_cast<size_t>(-1)); }

}  // namespace graftkit
