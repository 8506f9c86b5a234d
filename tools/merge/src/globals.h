// The running operation's globals, filled from its request block by
// copyGlobal at its start and read by the engine's phases. Passwords are
// wiped once the logins have used them and at the worker's end.
//
// Thread-safety: only the worker of the one admitted operation uses them.
#pragma once

#include <cstdint>

#include "tool.h"

namespace graftkit {

extern char SourceTreeUserDN[kUserNameBytes];
extern char SourceTreeUserPW[kPasswordBytes];
extern int32_t SourceTreeContext;  // -1: none
extern uint16_t unicodeSourceTreeUserDN[kUserUnits];
extern char TargetTreeName[kTreeNameBytes];
extern char TargetTreeUserDN[kUserNameBytes];
extern char TargetTreeUserPW[kPasswordBytes];
extern char TargetTreeGraftContainerName[kUserNameBytes];
extern uint32_t xcludeFlagGlobal;

void copyGlobal(const THLSData& block);
// Clears the passwords (after the logins) ...
void WipeGlobalPasswords();
// ... and everything at the operation's end, freeing the context.
void ClearGlobals();

}  // namespace graftkit
