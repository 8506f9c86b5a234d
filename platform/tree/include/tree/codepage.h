// Conversion between UTF-16 and the server's local code page, which here is
// UTF-8.
//
// The first four arguments select a conversion table in the server's
// interface; this server has one table and ignores them. size is the size
// of the target in bytes, terminator included. Text that cannot be
// converted (a lone surrogate, bytes that are not UTF-8) gives
// DS_ERR_INVALID; a target too small gives DS_ERR_BUFFER_TOO_SMALL. On
// failure the target holds an empty text when it has room for one. Pure
// functions, thread-safe.
#pragma once
#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

int UniToLocal(uint64_t table, uint32_t flags, uint32_t reserved1, uint32_t reserved2,
               const uint16_t* source, size_t size, char* target);
int UniFromLocal(uint64_t table, uint32_t flags, uint32_t reserved1, uint32_t reserved2,
                 const char* source, size_t size, uint16_t* target);

#ifdef __cplusplus
}
#endif
