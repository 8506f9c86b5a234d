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

/* A delimiter table is nine units: [0] 1 when the names the directory
   client hands back carry their types ("CN=admin.O=org"), 0 when they come
   typeless ("admin.org"); [1] 1; [2] and [3] the separator; [4] the unit
   that joins the parts of a relative name; [5] the unit between a type and
   its value; [6] the wildcard; [7] the escape; [8] 0. */
enum {
  DELIMS_TYPED = 0,
  DELIMS_SEPARATOR = 2,
  DELIMS_PART_JOIN = 4,
  DELIMS_TYPE_MARK = 5,
  DELIMS_WILDCARD = 6,
  DELIMS_ESCAPE = 7
};

/* The units 1, 1, '.', '.', '+', '=', '*', '\\' and 0. */
extern const uint16_t DotDelims[9];
/* As DotDelims, but names come back typeless: 0, 1, '.', '.', '+', '=',
   '*', '\\', 0. */
extern const uint16_t TypelessDotDelims[9];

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
