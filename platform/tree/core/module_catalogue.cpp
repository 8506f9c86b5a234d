/*
 * Turns catalogue text into entries and merges the catalogues of the module directories.
 * ReadCatalogue takes the directories from ModuleDirectories, reads each file whole and hands its
 * text to ParseCatalogue, which drops a line at the first check it fails. Both use FindEntry to
 * settle duplicates, so the earliest entry for a name stands. Nothing is kept between calls and no
 * lock is taken.
 */
#include "module_catalogue.h"
#include "module_paths.h"

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <set>
#include <sstream>

namespace treecore {

namespace {

// A catalogue is a few lines; anything far larger is not one.
constexpr std::streamsize kMaxCatalogueBytes = 1 << 20;

std::string trim(const std::string& s) {
  const char* blanks = " \t\r";
  size_t first = s.find_first_not_of(blanks);
  if (first == std::string::npos) return {};
  return s.substr(first, s.find_last_not_of(blanks) - first + 1);
}

// Empty fields are kept, which the field count depends on: "a|b||0" gives four fields, the third
// one empty.
std::vector<std::string> split(const std::string& line, char separator) {
  std::vector<std::string> fields;
  size_t start = 0;
  for (;;) {
    size_t at = line.find(separator, start);
    fields.push_back(trim(line.substr(start, at == std::string::npos ? std::string::npos : at - start)));
    if (at == std::string::npos) return fields;
    start = at + 1;
  }
}

bool parseFlags(const std::string& text, uint32_t* flags) {
  // strtoull would accept a sign and negate the value, so a signed number is refused first.
  if (text.empty() || text[0] == '-' || text[0] == '+') return false;
  char* end = nullptr;
  errno = 0;
  unsigned long long v = std::strtoull(text.c_str(), &end, 0);
  // Trailing characters ("12x") fail on *end, and a value too large for unsigned long long fails
  // on errno.
  if (*end || errno || v > UINT32_MAX) return false;
  *flags = static_cast<uint32_t>(v);
  return true;
}

bool parseDependencies(const std::string& text, const std::string& self,
                       std::vector<std::string>* out) {
  std::string words = text;
  std::replace(words.begin(), words.end(), ',', ' ');
  std::istringstream in(words);
  for (std::string name; in >> name;) {
    if (!ValidModuleName(name.c_str()) || name == self) return false;
    // Repeats are dropped in written order: "b, c,,b" gives b and c.
    if (std::find(out->begin(), out->end(), name) == out->end()) out->push_back(name);
  }
  return true;
}

}  // namespace

std::vector<CatalogueEntry> ParseCatalogue(const std::string& text) {
  std::vector<CatalogueEntry> entries;
  std::istringstream lines(text);
  for (std::string line; std::getline(lines, line);) {
    std::string content = trim(line);
    if (content.empty() || content[0] == '#') continue;
    std::vector<std::string> fields = split(content, '|');
    if (fields.size() != 4) continue;
    CatalogueEntry e;
    e.name = fields[0];
    e.description = fields[1];
    // FindEntry comes last and sees accepted entries only, so a malformed line does not block a
    // later good line of the same name.
    if (!ValidModuleName(e.name.c_str()) || !parseDependencies(fields[2], e.name, &e.dependencies) ||
        !parseFlags(fields[3], &e.flags) || FindEntry(entries, e.name))
      continue;
    entries.push_back(std::move(e));
  }
  return entries;
}

std::vector<CatalogueEntry> ReadCatalogue() {
  std::vector<CatalogueEntry> all;
  std::set<std::string> seenDirs;
  for (const std::string& dir : ModuleDirectories()) {
    if (!seenDirs.insert(dir).second) continue;
    std::ifstream in(dir + "/" + kCatalogueFile, std::ios::binary);
    if (!in) continue;
    in.seekg(0, std::ios::end);
    std::streamsize size = in.tellg();
    // tellg gives -1 when the seek failed; this check must precede the cast to size_t below.
    if (size < 0 || size > kMaxCatalogueBytes) continue;
    in.seekg(0);
    std::string text(static_cast<size_t>(size), '\0');
    if (!in.read(text.data(), size)) continue;
    for (CatalogueEntry& e : ParseCatalogue(text))
      if (!FindEntry(all, e.name)) all.push_back(std::move(e));
  }
  return all;
}

// The pointer goes into `entries` and holds only until that vector is changed or destroyed.
const CatalogueEntry* FindEntry(const std::vector<CatalogueEntry>& entries, const std::string& name) {
  for (const CatalogueEntry& e : entries)
    if (e.name == name) return &e;
  return nullptr;
}

}  // namespace treecore
