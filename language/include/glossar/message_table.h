/* The built-in message table record that a module registers with the
 * language manager. Shared by the language manager and the message library;
 * plain C so that tool plug-ins can define their tables as static data. */
#ifndef GLOSSAR_MESSAGE_TABLE_H
#define GLOSSAR_MESSAGE_TABLE_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* A module's built-in message table, registered by address. The module keeps
 * it in its static data; the language manager never copies, changes or frees
 * it, and reads it only while it is registered. */
typedef struct MessageTable {
  const char* module;          /* informational only */
  const char* version;         /* "major.minor"; "0.0": never use catalogue files */
  char language[4];            /* two letters and NUL */
  char country[4];             /* two letters and NUL, or empty */
  int32_t count;               /* number of messages */
  const char* const* messages; /* count + 2 entries; 0 and count + 1 are null */
} MessageTable;

#ifdef __cplusplus
}
#endif

#endif
