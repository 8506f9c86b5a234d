// Message sessions, system code page and locale, and message lookup.
//
// Every function builds one event for the language manager, publishes it on
// the calling thread and reads the answer from the same event. Session
// handles are the language manager's numbers carried in a void*: the library
// never looks behind them, and the language manager refuses unknown ones.
//
// Results reach the caller in three forms. String: a caller buffer with its
// capacity in bytes in *length; on success the text, a terminator (two NUL
// bytes for message texts) and *length = the text's byte count; when the text
// and terminator do not fit, *length = the text's byte count, the terminator
// is written at the start as far as it fits and the result is
// TVMSG_E_BUFFER_TOO_SMALL, so the caller can retry with a bigger buffer.
// Binary: a KelBinary that refers to the answer's result element. Buffer: a
// new Pmx_malloc block that the caller owns.
//
// Thread-safety: the library keeps no state besides modHandle and resHandle;
// any thread may call any function at any time.
#pragma once

#include <stdarg.h>

#include "kelobj/classes.h"
#include "pmx/pmx.h"
#include "tulvanemsg/types.h"

// Inside the library the two globals bind to its own copies even when another
// module exports the same names.
#ifdef TULVANEMSG_BUILD
#define TVMSG_DATA __attribute__((visibility("protected")))
#else
#define TVMSG_DATA TVMSG_API
#endif

extern "C" {
// The library's libpmx module handle and memory tag; null unless Init ran.
TVMSG_DATA extern Pmx_ModHandle_t* modHandle;
TVMSG_DATA extern Pmx_MemTag_t* resHandle;
}

// Starts libpmx for the module and takes the memory tag; the address of
// resHandle, or null (after Clean) on failure.
TVMSG_API Pmx_MemTag_t** Init(long moduleHandle);
TVMSG_API void Clean();
TVMSG_API int loclen(char* text);
TVMSG_API int unilen(unsigned short* text);  // 16-bit units before the 16-bit NUL
TVMSG_API int utf8len(char* text);
// The language manager's code in an answer: 0 without "GLSMGR:XError",
// TVMSG_E_BAD_ANSWER for an empty answer or an error without "ErrorCode".
TVMSG_API int msgAPIGetLangMgrError(KelDOMElement answer);
TVMSG_API int _getMessageBinary(void* session, unsigned int msgID, bool utf8, KelBinary* out);
TVMSG_API int _getMessageString(void* session, unsigned int msgID, bool utf8,
                                unsigned int* length, void* buffer);

extern "C" {
// Copy the server's code page name or locale with its NUL into `buffer`,
// which must hold TVMSG_SYSNAME_MAX bytes; a longer name is refused with
// TVMSG_E_BUFFER_TOO_SMALL and the buffer is left untouched.
TVMSG_API int getSysCharSet(char* buffer);
TVMSG_API int getSysLocale(char* buffer);

TVMSG_API int openSession(int connection, const char* moduleName, void** session);
TVMSG_API int openSessionWithLangID(const char* langID, const char* charSet,
                                    const char* moduleName, void** session);
TVMSG_API int closeSession(void* session);

// Message msgID of the session's module, in the session's code page (UTF-8
// for getUtf8MessageString). An empty text leaves length and buffer alone.
TVMSG_API int getMessageString(void* session, unsigned int msgID, unsigned int* length,
                               char* buffer);
TVMSG_API int getUtf8MessageString(void* session, unsigned int msgID, unsigned int* length,
                                   char* buffer);
TVMSG_API int getMessageBinary(void* session, unsigned int msgID, KelBinary* out);
TVMSG_API int getMessageBuffer(void* session, unsigned int msgID, tVBBuffer* out);
// As UCS-2 with one 16-bit NUL; *length is the capacity in bytes.
TVMSG_API int getUCS2MessageString(void* session, unsigned int msgID, unsigned int* length,
                                   unsigned short* buffer);

// The text of a directory or toolbox error code (open the session on the
// module "common"). A code that has no text gets a generic text naming it.
TVMSG_API int getErrMessageString(void* session, int code, int* length, char* buffer);
TVMSG_API int getErrMessageBinary(void* session, int code, KelBinary* out);
TVMSG_API int getErrMessageBuffer(void* session, int code, tVBBuffer* out);
}
