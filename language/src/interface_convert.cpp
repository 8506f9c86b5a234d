// Conversions between the session's code page, UCS-2 and UTF-8.
#include "interface.h"
#include "kelintl/kelintl.h"

namespace {

// Runs `convert` with the charset of an open session, under the session lock.
template <class Convert>
int WithSession(TVBLMSession session, Convert convert) {
  if (!TVBisStarted()) return GLS_ERR_NOT_INITIALISED;
  // Held until `convert` returns, because the charset passed to it belongs to the session context
  // found under this lock.
  LockHold hold(TVBsessionMutex);
  const sessionContext* s = TVBsessionTableHandle->Find(session);
  if (s == nullptr) return GLS_ERR_BAD_SESSION;
  return convert(s->charset);
}

}  // namespace

extern "C" {

int TVBLMConvertLocalToUnicode(TVBLMSession session, uint16_t noMap, char escape,
                               const char* input, uint64_t* size, uint16_t* output) try {
  // The size is checked inside the callback, so a library that is not started or a bad session is
  // reported before a missing size. The cast gives both returns of the lambda the type int, as its
  // deduced return type requires.
  return WithSession(session, [&](const char* charset) {
    if (size == nullptr) return static_cast<int>(GLS_ERR_MISSING_PARAMETER);
    // The caller counts bytes, the converter 16-bit units: 7 bytes offer room for 3 units. The
    // result is doubled again on success and failure alike, so a reported need is in bytes too.
    uint64_t units = *size / 2;
    int rc = KIMultiByteToUCS2(charset, noMap, escape, input, &units, output);
    *size = units * 2;
    return rc;
  });
} catch (...) {
  return GLS_ERR_NO_MEMORY;
}

int TVBLMConvertUnicodeToLocal(TVBLMSession session, char noMap, uint16_t escape,
                               const uint16_t* input, uint64_t* size, char* output) try {
  return WithSession(session, [&](const char* charset) {
    // The output is made of chars here, so `size` passes through without conversion.
    return KIUCS2ToMultiByte(charset, noMap, escape, input, size, output);
  });
} catch (...) {
  return GLS_ERR_NO_MEMORY;
}

int TVBLMConvertLocalToUtf8(TVBLMSession session, char noMap, char escape, const char* input,
                            uint64_t* size, char* output) try {
  return WithSession(session, [&](const char* charset) {
    return KIMultiByteToUTF8(charset, noMap, escape, input, size, output);
  });
} catch (...) {
  return GLS_ERR_NO_MEMORY;
}

int TVBLMConvertUtf8ToLocal(TVBLMSession session, char noMap, char escape, const char* input,
                            uint64_t* size, char* output) try {
  return WithSession(session, [&](const char* charset) {
    return KIUTF8ToMultiByte(charset, noMap, escape, input, size, output);
  });
} catch (...) {
  return GLS_ERR_NO_MEMORY;
}

// Both encodings are fixed, so no session, lock or started library is required.
int TVBLMConvertUnicodeToUtf8(const uint16_t* input, uint64_t* size, char* output) try {
  return KIUCS2ToUTF8(input, size, output);
} catch (...) {
  // No exception may cross the C interface; whatever is thrown becomes this code.
  return GLS_ERR_NO_MEMORY;
}

int TVBLMConvertUtf8ToUnicode(const char* input, uint64_t* size, uint16_t* output) try {
  if (size == nullptr) return GLS_ERR_MISSING_PARAMETER;
  // Same byte and unit exchange as in TVBLMConvertLocalToUnicode, with the null check made first
  // because `size` is read here.
  uint64_t units = *size / 2;
  int rc = KIUTF8ToUCS2(input, &units, output);
  *size = units * 2;
  return rc;
} catch (...) {
  return GLS_ERR_NO_MEMORY;
}

}  // extern "C"
