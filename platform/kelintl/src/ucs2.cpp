// UCS-2 string functions: the C string functions for 16-bit units.
#include "kelintl/kelintl.h"

extern "C" {

size_t KIUCS2strlen(const KIUnit* s) {
  if (!s) return 0;
  size_t n = 0;
  while (s[n]) ++n;
  return n;
}

KIUnit* KIUCS2strcpy(KIUnit* dst, const KIUnit* src) {
  if (!dst || !src) return dst;
  size_t i = 0;
  // The test follows the copy, so the terminator is copied too; dst must have room for it.
  do {
    dst[i] = src[i];
  } while (src[i++]);
  return dst;
}

KIUnit* KIUCS2strcat(KIUnit* dst, const KIUnit* src) {
  if (!dst || !src) return dst;
  KIUCS2strcpy(dst + KIUCS2strlen(dst), src);
  return dst;
}

// A null pointer sorts before any text and equals another null.
int KIUCS2strcmp(const KIUnit* a, const KIUnit* b) {
  if (!a || !b) return a == b ? 0 : (a ? 1 : -1);
  while (*a && *a == *b) {
    ++a;
    ++b;
  }
  // A text that is a prefix of the other sorts first, because its terminator is the smaller unit.
  return *a < *b ? -1 : (*a > *b ? 1 : 0);
}

int KIMsgCpy(KIUnit* dst, const KIUnit* src) {
  if (!dst || !src) return KI_ERR_BAD_PARAMETER;
  KIUCS2strcpy(dst, src);
  return KI_SUCCESS;
}

}  // extern "C"
