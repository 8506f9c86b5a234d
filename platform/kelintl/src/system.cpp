// Library start and the system's code page and locale. The settings are
// read from the environment rather than through setlocale, which would
// change the whole host process.
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>

#include "kelintl/kelintl.h"

namespace {

std::mutex gMutex;
int gUsers = 0;
bool gRead = false;
std::string gCharSet;
std::string gLocale;

// language[_territory][.codeset][@modifier]
void readSettings() {
  const char* value = nullptr;
  for (const char* name : {"LC_ALL", "LC_CTYPE", "LANG"}) {
    const char* v = std::getenv(name);
    if (v && *v) {
      value = v;
      break;
    }
  }
  std::string setting = value ? value : "";
  size_t at = setting.find('@');
  if (at != std::string::npos) setting.resize(at);
  size_t dot = setting.find('.');
  std::string name = setting.substr(0, dot);
  std::string codeset = dot == std::string::npos ? "" : setting.substr(dot + 1);
  bool neutral = name.empty() || name == "C" || name == "POSIX";
  gLocale = neutral ? "en_US" : name;
  // Without a code set a neutral setting is taken as UTF-8 and a language
  // setting as the traditional Latin-1.
  gCharSet = !codeset.empty() ? codeset : (neutral ? "UTF-8" : "ISO-8859-1");
  gRead = true;
}

int copyOut(const std::string& s, char* out, size_t capacity) {
  if (!out || capacity == 0) return KI_ERR_BAD_PARAMETER;
  if (s.size() + 1 > capacity) {
    out[0] = '\0';
    return KI_ERR_BUFFER_TOO_SMALL;
  }
  std::memcpy(out, s.c_str(), s.size() + 1);
  return KI_SUCCESS;
}

}  // namespace

extern "C" {

int KIInit(void) {
  std::lock_guard<std::mutex> lock(gMutex);
  if (gUsers++ == 0) readSettings();
  return KI_SUCCESS;
}

void KIClean(void) {
  std::lock_guard<std::mutex> lock(gMutex);
  if (gUsers > 0) --gUsers;
}

int KIGetSystemCharSet(char* out, size_t capacity) {
  std::lock_guard<std::mutex> lock(gMutex);
  if (!gRead) readSettings();
  return copyOut(gCharSet, out, capacity);
}

int KIGetSystemLocale(char* out, size_t capacity) {
  std::lock_guard<std::mutex> lock(gMutex);
  if (!gRead) readSettings();
  return copyOut(gLocale, out, capacity);
}

}  // extern "C"
