// UTF-16 length, copy and comparison.
#include "tree/unitext.h"

extern "C" const uint16_t DotDelims[9] = {1, 1, '.', '.', '+', '=', '*', '\\', 0};
extern "C" const uint16_t TypelessDotDelims[9] = {0, 1, '.', '.', '+', '=', '*', '\\', 0};

// Folds one unit to lower case by fixed offsets: 0x410 becomes 0x430, 0x401 becomes 0x451. The
// skipped 0xD7 is the multiplication sign, and 0x3A2 is unassigned.
extern "C" uint16_t DSuniFold(uint16_t u) {
  if (u >= 'A' && u <= 'Z') return u + 0x20;
  if (u >= 0xC0 && u <= 0xDE && u != 0xD7) return u + 0x20;           // Latin-1
  if (u >= 0x391 && u <= 0x3A9 && u != 0x3A2) return u + 0x20;        // Greek
  if (u >= 0x410 && u <= 0x42F) return u + 0x20;                      // Cyrillic
  if (u >= 0x400 && u <= 0x40F) return u + 0x50;                      // Cyrillic with marks
  return u;
}

extern "C" size_t DSunilen(const uint16_t* text) {
  size_t n = 0;
  while (text[n]) ++n;
  return n;
}

// Counts bytes including the terminator, so a text of two units gives 6.
extern "C" size_t DSunisize(const uint16_t* text) { return (DSunilen(text) + 1) * sizeof(uint16_t); }

extern "C" uint16_t* DSunicpy(uint16_t* target, const uint16_t* source) {
  size_t i = 0;
  do {
    target[i] = source[i];
  } while (source[i++]);
  return target;
}

// The sign follows the unit values, and a proper prefix sorts first because its terminator is 0.
extern "C" int DSunicmp(const uint16_t* a, const uint16_t* b) {
  while (*a && *a == *b) ++a, ++b;
  return static_cast<int>(*a) - static_cast<int>(*b);
}

// Testing only *a is enough: if b ends first, its 0 folds to 0 and differs from a's unit.
extern "C" int DSuniicmp(const uint16_t* a, const uint16_t* b) {
  while (*a && DSuniFold(*a) == DSuniFold(*b)) ++a, ++b;
  return static_cast<int>(DSuniFold(*a)) - static_cast<int>(DSuniFold(*b));
}

// Lengths are explicit, so neither text needs a terminator and 0 units are compared like the
// others.
extern "C" int SameCIString(const uint16_t* a, size_t aLength, const uint16_t* b, size_t bLength) {
  if (aLength != bLength) return 0;
  for (size_t i = 0; i < aLength; ++i)
    if (DSuniFold(a[i]) != DSuniFold(b[i])) return 0;
  return 1;
}
