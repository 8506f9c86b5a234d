// Language sessions: a module, a language and a code page, shared and
// counted.
//
// Every open of the same module, language ID and charset (ASCII case
// ignored) shares one record; the record is freed by the close that brings
// its count to 0. Callers hold a session by an opaque number that the table
// issues; a number that names no open record is refused.
//
// Thread safety: OpenSession, CloseSession and the provider accessors take
// the session lock themselves. OpenSession lists the resource directories and
// reads catalogue files with no lock held, so a slow disk holds up no other
// session's open, lookup or close. Find and LookupMessage take none: callers hold
// the session lock across the lookup and every use of the record, and for
// LookupMessage also the registry lock across every use of the text.
#pragma once

#include <cstdint>

#include "glossar/glossar.h"
#include "registry.h"

// The module name that opens a session of no module: conversions and
// formatting work in its language and charset, message requests fail.
inline constexpr char kDummyModuleName[] = "DummyModuleName";

struct sessionContext {
  char module[256];
  char language[3];
  char country[3];
  char charset[36];
  msgFileNode* catalogue;    // may be null or not loaded
  moduleNode* moduleRecord;  // null for "DummyModuleName"
  int32_t references;
  sessionContext* previous;
  sessionContext* next;
  TVBLMSession handle;
};

class SessionTable {
 public:
  explicit SessionTable(RegistryTable* registry);
  ~SessionTable();
  SessionTable(const SessionTable&) = delete;
  SessionTable& operator=(const SessionTable&) = delete;

  int SetLangCB(TVBLMLangProvider callback);
  TVBLMLangProvider getLangCB();

  int OpenSession(const char* module, const LanguageID* id, const char* charset, TVBLMSession* out);
  int CloseSession(TVBLMSession handle);
  // The open record with this handle, or null.
  sessionContext* Find(TVBLMSession handle) const;
  bool IsValidSession(TVBLMSession handle) const { return Find(handle) != nullptr; }
  // The UTF-8 text of message `number` of the session's module.
  int LookupMessage(const sessionContext* session, int number, const char** text) const;
  int32_t count() const { return count_; }

 private:
  // Looks for a catalogue file of the module and language in the resource
  // directories and registers the first one found. Takes no lock while it
  // lists or reads.
  int SearchCatalogue(const char* module, const LanguageID* id);
  // Reads the catalogue file (no lock held) and gives it to the module's
  // catalogue record of the language, unless an open got there first.
  int LoadCatalogue(const char* module, const LanguageID* id, const char* file);
  // Counts one more use of an open record of the module, language and
  // charset and gives its handle; false when there is none. The session lock
  // is held.
  bool Share(const char* module, const LanguageID* id, const char* charset, TVBLMSession* out);
  // Adds a record serving `served`; the session lock is held.
  int Add(const char* module, const LanguageID* served, const char* charset, msgFileNode* catalogue,
          moduleNode* record, TVBLMSession* out);
  TVBLMSession NewHandle();

  sessionContext* head_ = nullptr;
  int32_t count_ = 0;
  RegistryTable* registry_;
  TVBLMLangProvider provider_ = nullptr;
  uint64_t salt_;
  uint32_t serial_ = 0;
};

// The session's served language ID.
void TVBsessionLangID(const sessionContext* session, LanguageID* out);
