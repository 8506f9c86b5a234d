#include "http_language.h"

#include <algorithm>

namespace tvconn {

namespace {

// The bytes of [from, to) with every space left out.
std::string WithoutSpaces(const std::string& s, size_t from, size_t to) {
  std::string out;
  for (size_t i = from; i < to && i < s.size(); ++i) {
    if (s[i] != ' ') out.push_back(s[i]);
  }
  return out;
}

size_t SkipSpaces(const std::string& s, size_t i) {
  while (i < s.size() && s[i] == ' ') ++i;
  return i;
}

// The level after "=": "0.25" gives 25, "0.05" gives 5, "0." gives 0, "0"
// keeps 10. Returns false when the value does not begin with 0, which ends
// the item's parse at once. `i` is left after what was read.
bool ParseLevel(const std::string& s, size_t& i, int& level) {
  i = SkipSpaces(s, i);
  if (i >= s.size() || s[i] != '0') return false;
  i = SkipSpaces(s, i + 1);
  if (i >= s.size() || s[i] != '.') return true;
  i = SkipSpaces(s, i + 1);
  long value = 0;
  while (i < s.size() && s[i] >= '0' && s[i] <= '9') {
    if (value < 100000000) value = value * 10 + (s[i] - '0');  // bounded, no overflow
    ++i;
  }
  level = static_cast<int>(value);
  return true;
}

}  // namespace

HttpLanguage::HttpLanguage(const std::string& item, bool isCharset) {
  bool hyphen = false;
  size_t start = 0;
  size_t i = 0;
  bool ended = false;
  while (i < item.size()) {
    char c = item[i];
    if (c == ' ') {
      ++i;
      continue;
    }
    if ((c == '-' && !isCharset) || (c == ';' && lang_.empty())) {
      lang_ = WithoutSpaces(item, start, i);
      if (c == '-') hyphen = true;
      start = SkipSpaces(item, i + 1);
      if (hyphen && start < item.size() && item[start] == ';') hyphen = false;
      i = start + 1;
      continue;
    }
    if (c == ';') {  // the language is set
      if (!isCharset) {
        country_ = WithoutSpaces(item, start, i);
        start = SkipSpaces(item, i + 1);
        i = start + 1;
      } else {
        ++i;
      }
      continue;
    }
    if (c == '=') {
      size_t j = i + 1;
      if (!ParseLevel(item, j, level_)) {
        ended = true;
        break;
      }
      i = j;
      continue;
    }
    ++i;
  }
  if (!ended) {
    // Spaces are left out here as everywhere else: an item " en" (the usual
    // "en-US, en") names "en", which the language manager accepts.
    if (lang_.empty()) {
      lang_ = WithoutSpaces(item, start, item.size());
    } else if (!isCharset && hyphen && country_.empty()) {
      country_ = WithoutSpaces(item, start, item.size());
    }
  }
  valid_ = !lang_.empty() && lang_.size() <= kMaxPart && country_.size() <= kMaxPart;
}

std::string HttpLanguage::Entry(bool isCharset) const {
  if (isCharset || country_.empty()) return lang_;
  return lang_ + "-" + country_;
}

std::vector<std::string> LanguageEntries(const std::string& value, bool isCharset) {
  std::vector<HttpLanguage> items;
  size_t from = 0;
  while (from <= value.size()) {
    size_t comma = value.find(',', from);
    if (comma == std::string::npos) comma = value.size();
    HttpLanguage item(value.substr(from, comma - from), isCharset);
    if (item.valid()) items.push_back(item);
    from = comma + 1;
  }
  std::stable_sort(items.begin(), items.end(), [](const HttpLanguage& a, const HttpLanguage& b) {
    return a.GetLevel() > b.GetLevel();
  });
  std::vector<std::string> entries;
  for (const HttpLanguage& item : items) entries.push_back(item.Entry(isCharset));
  return entries;
}

void ProcessLanguageInfo(const std::string& value, bool isCharset, KelDOMElement& params) {
  if (value.empty()) return;
  KelString name(isCharset ? "GLSMGR:CharSet" : "GLSMGR:LangID");
  int index = 0;
  for (const std::string& entry : LanguageEntries(value, isCharset)) {
    params.set(name, KelString(entry.c_str()), index++);
  }
}

}  // namespace tvconn
