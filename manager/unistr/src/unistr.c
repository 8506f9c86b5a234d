/* UTF-16 string helpers. */
#include "tvunistr.h"

#include <string.h>

/* The constant exceeds the largest int, so the result is negative; callers must compare with the
   same cast, not with the unsigned value. */
#define TV_ERR_NO_MEMORY ((int)0xEB4ED001u)

#include "casefold_table.inc"

size_t my_DSunilen(const unsigned short* s) {
  size_t n = 0;
  while (s[n] != 0) ++n;
  return n;
}

size_t my_DSunisize(const unsigned short* s) {
  return s == NULL ? 0 : (my_DSunilen(s) + 1) * 2;
}

unsigned short* my_DSunicpy(unsigned short* dst, const unsigned short* src) {
  memcpy(dst, src, my_DSunisize(src));
  return dst;
}

int my_DSunincpy(unsigned short* dst, size_t capacity, const unsigned short* src) {
  size_t length = my_DSunilen(src);
  /* Equality is refused too, because the terminator needs a unit of its own: 5 units of text fit
     in a capacity of 6 but not of 5. */
  if (length >= capacity) {
    if (capacity > 0) dst[0] = 0;
    return TV_ERR_NO_MEMORY;
  }
  memcpy(dst, src, (length + 1) * 2);
  return 0;
}

int my_DSunicmp(const unsigned short* a, const unsigned short* b) {
  /* Testing one string for its end is enough: while the units are equal and a's is not zero, b has
     not ended either. */
  while (*a == *b && *a != 0) {
    ++a;
    ++b;
  }
  return (int)*a - (int)*b;
}

/* Each table covers one range and is indexed from its first unit, so 0x10A5 reads entry 5 of the
   Georgian table. Units outside the four ranges fold to themselves. */
unsigned short my_DSunifold(unsigned short unit) {
  if (unit <= 0x05FF) return kFoldLatin[unit];
  if (unit >= 0x10A0 && unit <= 0x10C5) return kFoldGeorgian[unit - 0x10A0];
  if (unit >= 0x24B6 && unit <= 0x24CF) return kFoldCircled[unit - 0x24B6];
  if (unit >= 0xFE30 && unit <= 0xFFE6) return kFoldCompat[unit - 0xFE30];
  return unit;
}

int my_DSuniicmp(const unsigned short* a, const unsigned short* b) {
  unsigned short fa = my_DSunifold(*a), fb = my_DSunifold(*b);
  while (fa == fb && *a != 0) {
    fa = my_DSunifold(*++a);
    fb = my_DSunifold(*++b);
  }
  return (int)fa - (int)fb;
}

unsigned short* my_DSunichr(const unsigned short* s, int value) {
  for (;; ++s) {
    /* The match is tested before the end so that searching for 0 finds the terminator; a value
       above 0xFFFF can never match. */
    if ((int)*s == value) return (unsigned short*)s;
    if (*s == 0) return NULL;
  }
}

unsigned short* my_DSunistr(const unsigned short* text, const unsigned short* pattern) {
  if (text == NULL || pattern == NULL || pattern[0] == 0) return NULL;
  for (; *text != 0; ++text) {
    if (*text != pattern[0]) continue;
    size_t i = 1;
    while (pattern[i] != 0 && text[i] == pattern[i]) ++i;
    /* Reaching the pattern's end means a full match. If the text ends first, its zero differs from
       the pattern's unit and stops the scan before reading further. After a near miss the search
       resumes one unit on, so "aab" is found at index 1 of "aaab". */
    if (pattern[i] == 0) return (unsigned short*)text;
  }
  return NULL;
}

unsigned short* my_DSuniindex(const unsigned short* text, const unsigned short* pattern) {
  return my_DSunistr(text, pattern);
}

unsigned short* my_wcsistr(const unsigned short* text, const unsigned short* pattern) {
  if (text == NULL || pattern == NULL || text[0] == 0 || pattern[0] == 0) return NULL;
  size_t textLength = my_DSunilen(text), patternLength = my_DSunilen(pattern);
  if (patternLength > textLength) return NULL;
  /* The decrement sits in the condition so that index 0 is still tried without the unsigned
     counter wrapping inside the body. With 6 units of text and 3 of pattern, the body sees 3, 2,
     1, 0, so the last occurrence wins. */
  for (size_t start = textLength - patternLength + 1; start-- > 0;) {
    size_t i = 0;
    while (i < patternLength && my_DSunifold(text[start + i]) == my_DSunifold(pattern[i])) ++i;
    if (i == patternLength) return (unsigned short*)(text + start);
  }
  return NULL;
}

int unistrtoint(const unsigned short* s, int* value) {
  unsigned int result = 0; /* unsigned: the value wraps without overflow */
  for (; *s != 0; ++s) {
    /* Only ASCII digits pass; a sign, a space or a full-width digit ends the parse, and the digits
       read so far are discarded. */
    if (*s < '0' || *s > '9') {
      *value = 0;
      return -1;
    }
    result = result * 10u + (unsigned int)(*s - '0');
  }
  *value = (int)result;
  return 0;
}

int convertToUni(unsigned short* dst, size_t capacity, const char* src) {
  size_t length = strlen(src);
  if (length >= capacity) {
    if (capacity > 0) dst[0] = 0;
    return TV_ERR_NO_MEMORY;
  }
  /* The cast prevents sign extension where char is signed: byte 0xE9 must become 0x00E9, not
     0xFFE9. */
  for (size_t i = 0; i < length; ++i) dst[i] = (unsigned char)src[i];
  dst[length] = 0;
  return 0;
}
