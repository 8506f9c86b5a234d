// System queries and registrations of the function interface.
#include <cstring>

#include "interface.h"
#include "kelintl/kelintl.h"

extern "C" {

// Gives C callers the system queries and registrations, passing the work on to the kelintl
// library, the registry or the session table. The functions written as try blocks turn an
// exception from below into GLS_ERR_NO_MEMORY, so that it does not cross the C boundary. Those
// that use a table handle ask TVBisStarted first, before they look at their arguments; the system
// queries and the UCS-2 functions make no such check.
int TVBLMGetSystemCharSet(char* out, size_t capacity) try {
  return KIGetSystemCharSet(out, capacity);
} catch (...) {
  return GLS_ERR_NO_MEMORY;
}

int TVBLMGetSystemLocale(char* out, size_t capacity) try {
  return KIGetSystemLocale(out, capacity);
} catch (...) {
  return GLS_ERR_NO_MEMORY;
}

int TVBLMGetSystemLangID(LanguageID* out) try {
  if (out == nullptr) return GLS_ERR_MISSING_PARAMETER;
  char locale[24];
  int rc = KIGetSystemLocale(locale, sizeof locale);
  if (rc != 0) return rc;
  // Both fields are emptied first because a short locale fills only part of them: "de" leaves the
  // country empty, and "C" leaves both empty and still answers GLS_OK.
  out->language[0] = out->country[0] = '\0';
  size_t length = std::strlen(locale);
  if (length >= 2) {
    std::memcpy(out->language, locale, 2);
    out->language[2] = '\0';
  }
  // The country sits at offsets 3 and 4, after the separator, so "de_AT.UTF-8" gives "de" and
  // "AT".
  if (length >= 5) {
    std::memcpy(out->country, locale + 3, 2);
    out->country[2] = '\0';
  }
  return GLS_OK;
} catch (...) {
  return GLS_ERR_NO_MEMORY;
}

int TVBLMRegisterResourcePath(const char* directory) try {
  if (!TVBisStarted()) return GLS_ERR_NOT_INITIALISED;
  return TVBregistryTableHandle->AddResPath(directory);
} catch (...) {
  return GLS_ERR_NO_MEMORY;
}

int TVBLMSetLangProviderCB(TVBLMLangProvider callback) try {
  if (!TVBisStarted()) return GLS_ERR_NOT_INITIALISED;
  return TVBsessionTableHandle->SetLangCB(callback);
} catch (...) {
  return GLS_ERR_NO_MEMORY;
}

int TVBLMRegisterMsgFiles(const char* module, const TVBLMMsgFile* files) try {
  if (!TVBisStarted()) return GLS_ERR_NOT_INITIALISED;
  if (module == nullptr || files == nullptr) return GLS_ERR_MISSING_PARAMETER;
  // Every language is checked before the first file is registered.
  for (const TVBLMMsgFile* f = files; f->path != nullptr; ++f) {
    if (!TVBisValidLangID(&f->id)) return GLS_ERR_BAD_LANGUAGE_ID;
  }
  // Stops at the first failure, with the earlier entries left registered. When a language occurs
  // twice, the later path replaces the earlier one.
  for (const TVBLMMsgFile* f = files; f->path != nullptr; ++f) {
    int rc = TVBregistryTableHandle->RegMsgFile(module, &f->id, f->path, nullptr);
    if (rc != GLS_OK) return rc;
  }
  return GLS_OK;
} catch (...) {
  return GLS_ERR_NO_MEMORY;
}

// A null table skips the language check and is stored as "no built-in table".
int TVBLMRegisterBuiltInMsgTable(const char* module, const MessageTable* table) try {
  if (!TVBisStarted()) return GLS_ERR_NOT_INITIALISED;
  // The table's language becomes the language of the sessions it serves.
  if (table != nullptr && !TVBisValidLangFields(table->language, table->country)) {
    return GLS_ERR_BAD_LANGUAGE_ID;
  }
  return TVBregistryTableHandle->RegBuiltInMsgTable(module, table);
} catch (...) {
  return GLS_ERR_NO_MEMORY;
}

int TVBLMDeregisterBuiltInMsgTable(const char* module) try {
  if (!TVBisStarted()) return GLS_ERR_NOT_INITIALISED;
  return TVBregistryTableHandle->DeregBuiltInMsgTable(module);
} catch (...) {
  return GLS_ERR_NO_MEMORY;
}

size_t TVBLMUCS2strlen(const uint16_t* s) { return KIUCS2strlen(s); }
uint16_t* TVBLMUCS2strcpy(uint16_t* dst, const uint16_t* src) { return KIUCS2strcpy(dst, src); }
uint16_t* TVBLMUCS2strcat(uint16_t* dst, const uint16_t* src) { return KIUCS2strcat(dst, src); }
int TVBLMUCS2strcmp(const uint16_t* a, const uint16_t* b) { return KIUCS2strcmp(a, b); }

}  // extern "C"
