// Session open, sharing, catalogue search and loading, close and lookup.
#include "sessions.h"

#include <cstring>
#include <memory>
#include <random>
#include <string>

#include "state.h"
#include "text_cache.h"

namespace {

// Opens, shares, looks up and closes language sessions kept in one doubly linked list that the
// session lock guards. An open first tries to share a live record; failing that it searches the
// resource directories without a lock, then loops: share again, choose what serves under the
// registry lock, and either add a record or read the chosen catalogue file and go round once more.
// Message lookup asks the session's catalogue first and the module's built-in table second. Where
// both locks are needed, the session lock is taken before the registry lock.
bool SameName(const char* a, const char* b) { return TVBisSameCharSet(a, b); }

// A null version does not count as zero. Choose uses this so that no catalogue is loaded beside a
// built-in table of version "0.0".
bool IsVersionZero(const char* version) {
  return version != nullptr && std::strcmp(version, "0.0") == 0;
}

}  // namespace

SessionTable::SessionTable(RegistryTable* registry) : registry_(registry) {
  // Handles carry a random high half, so a number made up by a caller is
  // unlikely to name anyone's session.
  std::random_device seed;
  // The mask clears bit 63, so a handle stays positive when it travels as a signed 64-bit number;
  // the low 32 bits are left free for serial_.
  salt_ = (static_cast<uint64_t>(seed()) & 0x7FFFFFFFu) << 32;
}

SessionTable::~SessionTable() {
  while (head_ != nullptr) {
    sessionContext* next = head_->next;
    Pmx_free(head_);
    head_ = next;
  }
  count_ = 0;
}

int SessionTable::SetLangCB(TVBLMLangProvider callback) {
  LockHold hold(TVBsessionMutex);
  provider_ = callback;
  return GLS_OK;
}

TVBLMLangProvider SessionTable::getLangCB() {
  LockHold hold(TVBsessionMutex);
  return provider_;
}

TVBLMSession SessionTable::NewHandle() {
  for (;;) {
    // The serial fills the low half and may wrap to numbers already issued, so a value still held
    // by an open record is passed over.
    TVBLMSession h = salt_ | ++serial_;
    if (h != 0 && h != TVBLM_NO_SESSION && Find(h) == nullptr) return h;
  }
}

sessionContext* SessionTable::Find(TVBLMSession handle) const {
  if (handle == 0) return nullptr;
  for (sessionContext* s = head_; s != nullptr; s = s->next) {
    if (s->handle == handle) return s;
  }
  return nullptr;
}

int SessionTable::SearchCatalogue(const char* module, const LanguageID* id) {
  // A module name that would change the pattern's meaning is not searched;
  // a language must be letters only (the entry points refuse others first).
  if (!TVBisValidLangID(id)) return GLS_ERR_BAD_LANGUAGE_ID;
  if (!TVBisPatternSafe(module)) return GLS_OK;
  char name[256];
  TVBcopyText(name, sizeof name, module);
  // For "tool" in de-DE the finished pattern is "tool_de_DE*.xlf"; without a country that part is
  // left out.
  std::string pattern = std::string(name) + "_" + id->language;
  if (id->country[0] != '\0') pattern += std::string("_") + id->country;
  pattern += "*.xlf";

  for (const std::string& dir : registry_->ResPathsCopy()) {
    char** files = nullptr;
    if (TVBlistFilesInDir(dir.c_str(), pattern.c_str(), &files) != GLS_OK) continue;
    std::unique_ptr<char*, FileListFree> held(files);
    if (files[0] == nullptr) continue;
    std::string path = dir + "/" + files[0];
    held.reset();
    char version[64];
    TVBnoteDiskRead();
    // A file whose version cannot be read is still registered, as version "0.0".
    if (KIGetMsgFileVer(path.c_str(), version, sizeof version) != 0) TVBcopyText(version, sizeof version, "0.0");
    return registry_->RegMsgFile(module, id, path.c_str(), version);
  }
  // Finding no file is no error here: Choose then decides whether a built-in table can serve.
  return GLS_OK;
}

int SessionTable::LoadCatalogue(const char* module, const LanguageID* id, const char* file) {
  TVBnoteDiskRead();
  KICatalogue* loaded = nullptr;
  int rc = KILoadMessages(file, &loaded);
  if (rc != 0) return rc;
  LockHold registryHold(TVBregistryMutex);
  // The record is looked up afresh because no lock was held during the read and the registry may
  // have changed.
  msgFileNode* catalogue = RegistryTable::FindCatalogue(registry_->FindModule(module), id);
  if (catalogue == nullptr || catalogue->catalogue != nullptr) {
    KIFreeMessages(loaded);  // another open loaded it meanwhile
    return GLS_OK;
  }
  catalogue->catalogue = loaded;
  TVBforgetTexts();  // sessions of this catalogue now find its texts
  return GLS_OK;
}

bool SessionTable::Share(const char* module, const LanguageID* id, const char* charset,
                         TVBLMSession* out) {
  for (sessionContext* s = head_; s != nullptr; s = s->next) {
    LanguageID served;
    TVBsessionLangID(s, &served);
    if (SameName(s->module, module) && TVBisSameLangID(&served, id) && SameName(s->charset, charset)) {
      // CloseSession frees the record when this count reaches 0, so an open that shares needs a
      // close of its own.
      ++s->references;
      *out = s->handle;
      return true;
    }
  }
  return false;
}

namespace {

// What an open of a module and language serves, decided under the registry
// lock; or the catalogue file that must be read first.
struct Choice {
  int rc = GLS_OK;
  moduleNode* record = nullptr;
  msgFileNode* catalogue = nullptr;
  LanguageID served{};
  bool load = false;
  bool hasFile = false;
  std::string file;
};

Choice Choose(const RegistryTable& registry, const char* module, const LanguageID* id) {
  Choice c;
  c.served = *id;
  c.record = registry.FindModule(module);
  if (c.record == nullptr) {
    c.rc = GLS_ERR_MODULE_UNAVAILABLE;
    return c;
  }
  c.catalogue = RegistryTable::FindCatalogue(c.record, id);
  const MessageTable* builtIn = c.record->builtIn;
  if (c.catalogue == nullptr && builtIn == nullptr) {
    c.rc = GLS_ERR_MODULE_UNAVAILABLE;
    return c;
  }
  // Without a built-in table a catalogue may load whatever its version. With one, the table must
  // not be "0.0" and TVBmajorVerCmp must find the two versions equal; otherwise the table serves.
  bool mayLoad = builtIn == nullptr ||
                 (!IsVersionZero(builtIn->version) &&
                  TVBmajorVerCmp(builtIn->version, c.catalogue ? c.catalogue->version : nullptr) == 0);
  if (c.catalogue != nullptr && c.catalogue->catalogue == nullptr && mayLoad) {
    c.load = true;
    // Kept apart from the text so that a null file name reaches LoadCatalogue as null, not as an
    // empty string.
    c.hasFile = c.catalogue->file != nullptr;
    if (c.hasFile) c.file = c.catalogue->file;
    return c;
  }
  // mayLoad governs reading a file, not this: a catalogue already loaded serves whatever the
  // table's version.
  bool catalogueServes = c.catalogue != nullptr && c.catalogue->catalogue != nullptr;
  if (!catalogueServes && builtIn != nullptr) {
    // memcpy brings the two letters without a terminator, hence the zeros set by hand below.
    std::memcpy(c.served.language, builtIn->language, 2);
    std::memcpy(c.served.country, builtIn->country, 2);
    c.served.language[2] = c.served.country[2] = '\0';
  }
  return c;
}

}  // namespace

int SessionTable::OpenSession(const char* module, const LanguageID* id, const char* charset,
                              TVBLMSession* out) {
  if (out == nullptr) return GLS_ERR_MISSING_PARAMETER;
  *out = 0;
  if (module == nullptr || id == nullptr || charset == nullptr) return GLS_ERR_MISSING_PARAMETER;
  if (!TVBisValidLangID(id)) return GLS_ERR_BAD_LANGUAGE_ID;
  char name[256];
  char cs[36];
  TVBcopyText(name, sizeof name, module);
  TVBcopyText(cs, sizeof cs, charset);
  {
    LockHold sessionHold(TVBsessionMutex);
    if (Share(name, id, cs, out)) return GLS_OK;
  }

  // The disk is read with no lock held; what was found is looked at again
  // under the locks, where another open may have added it meanwhile.
  bool dummy = std::strcmp(module, kDummyModuleName) == 0;
  if (!dummy && !registry_->IsLangAvailable(name, id)) {
    int rc = SearchCatalogue(name, id);
    if (rc != GLS_OK) return rc;
  }
  for (;;) {
    Choice choice;
    choice.served = *id;
    {
      // Held from Share through Add, so that two opens running at once cannot both miss and then
      // add a record for the same request.
      LockHold sessionHold(TVBsessionMutex);
      if (Share(name, id, cs, out)) return GLS_OK;
      if (!dummy) {
        LockHold registryHold(TVBregistryMutex);
        choice = Choose(*registry_, name, id);
      }
      if (choice.rc != GLS_OK) return choice.rc;
      // The dummy module arrives here with the default Choice: no error, nothing to load, and null
      // catalogue and record.
      if (!choice.load) return Add(name, &choice.served, cs, choice.catalogue, choice.record, out);
    }
    // Once loaded a catalogue stays loaded, so the next round serves from it.
    int rc = LoadCatalogue(name, id, choice.hasFile ? choice.file.c_str() : nullptr);
    if (rc != GLS_OK) return rc;
  }
}

int SessionTable::Add(const char* module, const LanguageID* served, const char* charset,
                      msgFileNode* catalogue, moduleNode* record, TVBLMSession* out) {
  // The block comes zeroed, which is what makes previous null for the new head.
  auto* s = static_cast<sessionContext*>(TVBAlloc(sizeof(sessionContext)));
  if (s == nullptr) return GLS_ERR_NO_MEMORY;
  TVBcopyText(s->module, sizeof s->module, module);
  TVBcopyText(s->language, sizeof s->language, served->language);
  TVBcopyText(s->country, sizeof s->country, served->country);
  TVBcopyText(s->charset, sizeof s->charset, charset);
  s->catalogue = catalogue;
  s->moduleRecord = record;
  s->references = 1;
  s->handle = NewHandle();
  s->next = head_;
  if (head_ != nullptr) head_->previous = s;
  head_ = s;
  ++count_;
  *out = s->handle;
  return GLS_OK;
}

int SessionTable::CloseSession(TVBLMSession handle) {
  LockHold hold(TVBsessionMutex);
  sessionContext* s = Find(handle);
  if (s == nullptr) return GLS_ERR_BAD_SESSION;
  if (--s->references > 0) return GLS_OK;
  if (s->previous != nullptr) s->previous->next = s->next;
  else head_ = s->next;
  if (s->next != nullptr) s->next->previous = s->previous;
  Pmx_free(s);
  --count_;
  return GLS_OK;
}

int SessionTable::LookupMessage(const sessionContext* session, int number,
                                const char** text) const {
  *text = nullptr;
  if (session->moduleRecord == nullptr) return GLS_ERR_NO_TEXT;
  // A loaded catalogue that lacks the number is not the end: the search goes on to the built-in
  // table.
  if (session->catalogue != nullptr && session->catalogue->catalogue != nullptr) {
    const char* found = nullptr;
    if (KIGetMessage(session->catalogue->catalogue, static_cast<uint32_t>(number), &found) == 0 &&
        found != nullptr) {
      *text = found;
      return GLS_OK;
    }
  }
  // A table registered after the open counts; a dropped one no longer does.
  const MessageTable* table = session->moduleRecord->builtIn;
  if (table != nullptr) {
    uint32_t n = static_cast<uint32_t>(number);
    // Messages count from 1. The cast turns a negative number into a huge one, -1 into 4294967295,
    // so the upper bound refuses it as well.
    if (n == 0 || n > static_cast<uint32_t>(table->count)) return GLS_ERR_MESSAGE_RANGE;
    if (table->messages != nullptr && table->messages[n] != nullptr) {
      *text = table->messages[n];
      return GLS_OK;
    }
  }
  // Reached when there is no table, or when the number is in range but its slot is empty.
  return GLS_ERR_NO_TEXT;
}

void TVBsessionLangID(const sessionContext* session, LanguageID* out) {
  TVBcopyText(out->language, sizeof out->language, session->language);
  TVBcopyText(out->country, sizeof out->country, session->country);
}
