/*
 * Gives the merge engine its view of the local agent by wrapping calls on the shared CIA object in
 * AgentCall, which keeps the busy mark and the cancellation test in one place. The name base
 * functions read from the access layer instead, and the connection identity, library and symbol
 * functions are fixed answers that touch no state.
 */
#include "agentstate.h"

#include "agentaccess/attach.h"
#include "agentaccess/dib.h"
#include "agentaccess/discipline.h"
#include "agentaccess/helpers.h"
#include "tree/agent.h"
#include "tree/cia.h"
#include "tree/codes.h"
#include "treehelpers.h"

namespace graftkit {

namespace {

constexpr unsigned kMsgUnknownAgentType = 121;
constexpr unsigned kMsgTypes[] = {368, 369, 370, 371};  // master, read/write, read-only, subordinate
constexpr uint32_t kNameBaseFormat = 8;

// One agent call between SetBusy and ClrBusy; -1 while cancelling.
template <class Call>
int AgentCall(Call call) {
  if (CIA == nullptr) return ACCESS_ERR_DB_CLOSED;
  SetBusy();
  int st = call();
  ClrBusy();
  // The call has already run by now: cancelling replaces its result, not its effect.
  return AbortOperation() != 0 ? -1 : st;
}

}  // namespace

int GetDSAgentState() { return AgentCall([] { return CIA->agentState(); }); }

int GetRootMostEntryDepth() { return AgentCall([] { return CIA->rootMostEntryDepth(); }); }

uint32_t GetRootMostEntryID() {
  // AgentCall hands back a status only, so the ID comes out through the capture; it stays 0 when
  // there is no CIA.
  uint32_t id = 0;
  AgentCall([&] {
    id = CIA->rootMostEntryID();
    return 0;
  });
  return id;
}

int GRFSetForceFlatClean() { return AgentCall([] { return CIA->forceFlatCleaner(); }); }

int GRFSetForceBacklinkProcessing() { return AgentCall([] { return CIA->forceBackLinks(); }); }

int GRFAddPartitionToBusyList() {
  int st = AgentCall([] { return CIA->addPartitionToBusyList(GetRootID()); });
  return st == DS_ERR_BUSY ? 0 : st;
}

int CUnicodeToZVR(const uint16_t* text, unsigned long size, char* out) {
  return CUnicodeToLocal(0, text, size, out);
}

uint32_t GetNameBaseState() {
  uint32_t state = 0;
  DDSGetLocalAgentInfo(&state, nullptr);
  return state;
}

int GetNameBaseName(char* name) { return TheDIB.currentDIB(name, nullptr, nullptr); }

uint32_t GetNameBaseFormat() { return kNameBaseFormat; }

int CTGetConnIdentity(uint32_t, uint32_t* identity) {
  *identity = 0;
  return 0;
}

uint32_t CTPublicID() { return 0; }
int LoadQuillet() { return 0; }
void UnloadQuillet() {}

// Answers success with a null handle, so a caller learns from the pointer, not from the result,
// that nothing was loaded.
int PT_LoadLibrary(const char*, void** library) {
  *library = nullptr;
  return 0;
}

void PT_FreeLibrary(void*) {}

int PT_ImportSymbol(void*, const char*, void** symbol) {
  *symbol = nullptr;
  return 0;
}

void PT_FreeSymbol(void*) {}

unsigned GetRepTypeName(uint32_t type) {
  // Type 2 gives message 370; type 4 is past the table and gives 121.
  return type < sizeof kMsgTypes / sizeof kMsgTypes[0] ? kMsgTypes[type] : kMsgUnknownAgentType;
}

}  // namespace graftkit
