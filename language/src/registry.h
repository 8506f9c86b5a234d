// The module registry: what texts exist.
//
// For every message module the registry keeps the address of its built-in
// message table and one catalogue record per language; it also keeps the
// resource directories in which catalogue files are searched. Records are
// only ever added (a built-in table can be dropped), so a record's address
// stays valid until the registry is destroyed.
//
// Thread safety: the members that name a lock take it themselves; the field
// accessors take none and are for callers that hold the registry lock (or,
// for the resource directories, the resource-path lock). No lock is held
// while a directory is listed or a file read: callers list the copy that
// ResPathsCopy gives.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "glossar/glossar.h"
#include "kelintl/kelintl.h"

struct msgFileNode {
  LanguageID languageID;
  char* file;      // owned copy, or null
  char* version;   // owned copy, or null
  KICatalogue* catalogue;  // null until a session loads it
  msgFileNode* next;
};

struct moduleNode {
  char name[256];
  const MessageTable* builtIn;
  msgFileNode* catalogues;  // most recently added first
  int32_t catalogueCount;
  moduleNode* previous;
  moduleNode* next;
};

struct resPathNode {
  resPathNode* next;
  char path[1];  // the text continues in the same allocation
};

class RegistryTable {
 public:
  // A registry with its sentinel and the resource directory "../res"; null
  // when out of memory.
  static RegistryTable* Create();
  ~RegistryTable();

  int AddResPath(const char* path);
  resPathNode* GetResPathList() const { return resPaths_; }
  // The resource directories in search order, copied under the resource-path
  // lock, so that they are listed with no lock held.
  std::vector<std::string> ResPathsCopy() const;
  moduleNode* GetModuleHead() const { return sentinel_->next == sentinel_ ? nullptr : sentinel_->next; }
  // Next module after `node`, or null at the end of the list.
  moduleNode* NextModule(const moduleNode* node) const {
    return node->next == sentinel_ ? nullptr : node->next;
  }

  int RegMsgFile(const char* module, const LanguageID* id, const char* file, const char* version);
  int RegBuiltInMsgTable(const char* module, const MessageTable* table);
  int DeregBuiltInMsgTable(const char* module);
  int ListAvailableLangs(const char* module, LanguageID** list);
  bool IsLangAvailable(const char* module, const LanguageID* id);

  // Lookups for callers that hold the registry lock.
  moduleNode* FindModule(const char* module) const;
  static msgFileNode* FindCatalogue(const moduleNode* module, const LanguageID* id);
  int GetMsgFileNode(const char* module, const LanguageID* id, msgFileNode** out) const;

  static const MessageTable* GetBuiltInMsgTable(const moduleNode* m) { return m ? m->builtIn : nullptr; }
  static KICatalogue* GetMsgTable(const msgFileNode* f) { return f ? f->catalogue : nullptr; }
  static void SetMsgTable(msgFileNode* f, KICatalogue* c) { if (f) f->catalogue = c; }
  static const char* GetMsgFileName(const msgFileNode* f) { return f ? f->file : nullptr; }
  static const char* GetMsgFileVersion(const msgFileNode* f) { return f ? f->version : nullptr; }
  static int SetMsgFileVersion(msgFileNode* f, const char* version);

  // Part of the registry's interface that nothing calls: the resource
  // directories are only ever added (AddResPath) and the records are never
  // saved or put back, so each of these leaves the registry as it is and
  // returns 0.
  int SetResPathList(resPathNode* list);
  int BackupTable();
  int RestoreTable();

 private:
  RegistryTable() = default;
  // Finds the module or appends a new record for it; null when out of memory.
  moduleNode* FindOrAddModule(const char* module);

  moduleNode* sentinel_ = nullptr;
  resPathNode* resPaths_ = nullptr;
  int32_t moduleCount_ = 0;
};

// Shared routines.
bool TVBisSameLangID(const LanguageID* a, const LanguageID* b);
// True for two ASCII letters and NUL in `language`, and in `country` either
// NUL first or two ASCII letters and NUL: the only language IDs that may be
// put into a catalogue file name pattern or a session. Reads at most three
// bytes of each.
bool TVBisValidLangFields(const char* language, const char* country);
bool TVBisValidLangID(const LanguageID* id);
// A language ID from its text form: two letters, or two letters, "-" or "_",
// and two letters. False, with `out` empty, for any other text.
bool TVBparseLangIDText(const char* text, size_t length, LanguageID* out);
bool TVBisSameCharSet(const char* a, const char* b);
// A null-terminated array of copies of the names in `directory` that match
// `pattern`; free it with TVBfreeFileList.
int TVBlistFilesInDir(const char* directory, const char* pattern, char*** list);
void TVBfreeFileList(char** list);
// Frees a file list on every way out, an exception's included.
struct FileListFree {
  void operator()(char** list) const { TVBfreeFileList(list); }
};
// The language ID named in a catalogue file name; false when it names none.
bool TVBextractLang(const char* fileName, LanguageID* out);
int TVBmajorVerCmp(const char* a, const char* b);
int TVBminorVerCmp(const char* a, const char* b);
int TVBmapCodeToIndex(int code);
// Copies at most `capacity - 1` bytes and a NUL.
void TVBcopyText(char* out, size_t capacity, const char* text);
// False for module names that cannot be put into a file name pattern: empty,
// or holding "/", "\", "*" or "?".
bool TVBisPatternSafe(const char* module);
