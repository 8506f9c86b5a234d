// Conversions between a session's local code page, UCS-2 and UTF-8.
//
// The language manager converts; the directions with a local side need a
// session. Inputs are required and terminated (a NUL byte, or a 16-bit NUL
// for UCS-2). The noMap and escape arguments are accepted for the callers'
// sake and not sent: the language manager's defaults apply. String forms take
// the capacity in bytes in *length and append one NUL byte (one 16-bit NUL
// for UCS-2 results); an empty result leaves length and buffer untouched.
// UTF-8 that UCS-2 cannot hold as it is (a character above U+FFFF, a
// malformed sequence) is refused with TVMSG_E_NOT_EXACT by the String form
// before anything is converted.
//
// Thread-safety: stateless; any thread may call at any time.
#pragma once

#include "tulvanemsg/messages.h"

extern "C" {
TVMSG_API int localToUnicodeString(void* session, unsigned short noMap, char escape,
                                   const char* text, int* length, unsigned short* buffer);
TVMSG_API int localToUnicodeBinary(void* session, unsigned short noMap, char escape,
                                   const char* text, KelBinary* out);
TVMSG_API int localToUnicodeBuffer(void* session, unsigned short noMap, char escape,
                                   const char* text, tVBBuffer* out);

TVMSG_API int unicodeToLocalString(void* session, char noMap, unsigned short escape,
                                   const unsigned short* text, int* length, char* buffer);
TVMSG_API int unicodeToLocalBinary(void* session, char noMap, unsigned short escape,
                                   const unsigned short* text, KelBinary* out);
TVMSG_API int unicodeToLocalBuffer(void* session, char noMap, unsigned short escape,
                                   const unsigned short* text, tVBBuffer* out);

TVMSG_API int utf8ToUnicodeString(const char* text, int* length, unsigned short* buffer);
TVMSG_API int utf8ToUnicodeBinary(const char* text, KelBinary* out);
TVMSG_API int utf8ToUnicodeBuffer(const char* text, tVBBuffer* out);

TVMSG_API int unicodeToUtf8String(const unsigned short* text, int* length, char* buffer);
TVMSG_API int unicodeToUtf8Binary(const unsigned short* text, KelBinary* out);
TVMSG_API int unicodeToUtf8Buffer(const unsigned short* text, tVBBuffer* out);

TVMSG_API int localToUtf8String(void* session, char noMap, char escape, const char* text,
                                int* length, char* buffer);
TVMSG_API int localToUtf8Binary(void* session, char noMap, char escape, const char* text,
                                KelBinary* out);
TVMSG_API int localToUtf8Buffer(void* session, char noMap, char escape, const char* text,
                                tVBBuffer* out);

TVMSG_API int utf8ToLocalString(void* session, char noMap, char escape, const char* text,
                                int* length, char* buffer);
TVMSG_API int utf8ToLocalBinary(void* session, char noMap, char escape, const char* text,
                                KelBinary* out);
TVMSG_API int utf8ToLocalBuffer(void* session, char noMap, char escape, const char* text,
                                tVBBuffer* out);
}
