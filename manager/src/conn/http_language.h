// The client's "Accept-Language" and "Accept-Charset" header values turned
// into ordered lists for the language manager.
//
// A header value is cut at every comma; each item is parsed into a language
// (or character-set name), a country and a level ("q=0.8" gives 8; no level
// gives 10) and the list is ordered by level, highest first, items of equal
// level in header order. Pure functions, thread-safe.
#pragma once

#include <string>
#include <vector>

#include "kelobj/library.h"

namespace tvconn {

// One parsed item.
class HttpLanguage {
 public:
  // Language and country hold at most this many bytes; an item with a longer
  // one is refused (valid() false), never cut into another name.
  static constexpr size_t kMaxPart = 63;

  HttpLanguage(const std::string& item, bool isCharset);

  const std::string& GetLang() const { return lang_; }
  const std::string& GetCountry() const { return country_; }
  int GetLevel() const { return level_; }
  // False for an item with no name of its own or with a part that is too long.
  bool valid() const { return valid_; }
  // The entry's text: the language, or language "-" country.
  std::string Entry(bool isCharset) const;

 private:
  std::string lang_;
  std::string country_;
  int level_ = 10;
  bool valid_ = true;
};

// The entries of a header value, best first; items without a name or with a
// part that is too long are left out.
std::vector<std::string> LanguageEntries(const std::string& value, bool isCharset);

// Writes the entries of `value` into `params` as "GLSMGR:LangID" (languages)
// or "GLSMGR:CharSet" (character sets), indexes counted from 0.
void ProcessLanguageInfo(const std::string& value, bool isCharset, KelDOMElement& params);

}  // namespace tvconn
