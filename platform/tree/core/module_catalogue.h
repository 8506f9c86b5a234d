// The catalogue of service modules: a file "modules.cat" in the module
// directories that describes each loadable service module.
//
// One line per module, fields separated by '|':
//
//   name | description | dependencies | default flags
//
// Dependencies are module names separated by blanks or commas (the field may
// be empty); default flags are a number (decimal, or hexadecimal after
// "0x"). Blank lines and lines starting with '#' are skipped, and so is a
// line that does not follow the form (bad name, bad number, a module that
// needs itself), so one bad line costs only its own module. The catalogues of
// all module directories count, first directory first; the first line for a
// name wins, as the first module file of a name does. Read anew at every
// call; no state of its own.
#pragma once
#include <cstdint>
#include <string>
#include <vector>

namespace treecore {

struct CatalogueEntry {
  std::string name;
  std::string description;
  std::vector<std::string> dependencies;  // in the order written
  uint32_t flags = 0;                     // default start-up flags
};

// The file name looked for in each module directory.
inline constexpr char kCatalogueFile[] = "modules.cat";

// The entries of one catalogue text, in order; bad lines are left out.
std::vector<CatalogueEntry> ParseCatalogue(const std::string& text);

// The entries of every module directory's catalogue, in catalogue order.
std::vector<CatalogueEntry> ReadCatalogue();

// The entry of `name` in `entries`, or null.
const CatalogueEntry* FindEntry(const std::vector<CatalogueEntry>& entries, const std::string& name);

}  // namespace treecore
