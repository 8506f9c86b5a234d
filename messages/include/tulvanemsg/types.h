/*
 * Plain data types and result codes of the message and reply library.
 *
 * tVBBuffer is a counted byte block without terminator, allocated by the
 * library with Pmx_malloc; whoever holds the buffer owns its data and frees
 * it with Pmx_free, unless it hands the buffer to a Buffer-form publish
 * function or as the second buffer to tVBBufferCat, which free it.
 *
 * MessageTable is a module's built-in message table: a tool keeps one in its
 * static data and registers its address with the language manager, which
 * never copies, changes or frees it. It must stay valid while registered.
 *
 * These are plain values; sharing one between threads needs the caller's own
 * ordering.
 */
#ifndef TULVANEMSG_TYPES_H
#define TULVANEMSG_TYPES_H

#include <stdint.h>

#if defined(__GNUC__)
#define TVMSG_API __attribute__((visibility("default")))
#else
#define TVMSG_API
#endif

#ifdef __cplusplus
extern "C" {
#endif

typedef struct tVBBuffer {
  int32_t length; /* bytes in data */
  char* data;     /* length bytes, no terminator; null when none */
} tVBBuffer;

#include "glossar/message_table.h"

#ifdef __cplusplus
}
#endif

/* Result codes of the library (the language manager's own codes are negative
 * numbers from -7887 down and pass through unchanged). No function of the
 * library lets an exception out: running out of memory, also inside the
 * object library, answers TVMSG_E_NO_RESOURCES. */
#define TVMSG_OK                 0
#define TVMSG_E_NO_RESOURCES     ((int)0xEB4ED001) /* event or memory cannot be had */
#define TVMSG_E_NO_ELEMENT       ((int)0xEB4ED003) /* reply element or binary cannot be made */
#define TVMSG_E_BAD_ANSWER       ((int)0xEB4ED008) /* no answer, or an error without a code */
#define TVMSG_E_BAD_QUESTION     ((int)0xEB4ED013) /* question kind other than 0, 1, 2 */
#define TVMSG_E_BUFFER_TOO_SMALL ((int)0xEB4ED014) /* length now holds the needed byte count */
#define TVMSG_E_BAD_TYPE         ((int)0xEB4ED021) /* a types letter outside s d e m l f U */
#define TVMSG_E_NOT_EXACT        ((int)0xEB4ED022) /* UTF-8 that UCS-2 cannot hold as it is */

/* Room that getSysCharSet and getSysLocale may fill, terminator included. */
#define TVMSG_SYSNAME_MAX 256

#endif /* TULVANEMSG_TYPES_H */
