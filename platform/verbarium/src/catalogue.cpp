/*
 * Reads a message catalogue into a map, keeping the lines whose part before the first tab is a
 * whole number and expanding escapes in the rest; a repeated number takes the later text.
 */
#include "catalogue.h"

#include <cstdlib>
#include <fstream>

namespace verbarium {

bool LoadCatalogue(const std::string& path, Catalogue* out) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return false;
  std::string line;
  while (std::getline(in, line)) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    size_t tab = line.find('\t');
    if (tab == std::string::npos || tab == 0) continue;
    char* end = nullptr;
    long number = std::strtol(line.c_str(), &end, 10);
    // The number must end exactly at the tab, so a line starting "12x" is skipped.
    if (end != line.c_str() + tab) continue;
    std::string text;
    for (size_t i = tab + 1; i < line.size(); ++i) {
      if (line[i] == '\\' && i + 1 < line.size()) {
        char e = line[++i];
        text.push_back(e == 'n' ? '\n' : e == 't' ? '\t' : e);
      } else {
        text.push_back(line[i]);
      }
    }
    (*out)[static_cast<int>(number)] = text;
  }
  return true;
}

}  // namespace verbarium
