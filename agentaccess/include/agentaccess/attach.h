// Attaching a tool to the local directory agent's internal interface.
//
// A tool starts the layer once (schemaInit) and stops it once (schemaExit).
// Each worker thread attaches before an operation and detaches after it; a
// reference count makes the first attach log in to the agent and the last
// detach log out, so concurrent operations share one login. After login the
// store tables (SMI) and the name-base tables (NB) are bound for the handle
// classes. The layer prints only through the two output functions the
// hosting tool installs (SetAccessOutput).
//
// Thread-safety: the login count, the table pointer CIA and the abort word
// are guarded by their own mutexes; the thread count by CVLock with CVH
// signalled on every decrease. The tables and RegisteredCIAVersion are
// written by the first login only and read without a lock afterwards.
#pragma once
#include <cstdint>

#include "pmx/pmx.h"
#include "tree/cia.h"

// Output functions of the hosting tool: a message of the tool's catalogue by
// number with a types string and arguments, and a free debug text.
using AccessXmitFn = void (*)(int message, const char* types, ...);
using AccessDebugFn = void (*)(const char* text, const char* types, ...);
void SetAccessOutput(AccessXmitFn xmit, AccessDebugFn debug);
AccessXmitFn AccessXmit();    // never null (a no-op when none is installed)
AccessDebugFn AccessDebug();  // never null

// Statuses this layer produces itself.
enum {
  ACCESS_ERR_NO_MEMORY = -150,
  ACCESS_ERR_NOT_OFFERED = -714,      // operation not offered by the access layer
  ACCESS_ERR_VALUE_NO_DATA = -731,    // value without data
  ACCESS_ERR_DB_CLOSED = -732,        // no interface attached
  ACCESS_ERR_DB_NOT_OPEN = -663,      // agent state other than 1 and 5
  ACCESS_ERR_BAD_ARGUMENT = -702,
  ACCESS_ERR_DAMAGED = CIA_ERR_DAMAGED  // a stored value is shorter than its contents claim
};

// Attached interface (null when detached), its two table sets and the
// interface version of the last successful login.
extern CIAStructure* CIA;
extern const SMIStructure* SMI;
extern const NBStructure* NB;
extern uint32_t RegisteredCIAVersion;

// Set to 1 when a layer allocation fails (FAlloc); long loops stop on it.
extern int32_t QuitNow;

// Caller key and interface version of the schema tool's attach.
inline constexpr uint32_t kOrthaneCallerKey = 0x4F525448u;
inline constexpr uint32_t kOrthaneInterfaceVersion = 85;

int schemaInit(Pmx_ModHandle_t* module, Pmx_TLSKey_t* threadKey);
void schemaExit();
Pmx_ModHandle_t* AccessModule();     // the module handle remembered at start
Pmx_TLSKey_t* AccessThreadKey();

// Counted login and logout. The module name is accepted and not passed on.
int acquireCIA(const char* moduleName, uint32_t key, uint32_t version, Pmx_ModHandle_t* module,
               uint32_t* versionOut, CIAStructure** tableOut);
int releaseCIA(const char* moduleName, CIAStructure* table, Pmx_ModHandle_t* module);

// Binding of the two table sets (slot 86 and slot 68 of the interface).
int SMIInit(const SMIStructure* tables);
int SMIAttatch(const SMIStructure* tables);
void SMIExit();
int NBManInit(const NBStructure* tables);
int NBManAttach();
void NBManExit();

// Agent state (slot 33); 0 when detached.
int GetDSAgentState();
// 0 when the agent state is 1 or 5; otherwise message 5 and -663.
int checkDatabaseOpen();

extern "C" {
// The schema tool's attach before and detach after one operation.
int orqAcquireLock();
int orqReleaseLock();
int orqSetAbortOperation(int32_t value);
void orqIncreaseNumOfRunningChildThreads();
void orqDecreaseNumOfRunningChildThreads();
int orqWaitForChildThreads(uint32_t timeoutMs);
}

// Options of the hosting tool, set once at its start (each tool has its own
// copy of this layer). kAccessNameBaseHandles: default-constructed entry and
// value handles start with the name-base kind word instead of the store's.
enum : uint32_t { kAccessNameBaseHandles = 0x1 };
void SetAccessOptions(uint32_t options);
uint32_t AccessOptions();

// Current abort request word and running thread count (for the tool's checks).
int32_t GetAbortOperation();
int32_t GetNumOfRunningChildThreads();
