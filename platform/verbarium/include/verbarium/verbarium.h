// libverbarium: the directory server's own language library. Modules load it
// by name, register a built-in message table and resource directories, open
// sessions for a language and fetch numbered texts, formatted with
// positional placeholders such as "%s[1]" and "%02d[2]".
//
// Texts come from catalogue files found in the registered resource
// directories, named <module>_<language>.msg or
// <module>_<language>_<country>.msg, one message a line: the number, a tab,
// the text ("\n" and "\\" written as escapes). A module without a catalogue
// for the session's language is served from its built-in table. Error texts
// of directory codes come from the catalogue of the module "common".
//
// Only UTF-8 output is offered; a session for another code page is refused.
// Sessions are numbers looked up in the library's table.
//
// Thread-safety: every function may be called from any thread; one lock
// guards the library's state. Registered tables and paths must stay valid
// while registered.
#pragma once
#include <stdarg.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

// A module's built-in table: count + 2 text pointers, entries 0 and count + 1
// null, entry n the UTF-8 text of message n.
typedef struct VerbMessageTable {
  const char* module;
  const char* version;
  char language[4];
  char country[4];
  int32_t count;
  const char* const* messages;
} VerbMessageTable;

enum {
  VERB_ERR_ARGUMENT = -1,
  VERB_ERR_NOT_FOUND = -2,
  VERB_ERR_NOT_STARTED = -3,
  VERB_ERR_BUFFER = -4,     // the text did not fit; the buffer holds it cut, NUL-terminated
  VERB_ERR_CODEPAGE = -5
};

int LMInit(void);
int LMClean(void);
// codePage: at least 50 bytes. The system's code page, from LANG ("UTF-8" when unset).
int LMGetSystemCharSet(char* codePage);
// languageId: 6 bytes, language at 0 and country at 3, each NUL-terminated
// ("en" and "" when LANG is unset or "C"/"POSIX").
int LMGetSystemLangID(char* languageId);
int LMRegisterResourcePath(const char* path);
int LMOpenSessionWithLangID(const char* languageId, const char* codePage, const char* module,
                            uint64_t* session);
int LMCloseSession(uint64_t session);
// *size: in, the buffer size; out, the text length.
int LMRequestUTF8Message(uint64_t session, int32_t number, uint32_t* size, char* buffer);
int LMvFormatMessages(uint64_t session, uint32_t flags, uint32_t* size, char* output,
                      const char* format, va_list arguments);
int LMRequestErrorMessage(uint64_t session, int32_t code, uint32_t* size, char* buffer);
int LMRegisterBuiltInMsgTable(const char* module, const VerbMessageTable* table);
int LMDeregisterBuiltInMsgTable(const char* module);

#ifdef __cplusplus
}
#endif
