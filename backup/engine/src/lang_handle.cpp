/*
 * Turns message numbers and error codes into text for one job. A handle keeps a language, country
 * and code page and, while the shared table from Lang() is connected, a session opened with them.
 * Formatting tries that session first and falls back to the built-in English table, so a missing
 * library changes the wording but is not an error. Error codes are first mapped to a message
 * number and otherwise looked up as text in further places.
 */
#include "lang_handle.h"

#include <algorithm>
#include <cstdio>
#include <cstring>

#include "engine_state.h"
#include "lang_library.h"
#include "messages.h"

namespace vault {
namespace {

constexpr size_t kScratch = 1024;

void CopyField(char* out, size_t size, const char* in) {
  std::snprintf(out, size, "%s", in ? in : "");
}

}  // namespace

// Drops a bracketed number that directly follows a conversion letter: "%d[1] Errors!" becomes "%d
// Errors!". Only the letter before the bracket is tested, not a percent sign, so "size[1]" would
// lose its bracket too. size must be at least 1 for the terminator.
void preformatMessage(char* out, size_t size, const char* text) {
  size_t n = 0;
  for (const char* p = text; *p && n + 1 < size; ++p) {
    if (*p == '[' && p > text && std::strchr("diuxXcsUfelp", p[-1])) {
      const char* q = p + 1;
      while (*q >= '0' && *q <= '9') ++q;
      if (*q == ']' && q > p + 1) {
        // p now stands on the closing bracket, and the loop's own step moves past it.
        p = q;
        continue;
      }
    }
    out[n++] = *p;
  }
  out[n] = '\0';
}

// An early return leaves opened_ false, so the handle works in English.
LangHandle::LangHandle() {
  const LangLibrary& lang = Lang();
  if (!lang.connected) return;
  char id[6] = {0};
  if (lang.getSystemCharSet(codePage_) != 0 || lang.getSystemLangID(id) != 0) return;
  codePage_[sizeof codePage_ - 1] = '\0';
  CopyField(language_, sizeof language_, id);
  CopyField(country_, sizeof country_, id + 3);
  openSession();
}

LangHandle::~LangHandle() { closeSession(); }

void LangHandle::openSession() {
  const LangLibrary& lang = Lang();
  if (!lang.connected) return;
  // The id is two letters, a zero byte, two letters: "en" and "US" fill offsets 0-1 and 3-4. The
  // constructor reads the country from offset 3 to match.
  char id[6] = {0};
  std::memcpy(id, language_, 2);
  std::memcpy(id + 3, country_, 2);
  opened_ = lang.openSession(id, codePage_, "vaultcore", &session_) == 0;
}

void LangHandle::closeSession() {
  if (opened_ && Lang().connected) Lang().closeSession(session_);
  opened_ = false;
}

void LangHandle::setLanguage(const char* language, const char* country, const char* codePage) {
  if (!Lang().connected || !language || !country || !codePage) return;
  // The old session has to be closed first, because openSession overwrites session_.
  closeSession();
  CopyField(language_, sizeof language_, language);
  CopyField(country_, sizeof country_, country);
  CopyField(codePage_, sizeof codePage_, codePage);
  openSession();
}

int LangHandle::formatMessage(char* buffer, size_t size, uint32_t* length, int number, ...) {
  va_list args;
  va_start(args, number);
  int rc = vformatMessage(buffer, size, length, number, args);
  va_end(args);
  return rc;
}

int LangHandle::vformatMessage(char* buffer, size_t size, uint32_t* length, int number,
                               va_list arguments) {
  if (size == 0) return VLT_ERR_PARAMETER;
  char* scratch = static_cast<char*>(Pmx_malloc(kScratch, g_memTag));
  if (!scratch) return VLT_ERR_NO_MEMORY;
  bool done = false;
  if (opened_) {
    uint32_t scratchSize = kScratch;
    uint32_t outSize = static_cast<uint32_t>(size);
    va_list args;
    // Each attempt reads its own copy of the arguments, since a failed library call may already
    // have consumed some and the fallback needs them from the start.
    va_copy(args, arguments);
    done = Lang().requestUTF8Message(session_, number, &scratchSize, scratch) == 0 &&
           Lang().vformatMessages(session_, 0, &outSize, buffer, scratch, args) == 0;
    va_end(args);
    if (done) *length = outSize;
  }
  if (!done) {
    preformatMessage(scratch, kScratch, EnglishText(number));
    va_list args;
    va_copy(args, arguments);
    // vsnprintf returns the length the full text needs, so a cut text is reported by what fits:
    // 1500 characters into 1024 bytes give a length of 1023.
    int n = std::vsnprintf(buffer, size, scratch, args);
    va_end(args);
    *length = n < 0 ? 0 : static_cast<uint32_t>(static_cast<size_t>(n) < size ? n : size - 1);
    if (n < 0) buffer[0] = '\0';
  }
  Pmx_free(scratch);
  return 0;
}

// Tries the engine's own number, the library's "common" module, DirectoryCodeText and at last
// message 42. The numbered texts are formatted without arguments, so those MessageOfCode can
// return must hold no conversions.
int LangHandle::getErrorMessage(char* buffer, size_t size, uint32_t* length, int code) {
  int number = MessageOfCode(code);
  if (number != 0) return formatMessage(buffer, size, length, number);
  const LangLibrary& lang = Lang();
  if (lang.connected && size > 0) {
    char id[6] = {0};
    std::memcpy(id, language_, 2);
    std::memcpy(id + 3, country_, 2);
    uint64_t common = 0;
    // A short-lived session beside the handle's own, closed whether or not the code has a text.
    if (lang.openSession(id, codePage_, "common", &common) == 0) {
      uint32_t n = static_cast<uint32_t>(size);
      int rc = lang.requestErrorMessage(common, code, &n, buffer);
      lang.closeSession(common);
      if (rc == 0) {
        *length = n;
        return 0;
      }
    }
  }
  if (const char* text = DirectoryCodeText(code); text && size > 0) {
    const size_t n = std::min(std::strlen(text), size - 1);
    std::memcpy(buffer, text, n);
    buffer[n] = '\0';
    *length = static_cast<uint32_t>(n);
    return 0;
  }
  return formatMessage(buffer, size, length, 42);
}

}  // namespace vault
