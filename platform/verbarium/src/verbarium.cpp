// State and entry points of libverbarium: resource directories, built-in
// tables and sessions, all under one lock.
#include "verbarium/verbarium.h"

#include <strings.h>

#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "catalogue.h"
#include "positional_format.h"

namespace {

// texts is the session's own copy, read when it was opened. table is only borrowed and must
// outlive the session; tables registered later do not reach sessions already open.
struct Session {
  std::string module;
  bool fromCatalogue = false;
  verbarium::Catalogue texts;
  const VerbMessageTable* table = nullptr;
};

// Guards all the variables below; helpers that read them, such as FindCatalogue, expect the caller
// to hold it.
std::mutex g_lock;
// Number of LMInit calls not yet matched by LMClean; 0 means not started.
int g_users = 0;
std::vector<std::string> g_paths;
std::map<std::string, const VerbMessageTable*> g_tables;
std::map<uint64_t, Session> g_sessions;
// Not reset by LMClean, so a number from before a restart does not match a new session.
uint64_t g_nextSession = 1;

// "de_AT.UTF-8@euro" -> language "de", country "AT", code page "UTF-8".
void SystemLocale(std::string* language, std::string* country, std::string* codePage) {
  // The usual locale order: LC_ALL wins over LC_MESSAGES, which wins over LANG, and an empty value
  // counts as unset.
  const char* lang = std::getenv("LC_ALL");
  if (!lang || !*lang) lang = std::getenv("LC_MESSAGES");
  if (!lang || !*lang) lang = std::getenv("LANG");
  std::string value = lang ? lang : "";
  *language = "en";
  country->clear();
  *codePage = "UTF-8";
  if (value.empty() || value == "C" || value == "POSIX") return;
  // The modifier is cut off before the code page is taken, or "@euro" would become part of it.
  size_t at = value.find('@');
  if (at != std::string::npos) value.resize(at);
  size_t dot = value.find('.');
  if (dot != std::string::npos) {
    *codePage = value.substr(dot + 1, 49);
    value.resize(dot);
  }
  size_t bar = value.find('_');
  std::string l = value.substr(0, bar);
  // Only two-character codes are taken, because LMGetSystemLangID copies exactly two bytes into
  // each slot.
  if (l.size() == 2) *language = l;
  if (bar != std::string::npos && value.size() - bar - 1 == 2) *country = value.substr(bar + 1);
}

bool IsUtf8(const char* codePage) {
  return strcasecmp(codePage, "UTF-8") == 0 || strcasecmp(codePage, "utf8") == 0;
}

// Finds <module>_<lang>_<country>.msg, then <module>_<lang>.msg, in every path.
bool FindCatalogue(const std::string& module, const std::string& language,
                   const std::string& country, verbarium::Catalogue* out) {
  // Names are the outer loop and paths the inner one, so a country file in the last directory
  // still wins over a plain language file in the first.
  std::vector<std::string> names;
  if (!country.empty()) names.push_back(module + "_" + language + "_" + country + ".msg");
  names.push_back(module + "_" + language + ".msg");
  for (const auto& name : names)
    for (const auto& path : g_paths)
      if (verbarium::LoadCatalogue(path + "/" + name, out)) return true;
  return false;
}

// *size is the buffer size on entry and the copied length on return, not the length needed. With
// size 4, "hello" becomes "hel", *size becomes 3 and the result is VERB_ERR_BUFFER. A size of 0
// leaves the buffer untouched.
int CopyOut(const std::string& text, uint32_t* size, char* buffer) {
  if (*size == 0) return VERB_ERR_BUFFER;
  size_t room = *size - 1;
  size_t n = text.size() < room ? text.size() : room;
  std::memcpy(buffer, text.data(), n);
  buffer[n] = '\0';
  *size = static_cast<uint32_t>(n);
  return n == text.size() ? 0 : VERB_ERR_BUFFER;
}

}  // namespace

extern "C" {

int LMInit(void) {
  std::lock_guard<std::mutex> hold(g_lock);
  ++g_users;
  return 0;
}

int LMClean(void) {
  std::lock_guard<std::mutex> hold(g_lock);
  if (g_users == 0) return VERB_ERR_NOT_STARTED;
  // Only the last user's call drops the state; sessions still open then become unknown numbers.
  if (--g_users == 0) {
    g_sessions.clear();
    g_paths.clear();
    g_tables.clear();
  }
  return 0;
}

int LMGetSystemCharSet(char* codePage) {
  if (!codePage) return VERB_ERR_ARGUMENT;
  std::string l, c, page;
  SystemLocale(&l, &c, &page);
  std::strncpy(codePage, page.c_str(), 49);
  // strncpy writes no terminator when the name fills all 49 bytes.
  codePage[49] = '\0';
  return 0;
}

int LMGetSystemLangID(char* languageId) {
  if (!languageId) return VERB_ERR_ARGUMENT;
  std::string l, c, page;
  SystemLocale(&l, &c, &page);
  // The zeros provide both terminators: "de" and "AT" become d e 0 A T 0, and without a country
  // the second part reads as "".
  std::memset(languageId, 0, 6);
  std::memcpy(languageId, l.c_str(), 2);
  if (!c.empty()) std::memcpy(languageId + 3, c.c_str(), 2);
  return 0;
}

int LMRegisterResourcePath(const char* path) {
  if (!path || !*path) return VERB_ERR_ARGUMENT;
  std::lock_guard<std::mutex> hold(g_lock);
  if (g_users == 0) return VERB_ERR_NOT_STARTED;
  // Registering a path again succeeds without adding it, so it keeps its first place in the search
  // order.
  for (const auto& p : g_paths)
    if (p == path) return 0;
  g_paths.emplace_back(path);
  return 0;
}

int LMRegisterBuiltInMsgTable(const char* module, const VerbMessageTable* table) {
  if (!module || !*module || !table || table->count < 0 || !table->messages)
    return VERB_ERR_ARGUMENT;
  std::lock_guard<std::mutex> hold(g_lock);
  if (g_users == 0) return VERB_ERR_NOT_STARTED;
  // Stores the pointer, not a copy, and replaces an earlier table of the same module for sessions
  // opened from now on.
  g_tables[module] = table;
  return 0;
}

// Sessions already open keep their own pointer to the table, so close them before releasing it.
int LMDeregisterBuiltInMsgTable(const char* module) {
  if (!module) return VERB_ERR_ARGUMENT;
  std::lock_guard<std::mutex> hold(g_lock);
  return g_tables.erase(module) ? 0 : VERB_ERR_NOT_FOUND;
}

int LMOpenSessionWithLangID(const char* languageId, const char* codePage, const char* module,
                            uint64_t* session) {
  if (!languageId || !codePage || !module || !*module || !session) return VERB_ERR_ARGUMENT;
  if (!IsUtf8(codePage)) return VERB_ERR_CODEPAGE;
  // strnlen stops at two bytes, so the text needs no terminator there. The country is read at
  // offset 3 in any case, so languageId must have the 6-byte layout that LMGetSystemLangID fills.
  std::string language(languageId, strnlen(languageId, 2));
  std::string country(languageId + 3, strnlen(languageId + 3, 2));
  std::lock_guard<std::mutex> hold(g_lock);
  if (g_users == 0) return VERB_ERR_NOT_STARTED;
  Session s;
  s.module = module;
  // Runs under the lock because it walks g_paths, so other calls wait while the catalogue is read
  // from disk.
  s.fromCatalogue = FindCatalogue(s.module, language, country, &s.texts);
  auto table = g_tables.find(s.module);
  if (table != g_tables.end()) s.table = table->second;
  // "common" may open with no texts at all; its requests then answer VERB_ERR_NOT_FOUND.
  if (!s.fromCatalogue && !s.table && s.module != "common") return VERB_ERR_NOT_FOUND;
  uint64_t id = g_nextSession++;
  g_sessions[id] = std::move(s);
  *session = id;
  return 0;
}

int LMCloseSession(uint64_t session) {
  std::lock_guard<std::mutex> hold(g_lock);
  return g_sessions.erase(session) ? 0 : VERB_ERR_ARGUMENT;
}

int LMRequestUTF8Message(uint64_t session, int32_t number, uint32_t* size, char* buffer) {
  if (!size || !buffer) return VERB_ERR_ARGUMENT;
  std::lock_guard<std::mutex> hold(g_lock);
  auto it = g_sessions.find(session);
  if (it == g_sessions.end()) return VERB_ERR_ARGUMENT;
  const Session& s = it->second;
  // The catalogue comes first, but a number it lacks still falls through to the built-in table, so
  // an incomplete translation mixes both sources.
  if (s.fromCatalogue) {
    auto text = s.texts.find(number);
    if (text != s.texts.end()) return CopyOut(text->second, size, buffer);
  }
  // The range test leaves out the null entries at 0 and count + 1; a null entry in between counts
  // as not found.
  if (s.table && number >= 1 && number <= s.table->count && s.table->messages[number])
    return CopyOut(s.table->messages[number], size, buffer);
  return VERB_ERR_NOT_FOUND;
}

int LMvFormatMessages(uint64_t session, uint32_t flags, uint32_t* size, char* output,
                      const char* format, va_list arguments) {
  if (!size || !output || !format || flags != 0) return VERB_ERR_ARGUMENT;
  {
    // The lock covers only the session check. Formatting uses just the caller's arguments, so it
    // runs without holding up other threads.
    std::lock_guard<std::mutex> hold(g_lock);
    if (!g_sessions.count(session)) return VERB_ERR_ARGUMENT;
  }
  std::string text;
  if (!verbarium::FormatPositional(format, arguments, &text)) return VERB_ERR_ARGUMENT;
  return CopyOut(text, size, output);
}

// Looks only in the session's catalogue and never in the built-in table. Codes may be negative,
// since catalogue numbers can carry a sign.
int LMRequestErrorMessage(uint64_t session, int32_t code, uint32_t* size, char* buffer) {
  if (!size || !buffer) return VERB_ERR_ARGUMENT;
  std::lock_guard<std::mutex> hold(g_lock);
  auto it = g_sessions.find(session);
  if (it == g_sessions.end()) return VERB_ERR_ARGUMENT;
  auto text = it->second.texts.find(code);
  if (!it->second.fromCatalogue || text == it->second.texts.end()) return VERB_ERR_NOT_FOUND;
  return CopyOut(text->second, size, buffer);
}

}  // extern "C"
