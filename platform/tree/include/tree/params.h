// Configuration values of the directory server.
//
// GetParam copies the value of a configuration key (for example
// "q7r.server.libdir") into the caller's buffer, NUL-terminated, writing at
// most `size` bytes. It returns 0 when the key has a value that fits, -1 when
// the key is unknown, -2 when the value does not fit (the buffer then holds an
// empty string). Thread-safe.
#pragma once
#include <stddef.h>

#ifdef __cplusplus
extern "C" {
#endif

int GetParam(const char* name, char* value, size_t size);

#ifdef __cplusplus
}
#endif
