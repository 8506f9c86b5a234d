// Helpers shared by the files of the function interface.
#pragma once

#include <cstdint>

#include "glossar/glossar.h"
#include "registry.h"
#include "sessions.h"
#include "state.h"

inline bool TVBisStarted() { return TVBglossarInitialized.load() == 1; }

// Empties a failed output: its first two bytes (when it has them) and the size.
void TVBemptyOutput(void* output, uint64_t* size);
// Delivers a UTF-8 text: -7890 with the length when the capacity is below
// length + 2, else the text with its NUL and the length.
int TVBdeliverUtf8(const char* text, uint64_t* size, char* output);
// Delivers a UTF-8 text in the session's charset.
int TVBdeliverInCharset(const sessionContext* session, const char* text, uint64_t* size,
                        void* output);
