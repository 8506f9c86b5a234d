// Positional formatting through the function interface.
#include <cstring>
#include <memory>
#include <string>

#include "interface.h"
#include "kelintl/kelintl.h"

namespace {

// Frees a TVBAlloc block on every way out, an exception's included.
struct BlockFree {
  void operator()(void* block) const { Pmx_free(block); }
};

// Joins the two parts with a hyphen, "de" and "CH" giving "de-CH". The result is a copy and
// remains usable after the session lock is released.
std::string LocaleTag(const sessionContext* s) {
  return std::string(s->language) + "-" + s->country;
}

}  // namespace

extern "C" {

// Formats in two steps: first into a UCS-2 work buffer, then from there into the session's
// charset. The session lock is held throughout, since the charset is read after formatting.
int vpFormatMessages(TVBLMSession session, int addXMLTags, uint64_t* size, void* output,
                     const char* format, int argCount, const char* types,
                     const void* const* args) try {
  if (!TVBisStarted()) return GLS_ERR_NOT_INITIALISED;
  LockHold hold(TVBsessionMutex);
  const sessionContext* s = TVBsessionTableHandle->Find(session);
  if (s == nullptr) return GLS_ERR_BAD_SESSION;
  if (size == nullptr || output == nullptr) return GLS_ERR_MISSING_PARAMETER;
  if (format == nullptr) return GLS_ERR_NO_FORMAT;
  uint64_t capacity = *size;
  // The work buffer holds `capacity` units; a capacity no message needs is
  // refused before it is doubled.
  if (capacity > (uint64_t{1} << 30)) return GLS_ERR_NO_MEMORY;
  // One unit for each byte of output, plus a terminator: 1000 bytes give a block of 2002. A UTF-16
  // unit needs at least one byte in UTF-8, so a text too long for this buffer could not fit a
  // UTF-8 output either.
  std::unique_ptr<KIUnit, BlockFree> block(static_cast<KIUnit*>(TVBAlloc(capacity * 2 + 2)));
  KIUnit* work = block.get();
  if (work == nullptr) return GLS_ERR_NO_MEMORY;
  uint64_t units = capacity;
  int rc = KIvpFormatString(LocaleTag(s).c_str(), addXMLTags, &units, work, format, argCount,
                            types, args);
  if (rc == KI_SUCCESS) {
    if (TVBisSameCharSet(s->charset, "UNICODE-1-1")) {
      // The terminator counts as well: 500 units need 1002 bytes, so a capacity of 1000 is refused
      // and 1000 is reported as the length without it.
      if ((units + 1) * 2 > capacity) {
        rc = GLS_ERR_BUFFER_TOO_SMALL;
        *size = units * 2;
      } else {
        KIMsgCpy(static_cast<KIUnit*>(output), work);
        *size = units * 2;
      }
    } else if (TVBisSameCharSet(s->charset, "UTF-8")) {
      // `*size` still holds the caller's capacity at this point and is replaced by the converter.
      rc = KIUCS2ToUTF8(work, size, static_cast<char*>(output));
    } else {
      rc = KIUCS2ToMultiByte(s->charset, 0, 0, work, size, static_cast<char*>(output));
    }
  } else {
    *size = units * 2;
  }
  block.reset();
  if (rc != GLS_OK && rc != GLS_ERR_BUFFER_TOO_SMALL) {
    uint64_t reported = *size;
    // `*size` may already hold a needed length, so the saved capacity tells whether two bytes can
    // be cleared. The caller's size is set separately: a shortage keeps its reported need, other
    // failures give 0.
    TVBemptyOutput(output, &capacity);
    *size = rc == KI_ERR_BUFFER_TOO_SMALL ? reported : 0;
  }
  return rc;
} catch (...) {
  return GLS_ERR_NO_MEMORY;
}

// Writes UCS-2 straight to the output whatever the session's charset is. The session supplies only
// the locale; TVBLM_NO_SESSION uses "en-US" and works without a started library. The lock is
// released before formatting, as `tag` is a copy.
int vpFormatMessagesToUCS2(TVBLMSession session, int addXMLTags, uint64_t* size,
                           uint16_t* output, const char* format, int argCount,
                           const char* types, const void* const* args) try {
  std::string tag = "en-US";
  if (session != TVBLM_NO_SESSION) {
    if (!TVBisStarted()) return GLS_ERR_NOT_INITIALISED;
    LockHold hold(TVBsessionMutex);
    const sessionContext* s = TVBsessionTableHandle->Find(session);
    if (s == nullptr) return GLS_ERR_BAD_SESSION;
    tag = LocaleTag(s);
  }
  if (size == nullptr || output == nullptr) return GLS_ERR_MISSING_PARAMETER;
  if (format == nullptr) return GLS_ERR_NO_FORMAT;
  uint64_t units = *size / 2;
  int rc = KIvpFormatString(tag.c_str(), addXMLTags, &units, output, format, argCount, types, args);
  *size = units * 2;
  return rc;
} catch (...) {
  return GLS_ERR_NO_MEMORY;
}

}  // extern "C"
