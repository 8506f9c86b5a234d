// The in-memory form of a catalogue file and the parser that builds it.
// Internal to libkelintl; the fuzz target uses the parser directly.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <unordered_map>

struct KICatalogue {
  std::string module;
  std::string language;
  std::string country;
  std::string version;
  // Node-based, so the texts handed out by KIGetMessage never move.
  std::unordered_map<uint32_t, std::string> messages;
};

namespace kelintl {

// Largest catalogue file that is read; larger files are refused rather
// than read into memory.
constexpr size_t kMaxCatalogueBytes = 16u << 20;

// Parses a whole catalogue document. Returns 0 or a KI_ERR_ code.
int parseCatalogue(const char* data, size_t length, KICatalogue& out);

// Reads only the root element's version attribute.
int parseCatalogueVersion(const char* data, size_t length, std::string& version);

}  // namespace kelintl
