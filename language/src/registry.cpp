// The module registry: modules, catalogue records and resource directories.
#include "registry.h"

#include <cstring>
#include <memory>
#include <new>
#include <string>
#include <vector>

#include "state.h"
#include "text_cache.h"

namespace {

// Names compare as the other texts of the module do: ASCII case ignored.
bool SameName(const char* a, const char* b) { return TVBisSameCharSet(a, b); }

// The name as a record keeps it: cut to 255 characters.
void CutName(char (&out)[256], const char* module) { TVBcopyText(out, sizeof out, module); }

// Copies before it frees, so that running out of memory leaves the old text in place.
bool ReplaceText(char** slot, const char* text) {
  char* copy = TVBStrdup(text);
  if (copy == nullptr) return false;
  Pmx_free(*slot);
  *slot = copy;
  return true;
}

}  // namespace

RegistryTable* RegistryTable::Create() {
  // Owned until complete, so that running out of memory half-way frees it.
  std::unique_ptr<RegistryTable> table(new (std::nothrow) RegistryTable);
  if (table == nullptr) return nullptr;
  table->sentinel_ = static_cast<moduleNode*>(TVBAlloc(sizeof(moduleNode)));
  if (table->sentinel_ == nullptr) return nullptr;
  // An empty list is a sentinel linked to itself. Walks end on reaching it again, and inserting
  // needs no special case for the first module.
  table->sentinel_->next = table->sentinel_->previous = table->sentinel_;
  // Takes the resource-path lock, so TVBresPathMutex must be usable before Create is called.
  if (table->AddResPath("../res") != 0) return nullptr;
  return table.release();
}

// Takes no lock: nobody else may be using the registry or a record from it by now. It also runs on
// a half-built table from Create, where the sentinel may still be null.
RegistryTable::~RegistryTable() {
  if (sentinel_ != nullptr) {
    moduleNode* m = sentinel_->next;
    while (m != sentinel_) {
      moduleNode* nextModule = m->next;
      msgFileNode* f = m->catalogues;
      while (f != nullptr) {
        msgFileNode* nextFile = f->next;
        // A catalogue attached through SetMsgTable belongs to its record and is released with it.
        // The built-in table is left alone, because the registry holds only its address.
        if (f->catalogue != nullptr) KIFreeMessages(f->catalogue);
        Pmx_free(f->file);
        Pmx_free(f->version);
        Pmx_free(f);
        f = nextFile;
      }
      Pmx_free(m);
      m = nextModule;
    }
    Pmx_free(sentinel_);
  }
  while (resPaths_ != nullptr) {
    resPathNode* next = resPaths_->next;
    Pmx_free(resPaths_);
    resPaths_ = next;
  }
}

int RegistryTable::AddResPath(const char* path) {
  if (path == nullptr) return GLS_ERR_MISSING_PARAMETER;
  LockHold hold(TVBresPathMutex);
  // Paths are compared byte for byte, so "../res" and "../res/" are two entries. A path already
  // present keeps its place in the search order.
  for (resPathNode* p = resPaths_; p != nullptr; p = p->next) {
    if (std::strcmp(p->path, path) == 0) return GLS_OK;
  }
  size_t length = std::strlen(path);
  // The node already includes one byte of path, which leaves room for the NUL: "../res" needs 7
  // bytes and adds only 6.
  auto* node = static_cast<resPathNode*>(TVBAlloc(sizeof(resPathNode) + length));
  if (node == nullptr) return GLS_ERR_NO_MEMORY;
  std::memcpy(node->path, path, length + 1);
  // Added at the front, so the newest directory is searched first and the "../res" from Create
  // last.
  node->next = resPaths_;
  resPaths_ = node;
  return GLS_OK;
}

std::vector<std::string> RegistryTable::ResPathsCopy() const {
  std::vector<std::string> paths;
  LockHold hold(TVBresPathMutex);
  for (const resPathNode* p = resPaths_; p != nullptr; p = p->next) paths.emplace_back(p->path);
  return paths;
}

// Cuts the name as the stored one was cut; otherwise a name of 300 characters would not find its
// own record. Case is ignored, so "Base" and "BASE" are one module. A null name finds nothing.
moduleNode* RegistryTable::FindModule(const char* module) const {
  if (module == nullptr) return nullptr;
  char name[256];
  CutName(name, module);
  for (moduleNode* m = sentinel_->next; m != sentinel_; m = m->next) {
    if (SameName(m->name, name)) return m;
  }
  return nullptr;
}

// Language and country must both match, ignoring case: a search for "de-AT" does not fall back to
// a record for "de".
msgFileNode* RegistryTable::FindCatalogue(const moduleNode* module, const LanguageID* id) {
  if (module == nullptr || id == nullptr) return nullptr;
  for (msgFileNode* f = module->catalogues; f != nullptr; f = f->next) {
    if (TVBisSameLangID(&f->languageID, id)) return f;
  }
  return nullptr;
}

// Callers hold the registry lock and have refused a null name, which would otherwise be added as a
// module with an empty name.
moduleNode* RegistryTable::FindOrAddModule(const char* module) {
  if (moduleNode* m = FindModule(module)) return m;
  auto* m = static_cast<moduleNode*>(TVBAlloc(sizeof(moduleNode)));
  if (m == nullptr) return nullptr;
  CutName(m->name, module);
  // Links the record in before the sentinel, at the end of the list. The sentinel's previous link
  // is changed last because the steps before it still need the old tail.
  m->previous = sentinel_->previous;
  m->next = sentinel_;
  sentinel_->previous->next = m;
  sentinel_->previous = m;
  ++moduleCount_;
  return m;
}

int RegistryTable::RegMsgFile(const char* module, const LanguageID* id, const char* file,
                              const char* version) {
  if (module == nullptr || id == nullptr) return GLS_ERR_MISSING_PARAMETER;
  LockHold hold(TVBregistryMutex);
  moduleNode* m = FindOrAddModule(module);
  if (m == nullptr) return GLS_ERR_NO_MEMORY;
  msgFileNode* f = FindCatalogue(m, id);
  if (f == nullptr) {
    f = static_cast<msgFileNode*>(TVBAlloc(sizeof(msgFileNode)));
    if (f == nullptr) return GLS_ERR_NO_MEMORY;
    TVBcopyText(f->languageID.language, sizeof f->languageID.language, id->language);
    TVBcopyText(f->languageID.country, sizeof f->languageID.country, id->country);
    f->next = m->catalogues;
    m->catalogues = f;
    // ListAvailableLangs sizes its array from this count, so it must grow with every record linked
    // in.
    ++m->catalogueCount;
  }
  // Done before the copies below, which can return early: by then a new record may already be
  // linked in.
  TVBforgetTexts();
  // A catalogue already loaded stays loaded, also when the file changes.
  if (file != nullptr && !ReplaceText(&f->file, file)) return GLS_ERR_NO_MEMORY;
  // A null file or version leaves the stored one as it was, so registering a new path without a
  // version keeps the old version text.
  if (version != nullptr && !ReplaceText(&f->version, version)) return GLS_ERR_NO_MEMORY;
  return GLS_OK;
}

int RegistryTable::RegBuiltInMsgTable(const char* module, const MessageTable* table) {
  if (module == nullptr) return GLS_ERR_MISSING_PARAMETER;
  LockHold hold(TVBregistryMutex);
  moduleNode* m = FindOrAddModule(module);
  if (m == nullptr) return GLS_ERR_NO_MEMORY;
  // Only the address is kept, so the caller's table must stay valid until it is replaced or
  // deregistered.
  m->builtIn = table;
  TVBforgetTexts();
  return GLS_OK;
}

// The module's record and its catalogues stay, so the module is still known afterwards.
int RegistryTable::DeregBuiltInMsgTable(const char* module) {
  LockHold hold(TVBregistryMutex);
  moduleNode* m = FindModule(module);
  if (m == nullptr) return GLS_ERR_UNKNOWN_MODULE;
  m->builtIn = nullptr;
  TVBforgetTexts();
  return GLS_OK;
}

int RegistryTable::ListAvailableLangs(const char* module, LanguageID** list) {
  if (list == nullptr) return GLS_ERR_UNKNOWN_MODULE;
  *list = nullptr;
  LockHold hold(TVBregistryMutex);
  moduleNode* m = FindModule(module);
  if (m == nullptr) return GLS_ERR_UNKNOWN_MODULE;
  // Two entries more than the catalogues: one for the built-in table and one for the zeroed end.
  // Three catalogues with a built-in table take 5 entries, of which 4 are filled. The caller owns
  // the array.
  auto* out = static_cast<LanguageID*>(TVBAlloc(sizeof(LanguageID) * (m->catalogueCount + 2)));
  if (out == nullptr) return GLS_ERR_NO_MEMORY;
  int n = 0;
  if (m->builtIn != nullptr) {
    // Only the first two characters of each field count.
    std::memcpy(out[n].language, m->builtIn->language, 2);
    std::memcpy(out[n].country, m->builtIn->country, 2);
    out[n].language[2] = out[n].country[2] = '\0';
    ++n;
  }
  for (msgFileNode* f = m->catalogues; f != nullptr; f = f->next) out[n++] = f->languageID;
  *list = out;  // the zeroed entry after the last ends the list
  return GLS_OK;
}

// A matching catalogue record is enough for true; whether its file can be found or loaded is not
// tested.
bool RegistryTable::IsLangAvailable(const char* module, const LanguageID* id) {
  if (id == nullptr) return false;
  LockHold hold(TVBregistryMutex);
  moduleNode* m = FindModule(module);
  if (m == nullptr) return false;
  if (FindCatalogue(m, id) != nullptr) return true;
  return m->builtIn != nullptr && SameName(id->language, "en");
}

// The result tells an unknown module from a known one that lacks this language; in both cases the
// output is null.
int RegistryTable::GetMsgFileNode(const char* module, const LanguageID* id,
                                  msgFileNode** out) const {
  if (out == nullptr) return GLS_ERR_MISSING_PARAMETER;
  *out = nullptr;
  moduleNode* m = FindModule(module);
  if (m == nullptr) return GLS_ERR_UNKNOWN_MODULE;
  *out = FindCatalogue(m, id);
  return *out == nullptr ? GLS_ERR_NO_CATALOGUE : GLS_OK;
}

// Frees the old version text, so a pointer obtained earlier from GetMsgFileVersion is no longer
// valid.
int RegistryTable::SetMsgFileVersion(msgFileNode* f, const char* version) {
  if (f == nullptr || version == nullptr) return GLS_ERR_MISSING_PARAMETER;
  return ReplaceText(&f->version, version) ? GLS_OK : GLS_ERR_NO_MEMORY;
}

int RegistryTable::SetResPathList(resPathNode* /*list*/) { return GLS_OK; }

int RegistryTable::BackupTable() { return GLS_OK; }

int RegistryTable::RestoreTable() { return GLS_OK; }
