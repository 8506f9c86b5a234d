// A module's languages: the list and the availability test.
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "interface.h"

namespace {

// Frees what the list holds on every way out, an exception's included.
struct BlockFree {
  void operator()(void* block) const { Pmx_free(block); }
};

// Calls `visit` with the language of every catalogue file of the module in
// every resource directory, in list order, until it answers true.
template <class Visit>
bool ForEachCatalogueFile(const char* module, Visit visit) {
  // A refused module name counts as having no files, so callers see "nothing found" rather than an
  // error.
  if (!TVBisPatternSafe(module)) return false;
  char name[256];
  TVBcopyText(name, sizeof name, module);
  std::string pattern = std::string(name) + "*.xlf";
  for (const std::string& dir : TVBregistryTableHandle->ResPathsCopy()) {
    char** files = nullptr;
    // A directory that cannot be listed is skipped, and the search goes on with the next one.
    if (TVBlistFilesInDir(dir.c_str(), pattern.c_str(), &files) != GLS_OK) continue;
    // Takes ownership before `visit` runs, because a visitor may throw, for instance when its
    // vector grows.
    std::unique_ptr<char*, FileListFree> held(files);
    bool done = false;
    for (char** f = files; *f != nullptr && !done; ++f) {
      LanguageID id;
      // File names without a recognisable language never reach the visitor.
      if (TVBextractLang(*f, &id)) done = visit(id);
    }
    if (done) return true;
  }
  return false;
}

}  // namespace

extern "C" {

// Asks the registry first and searches the directories only when it has no match. Invalid input, a
// library that is not started and an exception all answer 0.
int TVBLMIsLanguageAvailable(const char* module, const LanguageID* id) try {
  if (!TVBisStarted() || module == nullptr || !TVBisValidLangID(id)) return 0;
  if (TVBregistryTableHandle->IsLangAvailable(module, id)) return 1;
  return ForEachCatalogueFile(module, [&](const LanguageID& found) {
           return TVBisSameLangID(&found, id);
         })
             ? 1
             : 0;
} catch (...) {
  return 0;
}

int TVBLMListAvailableLanguages(const char* module, LanguageID** out) try {
  // Cleared before any check, so a caller never finds a stale pointer after a failure.
  if (out != nullptr) *out = nullptr;
  if (!TVBisStarted()) return GLS_ERR_NOT_INITIALISED;
  if (module == nullptr || out == nullptr) return GLS_ERR_MISSING_PARAMETER;
  std::vector<LanguageID> ids;
  LanguageID* registered = nullptr;
  int rc = TVBregistryTableHandle->ListAvailableLangs(module, &registered);
  // Only lack of memory ends the call. After other results the catalogue files are still searched,
  // since a module may have languages there alone.
  if (rc == GLS_ERR_NO_MEMORY) return rc;
  if (registered != nullptr) {
    std::unique_ptr<LanguageID, BlockFree> held(registered);
    // The entries are copied out up to the one with an empty language; `held` then frees the
    // registry's block.
    for (LanguageID* p = registered; p->language[0] != '\0'; ++p) ids.push_back(*p);
  }
  // Answers false for new and known languages alike, so that no directory is left out. With "en"
  // registered and files for "en", "de" and "de", the list becomes "en", "de".
  ForEachCatalogueFile(module, [&](const LanguageID& found) {
    for (const LanguageID& known : ids) {
      if (TVBisSameLangID(&known, &found)) return false;
    }
    ids.push_back(found);
    return false;
  });
  auto* list = static_cast<LanguageID*>(TVBAlloc(sizeof(LanguageID) * (ids.size() + 1)));
  if (list == nullptr) return GLS_ERR_NO_MEMORY;
  // An empty vector may have a null data pointer, which must not be given to memcpy.
  if (!ids.empty()) std::memcpy(list, ids.data(), sizeof(LanguageID) * ids.size());
  *out = list;
  return GLS_OK;
} catch (...) {
  return GLS_ERR_NO_MEMORY;
}

// Releases blocks handed out by this interface, such as the language list. It does nothing but
// report an error when the library is not started, so lists have to be freed before shutdown.
int TVBLMFree(void* block) {
  if (!TVBisStarted()) return GLS_ERR_NOT_INITIALISED;
  Pmx_free(block);
  return GLS_OK;
}

}  // extern "C"
