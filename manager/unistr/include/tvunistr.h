/*
 * UTF-16 helpers: measure, copy, compare, search and convert NUL-terminated
 * strings of 16-bit units (the directory's names are UCS-2), with a fixed
 * one-unit-to-one-unit case fold for comparisons that ignore case.
 *
 * Lengths are counted in units, sizes in bytes. The helpers keep no state;
 * any thread may call them at any time. Arguments are not checked beyond what
 * each comment says.
 *
 * Every deliverable that needs them builds in its own copy; the copies are
 * hidden unless the deliverable is built to export them (TVHELPERS_EXPORT).
 */
#ifndef TVUNISTR_H
#define TVUNISTR_H

#include <stddef.h>

#include "tvhelpers_api.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Units before the terminator. */
TVHELPERS_API size_t my_DSunilen(const unsigned short* s);
/* (length + 1) * 2 bytes; 0 for null. */
TVHELPERS_API size_t my_DSunisize(const unsigned short* s);
/* Copies the source with its terminator; the destination must hold
 * my_DSunisize(src) bytes. Returns dst. */
TVHELPERS_API unsigned short* my_DSunicpy(unsigned short* dst, const unsigned short* src);
/* Bounded copy: copies the source with its terminator when it fits in
 * `capacity` units and returns 0; otherwise writes an empty string (when
 * capacity > 0) and returns 0xEB4ED001, so a name is never cut short. */
TVHELPERS_API int my_DSunincpy(unsigned short* dst, size_t capacity,
                               const unsigned short* src);
/* Unit of a minus unit of b where they first differ or a ends (0: equal). */
TVHELPERS_API int my_DSunicmp(const unsigned short* a, const unsigned short* b);
/* As my_DSunicmp on folded units. */
TVHELPERS_API int my_DSuniicmp(const unsigned short* a, const unsigned short* b);
/* The case fold of one unit. */
TVHELPERS_API unsigned short my_DSunifold(unsigned short unit);
/* First unit equal to `value` (0 finds the terminator), or null. */
TVHELPERS_API unsigned short* my_DSunichr(const unsigned short* s, int value);
/* First occurrence of the pattern, exact units; null when either is null,
 * the pattern is empty or absent. my_DSuniindex is the same call. */
TVHELPERS_API unsigned short* my_DSunistr(const unsigned short* text,
                                          const unsigned short* pattern);
TVHELPERS_API unsigned short* my_DSuniindex(const unsigned short* text,
                                            const unsigned short* pattern);
/* LAST occurrence of the pattern, compared through the case fold; null when
 * either is null or empty, or the pattern is longer than the text. */
TVHELPERS_API unsigned short* my_wcsistr(const unsigned short* text,
                                         const unsigned short* pattern);
/* Decimal digits only: 0 and the value (wrapping at 32 bits; the empty
 * string gives 0); -1 and value 0 at the first other unit. */
TVHELPERS_API int unistrtoint(const unsigned short* s, int* value);
/* Widens each byte into one unit (bytes 0x80-0xFF as U+0080-U+00FF) with a
 * terminator. Returns 0; when the text does not fit in `capacity` units it
 * writes an empty string (capacity > 0) and returns 0xEB4ED001. */
TVHELPERS_API int convertToUni(unsigned short* dst, size_t capacity, const char* src);

#ifdef __cplusplus
}
#endif

#endif /* TVUNISTR_H */
