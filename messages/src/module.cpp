// Module state, start and clean-up, text lengths and the language manager's
// error reading.
#include <stdlib.h>
#include <string.h>

#include "kelobj/kept_name.h"
#include "request.h"
#include "tulvanemsg/messages.h"

namespace {
using tvmsg::Empty;
}  // namespace

extern "C" {
Pmx_ModHandle_t* modHandle = nullptr;
Pmx_MemTag_t* resHandle = nullptr;
}

namespace {
// Whether Pmx_Startup succeeded; a null handle (0) is started too.
bool g_started = false;
}  // namespace

Pmx_MemTag_t** Init(long moduleHandle) {
  // The number is libpmx's own handle, which libpmx looks up in its tables.
  modHandle = reinterpret_cast<Pmx_ModHandle_t*>(moduleHandle);
  if (Pmx_Startup(modHandle, 0) != PMX_OK) {
    Clean();  // not started: nothing for Clean to stop
    return nullptr;
  }
  g_started = true;
  if (Pmx_AllocMemTag(modHandle, &resHandle) != PMX_OK) {
    Clean();
    return nullptr;
  }
  return &resHandle;
}

void Clean() {
  if (resHandle != nullptr) {
    Pmx_FreeMemTag(&resHandle);
    resHandle = nullptr;
  }
  if (g_started) Pmx_Cleanup(modHandle);
  g_started = false;
  modHandle = nullptr;
}

int loclen(char* text) { return text == nullptr ? 0 : static_cast<int>(strlen(text)); }

int utf8len(char* text) { return loclen(text); }

int unilen(unsigned short* text) {
  if (text == nullptr) return 0;
  int n = 0;
  while (text[n] != 0) ++n;
  return n;
}

namespace {
// Read from every answer of the language manager.
constexpr char kXError[] = "GLSMGR:XError";
constexpr char kErrorCode[] = "ErrorCode";
}  // namespace

int msgAPIGetLangMgrError(KelDOMElement answer) try {
  if (Empty(answer)) return TVMSG_E_BAD_ANSWER;
  KelDOMElement error = answer.get(KelKeptName<kXError>());
  if (Empty(error)) return TVMSG_OK;
  KelString code = error.getAttribute(KelKeptName<kErrorCode>());
  if (Empty(code)) return TVMSG_E_BAD_ANSWER;
  size_t size = 0;
  bool failed = false;
  char* text = tvmsg::Utf8Of(code, &size, &failed);
  if (failed) return TVMSG_E_NO_RESOURCES;
  // Decimal with an optional sign; the first other character ends it.
  long value = 0;
  if (text != nullptr) {
    const char* p = text;
    bool negative = false;
    if (*p == '-' || *p == '+') negative = (*p++ == '-');
    while (*p >= '0' && *p <= '9' && value < 0x100000000L) value = value * 10 + (*p++ - '0');
    if (negative) value = -value;
  }
  Pmx_free(text);
  return static_cast<int>(value);
} catch (...) {
  return TVMSG_E_NO_RESOURCES;
}
