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

#ifdef __cplusplus
}
#endif
