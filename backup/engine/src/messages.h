// The engine's built-in English message table ("vaultcore", 76 texts with
// positional placeholders) and the mapping of engine codes to messages.
#pragma once
#include "verbarium/verbarium.h"

namespace vault {

enum { kMessageCount = 76 };

const VerbMessageTable* BuiltInTable();
// The English text of message n, or "" for a number outside 1..76.
const char* EnglishText(int number);
// Message number of an engine code: 42 - code for -1..-28, 71 for -755,
// 0 for every other code.
int MessageOfCode(int code);
// English text of a directory code a restore ends with (-6034), or nullptr.
const char* DirectoryCodeText(int code);

}  // namespace vault

extern "C" const VerbMessageTable* vaultcoreGetBuiltInMsgTable(void);
