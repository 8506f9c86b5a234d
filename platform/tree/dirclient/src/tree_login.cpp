#include "dirclient/servers.h"
#include "tree/tkc.h"
#include "tree/unitext.h"

extern "C" int TreeLoginContext(const uint16_t* base, const uint16_t* user, const char* password,
                                int32_t* context, uint32_t* entry) {
  int32_t c = TKC_NO_CONTEXT;
  int rc = TKCCreateContext(nullptr, &c);
  if (rc) return rc;
  uint32_t id = 0;
  rc = TKCSetContextFlags(c, TKC_FLAGS_TOOLBOX, 0);
  if (rc == 0) rc = TKCSetContextBaseDN(c, base, DotDelims);
  if (rc == 0) rc = TKCConnectToReferral(c, 0, nullptr);
  if (rc == 0) rc = TKCResolveName(c, TKC_RESOLVE_LOGIN, user);
  if (rc == 0) rc = TKCLogin(c, password);
  if (rc == 0) rc = TKCAuthenticateConnection(c);
  if (rc == 0) rc = TKCContextEntryID(c, &id);
  if (rc) {
    TKCFreeContext(c);
    return rc;
  }
  *context = c;
  if (entry != nullptr) *entry = id;
  return 0;
}
