// The local database repair's option flags, its step table and the driver
// that walks it, the free-space precheck and the run around the walk.
#include "localrepair.h"

#include <cstdlib>
#include <cstring>
#include <limits>
#include <strings.h>
#include <unistd.h>

#include "agentaccess/attach.h"
#include "agentaccess/dib.h"
#include "agentaccess/discipline.h"
#include "agentaccess/namebase.h"
#include "agentaccess/schema.h"
#include "netaddress.h"
#include "nicknames.h"
#include "partitioncheck.h"
#include "realid.h"
#include "replicacheck.h"
#include "rings.h"
#include "attrcheck.h"
#include "console.h"
#include "schemacheck.h"
#include "treecheck.h"
#include "status.h"
#include "support.h"
#include "tree/dsutil.h"
#include "tree/protocol.h"
#include "tree/tkc.h"
#include "tree/wire.h"
#include "tool.h"

namespace mendkit {

// These options are plain 0 or 1 globals that the step table points at. A step that changes one
// during the walk therefore also changes which later rows run.
uint8_t LockDIB = 0;
uint8_t UseTempDIB = 0;
uint8_t KeepOldDIB = 0;
uint8_t DBStructCheck = 0;
uint8_t DBIndexCheck = 0;
uint8_t ReclaimSpace = 0;
uint8_t DBRebuild = 0;
uint8_t DBTreeCheck = 0;
uint8_t RebuildOpSchema = 0;
uint8_t RepairLocalReplicas = 0;
uint8_t CheckMailAndStream = 0;
uint8_t CheckReferences = 0;
uint8_t AutoExit = 0;
uint8_t KeepTmpDIB = 0;
uint8_t RebuildReq = 0;
uint8_t ReCheckSchema = 0;
uint8_t unattendedMode = 0;
// The live set's name, noted at the start of a run. StoreOldSetBytes selects this set again after
// it has measured the old one.
char realDIBName[40] = {};
uint8_t Repaired = 0;
uint8_t NotRepaired = 0;

namespace {

constexpr uint8_t Always = 1;

constexpr int kMsgEmpty = 5;
constexpr int kMsgStart = 3;
constexpr int kMsgOperator = 821;
constexpr int kMsgSchemaCache = 20;
constexpr int kMsgThreadData = 395;
constexpr int kMsgLockedWarning = 438;
constexpr int kMsgLiveWarning = 439;
constexpr int kMsgRepairQuestion = 459;
constexpr int kMsgSaveQuestion = 463;
constexpr int kMsgCleanup2a = 472;
constexpr int kMsgCleanup2b = 473;
constexpr int kMsgCleanup3a = 474;
constexpr int kMsgCleanup3b = 475;
constexpr int kMsgUncorrectable = 486;
constexpr int kMsgCompleted = 487;
constexpr int kMsgAborted = 488;
constexpr int kMsgVetoStart = 1047;
constexpr int kMsgVetoStop = 1048;
constexpr int kMsgVetoCount = 1049;
constexpr int kMsgNotOpen = 1108;
constexpr int kMsgAutomated = 132;
constexpr int kMsgUnattended = 1076;
constexpr int kMsgBadRoot = 1525;
constexpr int kMsgPurged = 1529;
constexpr int kMsgStatusWrite = 1526;
constexpr int kMsgCleanupWarning = 1568;
constexpr int kMsgLocalRepair = 1618;
constexpr int kMsgDisk = 1633;
constexpr int kMsgDiskNote = 1634;
constexpr int kMsgDiskAvailable = 1635;
constexpr int kMsgDiskNeeded = 1636;
constexpr int kMsgDiskRemaining = 1637;

constexpr int32_t kErrNoDatabase = -6007;
constexpr int32_t kErrNoSpace = -1;
constexpr uint32_t kPersistentDataOld = 0xFF000008u;
constexpr uint32_t kRootReferenceOld = 0xFF000010u;
constexpr int kNickPersistentData = 232;
constexpr int kNickRootReference = 238;
constexpr unsigned kEntryPartitionRoot = 0x4;

// Holds the first failed step's code. FailStep also raises the abort flag, so this value tells a
// failure from an operator's cancel, which leaves it at 0.
int32_t stepFailure = 0;
// The first error of a run that carried on regardless. RunOutcome returns it only when there was
// neither a failed step nor a cancel.
int32_t runError = 0;
uint32_t advancedOptions = 0;

// SaveAndSetLocalRepairOptions fills this by position and all members have one type, so a
// reordered member would be restored into the wrong option without any compile error.
struct SavedOptions {
  uint8_t useTemp, keepOld, rebuild, tree, replicas, mail, references, structure, lock, index,
      reclaim, opSchema, autoExit;
} saved{};

}  // namespace

// ---- the steps of this file ----

void BeginEventRejection() {
  // A veto that cannot start ends the run: the abort flag raised by FailStep stops the walk before
  // the next row.
  int st = StartEventRejection();
  if (st != 0) {
    kelPublish(kMsgVetoStart, "d", st);
    FailStep(st);
  }
}

void EndEventRejection() {
  // A failing stop is reported but does not fail the step, since the walk is over or nearly so and
  // the rest must still be put back.
  int st = StopEventRejection();
  if (st != 0) kelPublishAlways(kMsgVetoStop, "d", st);
  if (NumEventsRejected() != 0) {
    kelPublishAlways(kMsgVetoCount, "d", static_cast<int>(NumEventsRejected()));
  }
}

namespace {

void MNLInitSchemaCache() {
  int agent = GetDSAgentState();
  // States 3 and 4 are handled as 2. In other states the step does nothing, so it is cheap to have
  // in the table twice.
  if (agent == 3 || agent == 4) agent = 2;
  if (agent != 2) return;
  int st = 0;
  if (TheDIB.state() != 0) st = TheDIB.close();
  if (st == 0) st = Hooks().schemaCacheStart(0);
  // kErrRestricted gets one more try, with 1 instead of 0; another error goes straight to the
  // report.
  if (st == kErrRestricted) st = Hooks().schemaCacheStart(1);
  if (st != 0) {
    kelPublish(kMsgSchemaCache, "d", st);
    FailStep(st);
    return;
  }
  // The change signal goes through the agent's lock, which only an open
  // agent offers; a closed agent reads the loaded cache when it opens.
  int now = GetDSAgentState();
  if (now != 1 && now != 5) return;
  st = SetLockExclusive();
  if (st == 0) {
    SchemaH schema;
    // The transaction is ended even when schemaChanged failed, and the earlier of the two errors
    // is the one kept.
    st = schema.beginTransaction();
    if (st == 0) {
      st = CIA->schemaChanged();
      int end = schema.endTransaction();
      if (st == 0) st = end;
    }
    ClrLock();
  }
  if (st != 0) {
    kelPublish(kMsgSchemaCache, "d", st);
    FailStep(st);
  }
}

// A persistent-data value: a type, then a record whose first word is the
// root of the partition it belongs to.
int RootOfPersistentValue(NBValueH& value, uint32_t* type, uint32_t* root) {
  unsigned long size = value.size();
  // Two 32-bit words are needed; a shorter value ends the check with an error instead of being
  // read past its end.
  if (size < 8) return ACCESS_ERR_VALUE_NO_DATA;
  const unsigned char* data = static_cast<const unsigned char*>(value.data(8));
  if (data == nullptr) return ACCESS_ERR_VALUE_NO_DATA;
  // Builds the word from its bytes, lowest first, so neither the host's byte order nor alignment
  // matters: 05 00 00 FF gives 0xFF000005.
  auto word = [](const unsigned char* p) {
    return static_cast<uint32_t>(p[0]) | static_cast<uint32_t>(p[1]) << 8 |
           static_cast<uint32_t>(p[2]) << 16 | static_cast<uint32_t>(p[3]) << 24;
  };
  *type = word(data);
  *root = word(data + 4);
  return 0;
}

// Walks one attribute of the pseudo-server entry under the exclusive lock and purges values that
// name a partition root which is gone or is no longer one. Errors are noted for the run's result,
// but the remaining steps still run.
void MNLCheckPersistentData() {
  int st = SetLockExclusive();
  if (st != 0) {
    kelPublish(kMsgFailed, "d", st);
    NoteRunError(st);
    return;
  }
  uint32_t attribute =
      RegisteredCIAVersion > 98 ? NNID(kNickPersistentData) : kPersistentDataOld;
  uint32_t server = NickToID(kNickPseudoServer);
  {
    NBEntryH entry;
    NBValueH value;
    st = server == kNoID ? DS_ERR_NO_SUCH_ENTRY : entry.use(server);
    if (st == 0) st = entry.getAttribute(&value, attribute);
    while (st == 0 && !xcheckQuit()) {
      uint32_t type = 0;
      uint32_t root = 0;
      st = RootOfPersistentValue(value, &type, &root);
      if (st != 0) break;
      bool bad = false;
      // Only types 0 to 2 are tested; values of other types are passed over unchanged.
      if (type <= 2) {
        NBEntryH named;
        int found = named.use(root);
        // Just two findings condemn a value: no such entry, or an entry without the partition root
        // flag. Another lookup error proves nothing about the root, so the value stays.
        bad = found == DS_ERR_NO_SUCH_ENTRY || (found == 0 && (named.flags() & kEntryPartitionRoot) == 0);
      }
      // The next value is noted before this one may go.
      NBValueH following(value);
      int next = following.next();
      if (bad) {
        st = value.purge();
        if (st != 0) {
          AbortTransaction();
          break;
        }
        IncrementTotalErrors(1);
        char action[1024];
        if (kelGetString(kMsgPurged, action) != 0) std::strcpy(action, "PURGED");
        // The formatter takes integers as "d"; the text shows this one in hex.
        kelPublish(kMsgBadRoot, "ds", static_cast<int32_t>(root), action);
      }
      value = following;
      // After the last value this is the "no more values" status, which ends the loop and is
      // turned into 0 below.
      st = next;
    }
  }
  // A cancel overrides the loop's status, so it is not published or noted as an error of this
  // step.
  if (xcheckQuit()) st = kErrCancelled;
  if (st == CIA_ERR_NO_MORE_VALUES || st == CIA_ERR_NO_SUCH_VALUE) st = 0;
  if (st != 0 && st != kErrCancelled) {
    kelPublish(kMsgFailed, "d", st);
    NoteRunError(st);
  }
  ClrLock();
}

// Damage the walks met and could not mend is the run's error: the run
// goes on, and ends with that code.
void DoEveryReplicaRepair() {
  const int st = Hooks().everyReplicaRepair(1);
  if (st != 0 && !xcheckQuit()) NoteRunError(st);
}

void DoMailAndStreamCheck() {
  if (xcheckQuit()) return;
  int st = EndReconcileStream();
  if (st != 0 && !xcheckQuit()) {
    kelPublish(kMsgFailed, "d", st);
    NoteRunError(st);
  }
}

void ViewLogOrSaveDIB() {
  // With questions skipped, KeepTmpDIB stays as the options left it. Otherwise the answer picks
  // later rows: yes leads to steps 5 and 24, no to step 25 unless AutoExit is set.
  if (kelSkipQuestion() == 1) return;
  bool yes = false;
  kelPublishYNQ(kMsgSaveQuestion, &yes);
  KeepTmpDIB = yes ? 1 : 0;
}

void ResetFlagsStep() { mnlResetLDBFlags(); }

void CreateRealIDTableStep() { Hooks().createRealIDTable(); }
void PartitionTableCheckStep() { Hooks().partitionTableCheck(); }
void TreeStructureCheckStep() { Hooks().treeStructureCheck(); }
void CheckSchemaStep() { Hooks().checkSchema(); }

// ---- the table ----

constexpr FlagCondition Set(const uint8_t* flag) { return {0, flag}; }
// Sense 0 asks for a flag that is not 0, sense 1 for one that is 0. A condition with a null flag
// is ignored.
constexpr FlagCondition Clear(const uint8_t* flag) { return {1, flag}; }
constexpr FlagCondition kNone{0, nullptr};

// The order is the procedure. An id may appear more than once where the same work is due at
// different points: step 9 stands both before and after the rebuild, with opposite conditions on
// RebuildReq. Rows without a function are still used, since their state counts in OperationState
// and the walk brings the database to it.
constexpr RepairStep kRows[] = {
    {3, 0, 0, {Set(&Always), kNone, kNone}, false, nullptr, "state"},
    {29, 0, 0, {Set(&Always), kNone, kNone}, false, BeginEventRejection, "BeginEventRejection"},
    {7, 3, 2, {Set(&DBStructCheck), kNone, kNone}, true, DoPhysicalStructureCheck,
     "DoPhysicalStructureCheck"},
    {8, 3, 2, {Set(&DBIndexCheck), kNone, kNone}, true, DoIndexCheck, "DoIndexCheck"},
    {4, 1, 1, {Set(&UseTempDIB), Clear(&RebuildReq), kNone}, true, MakeTemporaryDIB,
     "MakeTemporaryDIB"},
    {5, 1, 1, {Set(&KeepOldDIB), Clear(&RebuildReq), Clear(&UseTempDIB)}, true, MakeOldDIB,
     "MakeOldDIB"},
    {9, 2, 2, {Set(&DBIndexCheck), Set(&LockDIB), Clear(&RebuildReq)}, true,
     DoOperationalIndexCheck, "DoOperationalIndexCheck"},
    {10, 3, 2, {Set(&ReclaimSpace), Clear(&RebuildReq), kNone}, true, DoReclaimSpace,
     "DoReclaimSpace"},
    {11, 1, 1, {Set(&RebuildReq), kNone, kNone}, true, DoPhysicalRebuild, "DoPhysicalRebuild"},
    {9, 2, 2, {Set(&RebuildReq), Set(&LockDIB), kNone}, true, DoOperationalIndexCheck,
     "DoOperationalIndexCheck"},
    {5, 1, 1, {Set(&KeepOldDIB), Set(&RebuildReq), Clear(&UseTempDIB)}, true, MakeOldDIB,
     "MakeOldDIB"},
    {6, 1, 1, {Set(&RebuildReq), Clear(&UseTempDIB), kNone}, true, MakeTempDIBReal,
     "MakeTempDIBReal"},
    {12, 3, 2, {Set(&Always), kNone, kNone}, true, CreateRealIDTableStep, "CreateRealIDTable"},
    {13, 3, 2, {Set(&Always), kNone, kNone}, true, PartitionTableCheckStep,
     "DoPartitionTableCheck"},
    {14, 3, 2, {Set(&DBTreeCheck), kNone, kNone}, true, TreeStructureCheckStep,
     "DoTreeStructureCheck"},
    {17, 3, 2, {Set(&Always), kNone, kNone}, true, MNLInitSchemaCache, "MNLInitSchemaCache"},
    {15, 3, 2, {Set(&Always), kNone, kNone}, true, CheckSchemaStep, "CheckSchema"},
    {16, 2, 2, {Set(&RebuildOpSchema), kNone, kNone}, true, nullptr, "state"},
    {17, 3, 2, {Set(&Always), kNone, kNone}, true, MNLInitSchemaCache, "MNLInitSchemaCache"},
    {18, 3, 2, {Set(&RepairLocalReplicas), kNone, kNone}, true, DoEveryReplicaRepair,
     "DoEveryReplicaRepair"},
    {19, 3, 2, {Set(&CheckReferences), kNone, kNone}, true, nullptr, "state"},
    {15, 3, 2, {Set(&ReCheckSchema), kNone, kNone}, true, CheckSchemaStep, "CheckSchema"},
    {32, 3, 2, {Set(&Always), kNone, kNone}, true, MNLCheckPersistentData,
     "MNLCheckPersistentData"},
    {23, 1, 1, {Set(&UseTempDIB), Clear(&unattendedMode), kNone}, true, ViewLogOrSaveDIB,
     "ViewLogOrSaveDIB"},
    {5, 1, 1, {Set(&KeepOldDIB), Set(&UseTempDIB), Set(&KeepTmpDIB)}, true, MakeOldDIB,
     "MakeOldDIB"},
    {24, 1, 1, {Set(&UseTempDIB), Set(&KeepTmpDIB), kNone}, true, MakeTempDIBReal,
     "MakeTempDIBReal"},
    {25, 1, 1, {Set(&UseTempDIB), Clear(&KeepTmpDIB), Clear(&AutoExit)}, true, RestoreOrignalDIB,
     "RestoreOrignalDIB"},
    {31, 1, 1, {Set(&UseTempDIB), kNone, kNone}, false, SelectRealDIB, "SelectRealDIB"},
    {30, 0, 0, {Set(&Always), kNone, kNone}, false, EndEventRejection, "EndEventRejection"},
    {20, 3, 2, {Set(&CheckMailAndStream), kNone, kNone}, true, DoMailAndStreamCheck,
     "DoMailAndStreamCheck"},
    {26, 3, 1, {Clear(&UseTempDIB), Clear(&AutoExit), Clear(&unattendedMode)}, true, ViewLog,
     "ViewLog"},
    {33, 0, 0, {kNone, kNone, kNone}, false, ResetFlagsStep, "mnlResetLDBFlags"},
    {21, 2, 2, {Set(&LockDIB), kNone, kNone}, true, nullptr, "state"},
    {0, 0, 0, {kNone, kNone, kNone}, false, nullptr, nullptr},
};
// The count includes the closing row with id 0, at which both the walk and OperationState stop.
static_assert(std::size(kRows) == 34, "the step table has 34 rows");

// ---- database control ----

uint32_t RealCurrent() {
  // The agent's state matters only while the database is open: 1 and 5 count as an open agent, and
  // others mean the database was opened without it.
  if (TheDIB.state() == 0) return kStateClosed;
  int agent = MNLAgentState();
  return agent == 1 || agent == 5 ? kStateAgent : kStateLow;
}
void RealLowOpen() { MNLLowOpen(); }

const DatabaseControl kRealControl{RealCurrent, MNLCloseAgent, RealLowOpen, MNLClose,
                                   MNLOpenAgent};
// Never null: the setter turns null back into the real control, so the walk can call through it
// unchecked. The hooks, the runner and the disk probe follow the same rule.
const DatabaseControl* control = &kRealControl;

void PlainRunner(size_t, const RepairStep& step) { step.function(); }
StepRunner runner = PlainRunner;

// ---- hooks ----

int EveryReplicaStep(int mode) { return PerformRepairEveryReplica(static_cast<unsigned long>(mode)); }

const LocalRepairHooks kDefaultHooks{CreateRealIDTable,    DoPartitionTableCheck,
                                     DoTreeStructureCheck, CheckSchemaHook,
                                     EveryReplicaStep, PerformRepairEveryServer, UnattendedRingWalk,
                                     InitSchemaCache};
const LocalRepairHooks* hooks = &kDefaultHooks;

int StoreOldSetTime(unsigned int* time) {
  char old[4];
  // Copies the name with its terminator into a writable array for the call.
  std::memcpy(old, kOldName, 4);
  return TheDIB.getDIBInfo(old, time);
}

int StoreBytes(uint64_t* bytes) {
  // Newer agents give four separate figures, and the size is their sum. Older ones give a single
  // 32-bit number, which is widened.
  if (RegisteredCIAVersion > 102) {
    unsigned long long a = 0, b = 0, c = 0, d = 0;
    int st = TheDIB.qdbGetDiskUsage(&a, &b, &c, &d);
    if (st != 0) return st;
    *bytes = a + b + c + d;
    return 0;
  }
  unsigned int size = 0;
  int st = TheDIB.getDiskUsage(size);
  if (st != 0) return st;
  *bytes = size;
  return 0;
}

// Measures the old set AXO with the agent and database closed, then puts
// both back as they were. When the real set cannot be selected again nothing
// is opened: the agent must never come up on AXO.
int StoreOldSetBytes(uint64_t* bytes) {
  int agent = GetDSAgentState();
  if (agent != 2) MNLCloseAgent();
  // Read after the agent has been closed, so it tells whether the database is open on its own
  // account.
  bool wasOpen = TheDIB.state() != 0;
  int st = 0;
  if (wasOpen) st = TheDIB.close();
  if (st == 0) {
    char old[4];
    std::memcpy(old, kOldName, 4);
    st = TheDIB.selectDIB(old, nullptr, nullptr);
    if (st == 0) {
      st = StoreBytes(bytes);
      if (int back = TheDIB.selectDIB(realDIBName, nullptr, nullptr)) return back;
    }
  }
  if (agent == 1) MNLOpenAgent(1);
  // Opening the agent may already have opened the database, so this runs only when it is still
  // closed. A failure here does not hide an earlier one.
  if (wasOpen && TheDIB.state() == 0) {
    int open = OpenMaybeRestricted();
    if (st == 0) st = open;
  }
  return st;
}

}  // namespace

// ---- flags ----

namespace {
// `held` records whether the mutex was really taken, so the destructor releases only what the
// constructor got.
struct OptionLock {
  bool held;
  OptionLock() : held(OptionMutex() != nullptr && Pmx_MutexAcquire(OptionMutex()) == 0) {}
  ~OptionLock() {
    if (held) Pmx_MutexRelease(OptionMutex());
  }
};
}  // namespace

void mnlSetDefaultLDBFlags() {
  OptionLock lock;
  LockDIB = 0;
  UseTempDIB = 0;
  KeepOldDIB = 0;
  DBStructCheck = 1;
  DBIndexCheck = 0;
  ReclaimSpace = 0;
  DBRebuild = 1;
  DBTreeCheck = 1;
  RebuildOpSchema = 0;
  RepairLocalReplicas = 1;
  CheckMailAndStream = 1;
  CheckReferences = 1;
  AutoExit = 0;
  // The table rows that read KeepTmpDIB also require UseTempDIB, so with these defaults the 1
  // selects no row.
  KeepTmpDIB = 1;
  RebuildReq = 0;
  ReCheckSchema = 0;
}

void mnlResetLDBFlags() {
  OptionLock lock;
  // unattendedMode is not in this list on purpose of the table: step 33 runs this inside the walk,
  // and PerformRepairLocalDatabase and the unattended run still read the mode afterwards.
  for (uint8_t* flag : {&LockDIB, &UseTempDIB, &KeepOldDIB, &DBStructCheck, &DBIndexCheck,
                        &ReclaimSpace, &DBRebuild, &DBTreeCheck, &RebuildOpSchema,
                        &RepairLocalReplicas, &CheckMailAndStream, &CheckReferences, &AutoExit,
                        &KeepTmpDIB, &RebuildReq, &ReCheckSchema}) {
    *flag = 0;
  }
}

// Turns the request's bits into flags and adds the lock that some of them imply. kOptTemp alone
// gives UseTempDIB 1 and LockDIB 1, although kOptLock was not set. LockDIB must be assigned first,
// or its own bit would overwrite an implied 1.
void mnlValidateLDBFlags(uint32_t bits) {
  OptionLock lock;
  auto bit = [bits](uint32_t b) -> uint8_t { return (bits & b) != 0 ? 1 : 0; };
  LockDIB = bit(kOptLock);
  UseTempDIB = bit(kOptTemp);
  if (UseTempDIB) LockDIB = 1;
  KeepOldDIB = bit(kOptDibold);
  if (KeepOldDIB) LockDIB = 1;
  DBStructCheck = bit(kOptPhysical);
  DBIndexCheck = bit(kOptIndex);
  ReclaimSpace = bit(kOptFreespace);
  DBRebuild = bit(kOptEntiredib);
  // A rebuild asked for without a structure or index check locks the database; with either check
  // on, it does not by itself.
  if (DBRebuild && !DBStructCheck && !DBIndexCheck) LockDIB = 1;
  DBTreeCheck = bit(kOptChktree);
  RebuildOpSchema = bit(kOptOpschema);
  if (RebuildOpSchema) LockDIB = 1;
  RepairLocalReplicas = bit(kOptAllreps);
  CheckMailAndStream = bit(kOptMailstream);
  CheckReferences = bit(kOptValrefs);
}

// There is one saved set, so a second call before the restore would lose the first. The mutex is
// not taken here: the unattended run holds OptionLock around the call.
void SaveAndSetLocalRepairOptions() {
  saved = {UseTempDIB,   KeepOldDIB,    DBRebuild,    DBTreeCheck, RepairLocalReplicas,
           CheckMailAndStream, CheckReferences, DBStructCheck, LockDIB, DBIndexCheck,
           ReclaimSpace, RebuildOpSchema, AutoExit};
  UseTempDIB = 1;
  KeepOldDIB = 1;
  DBRebuild = 1;
  DBTreeCheck = 1;
  RepairLocalReplicas = 1;
  CheckMailAndStream = 1;
  CheckReferences = 1;
  DBStructCheck = 1;
  // Unlike mnlValidateLDBFlags, this leaves LockDIB at 0 beside UseTempDIB, so step 21 does not
  // hold the database state down for the rows after step 31.
  LockDIB = 0;
  DBIndexCheck = 0;
  ReclaimSpace = 0;
  RebuildOpSchema = 0;
}

void RestoreLocalRepairOptions() {
  UseTempDIB = saved.useTemp;
  KeepOldDIB = saved.keepOld;
  DBRebuild = saved.rebuild;
  DBTreeCheck = saved.tree;
  RepairLocalReplicas = saved.replicas;
  CheckMailAndStream = saved.mail;
  CheckReferences = saved.references;
  DBStructCheck = saved.structure;
  LockDIB = saved.lock;
  DBIndexCheck = saved.index;
  ReclaimSpace = saved.reclaim;
  RebuildOpSchema = saved.opSchema;
  // AutoExit is not changed when the options are saved, but step 33 clears it during the walk, so
  // it has to be put back too.
  AutoExit = saved.autoExit;
}

// Must come before the walk: it forgets the previous run's failures and ID table and stores the
// advanced options, which LocalDatabaseRepair reads from here and not from the block.
void StartLocalRun(uint32_t advanced) {
  stepFailure = 0;
  runError = 0;
  advancedOptions = advanced;
  ClearRealIDTable();
}

// ---- table and driver ----

std::span<const RepairStep> RepairOperations() { return kRows; }

int DoOperation(const RepairStep& row) {
  // All conditions must hold. For step 5 with KeepOldDIB 1, RebuildReq 0 and UseTempDIB 1, the
  // last condition fails and the row is skipped.
  for (const FlagCondition& c : row.conditions) {
    if (c.flag == nullptr) continue;
    if ((c.sense == 0 && *c.flag == 0) || (c.sense == 1 && *c.flag != 0)) return 0;
  }
  if (row.needsNoAbort && xcheckQuit()) return 0;
  return 1;
}

// Looks ahead and returns the lowest state that this row or a later active one asks for, so the
// database is not opened higher only to be brought down again. With LockDIB set, step 21 near the
// end keeps the result at 2 or below for all rows before it. State 0 means no wish and is passed
// over.
uint32_t OperationState(size_t row) {
  uint32_t state = kStateAgentUp;
  for (size_t i = row; i < std::size(kRows) && kRows[i].id != 0; ++i) {
    // Conditions are read as they stand now, so the answer can change after a step that sets a
    // flag.
    if (kRows[i].state != 0 && kRows[i].state < state && DoOperation(kRows[i])) {
      state = kRows[i].state;
    }
  }
  return state;
}

const DatabaseControl& RealDatabaseControl() { return kRealControl; }
void SetDatabaseControl(const DatabaseControl* c) { control = c != nullptr ? c : &kRealControl; }
void SetStepRunner(StepRunner r) { runner = r != nullptr ? r : PlainRunner; }
const LocalRepairHooks& DefaultLocalRepairHooks() { return kDefaultHooks; }
void SetLocalRepairHooks(const LocalRepairHooks* h) { hooks = h != nullptr ? h : &kDefaultHooks; }
const LocalRepairHooks& Hooks() { return *hooks; }

void FailStep(int code) {
  // The first code is kept: later failures are often consequences of it.
  if (stepFailure == 0) stepFailure = code;
  mnlSetAbortOperation(1);
}
int32_t StepFailure() { return stepFailure; }
void NoteRunError(int code) {
  if (runError == 0) runError = code;
}
uint32_t AdvancedOptions() { return advancedOptions; }

// Moves the database to the wanted state by closing and opening in steps, and gives up quietly
// once the abort flag is up. *last is the error total at the latest agent opening and is updated
// whenever the agent is opened here.
void EnsureState(uint32_t target, int32_t* last) {
  if (target == kStateAny) return;
  uint32_t current = control->current();
  if (target == current || xcheckQuit()) return;
  // A full agent opening is spent only when errors were counted since the last one. With *last at
  // -1 and a total of 0 the first request opens it; a later one with the total still 0 gets the
  // low opening; after three errors the agent is opened again. kStateAgentUp opens it regardless.
  bool openAgent = (target == kStateAgent && *last != TotalErrors()) || target == kStateAgentUp;
  switch (current) {
    case kStateAgent:
      // Only the two lower states need work. An open agent already satisfies the others.
      if (target == kStateClosed || target == kStateLow) {
        control->closeAgent();
        if (xcheckQuit()) return;
        if (target == kStateLow) {
          control->lowOpen();
        } else {
          control->close();
        }
      }
      return;
    case kStateClosed:
      if (openAgent) {
        control->openAgent(target == kStateAgentUp);
        *last = TotalErrors();
      } else {
        control->lowOpen();
      }
      return;
    default:
      // The database is open without the agent here, so it is closed before being opened in
      // another way.
      control->close();
      if (xcheckQuit()) return;
      if (openAgent) {
        control->openAgent(target == kStateAgentUp);
        *last = TotalErrors();
      } else if (target != kStateClosed) {
        control->lowOpen();
      }
      return;
  }
}

namespace {
int WorkingDirectory(char* buffer, size_t size) {
  return getcwd(buffer, size) != nullptr ? 0 : PMX_ERR_NOT_FOUND;
}
const DiskProbe kRealProbe{StoreBytes, Pmx_DirFreeSpace, StoreOldSetTime, StoreOldSetBytes,
                           TMTime, WorkingDirectory};
const DiskProbe* probe = &kRealProbe;
}  // namespace

void SetDiskProbe(const DiskProbe* p) { probe = p != nullptr ? p : &kRealProbe; }
const DiskProbe& RealDiskProbe() { return kRealProbe; }

// *needed works both ways: on entry the bytes that must stay free, on success the need in MiB. The
// other two results are MiB as well, and none is written on failure. A given path must have room
// for 128 bytes, because it receives the working directory.
int CanRepairRun(char* path, uint64_t* needed, uint64_t* available, uint64_t* remaining) {
  char* buffer = path;
  if (buffer == nullptr) {
    buffer = static_cast<char*>(Pmx_malloc(128, ToolTag()));
    if (buffer == nullptr) return DS_ERR_NO_MEMORY;
  }
  uint64_t wanted = *needed;
  // A working directory too long for the buffer cannot be measured.
  int st = probe->workingDirectory(buffer, 128);
  uint64_t size = 0;
  uint64_t free = 0;
  if (st == 0) st = probe->databaseBytes(&size);
  if (st == 0) st = probe->freeSpace(buffer, &free);
  // An empty database and a full disk get codes of their own, though the calls themselves
  // succeeded.
  if (st == 0 && size == 0) st = kErrNoDatabase;
  if (st == 0 && free == 0) st = kErrNoSpace;
  bool oldPresent = false;
  bool replaceOld = false;
  uint64_t growth = size;
  if (st == 0) {
    unsigned int time = 0;
    oldPresent = probe->oldSetTime(&time) == 0;
    // An old set is replaced only once it is older than kOldSetKeepSeconds and the options want
    // one. The time is widened to 64 bits so that the sum cannot wrap.
    if (oldPresent && probe->now() > uint64_t{time} + kOldSetKeepSeconds &&
        (unattendedMode || KeepOldDIB)) {
      replaceOld = true;
      uint64_t oldSize = 0;
      st = probe->oldSetBytes(&oldSize);
      growth = size > oldSize ? size - oldSize : size;
    }
  }
  if (st == 0) {
    uint64_t copies = 0;
    if (UseTempDIB || unattendedMode) ++copies;
    // An old set that is already there costs no further full copy; replacing it is counted through
    // `growth` instead.
    if ((KeepOldDIB || unattendedMode) && !oldPresent) ++copies;
    uint64_t take = 0;
    if (!oldPresent && (unattendedMode || KeepOldDIB)) {
      take = size;
    } else if (replaceOld && (unattendedMode || KeepOldDIB)) {
      take = growth;
    }
    // The test comes before the subtraction because these are unsigned: without it, too little
    // space would turn into a huge remainder.
    uint64_t left = take > free ? 0 : free - take;
    if (take > free || left < wanted) {
      st = kErrNoSpace;
    } else {
      // A database below 1 MiB counts as 1. With 500 MiB live, an expired old set of 300, 1000
      // free and both the temporary and old sets wanted, growth is 200 and copies is 1: needed is
      // 700, available 1000 and remaining 800.
      uint64_t mib = size >> 20;
      if (mib == 0) mib = 1;
      *needed = copies * mib + ((replaceOld ? growth : 0) >> 20);
      *available = free >> 20;
      *remaining = left >> 20;
    }
  }
  if (path == nullptr) Pmx_free(buffer);
  return st;
}

void LocalDatabaseRepair() {
  // -1 matches no error total, so the first step that wants the agent gets a full opening.
  int32_t last = -1;
  if ((advancedOptions & kAdvKiller2) != 0) KeepOldDIB = 1;
  // With neither check on, the rebuild option alone requests the rebuild. Otherwise RebuildReq is
  // not touched here, and the rows see whatever it holds when they are reached.
  if (!DBStructCheck && !DBIndexCheck) RebuildReq = DBRebuild;
  if ((advancedOptions & kAdvSkipDisk) == 0) {
    uint64_t needed = 0, available = 0, remaining = 0;
    int st = CanRepairRun(nullptr, &needed, &available, &remaining);
    if (st != 0) {
      kelPublish(kMsgDisk, "d", st);
      // The abort flag raised here keeps the loop below from running a single row.
      FailStep(st);
    } else {
      kelPublish(kMsgDiskNote, "");
      kelPublish(kMsgDiskAvailable, "l", static_cast<long>(available));
      kelPublish(kMsgDiskNeeded, "l", static_cast<long>(needed));
      kelPublish(kMsgDiskRemaining, "l", static_cast<long>(remaining));
    }
  }
  // The veto ends on every way out of the walk, an aborted one included.
  bool vetoStarted = false;
  bool vetoEnded = false;
  for (size_t row = 0; !xcheckQuit() && kRows[row].id != 0; ++row) {
    const RepairStep& step = kRows[row];
    if (!DoOperation(step)) continue;
    uint32_t target = OperationState(row);
    // The look-ahead may have gone lower than this step can work with, so its own minimum lifts
    // the target again.
    if (target < step.minimum) target = step.minimum;
    EnsureState(target, &last);
    // The conditions are tested a second time because changing the database state can raise the
    // abort flag.
    if (step.function != nullptr && DoOperation(step)) {
      // Tracked by function pointer, so both rows must keep naming these two functions for the
      // clean-up after the loop to work.
      if (step.function == BeginEventRejection) vetoStarted = true;
      if (step.function == EndEventRejection) vetoEnded = true;
      runner(row, step);
    }
  }
  if (vetoStarted && !vetoEnded) EndEventRejection();
  FreeNewSchemaList();
  // A failed step has told its own failure: "cancelled" is for a cancel.
  if (xcheckQuit() && stepFailure == 0) kelPublishAlways(kMsgCancelled, "");
  RemoveOldTempFiles();
  // The record goes on the pseudo-server entry, known once row 12 has run.
  if (RegisteredCIAVersion > 84 && GetDSAgentState() != 2 &&
      KnownNickID(kNickPseudoServer) != kNoID) {
    int st = WriteMNLStatus(2, 0, 0, 0, 0);
    if (st != 0) kelPublishAlways(kMsgStatusWrite, "d", st);
  }
  if (RegisteredCIAVersion > 84 && (advancedOptions & kAdvKiller2) != 0) {
    if (SetLockExclusive() == 0) {
      {
        NBEntryH entry;
        NBValueH value;
        uint32_t server = NickToID(kNickPseudoServer);
        uint32_t attribute =
            RegisteredCIAVersion > 98 ? NNID(kNickRootReference) : kRootReferenceOld;
        // Best effort: a missing entry or attribute is passed over, and only a failed purge aborts
        // the transaction. The inner scope ends the handles before the lock goes.
        if (server != kNoID && entry.use(server) == 0 &&
            entry.getAttribute(&value, attribute) == 0 && value.purge() != 0) {
          AbortTransaction();
        }
      }
      ClrLock();
    }
  }
}

// Always returns 0; the result is left in stepFailure and runError for RunOutcome. LockedRun calls
// this with the busy mark set, which is let go while the opening texts are published.
int PerformRepairLocalDatabase() {
  ClrBusy();
  if ((advancedOptions & kAdvKiller2) != 0) {
    kelPublish(kMsgCleanup2a, "");
    kelPublish(kMsgCleanup2b, "");
  } else if ((advancedOptions & kAdvKiller3) != 0) {
    kelPublish(kMsgCleanup3a, "");
    kelPublish(kMsgCleanup3b, "");
  }
  SetBusy();
  if (DSAClientCount == 0 && threadErr != 0) {
    kelPublish(kMsgThreadData, "d", threadErr);
    FailStep(threadErr);
  }
  // Recovery first: the name recorded as live is never the temporary or
  // old set.
  RemoveOldTempFiles();
  std::memset(realDIBName, 0, sizeof realDIBName);
  // When the name cannot be read, or is that of the temporary or old set, the standard name is
  // used instead, so neither of these sets is ever recorded as live.
  if (TheDIB.currentDIB(realDIBName, nullptr, nullptr) != 0 ||
      strcasecmp(realDIBName, kTmpName) == 0 || strcasecmp(realDIBName, kOldName) == 0) {
    std::strcpy(realDIBName, kAxdName);
  }
  LocalDatabaseRepair();
  if (xcheckQuit()) {
    Repaired = 0;
    kelPublishAlways(kMsgAborted, "");
  } else {
    Repaired = (AutoExit || unattendedMode || KeepTmpDIB) ? 1 : 0;
    if (NotRepaired) {
      kelPublish(kMsgUncorrectable, "");
      // Damage left behind becomes the run's error unless an earlier one was noted.
      NoteRunError(CIA_ERR_DAMAGED);
    } else {
      kelPublish(kMsgCompleted, "d", static_cast<int>(TotalErrors()));
    }
  }
  // Cleared here because nothing at the start of a run does it, and the next run would otherwise
  // report this one's damage.
  NotRepaired = 0;
  return 0;
}

namespace {

// What the run ends with: the failed step's code, -750 only for a
// cancellation, a reported error of a run that went on, else 0.
int RunOutcome() {
  // The failed step is tested first because FailStep raises the abort flag as well; the other way
  // round, each failure would read as a cancel.
  if (stepFailure != 0) return stepFailure;
  if (xcheckQuit()) return kErrCancelled;
  return runError;
}


bool AgentIsOpen() { return control->current() == kStateAgent; }

// After a run the agent must be open again, whatever the run left, but
// never on the temporary or the old set.
void ReopenAgentWhenClosed() {
  if (AgentIsOpen()) return;
  char current[40] = {};
  if (TheDIB.currentDIB(current, nullptr, nullptr) == 0 &&
      (strcasecmp(current, kTmpName) == 0 || strcasecmp(current, kOldName) == 0)) {
    return;
  }
  SetBusy();
  // An open database without the agent has to be closed first; from the closed state the agent is
  // opened directly.
  if (control->current() == kStateLow) control->close();
  control->openAgent(1);
  ClrBusy();
}

void LockedRun() {
  // The error total starts at zero for each run, and EnsureState compares against it. The body
  // mutex is then held across the whole walk and released only if it was taken.
  ResetTotalErrors();
  Pmx_Mutex_t* body = RepairOpMutex();
  bool held = body != nullptr && Pmx_MutexAcquire(body) == 0;
  SetBusy();
  PerformRepairLocalDatabase();
  ClrBusy();
  if (held) Pmx_MutexRelease(body);
}

}  // namespace

int mnlDoRepairLocalDB(THLSData& block) {
  StartLocalRun(block.advancedOptions);
  ClearAbortForRun();
  // Explicit options win over the defaults flag. With neither given, the option globals are used
  // as they stand.
  if (block.localOptions != 0) {
    mnlValidateLDBFlags(block.localOptions);
  } else if ((block.requestFlags & kFlagDefaults) != 0) {
    mnlSetDefaultLDBFlags();
  }
  kelPublish(kMsgEmpty, "");
  kelPublish(kMsgLocalRepair, "");
  int agent = GetDSAgentState();
  bool go = true;
  // The warning and the question concern only an agent that is open now (state 1 or 5). An
  // unattended run asks nothing.
  if (!unattendedMode && (agent == 1 || agent == 5)) {
    if (LockDIB) {
      kelPublish((block.advancedOptions & kAdvKiller2) != 0 ? kMsgCleanupWarning
                                                             : kMsgLockedWarning,
                 "");
    } else {
      kelPublish(kMsgLiveWarning, "");
    }
    if (kelSkipQuestion() != 1) {
      bool yes = false;
      kelPublishYNQ(kMsgRepairQuestion, &yes);
      if (!yes) {
        kelPublishAlways(kMsgCancelled, "");
        go = false;
      }
    }
  }
  if (go) {
    kelPublish(kMsgStart, "");
    kelPublish(kMsgOperator, "U", block.operatorName);
    LockedRun();
  }
  // Declining the question is not an error: nothing has run, and the status is 0 unless the abort
  // flag is up.
  int status = go ? RunOutcome() : 0;
  if (xcheckQuit() && stepFailure == 0) {
    status = kErrCancelled;
    if (go) kelPublishAlways(kMsgCancelled, "");
  }
  ReopenAgentWhenClosed();
  return status;
}

// Runs the local repair with fixed options and then, if the agent came back open, the server and
// ring repairs. The caller's options are saved before and restored after, with OptionLock held
// only for those two moments and not during the run.
int mnlDoPerformUnattendedFullRepair(THLSData& block) {
  StartLocalRun(block.advancedOptions);
  ClearAbortForRun();
  kelPublish(kMsgUnattended, "");
  kelPublish(kMsgStart, "");
  kelPublish(kMsgOperator, "U", block.operatorName);
  {
    OptionLock lock;
    SaveAndSetLocalRepairOptions();
    unattendedMode = 1;
  }
  // The repaired copy goes live: the run's answer to the save question.
  uint8_t keepTmp = KeepTmpDIB;
  // Step 23, which asks the save question, is skipped in unattended mode, so the answer is set
  // here beforehand. It is put back after the run because it is not among the saved options.
  KeepTmpDIB = 1;
  LockedRun();
  KeepTmpDIB = keepTmp;
  int status = RunOutcome();
  // The two network repairs need the open agent. Without it they are left out, and the local run's
  // status stands.
  if (!AgentIsOpen()) {
    kelPublishAlways(kMsgNotOpen, "");
  } else if (xcheckQuit()) {
    status = stepFailure != 0 ? stepFailure : kErrCancelled;
  } else {
    kelPublish(kMsgAutomated, "");
    SetBusy();
    int st = Hooks().everyServerRepair();
    ClrBusy();
    // A later error replaces an earlier one, while success leaves the status alone: a local error
    // followed by two clean repairs is still returned.
    if (st != 0) status = st;
    if (!xcheckQuit()) {
      kelPublish(kMsgAutomated, "");
      SetBusy();
      st = Hooks().ringEveryReplica();
      ClrBusy();
      if (st != 0) status = st;
    }
  }
  if (xcheckQuit() && stepFailure == 0) {
    status = kErrCancelled;
    kelPublishAlways(kMsgCancelled, "");
  }
  ReopenAgentWhenClosed();
  {
    OptionLock lock;
    RestoreLocalRepairOptions();
    unattendedMode = 0;
  }
  return status;
}

namespace {

// The cache sizes a run works with: a hard limit between 16 and 24 MiB.
constexpr unsigned kCacheSetting = 51;
constexpr unsigned kRunCacheLow = 0x1000000;
constexpr unsigned kRunCacheHigh = 0x1800000;
constexpr uint32_t kFirstCacheVersion = 72;

// Caps the figure instead of cutting off its high bits: 4 GiB would otherwise become 0, which
// SetCorribCacheSize takes to mean no limit.
unsigned CacheFigure(uint64_t bytes) {
  return bytes > std::numeric_limits<unsigned>::max() ? std::numeric_limits<unsigned>::max()
                                                      : static_cast<unsigned>(bytes);
}

}  // namespace

int MNLRequestSchemaSync(int32_t context, uint32_t value) {
  // Sized for exactly three 32-bit words. The length sent is taken from the cursor, so a further
  // field needs a larger buffer.
  char buffer[12];
  char* cursor = buffer;
  WNPutInt32(&cursor, 0);
  WNPutInt32(&cursor, 0);
  WNPutInt32(&cursor, value);
  return TKCRequest(context, TREE_VERB_REQUEST_SCHEMA, static_cast<uint32_t>(cursor - buffer),
                    buffer, sizeof buffer, nullptr, buffer);
}

// Fills *info before setting the run's own limit; the caller keeps it for SetCorribCacheSize. In
// the opposite order the record would describe the run's limit and the earlier one would be lost.
// Older agents and a null info give 0 with nothing changed.
int InitCorribCacheSize(QdbCacheInfoTag* info) {
  if (RegisteredCIAVersion < kFirstCacheVersion || info == nullptr) return 0;
  SMDIBHandle::qdbGetCacheInfo(info);
  return SMDIBHandle::qdbConfigHardCacheLimit(kCacheSetting, true, kRunCacheLow, 0, kRunCacheHigh,
                                              false);
}

int SetCorribCacheSize(QdbCacheInfoTag info) {
  if (RegisteredCIAVersion < kFirstCacheVersion) return 0;
  // The store's record holds the limit that was in force and no other mark:
  // without a limit the cache was adjusting itself and is left to do so
  // again; with one, that limit is set back.
  const unsigned limit = CacheFigure(info.bytesLimit);
  // A limit of 0 passes false and three zeros, so no hard limit is set. A limit of 32 MiB is
  // passed as both the low and the high figure, which fixes the cache at that size.
  return SMDIBHandle::qdbConfigHardCacheLimit(kCacheSetting, limit != 0, limit, 0, limit, false);
}

}  // namespace mendkit
