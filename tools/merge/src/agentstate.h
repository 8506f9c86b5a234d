// The local agent's state and identity as the merge engine reads them, the
// agent services the merge and graft ask for at their end, and the
// accessors the engine kept from its console days. Each agent call runs
// between the access layer's SetBusy and ClrBusy; while the operation is
// being cancelled its result is -1.
//
// Thread-safety: the operation's worker only.
#pragma once

#include <cstdint>

#include "tool.h"

namespace graftkit {

// 1 when the local database is open.
int GetDSAgentState();
// Depth below the tree root of the root-most partition this server holds a
// replica of (-605 when none), and its root's ID (0 for none); the caller
// holds an agent lock.
int GetRootMostEntryDepth();
uint32_t GetRootMostEntryID();
// Ask the agent to run its flat cleaner and its back-link processing now.
int GRFSetForceFlatClean();
int GRFSetForceBacklinkProcessing();
// The tree root's partition made busy (already busy counts as done).
int GRFAddPartitionToBusyList();
// UTF-16 (`size` bytes) to the local code page.
int CUnicodeToZVR(const uint16_t* text, unsigned long size, char* out);

// The agent's state word; the current database's name (9 bytes); the
// database format (8).
uint32_t GetNameBaseState();
int GetNameBaseName(char* name);
uint32_t GetNameBaseFormat();
// No connection identities, libraries or symbols on this platform.
int CTGetConnIdentity(uint32_t connection, uint32_t* identity);
uint32_t CTPublicID();
int LoadQuillet();
void UnloadQuillet();
int PT_LoadLibrary(const char* name, void** library);
void PT_FreeLibrary(void* library);
int PT_ImportSymbol(void* library, const char* name, void** symbol);
void PT_FreeSymbol(void* symbol);
// The message that names a replica type (0 master to 3 subordinate, else
// "Unknown").
unsigned GetRepTypeName(uint32_t type);

}  // namespace graftkit
