// UTF-16 text helpers of the directory utility library: length, copy,
// comparison with and without case, and the delimiter table that the
// directory client takes with every base name.
//
// Texts are arrays of 16-bit units ended by a 0 unit. The case-blind
// comparisons fold one unit to one unit: ASCII, Latin-1, Greek and Cyrillic
// capitals to their small letters. Pure functions, thread-safe.
#pragma once
#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* The units 1, 1, '.', '.', '+', '=', '*', '\\' and 0. */
extern const uint16_t DotDelims[9];

size_t DSunilen(const uint16_t* text);       /* units, terminator excluded */
size_t DSunisize(const uint16_t* text);      /* bytes, terminator included */
uint16_t* DSunicpy(uint16_t* target, const uint16_t* source);
/* Unit a minus unit b at the first difference (0 when equal). */
int DSunicmp(const uint16_t* a, const uint16_t* b);
/* As DSunicmp on folded units. */
int DSuniicmp(const uint16_t* a, const uint16_t* b);
/* The unit folded to its small letter, or itself. */
uint16_t DSuniFold(uint16_t unit);

/* 1 when the two texts of the given lengths (in units) are equal ignoring
   case, else 0. */
int SameCIString(const uint16_t* a, size_t aLength, const uint16_t* b, size_t bLength);

#ifdef __cplusplus
}
#endif
