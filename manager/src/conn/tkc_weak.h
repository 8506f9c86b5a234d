// The directory client calls as the manager uses them: declared weak, so the
// module loads and links whether or not the host's directory client provides
// them yet, and binds to the host's definitions whenever they are there.
// Every path that reaches these calls first asks DirectoryClientReady().
// Include this header, never tree/tkc.h directly, in the manager's own code:
// one strong reference anywhere would make the symbol required again.
#pragma once

#include "tree/tkc.h"

extern "C" {
int TKCCreateContext(const void*, int32_t*) __attribute__((weak));
int TKCFreeContext(int32_t) __attribute__((weak));
int TKCDuplicateContext(int32_t, int32_t*) __attribute__((weak));
int TKCSetContextFlags(int32_t, uint32_t, uint32_t) __attribute__((weak));
int TKCSetContextBaseDN(int32_t, const uint16_t*, const uint16_t*) __attribute__((weak));
int TKCConnectToReferral(int32_t, uint32_t, const void*) __attribute__((weak));
int TKCLoginAsPublic(int32_t) __attribute__((weak));
int TKCGetServerName(int32_t, uint16_t*, uint32_t, uint32_t*, uint32_t) __attribute__((weak));
int TKCPing(int32_t, uint32_t*, uint16_t*, uint32_t, uint32_t, uint16_t*) __attribute__((weak));
int TKCResolveName(int32_t, uint32_t, const uint16_t*) __attribute__((weak));
int TKCLogin(int32_t, const char*) __attribute__((weak));
int TKCAuthenticateConnection(int32_t) __attribute__((weak));
int TKCReadToBuffer(int32_t, TKCReadRequest*, uint32_t, uint32_t, uint32_t, void*, uint32_t*)
    __attribute__((weak));
}

namespace tvconn {

// True when the host provides every directory client call the manager uses.
inline bool DirectoryClientReady() {
  return TKCCreateContext != nullptr && TKCFreeContext != nullptr &&
         TKCDuplicateContext != nullptr && TKCSetContextFlags != nullptr &&
         TKCSetContextBaseDN != nullptr && TKCConnectToReferral != nullptr &&
         TKCLoginAsPublic != nullptr && TKCGetServerName != nullptr && TKCPing != nullptr &&
         TKCResolveName != nullptr && TKCLogin != nullptr && TKCAuthenticateConnection != nullptr &&
         TKCReadToBuffer != nullptr;
}

}  // namespace tvconn
