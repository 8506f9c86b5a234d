// Message and error-message requests of the function interface.
#include <cstring>

#include <string>

#include "interface.h"
#include "text_cache.h"
#include "kelintl/kelintl.h"

// Finds message texts for a session and delivers them in UTF-8 or in the session's charset. A
// message request tries the kept texts first and then the registered sources; an error request
// first maps its code to a message number and then takes the same path. Where both locks are
// needed, the session lock is taken before the registry lock, and new code must keep that order. A
// shortage leaves the needed length in the caller's size, whereas other failures clear the first
// two output bytes, if there is room, and set the size to 0.
void TVBemptyOutput(void* output, uint64_t* size) {
  if (output != nullptr && size != nullptr && *size >= 2) std::memset(output, 0, 2);
  if (size != nullptr) *size = 0;
}

int TVBdeliverUtf8(const char* text, uint64_t* size, char* output) {
  uint64_t length = std::strlen(text);
  // Asks for one byte more than is copied. "Hello" has length 5: a capacity of 6 is refused with 5
  // reported, and 7 is accepted. Callers therefore retry with the reported size + 2.
  if (*size < length + 2) {
    *size = length;
    return GLS_ERR_BUFFER_TOO_SMALL;
  }
  std::memcpy(output, text, length + 1);
  *size = length;
  return GLS_OK;
}

// Converts from UTF-8 according to the charset. For UCS-2 the byte size is halved for the
// converter and doubled afterwards, so callers deal in bytes in all three branches.
int TVBdeliverInCharset(const sessionContext* session, const char* text, uint64_t* size,
                        void* output) {
  if (TVBisSameCharSet(session->charset, "UNICODE-1-1")) {
    uint64_t units = *size / 2;
    int rc = KIUTF8ToUCS2(text, &units, static_cast<KIUnit*>(output));
    *size = units * 2;
    // The conversion library has its own shortage code; it is translated because the retry loops
    // of the callers test for the GLS one.
    return rc == KI_ERR_BUFFER_TOO_SMALL ? GLS_ERR_BUFFER_TOO_SMALL : rc;
  }
  if (TVBisSameCharSet(session->charset, "UTF-8")) {
    return TVBdeliverUtf8(text, size, static_cast<char*>(output));
  }
  int rc = KIUTF8ToMultiByte(session->charset, 0, 0, text, size, static_cast<char*>(output));
  return rc == KI_ERR_BUFFER_TOO_SMALL ? GLS_ERR_BUFFER_TOO_SMALL : rc;
}

namespace {

enum class Delivery { kCharset, kUtf8 };

// Looks the text up and delivers it with both the session and the registry
// lock held, so a built-in table cannot be dropped while its text is copied.
int Request(TVBLMSession session, int number, uint64_t* size, void* output, Delivery how) {
  if (!TVBisStarted()) return GLS_ERR_NOT_INITIALISED;
  LockHold sessionHold(TVBsessionMutex);
  const sessionContext* s = TVBsessionTableHandle->Find(session);
  if (s == nullptr) return GLS_ERR_BAD_SESSION;
  if (size == nullptr || output == nullptr) return GLS_ERR_MISSING_PARAMETER;
  int rc;
  std::string kept;
  // A kept text is delivered from a local copy, so this path does without the registry lock.
  if (TVBfindKeptText(s, number, &kept)) {
    rc = how == Delivery::kUtf8 ? TVBdeliverUtf8(kept.c_str(), size, static_cast<char*>(output))
                                : TVBdeliverInCharset(s, kept.c_str(), size, output);
    if (rc != GLS_OK && rc != GLS_ERR_BUFFER_TOO_SMALL) TVBemptyOutput(output, size);
    return rc;
  }
  LockHold registryHold(TVBregistryMutex);
  const char* text = nullptr;
  rc = TVBsessionTableHandle->LookupMessage(s, number, &text);
  if (rc == GLS_OK) {
    // Kept before delivery, so a retry after a shortage can find the text without another lookup.
    TVBkeepText(s, number, text);
    rc = how == Delivery::kUtf8 ? TVBdeliverUtf8(text, size, static_cast<char*>(output))
                                : TVBdeliverInCharset(s, text, size, output);
  }
  if (rc != GLS_OK && rc != GLS_ERR_BUFFER_TOO_SMALL) TVBemptyOutput(output, size);
  return rc;
}

// Maps an error code to a message number, 0 meaning that there is none. The session lock is
// dropped before the request that follows, which is why `Request` looks the session up again.
int ErrorNumber(TVBLMSession session, int code, int* number) {
  if (!TVBisStarted()) return GLS_ERR_NOT_INITIALISED;
  {
    LockHold hold(TVBsessionMutex);
    if (!TVBsessionTableHandle->IsValidSession(session)) return GLS_ERR_BAD_SESSION;
  }
  *number = TVBmapCodeToIndex(code);
  return *number == 0 ? GLS_ERR_NO_ERROR_MESSAGE : GLS_OK;
}

}  // namespace

extern "C" {

int TVBLMRequestMessage(TVBLMSession session, int number, uint64_t* size, void* output) try {
  return Request(session, number, size, output, Delivery::kCharset);
} catch (...) {
  return GLS_ERR_NO_MEMORY;
}

int TVBLMRequestUTF8Message(TVBLMSession session, int number, uint64_t* size, char* output) try {
  return Request(session, number, size, output, Delivery::kUtf8);
} catch (...) {
  return GLS_ERR_NO_MEMORY;
}

// Hands out the pointer from the lookup instead of copying the text. Both locks are released on
// return, so they cover the lookup and not the caller's later use of the text.
int TVBLMRequestUTF8MessagePtr(TVBLMSession session, int number, const char** text) try {
  if (!TVBisStarted()) return GLS_ERR_NOT_INITIALISED;
  LockHold sessionHold(TVBsessionMutex);
  const sessionContext* s = TVBsessionTableHandle->Find(session);
  if (s == nullptr) return GLS_ERR_BAD_SESSION;
  if (text == nullptr) return GLS_ERR_MISSING_PARAMETER;
  LockHold registryHold(TVBregistryMutex);
  return TVBsessionTableHandle->LookupMessage(s, number, text);
} catch (...) {
  return GLS_ERR_NO_MEMORY;
}

int TVBLMRequestErrorMessage(TVBLMSession session, int code, uint64_t* size, void* output) try {
  int number = 0;
  int rc = ErrorNumber(session, code, &number);
  // The request that would have set the output is not reached, so it is emptied here.
  if (rc != GLS_OK) {
    TVBemptyOutput(output, size);
    return rc;
  }
  return TVBLMRequestMessage(session, number, size, output);
} catch (...) {
  return GLS_ERR_NO_MEMORY;
}

int TVBLMRequestUTF8ErrorMessage(TVBLMSession session, int code, uint64_t* size, char* output) try {
  int number = 0;
  int rc = ErrorNumber(session, code, &number);
  if (rc != GLS_OK) {
    TVBemptyOutput(output, size);
    return rc;
  }
  return TVBLMRequestUTF8Message(session, number, size, output);
} catch (...) {
  return GLS_ERR_NO_MEMORY;
}

}  // extern "C"
