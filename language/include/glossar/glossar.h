/*
 * libglossar: the language manager.
 *
 * The module owns the message catalogues and language sessions of the
 * toolbox. Other deliverables reach it only through events whose action is
 * "kastrin.glossar." followed by a method name; the host starts it with
 * GlossarInit and stops it with GlossarDestroy. The TVBLM functions below are
 * the module's own programming interface, which the event methods are built
 * on; they are exported for completeness and for tests.
 *
 * Session handles are opaque numbers issued from the module's session table;
 * they are never addresses. A handle that is not open (never issued, already
 * closed, or made up) is refused with GLS_ERR_BAD_SESSION.
 *
 * Output buffers: the caller passes a buffer and a pointer to a 64-bit size
 * that holds the capacity in bytes on entry and the number of bytes produced
 * on return. GLS_ERR_BUFFER_TOO_SMALL reports the size of the text without
 * its terminator; the text needs 2 bytes more.
 *
 * Thread safety: every function may be called from any thread once the
 * module is started. Session operations are serialised by one session lock;
 * the language provider callback is called with no lock held, so it may
 * re-enter the module.
 */
#ifndef GLOSSAR_GLOSSAR_H
#define GLOSSAR_GLOSSAR_H

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#if defined(__GNUC__)
#define GLS_API __attribute__((visibility("default")))
#else
#define GLS_API
#endif

/* Result codes; 0 is success. Codes of libkelintl pass through unchanged. */
enum {
  GLS_OK = 0,
  GLS_ERR_NOT_INITIALISED = -7887,    /* the module is not started */
  GLS_ERR_NO_TEXT = -7888,            /* no text for the number (or "DummyModuleName") */
  GLS_ERR_MODULE_UNAVAILABLE = -7889, /* neither a catalogue nor a built-in table */
  GLS_ERR_BUFFER_TOO_SMALL = -7890,   /* the size needed (without terminator) is reported */
  GLS_ERR_NO_ERROR_MESSAGE = -7891,   /* the error code has no message */
  GLS_ERR_MISSING_PARAMETER = -7892,
  GLS_ERR_BAD_MODULE_NAME = -7893,    /* module name empty or longer than 255 */
  GLS_ERR_BAD_CHARSET = -7894,        /* charset empty or longer than 35 */
  GLS_ERR_BAD_LANGUAGE_ID = -7895,    /* language not two ASCII letters, or country neither
                                         empty nor two ASCII letters */
  GLS_ERR_BAD_SESSION = -7896,        /* the handle is not an open session */
  GLS_ERR_NO_CATALOGUE = -7897,
  GLS_ERR_UNKNOWN_MODULE = -7898,
  GLS_ERR_NO_MEMORY = -7899,
  GLS_ERR_FORMAT_TOO_SMALL = -7991,   /* the formatter's output did not fit */
  GLS_ERR_NO_FORMAT = -7993,
  GLS_ERR_MESSAGE_RANGE = -7994       /* number 0 or beyond the built-in table */
};

/* Two-letter language and country, each NUL-terminated; empty country: none.
 * Both are ASCII letters: every function that takes a language ID refuses
 * any other with GLS_ERR_BAD_LANGUAGE_ID (TVBLMIsLanguageAvailable answers 0),
 * before it looks for a catalogue file. */
typedef struct LanguageID {
  char language[3];
  char country[3];
} LanguageID;

#include "glossar/message_table.h"

/* Session handle: an opaque number, never 0. */
typedef uint64_t TVBLMSession;
/* Stands for "no session" in vpFormatMessagesToUCS2. */
#define TVBLM_NO_SESSION ((TVBLMSession)-1)

/* Language provider: fills up to 20 language ID texts (6-byte buffers) and up
 * to 20 charset names (36-byte buffers), each list ended by an empty text; 21
 * buffers of each kind are passed. */
typedef int (*TVBLMLangProvider)(uint32_t connection, void* passThru,
                                 char (*languages)[6], char (*charsets)[36]);

/* One record of a message file list, ended by a record whose path is null. */
typedef struct TVBLMMsgFile {
  LanguageID id;
  const char* path;
} TVBLMMsgFile;

/* No function below lets an exception out: running out of memory answers
 * GLS_ERR_NO_MEMORY (GlossarInit: null, after undoing the start;
 * TVBLMIsLanguageAvailable: 0). */

/* ---- module entry points (found by name by the host) ---- */
GLS_API void* GlossarInit(void);
GLS_API void GlossarDestroy(void);

/* ---- system and registration ---- */
GLS_API int TVBLMGetSystemCharSet(char* out, size_t capacity);
GLS_API int TVBLMGetSystemLocale(char* out, size_t capacity);
GLS_API int TVBLMGetSystemLangID(LanguageID* out);
GLS_API int TVBLMRegisterResourcePath(const char* directory);
GLS_API int TVBLMSetLangProviderCB(TVBLMLangProvider callback);
GLS_API int TVBLMRegisterMsgFiles(const char* module, const TVBLMMsgFile* files);
GLS_API int TVBLMRegisterBuiltInMsgTable(const char* module, const MessageTable* table);
/* Drops the module's built-in table; call it before the module that owns the
 * table is unloaded. Once it returns, no thread reads the table any more. */
GLS_API int TVBLMDeregisterBuiltInMsgTable(const char* module);

/* ---- sessions ---- */
GLS_API int TVBLMOpenSession(int connection, const char* module, TVBLMSession* out);
GLS_API int TVBLMOpenSessionWithPassThru(int connection, void* passThru, const char* module,
                                         TVBLMSession* out);
GLS_API int TVBLMOpenSessionWithLangID(const LanguageID* id, const char* charset,
                                       const char* module, TVBLMSession* out);
GLS_API int TVBLMGetSessionCharSet(TVBLMSession session, char* out, size_t capacity);
GLS_API int TVBLMGetSessionLangID(TVBLMSession session, LanguageID* out);
GLS_API int TVBLMCloseSession(TVBLMSession session);

/* ---- messages ---- */
GLS_API int TVBLMRequestMessage(TVBLMSession session, int number, uint64_t* size, void* output);
GLS_API int TVBLMRequestUTF8Message(TVBLMSession session, int number, uint64_t* size,
                                    char* output);
/* The stored text itself; valid while its catalogue stays loaded or its
 * built-in table registered. */
GLS_API int TVBLMRequestUTF8MessagePtr(TVBLMSession session, int number, const char** text);
GLS_API int TVBLMRequestErrorMessage(TVBLMSession session, int code, uint64_t* size,
                                     void* output);
GLS_API int TVBLMRequestUTF8ErrorMessage(TVBLMSession session, int code, uint64_t* size,
                                         char* output);

/* ---- formatting ----
 * `format` is UTF-8 with positional placeholders ("%s[1]", "%d[2]", "%U[1]");
 * args holds argCount pointers and types one letter per argument (s/c/e/m
 * UTF-8 text, U UCS-2 text, d int32, l int64, f double). A placeholder beyond
 * the arguments or of another type is an error, never a read. */
GLS_API int vpFormatMessages(TVBLMSession session, int addXMLTags, uint64_t* size, void* output,
                             const char* format, int argCount, const char* types,
                             const void* const* args);
GLS_API int vpFormatMessagesToUCS2(TVBLMSession session, int addXMLTags, uint64_t* size,
                                   uint16_t* output, const char* format, int argCount,
                                   const char* types, const void* const* args);

/* ---- conversions (the session's charset is the local code page) ---- */
GLS_API int TVBLMConvertLocalToUnicode(TVBLMSession session, uint16_t noMap, char escape,
                                       const char* input, uint64_t* size, uint16_t* output);
GLS_API int TVBLMConvertUnicodeToLocal(TVBLMSession session, char noMap, uint16_t escape,
                                       const uint16_t* input, uint64_t* size, char* output);
GLS_API int TVBLMConvertLocalToUtf8(TVBLMSession session, char noMap, char escape,
                                    const char* input, uint64_t* size, char* output);
GLS_API int TVBLMConvertUtf8ToLocal(TVBLMSession session, char noMap, char escape,
                                    const char* input, uint64_t* size, char* output);
GLS_API int TVBLMConvertUnicodeToUtf8(const uint16_t* input, uint64_t* size, char* output);
GLS_API int TVBLMConvertUtf8ToUnicode(const char* input, uint64_t* size, uint16_t* output);

/* ---- UCS-2 strings ---- */
GLS_API size_t TVBLMUCS2strlen(const uint16_t* s);
GLS_API uint16_t* TVBLMUCS2strcpy(uint16_t* dst, const uint16_t* src);
GLS_API uint16_t* TVBLMUCS2strcat(uint16_t* dst, const uint16_t* src);
GLS_API int TVBLMUCS2strcmp(const uint16_t* a, const uint16_t* b);

/* ---- languages ---- */
/* A list ended by an entry with an empty language; free it with TVBLMFree. */
GLS_API int TVBLMListAvailableLanguages(const char* module, LanguageID** out);
GLS_API int TVBLMFree(void* block);
GLS_API int TVBLMIsLanguageAvailable(const char* module, const LanguageID* id);

#ifdef __cplusplus
}
#endif

#endif /* GLOSSAR_GLOSSAR_H */
