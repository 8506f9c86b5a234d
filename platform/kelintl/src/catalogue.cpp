// Catalogue files: reading them from disk and answering lookups.
#include "catalogue.h"

#include <cstdio>
#include <cstring>
#include <new>
#include <string>

#include "kelintl/kelintl.h"

namespace {

// Reads a whole file, refusing anything larger than a catalogue may be.
int readFile(const char* path, std::string& data) {
  // Binary mode hands the parser the file's bytes exactly as stored.
  FILE* f = std::fopen(path, "rb");
  if (!f) return KI_ERR_FILE_ACCESS;
  int rc = KI_SUCCESS;
  char chunk[16384];
  try {
    for (;;) {
      // A count of 0 means either end of file or a read error; the ferror check after the loop
      // tells them apart.
      size_t n = std::fread(chunk, 1, sizeof chunk, f);
      if (n == 0) break;
      // Tested before appending, so data never grows past the limit; a file of exactly 16 MiB
      // still passes.
      if (data.size() + n > kelintl::kMaxCatalogueBytes) {
        rc = KI_ERR_BAD_CATALOGUE;
        break;
      }
      data.append(chunk, n);
    }
    if (rc == KI_SUCCESS && std::ferror(f)) rc = KI_ERR_FILE_ACCESS;
  } catch (const std::bad_alloc&) {
    // Caught here so that the file is still closed below and no exception leaves through the C
    // interface.
    rc = KI_ERR_NO_MEMORY;
  }
  std::fclose(f);
  return rc;
}

}  // namespace

extern "C" {

// Loads the complete file even though parsing stops at the root element, so the size limit applies
// here too.
int KIGetMsgFileVer(const char* path, char* version, size_t capacity) {
  if (!path || !version || capacity == 0) return KI_ERR_BAD_PARAMETER;
  version[0] = '\0';
  std::string data;
  int rc = readFile(path, data);
  if (rc != KI_SUCCESS) return rc;
  std::string v;
  rc = kelintl::parseCatalogueVersion(data.data(), data.size(), v);
  if (rc != KI_SUCCESS) return rc;
  // The extra 1 is the terminator: "2.0" needs a capacity of 4. On refusal the caller keeps the
  // empty text set above.
  if (v.size() + 1 > capacity) return KI_ERR_BUFFER_TOO_SMALL;
  std::memcpy(version, v.c_str(), v.size() + 1);
  return KI_SUCCESS;
}

int KILoadMessages(const char* path, KICatalogue** out) {
  if (!out) return KI_ERR_BAD_PARAMETER;
  *out = nullptr;
  if (!path) return KI_ERR_BAD_PARAMETER;
  std::string data;
  int rc = readFile(path, data);
  if (rc != KI_SUCCESS) return rc;
  auto* catalogue = new (std::nothrow) KICatalogue;
  if (!catalogue) return KI_ERR_NO_MEMORY;
  rc = kelintl::parseCatalogue(data.data(), data.size(), *catalogue);
  // The parser fills the catalogue as it goes, so a failure may leave some messages in it; the
  // whole object is dropped and the caller's pointer stays null.
  if (rc != KI_SUCCESS) {
    delete catalogue;
    return rc;
  }
  *out = catalogue;
  return KI_SUCCESS;
}

int KIGetMessage(const KICatalogue* catalogue, uint32_t number, const char** text) {
  if (!text) return KI_ERR_BAD_PARAMETER;
  *text = nullptr;
  if (!catalogue) return KI_ERR_BAD_PARAMETER;
  // A plain lookup that inserts nothing, which keeps concurrent readers from disturbing each
  // other.
  auto it = catalogue->messages.find(number);
  if (it == catalogue->messages.end()) return KI_ERR_NO_MESSAGE;
  *text = it->second.c_str();
  return KI_SUCCESS;
}

int KIGetCatalogueInfo(const KICatalogue* catalogue, KICatalogueInfo* info) {
  if (!catalogue || !info) return KI_ERR_BAD_PARAMETER;
  info->module = catalogue->module.c_str();
  info->language = catalogue->language.c_str();
  info->country = catalogue->country.c_str();
  info->version = catalogue->version.c_str();
  info->count = static_cast<uint32_t>(catalogue->messages.size());
  return KI_SUCCESS;
}

void KIFreeMessages(KICatalogue* catalogue) { delete catalogue; }

}  // extern "C"
