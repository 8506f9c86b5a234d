// Small routines shared by the registry, the sessions and the interface.
#include <cctype>
#include <cstring>

#include "registry.h"
#include "state.h"

namespace {

// Holds the shared rules for comparing texts, checking and parsing language IDs, listing
// directories and ordering versions. One comparison that folds only ASCII letters serves language
// IDs, character sets and module names, so they all ignore case alike; it expects non-null texts,
// which its callers ensure. Parsing a language ID ends in the same validity check that other
// callers use directly.
bool SameText(const char* a, const char* b) {
  for (;; ++a, ++b) {
    unsigned char x = static_cast<unsigned char>(*a), y = static_cast<unsigned char>(*b);
    if (x >= 'A' && x <= 'Z') x += 32;
    if (y >= 'A' && y <= 'Z') y += 32;
    if (x != y) return false;
    if (x == 0) return true;
  }
}

// The leading decimal number: blanks, a sign, then digits; 0 without digits.
long LeadingNumber(const char* text) {
  if (text == nullptr) return 0;
  while (*text == ' ' || *text == '\t') ++text;
  bool negative = false;
  if (*text == '+' || *text == '-') negative = *text++ == '-';
  long value = 0;
  for (; *text >= '0' && *text <= '9'; ++text) {
    // Further digits are dropped once the value reaches nine digits, so it stays below 1000000000
    // and fits a 32-bit long: "1234567890" gives 123456789.
    if (value < 100000000L) value = value * 10 + (*text - '0');
  }
  return negative ? -value : value;
}

int Compare(long a, long b) { return a > b ? 1 : (a < b ? -1 : 0); }

}  // namespace

// Two empty countries match, but an empty one does not match "AT". A null ID matches nothing, not
// even another null.
bool TVBisSameLangID(const LanguageID* a, const LanguageID* b) {
  if (a == nullptr || b == nullptr) return false;
  return SameText(a->language, b->language) && SameText(a->country, b->country);
}

namespace {

bool IsAsciiLetter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

bool IsTwoLetters(const char* field) {
  // The order matters: a later byte is read only after a letter, so an empty field is not read
  // past its NUL.
  return IsAsciiLetter(field[0]) && IsAsciiLetter(field[1]) && field[2] == '\0';
}

}  // namespace

bool TVBisValidLangFields(const char* language, const char* country) {
  if (language == nullptr || country == nullptr || !IsTwoLetters(language)) return false;
  return country[0] == '\0' || IsTwoLetters(country);
}

bool TVBisValidLangID(const LanguageID* id) {
  return id != nullptr && TVBisValidLangFields(id->language, id->country);
}

bool TVBparseLangIDText(const char* text, size_t length, LanguageID* out) {
  if (out == nullptr) return false;
  *out = LanguageID{};
  // The length decides the form, so the text needs no NUL at its end.
  if (text == nullptr || (length != 2 && length != 5)) return false;
  if (length == 5 && text[2] != '-' && text[2] != '_') return false;
  // Starting from zeros supplies the NUL after each two-letter copy. Working on a local ID keeps
  // the output empty when the check below refuses letters such as "e1".
  LanguageID id{};
  std::memcpy(id.language, text, 2);
  if (length == 5) std::memcpy(id.country, text + 3, 2);
  if (!TVBisValidLangID(&id)) return false;
  *out = id;
  return true;
}

bool TVBisSameCharSet(const char* a, const char* b) {
  return a != nullptr && b != nullptr && SameText(a, b);
}

// Longer texts are cut by bytes: a capacity of 6 turns "charset" into "chars". A null text gives
// an empty one.
void TVBcopyText(char* out, size_t capacity, const char* text) {
  if (out == nullptr || capacity == 0) return;
  size_t n = 0;
  if (text != nullptr) {
    while (n + 1 < capacity && text[n] != '\0') ++n;
    std::memcpy(out, text, n);
  }
  out[n] = '\0';
}

bool TVBisPatternSafe(const char* module) {
  if (module == nullptr || *module == '\0') return false;
  return std::strpbrk(module, "/\\*?") == nullptr;
}

void TVBfreeFileList(char** list) {
  if (list == nullptr) return;
  for (char** p = list; *p != nullptr; ++p) Pmx_free(*p);
  Pmx_free(list);
}

int TVBlistFilesInDir(const char* directory, const char* pattern, char*** list) {
  if (list == nullptr) return GLS_ERR_MISSING_PARAMETER;
  *list = nullptr;
  TVBnoteDiskRead();
  Pmx_DirHandle_t* dir = nullptr;
  int rc = Pmx_DirOpen(directory, pattern, &dir);
  if (rc != 0) return rc;
  size_t room = 10;
  size_t count = 0;
  auto** names = static_cast<char**>(TVBAlloc(sizeof(char*) * (room + 1)));
  if (names == nullptr) {
    Pmx_DirClose(&dir);
    return GLS_ERR_NO_MEMORY;
  }
  Pmx_DirEntry_t entry;
  while (Pmx_DirRead(dir, &entry) == 0) {
    if (count == room) {
      // The room grows 10, 15, 20 and so on, with one slot more for the closing null; the first
      // growth allocates 16 pointers.
      auto** bigger = static_cast<char**>(TVBAlloc(sizeof(char*) * (room + 5 + 1)));
      if (bigger == nullptr) {
        TVBfreeFileList(names);
        Pmx_DirClose(&dir);
        return GLS_ERR_NO_MEMORY;
      }
      std::memcpy(bigger, names, sizeof(char*) * count);
      Pmx_free(names);
      names = bigger;
      room += 5;
    }
    names[count] = TVBStrdup(entry.name);
    if (names[count] == nullptr) {
      // The failed copy left a null in its slot, which ends the list for TVBfreeFileList.
      TVBfreeFileList(names);
      Pmx_DirClose(&dir);
      return GLS_ERR_NO_MEMORY;
    }
    ++count;
  }
  Pmx_DirClose(&dir);
  // A directory without a match gives a list holding just this null, not a null list.
  names[count] = nullptr;
  *list = names;
  return GLS_OK;
}

// Works from the first underscore: "base_de_AT.cat" gives "de" and "AT", while "base_en.cat" gives
// "en" and no country.
bool TVBextractLang(const char* fileName, LanguageID* out) {
  if (out == nullptr) return false;
  out->language[0] = out->country[0] = '\0';
  if (fileName == nullptr) return false;
  const char* bar = std::strchr(fileName, '_');
  if (bar == nullptr || bar[1] == '\0' || bar[2] == '\0') return false;
  out->language[0] = bar[1];
  out->language[1] = bar[2];
  out->language[2] = '\0';
  if (bar[3] == '_' && std::isalpha(static_cast<unsigned char>(bar[4])) && bar[5] != '\0') {
    out->country[0] = bar[4];
    out->country[1] = bar[5];
    out->country[2] = '\0';
  }
  return true;
}

// Compares numbers, not text, so "10.2" is newer than "9.7".
int TVBmajorVerCmp(const char* a, const char* b) {
  return Compare(LeadingNumber(a), LeadingNumber(b));
}

// Reads the number after the first dot: "1.10" is newer than "1.9". Without a dot it counts as 0,
// so "2" equals "2.0".
int TVBminorVerCmp(const char* a, const char* b) {
  const char* pa = a != nullptr ? std::strchr(a, '.') : nullptr;
  const char* pb = b != nullptr ? std::strchr(b, '.') : nullptr;
  return Compare(LeadingNumber(pa ? pa + 1 : nullptr), LeadingNumber(pb ? pb + 1 : nullptr));
}

// Packs separate code ranges into gapless indexes: -1 gives 1, -119 to -256 give 2 to 139, -301 to
// -362 give 140 to 201, -489 to -505 give 202 to 218, and -601 to -813 give 219 to 431. Other
// codes give 0. Widening a range shifts the indexes of those after it.
int TVBmapCodeToIndex(int code) {
  if (code == -1) return 1;
  if (code >= -256 && code <= -119) return -117 - code;
  if (code >= -362 && code <= -301) return -161 - code;
  if (code >= -505 && code <= -489) return -287 - code;
  if (code >= -813 && code <= -601) return -382 - code;
  return 0;
}
