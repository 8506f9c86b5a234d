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

// The target tree's side, set by its login (ConnectToTargetTree).
inline constexpr int kDottedTreeUnits = 35;  // "." + 32 units + "." and the terminator
extern int32_t TargetTreeContext;             // -1: none
extern uint16_t FullDotTargetTreeName[kDottedTreeUnits];
extern uint32_t TargetServerRootID;
// Set once the local database holds the operation's change (a rename, a
// join, a graft); cleared when an operation starts.
extern uint32_t OperationCompleted;

void copyGlobal(const THLSData& block);
// Clears the passwords (after the logins) ...
void WipeGlobalPasswords();
// ... and everything at the operation's end, freeing the context.
void ClearGlobals();

}  // namespace graftkit
