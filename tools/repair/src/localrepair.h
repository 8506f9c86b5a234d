// The local database repair: a walk over a table of steps. Each row names
// its step, up to three option flags it needs set or clear, whether it runs
// after a cancellation, and the open state of the local database that it
// prefers and needs. Before each row the driver brings the database into the
// lowest state that this row and every later runnable row prefer, so the
// database is not closed and reopened between rows that can share a state.
//
// Thread-safety: the option flags are written as a group under the option
// mutex and read by the one repair worker (the gate admits one run). The
// hooks and the database control are set by the tool's start or by tests,
// never during a run.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

#include "tool.h"
#include "tree/cia.h"

namespace mendkit {

// Option flags: one byte each, 0 clear, 1 set.
extern uint8_t LockDIB;
extern uint8_t UseTempDIB;
extern uint8_t KeepOldDIB;
extern uint8_t DBStructCheck;
extern uint8_t DBIndexCheck;
extern uint8_t ReclaimSpace;
extern uint8_t DBRebuild;
extern uint8_t DBTreeCheck;
extern uint8_t RebuildOpSchema;
extern uint8_t RepairLocalReplicas;
extern uint8_t CheckMailAndStream;
extern uint8_t CheckReferences;
extern uint8_t AutoExit;
extern uint8_t KeepTmpDIB;
extern uint8_t RebuildReq;
extern uint8_t ReCheckSchema;
extern uint8_t unattendedMode;

// Local-database option bits of a request.
enum : uint32_t {
  kOptLock = 0x4,
  kOptTemp = 0x8,
  kOptDibold = 0x10,
  kOptPhysical = 0x20,
  kOptIndex = 0x40,
  kOptFreespace = 0x100,
  kOptEntiredib = 0x200,
  kOptChktree = 0x400,
  kOptOpschema = 0x800,
  kOptAllreps = 0x1000,
  kOptMailstream = 0x2000,
  kOptValrefs = 0x4000,
};
// Advanced option bits read by the local repair.
inline constexpr uint32_t kAdvSkipDisk = 0x4;
inline constexpr uint32_t kAdvGetStreams = 0x8;
inline constexpr uint32_t kAdvKiller3 = 0x200;

// The option mutex (the tool's start makes it), held by whoever sets the
// flags as a group.
Pmx_Mutex_t* OptionMutex();

void mnlSetDefaultLDBFlags();
void mnlResetLDBFlags();
void mnlValidateLDBFlags(uint32_t bits);
// The unattended set; the caller holds the option mutex.
void SaveAndSetLocalRepairOptions();
void RestoreLocalRepairOptions();

// Open state of the local database that a row needs.
enum AgentOpenState : uint32_t {
  kStateAny = 0,
  kStateClosed = 1,
  kStateLow = 2,      // open at store level, agent closed
  kStateAgent = 3,    // agent open (store level while nothing new was found)
  kStateAgentUp = 4,  // agent open, and it must come up
};

struct FlagCondition {
  uint32_t sense;  // 0: the flag must be set; 1: it must be clear
  const uint8_t* flag;
};

struct RepairStep {
  uint32_t id;  // 0 ends the table
  uint32_t state;
  uint32_t minimum;
  FlagCondition conditions[3];
  bool needsNoAbort;  // the row is skipped once the abort flag is up
  void (*function)();
  const char* name;  // for traces
};

std::span<const RepairStep> RepairOperations();
int DoOperation(const RepairStep& row);
uint32_t OperationState(size_t row);

// How the driver reads and changes the database's state. The real control
// works on the local agent and TheDIB; tests put a model in its place.
struct DatabaseControl {
  uint32_t (*current)();  // 1 closed, 2 store level, 3 agent open
  void (*closeAgent)();
  void (*lowOpen)();
  void (*close)();
  void (*openAgent)(int wait);
};
void SetDatabaseControl(const DatabaseControl* control);  // null: the real one
const DatabaseControl& RealDatabaseControl();
void EnsureState(uint32_t target, int32_t* lastErrorTotal);

// Runs a row's function. Tests put an observer in its place to trace rows;
// null restores the plain call.
using StepRunner = void (*)(size_t row, const RepairStep& step);
void SetStepRunner(StepRunner runner);

// The parts of the walk that other parts of the tool fill. Each returns 0
// or a code it has reported and raised the abort flag for; until one is
// filled its slot reports -714 and stops the run.
struct LocalRepairHooks {
  int (*createRealIDTable)();
  int (*partitionTableCheck)();
  int (*treeStructureCheck)();
  int (*checkSchema)();
  int (*everyReplicaRepair)(int mode);
  // Unattended repair, after the local repair.
  int (*everyServerRepair)();
  int (*ringEveryReplica)();
  // The agent's schema cache start (restricted when 1).
  int (*schemaCacheStart)(int restricted);
};
const LocalRepairHooks& DefaultLocalRepairHooks();
void SetLocalRepairHooks(const LocalRepairHooks* hooks);  // null: the defaults
const LocalRepairHooks& Hooks();

// Records why a step stopped the run and raises the abort flag; the run then
// ends with that code, not with the cancellation code.
void FailStep(int code);
int32_t StepFailure();
// A result the run reported without stopping (1421, 424, 486).
void NoteRunError(int code);

// What the free-space precheck measures; tests put a model in its place.
struct DiskProbe {
  int (*databaseBytes)(uint64_t* bytes);  // the current set
  int (*freeSpace)(const char* path, uint64_t* bytes);
  int (*oldSetTime)(unsigned int* seconds);  // nonzero: no old set
  int (*oldSetBytes)(uint64_t* bytes);       // measured with the agent closed
  uint32_t (*now)();
  int (*workingDirectory)(char* buffer, size_t size);
};
void SetDiskProbe(const DiskProbe* probe);  // null: the real one
const DiskProbe& RealDiskProbe();

// The veto of server events around one partition's walk or one object's
// repair (1047 when it cannot start, which fails the local repair's step;
// 1048 and 1049 at its end).
void BeginEventRejection();
void EndEventRejection();

// A run starts: no step failure, the request's advanced bits, the
// nickname table unbuilt.
void StartLocalRun(uint32_t advancedOptions);

int CanRepairRun(char* pathBuffer, uint64_t* needed, uint64_t* available, uint64_t* remaining);
void LocalDatabaseRepair();
int PerformRepairLocalDatabase();

// One schema synchronisation request (verb 39) with `value` on a client
// context; the request's result. No step sends it.
int MNLRequestSchemaSync(int32_t context, uint32_t value);
// The store's cache settings saved into `info` and a hard limit set for a
// run; the saved settings applied again. 0 or the store's answer; below
// interface version 72 nothing is done. No step calls them.
int InitCorribCacheSize(QdbCacheInfoTag* info);
int SetCorribCacheSize(QdbCacheInfoTag info);

// The workers of the two local repair requests (after the frame's login).
int mnlDoRepairLocalDB(THLSData& block);
int mnlDoPerformUnattendedFullRepair(THLSData& block);

// Set names and the set current when the run began.
inline constexpr const char* kAxdName = "AXD";
inline constexpr const char* kTmpName = "AXT";
inline constexpr const char* kOldName = "AXO";
inline constexpr uint32_t kOldSetKeepSeconds = 259200;
extern char realDIBName[40];
extern uint8_t Repaired;
extern uint8_t NotRepaired;

// Database states and sets.
int MNLAgentState();
void MNLOpenAgent(int wait);
void MNLCloseAgent();
int MNLLowOpen();
void MNLClose();
// Opens the selected set, restricted when it opens only so (telling so).
int OpenMaybeRestricted();
int CopyDIB(bool deleteSource, bool selectTarget, const char* source, const char* target,
            bool withStreams, CIAStatusCallback callback, void* data);
int RenameDIB(bool selectTarget, const char* source, const char* target, bool withStreams);
void MakeTemporaryDIB();
void MakeTempDIBReal();
void SelectRealDIB();
void RestoreOrignalDIB();
void MakeOldDIB();
void RemoveOldTempFiles();
void DoPhysicalStructureCheck();
void DoIndexCheck();
void DoReclaimSpace();
void DoPhysicalRebuild();
void DoOperationalIndexCheck();
// The current request's advanced option bits (0 outside a run).
uint32_t AdvancedOptions();

}  // namespace mendkit
