// The connection to the server's language library, loaded by name at the
// first VLTInit and released at the last VLTExit. While it is connected the
// engine's texts come from the server's catalogues; otherwise from the
// built-in English table. Connect and release run under the engine's usage
// mutex; the function table is read by the running job only.
#pragma once
#include <cstdarg>
#include <cstdint>

#include "verbarium/verbarium.h"

namespace vault {

struct LangLibrary {
  bool connected = false;
  int (*init)() = nullptr;
  int (*clean)() = nullptr;
  int (*getSystemCharSet)(char*) = nullptr;
  int (*getSystemLangID)(char*) = nullptr;
  int (*registerResourcePath)(const char*) = nullptr;
  int (*openSession)(const char*, const char*, const char*, uint64_t*) = nullptr;
  int (*closeSession)(uint64_t) = nullptr;
  int (*requestUTF8Message)(uint64_t, int32_t, uint32_t*, char*) = nullptr;
  int (*vformatMessages)(uint64_t, uint32_t, uint32_t*, char*, const char*, va_list) = nullptr;
  int (*requestErrorMessage)(uint64_t, int32_t, uint32_t*, char*) = nullptr;
  int (*registerBuiltInMsgTable)(const char*, const VerbMessageTable*) = nullptr;
  int (*deregisterBuiltInMsgTable)(const char*) = nullptr;
};

const LangLibrary& Lang();
// true when connected; a failed attempt leaves nothing held.
bool ConnectLanguageLibrary();
void ReleaseLanguageLibrary();

}  // namespace vault
