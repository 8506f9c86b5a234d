/*
 * Logs a user in to the directory and returns an authenticated context. TreeLoginContext packs the
 * arguments into a LoginWork and has the password gate run LogIn on it; the caller's outputs are
 * written only when the gate returns 0, and the context is then the caller's to free.
 */
#include <cstdint>

#include "dirclient/servers.h"
#include "tree/passwordchecks.h"
#include "tree/tkc.h"
#include "tree/unitext.h"

namespace {

struct LoginWork {
  const uint16_t* base;
  const uint16_t* user;
  const char* password;
  int32_t context = TKC_NO_CONTEXT;
  uint32_t entry = 0;
};

int LogIn(void* arg) {
  LoginWork& w = *static_cast<LoginWork*>(arg);
  int32_t c = TKC_NO_CONTEXT;
  int rc = TKCCreateContext(nullptr, &c);
  if (rc) return rc;
  rc = TKCSetContextFlags(c, TKC_FLAGS_TOOLBOX, 0);
  if (rc == 0) rc = TKCSetContextBaseDN(c, w.base, DotDelims);
  if (rc == 0) rc = TKCConnectToReferral(c, 0, nullptr);
  if (rc == 0) rc = TKCResolveName(c, TKC_RESOLVE_LOGIN, w.user);
  if (rc == 0) rc = TKCLogin(c, w.password);
  if (rc == 0) rc = TKCAuthenticateConnection(c);
  if (rc == 0) rc = TKCContextEntryID(c, &w.entry);
  // After a failed step the later ones are skipped, and the unfinished context is freed here,
  // since nobody else knows its handle.
  if (rc) {
    TKCFreeContext(c);
    return rc;
  }
  w.context = c;
  return 0;
}

}  // namespace

// The whole login takes its place at the password gate first: one the gate
// refuses never reaches the directory.
extern "C" int TreeLoginContext(const uint16_t* base, const uint16_t* user, const char* password,
                                int32_t* context, uint32_t* entry) {
  LoginWork w{base, user, password};
  if (int rc = TreeRunPasswordCheck(LogIn, &w)) return rc;
  *context = w.context;
  if (entry != nullptr) *entry = w.entry;
  return 0;
}
