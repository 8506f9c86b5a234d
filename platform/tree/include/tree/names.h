// Comparison of directory names.
//
// A distinguished name is a list of relative names separated by the
// delimiter table's separator (DotDelims: "."); a relative name is one or
// more "type=value" or bare "value" parts joined by '+'. A delimiter that
// follows the escape character ('\\') belongs to the value. Values compare
// ignoring case (as DSuniicmp folds it), an escape counting only before a
// delimiter; types count only when both names carry one; the parts of a
// relative name may come in any order. One leading and one trailing
// separator of a distinguished name do not count. Pure functions,
// thread-safe.
#pragma once
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* 1 when the relative names are the same, else 0 (also for null names or
   a null table). delims is a table laid out as DotDelims. */
int SameRDN(const uint16_t* delims, const uint16_t* a, const uint16_t* b);

/* 1 when the distinguished names are the same, else 0. */
int SameDN(const uint16_t* delims, const uint16_t* a, const uint16_t* b);

/* Name kinds of SameNameString. */
enum {
  DS_NAME_KIND_SCHEMA = 92 /* a schema definition's name: one text, case-blind */
};

/* 1 when the names are the same under the rule of their kind, else 0
   (also for null names, differing kinds or an unknown kind). */
int SameNameString(uint32_t kindA, const uint16_t* a, uint32_t kindB, const uint16_t* b);

/* The names of the two pseudo classes of the schema, "[Anything]" and
   "[Nothing]". */
extern const uint16_t anythingName[11];
extern const uint16_t nothingName[10];

/* Units of the name buffer EnsureFullDN works in: TKC_NAME_BYTES of
   tree/tkc.h. */
enum { DS_FULL_NAME_UNITS = 257 };

/* Makes `name` (a dotted name with DotDelims, in a buffer of
   DS_FULL_NAME_UNITS units) a full name of the tree: a separator in front,
   one closing separator, and the tree name as its last component unless it
   already ends with it (bare, or typed "T="; "O=TREE" is an organisation,
   not the tree). "" and "." become "." tree ".". Returns 0;
   DS_ERR_BAD_ARGUMENT for null arguments, an empty tree name, or a tree
   name holding a separator or escape; DS_ERR_INVALID for a name without a
   terminator within the buffer, or one ending in an unpaired escape;
   DS_ERR_BUFFER_TOO_SMALL when the result
   does not fit (the name is then unchanged). */
int EnsureFullDN(uint16_t* name, const uint16_t* treeName);

#ifdef __cplusplus
}
#endif
