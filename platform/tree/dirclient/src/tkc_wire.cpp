// Field writers that depend on a context's settings.
#include "contexts.h"
#include "tree/codes.h"
#include "tree/wire.h"

namespace {
using dirclient::FindContext;
}  // namespace

extern "C" int TKCWPutString(int32_t context, char** cursor, const char* limit, const uint16_t* text) {
  if (!text || !cursor || !FindContext(context)) return DS_ERR_BAD_ARGUMENT;
  return WPutString(cursor, limit, text);
}
