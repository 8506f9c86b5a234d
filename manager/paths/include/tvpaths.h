/*
 * Install path helpers: derive the server's module directories, the
 * toolbox's configuration and resource directories and the server's data
 * directory from the directory server's configuration (GetParam) and the
 * environment variable AXD_MODULES_DIR.
 *
 * Each helper writes a NUL-terminated path without a trailing "/" into the
 * caller's buffer, which holds TVPATH_BUFFER_SIZE bytes unless a length is
 * passed. A path that would not fit is refused (TVPATH_ERR_TOO_LONG, buffer
 * emptied), never cut short into another path. After any failure the buffer
 * must not be used.
 *
 * The helpers keep no state and read the configuration afresh on every call;
 * any thread may call them at any time.
 */
#ifndef TVPATHS_H
#define TVPATHS_H

#include <stddef.h>

#include "tvhelpers_api.h"

#ifdef __cplusplus
extern "C" {
#endif

#define TVPATH_BUFFER_SIZE 1024
#define TVPATH_ERR_TOO_LONG ((int)0xEB4ED001u) /* does not fit the buffer */
#define TVPATH_ERR_NO_PATH  ((int)0xEB4ED006u) /* null buffer, no library dir */

/* Returns 0; the helpers need no initialisation. */
TVHELPERS_API int GetTulvanePathInit(void);
/* The server library directory: the first entry of "q7r.server.libdir" (a
 * ":"-separated list) under which "axd-modules/tulvane" exists. 0 or -1.
 * The buffer must hold at least 999 bytes. */
TVHELPERS_API int GetArboLibPath(char* buffer);
/* $AXD_MODULES_DIR, else the library directory + "/axd-modules". */
TVHELPERS_API int GetAXDLibPath(char* buffer);
/* The modules directory + "/tulvane", within `length` bytes. */
TVHELPERS_API int GetTulvaneLibPath(char* buffer, size_t length);
/* The modules directory + "/tulvane/tvtools", within `length` bytes. */
TVHELPERS_API int GettvToolsLibPath(char* buffer, size_t length);
/* The library directory + "/axd-modules/tulvane/config" (never the variable). */
TVHELPERS_API int GetTulvaneConfigPath(char* buffer);
/* The library directory + "/axd-modules/tulvane/res" (never the variable). */
TVHELPERS_API int GetTulvaneResPath(char* buffer);
/* "q7r.server.vardir" as it is; 0 with an empty buffer when the server has
 * no data directory. */
TVHELPERS_API int GetTulvaneDIBPath(char* buffer);

#ifdef __cplusplus
}
#endif

#endif /* TVPATHS_H */
