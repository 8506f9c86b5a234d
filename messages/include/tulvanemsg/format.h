// Message formatting with positional placeholders ("%s[1]", "%d[2]", ...).
//
// The types string holds one letter per argument, in argument order: s text,
// d int, e error code (int), m message number (int), l 64-bit long, f double,
// U UCS-2 text; null means no arguments. Any other letter returns
// TVMSG_E_BAD_TYPE before anything is published. The language manager does
// the formatting; the result comes in the session's code page (UCS-2 for the
// UCS2 pair). WithID forms take message msgID of the session's module as the
// format. Result forms as in messages.h; the String forms always append two
// NUL bytes, the UCS-2 form one 16-bit NUL.
//
// Thread-safety: stateless; the argument list is consumed on the calling
// thread.
#pragma once

#include <stdarg.h>

#include "tulvanemsg/messages.h"

TVMSG_API int _vFormatMessageBinary(void* session, KelBinary* out, bool addXMLTags,
                                    bool outputUCS2, char* types, char* format, va_list args);
TVMSG_API int _vFormatMessageBinaryWithID(void* session, KelBinary* out, bool addXMLTags,
                                          char* types, unsigned int msgID, va_list args);

extern "C" {
TVMSG_API int formatMessageString(void* session, int* length, char* buffer, bool addXMLTags,
                                  const char* types, const char* format, ...);
TVMSG_API int vFormatMessageString(void* session, int* length, char* buffer, bool addXMLTags,
                                   const char* types, const char* format, va_list args);
TVMSG_API int formatMessageBinary(void* session, KelBinary* out, bool addXMLTags,
                                  const char* types, const char* format, ...);
TVMSG_API int vFormatMessageBinary(void* session, KelBinary* out, bool addXMLTags,
                                   const char* types, const char* format, va_list args);
TVMSG_API int formatMessageBuffer(void* session, tVBBuffer* out, bool addXMLTags,
                                  const char* types, const char* format, ...);
TVMSG_API int vFormatMessageBuffer(void* session, tVBBuffer* out, bool addXMLTags,
                                   const char* types, const char* format, va_list args);
TVMSG_API int formatMessageStringWithID(void* session, int* length, char* buffer,
                                        bool addXMLTags, const char* types,
                                        unsigned int msgID, ...);
TVMSG_API int vFormatMessageStringWithID(void* session, int* length, char* buffer,
                                         bool addXMLTags, const char* types,
                                         unsigned int msgID, va_list args);
TVMSG_API int formatMessageBinaryWithID(void* session, KelBinary* out, bool addXMLTags,
                                        const char* types, unsigned int msgID, ...);
TVMSG_API int vFormatMessageBinaryWithID(void* session, KelBinary* out, bool addXMLTags,
                                         const char* types, unsigned int msgID, va_list args);
TVMSG_API int formatMessageBufferWithID(void* session, tVBBuffer* out, bool addXMLTags,
                                        const char* types, unsigned int msgID, ...);
TVMSG_API int vFormatMessageBufferWithID(void* session, tVBBuffer* out, bool addXMLTags,
                                         const char* types, unsigned int msgID, va_list args);
// *length is in bytes. Session -1 formats without a session.
TVMSG_API int formatUCS2Message(void* session, int* length, unsigned short* buffer,
                                bool addXMLTags, const char* types, const char* format, ...);
TVMSG_API int vFormatUCS2Message(void* session, int* length, unsigned short* buffer,
                                 bool addXMLTags, const char* types, const char* format,
                                 va_list args);
}
