// The local repair's walk: which rows each option set runs and in which open
// state of the database, the state changes between rows, the free-space
// precheck, and the time-stamp lists of the repair engines.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "fixture.h"
#include "agentaccess/discipline.h"
#include "agentaccess/namebase.h"
#include "localrepair.h"
#include "netaddress.h"
#include "nicknames.h"
#include "status.h"
#include "support.h"
#include "agentaccess/attach.h"
#include "agentaccess/dib.h"
#include "agentaccess/schema.h"
#include "timelist.h"
#include "tree/agent.h"
#include "tree/dsutil.h"

namespace mendtest {
namespace {

using mendkit::AddTimeToList;
using mendkit::AddTimeToListEx;
using mendkit::AutoExit;
using mendkit::CanRepairRun;
using mendkit::CheckActiveTransaction;
using mendkit::CheckDuplicateCTS;
using mendkit::ClearRealIDTable;
using mendkit::DatabaseControl;
using mendkit::DBIndexCheck;
using mendkit::DBRebuild;
using mendkit::DBStructCheck;
using mendkit::DecrementTimeStamp;
using mendkit::DefaultLocalRepairHooks;
using mendkit::DiskProbe;
using mendkit::EnsureState;
using mendkit::FailStep;
using mendkit::IncrementTotalErrors;
using mendkit::IsInTimeList;
using mendkit::kAdvSkipDisk;
using mendkit::KeepOldDIB;
using mendkit::KeepTmpDIB;
using mendkit::kDSErrFatal;
using mendkit::kErrNoWriteLock;
using mendkit::kMsgCancelled;
using mendkit::kNoID;
using mendkit::kOldName;
using mendkit::kOldSetKeepSeconds;
using mendkit::kOptChktree;
using mendkit::kOptDibold;
using mendkit::kOptEntiredib;
using mendkit::kOptFreespace;
using mendkit::kOptIndex;
using mendkit::kOptLock;
using mendkit::kOptOpschema;
using mendkit::kOptPhysical;
using mendkit::kOptTemp;
using mendkit::kReservedClassA;
using mendkit::kReservedClassB;
using mendkit::kSpecialEntry;
using mendkit::kStateAgent;
using mendkit::kStateAgentUp;
using mendkit::kStateAny;
using mendkit::kStateClosed;
using mendkit::kStateLow;
using mendkit::kStatusAttributeOld;
using mendkit::kStatusNickname;
using mendkit::LocalDatabaseRepair;
using mendkit::LocalRepairHooks;
using mendkit::LockDIB;
using mendkit::LookUpObject;
using mendkit::MarkRealIDTableBuilt;
using mendkit::mnlAcquireCIALock;
using mendkit::mnlReleaseCIALock;
using mendkit::mnlResetLDBFlags;
using mendkit::mnlSetAbortOperation;
using mendkit::mnlSetDefaultLDBFlags;
using mendkit::MNLSTATUSBLOCK;
using mendkit::mnlValidateLDBFlags;
using mendkit::NickToID;
using mendkit::RealDatabaseControl;
using mendkit::realDIBName;
using mendkit::RealDiskProbe;
using mendkit::RealIDTableBuilt;
using mendkit::RebuildReq;
using mendkit::ReclaimSpace;
using mendkit::RemoveTimeFromList;
using mendkit::RepairOperations;
using mendkit::RepairStep;
using mendkit::ResetTotalErrors;
using mendkit::SetDatabaseControl;
using mendkit::SetDiskProbe;
using mendkit::SetLocalRepairHooks;
using mendkit::SetRealID;
using mendkit::SetStepRunner;
using mendkit::StartLocalRun;
using mendkit::StatusAttribute;
using mendkit::StepFailure;
using mendkit::TimeListLength;
using mendkit::TotalErrors;
using mendkit::unattendedMode;
using mendkit::UnicodeToKeyword;
using mendkit::UseTempDIB;
using mendkit::WriteMNLStatus;
using mendkit::xcheckQuit;

// A model of the database's open state, with the calls that changed it.
struct Model {
  uint32_t state = kStateAgent;
  std::vector<std::string> calls;
};
Model model;

// The entries are positional: state, close of the agent, store-level open, store close, agent
// open. Each call is recorded even when it changes nothing; the store-level open takes effect only
// from closed, so a walk that forgets to close first shows up as a state that did not move.
const DatabaseControl kModelControl{
    [] { return model.state; },
    [] {
      model.calls.push_back("closeAgent");
      model.state = kStateClosed;  // the agent's close closes the store too
    },
    [] {
      model.calls.push_back("lowOpen");
      if (model.state == kStateClosed) model.state = kStateLow;
    },
    [] {
      model.calls.push_back("close");
      model.state = kStateClosed;
    },
    [](int wait) {
      model.calls.push_back(wait ? "openAgent(1)" : "openAgent(0)");
      model.state = kStateAgent;
    }};

// Row -> the state it ran in.
std::vector<std::pair<size_t, uint32_t>> trace;
// SIZE_MAX matches no row, so a walk runs without a failure unless a test names a row here.
size_t failAt = SIZE_MAX;
uint8_t saveAnswer = 1;

// Takes the place of running a step. The rows' own functions are not called, except the flag
// reset, whose effect the tests look at afterwards. The trace entry is made before a failure is
// raised, so the failing row is itself the last one in the trace.
void Observe(size_t row, const RepairStep& step) {
  trace.emplace_back(row, model.state);
  std::string name = step.name;
  if (name == "mnlResetLDBFlags") step.function();
  // Stands for the user's answer to the save question, and decides which row follows: in the
  // temporary-copy sets 1 leads to row 25 and 0 to row 26.
  if (name == "ViewLogOrSaveDIB") KeepTmpDIB = saveAnswer;
  if (row == failAt) FailStep(-9999);
}

class LocalRepair : public ToolTest {
 protected:
  // The model, trace, failure row and answer are globals shared by the tests, so each test starts
  // by resetting them. The model control goes in before any walk; without it the state changes
  // between rows would reach the fixture's store.
  void SetUp() override {
    ToolTest::SetUp();
    model = Model{};
    trace.clear();
    failAt = SIZE_MAX;
    saveAnswer = 1;
    SetDatabaseControl(&kModelControl);
    SetStepRunner(Observe);
    mnlSetAbortOperation(0);
    ResetTotalErrors();
  }
  // The control and the runner are global too: left in place they would turn the real runs of
  // later tests into recordings. The flags and the abort mark go back to zero before the base
  // fixture takes itself down.
  void TearDown() override {
    SetDatabaseControl(nullptr);
    SetStepRunner(nullptr);
    SetDiskProbe(nullptr);
    mnlResetLDBFlags();
    mnlSetAbortOperation(0);
    ToolTest::TearDown();
  }
};

TEST_F(LocalRepair, TableHasItsRowsInOrder) {
  auto rows = RepairOperations();
  ASSERT_EQ(rows.size(), 34u);
  // An ID does not identify a row: 5 stands at rows 5, 10 and 24, 17 at rows 15 and 18. The other
  // tests therefore name rows by their index, and a row put in or taken out shifts the numbers in
  // all their expected traces.
  const uint32_t ids[] = {3,  29, 7,  8,  4,  5,  9,  10, 11, 9,  5,  6,  12, 13, 14, 17, 15,
                          16, 17, 18, 19, 15, 32, 23, 5,  24, 25, 31, 30, 20, 26, 33, 21, 0};
  for (size_t i = 0; i < rows.size(); ++i) EXPECT_EQ(rows[i].id, ids[i]) << "row " << i;
}

TEST_F(LocalRepair, OptionSetsGiveTheirRowsAndStates) {
  constexpr uint32_t A = kStateAgent, L = kStateLow, C = kStateClosed;
  struct Case {
    const char* name;
    bool defaults;
    uint32_t bits;
    uint8_t answer;  // to the save question
    // Each pair is a row index and the state the model was in when that row ran. Keeping the old
    // set, for instance, adds just row 10 to the plain rebuild, and it runs closed, between row 9
    // at store level and row 11 closed again.
    std::vector<std::pair<size_t, uint32_t>> rows;
  } cases[] = {
      {"defaults on a live server", true, 0, 1,
       {{1, A}, {2, A}, {12, A}, {13, A}, {14, A}, {15, A}, {16, A}, {18, A}, {19, A}, {22, A},
        {28, A}, {29, A}, {30, A}, {31, A}}},
      {"locked: the agent stays closed", false, kOptLock | kOptPhysical | kOptChktree, 1,
       {{1, L}, {2, L}, {12, L}, {13, L}, {14, L}, {15, L}, {16, L}, {18, L}, {22, L}, {28, L},
        {30, L}, {31, L}}},
      {"entire database alone rebuilds outright", false, kOptEntiredib, 1,
       {{1, C}, {8, C}, {9, L}, {11, C}, {12, L}, {13, L}, {15, L}, {16, L}, {18, L}, {22, L},
        {28, L}, {30, L}, {31, L}}},
      {"rebuild keeping the old set", false, kOptEntiredib | kOptDibold, 1,
       {{1, C}, {8, C}, {9, L}, {10, C}, {11, C}, {12, L}, {13, L}, {15, L}, {16, L}, {18, L},
        {22, L}, {28, L}, {30, L}, {31, L}}},
      {"temporary copy saved", false, kOptTemp | kOptPhysical, 1,
       {{1, C}, {2, L}, {4, C}, {12, L}, {13, L}, {15, L}, {16, L}, {18, L}, {22, L}, {23, C},
        {25, C}, {27, C}, {28, L}, {31, L}}},
      {"temporary copy thrown away", false, kOptTemp | kOptPhysical, 0,
       {{1, C}, {2, L}, {4, C}, {12, L}, {13, L}, {15, L}, {16, L}, {18, L}, {22, L}, {23, C},
        {26, C}, {27, C}, {28, L}, {31, L}}},
      {"operational schema keeps the lock through the schema rows", false,
       kOptOpschema | kOptPhysical, 1,
       {{1, L}, {2, L}, {12, L}, {13, L}, {15, L}, {16, L}, {18, L}, {22, L}, {28, L}, {30, L},
        {31, L}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    model = Model{};
    trace.clear();
    saveAnswer = c.answer;
    // The reset comes first because mnlValidateLDBFlags sets the derived flags but leaves
    // KeepTmpDIB as it finds it; a value from the case before would otherwise carry over.
    mnlResetLDBFlags();
    if (c.defaults) {
      mnlSetDefaultLDBFlags();
    } else {
      mnlValidateLDBFlags(c.bits);
    }
    // The options are set before the run starts. Skipping the disk check keeps the free-space
    // precheck out, since no disk model is installed here and the result would depend on the
    // machine.
    StartLocalRun(kAdvSkipDisk);
    LocalDatabaseRepair();
    EXPECT_EQ(trace, c.rows);
    EXPECT_EQ(StepFailure(), 0);
    // The last row clears every flag.
    EXPECT_EQ(LockDIB + UseTempDIB + DBStructCheck + DBRebuild + KeepTmpDIB + RebuildReq, 0);
  }
}

TEST_F(LocalRepair, FailedStepStopsTheWalkWithItsCode) {
  mnlSetDefaultLDBFlags();
  // Row 12 is the third row of the default set, after 1 and 2, so the trace must end there
  // although eleven more rows were due.
  failAt = 12;
  StartLocalRun(kAdvSkipDisk);
  LocalDatabaseRepair();
  EXPECT_EQ(trace, (std::vector<std::pair<size_t, uint32_t>>{
                       {1, kStateAgent}, {2, kStateAgent}, {12, kStateAgent}}));
  EXPECT_EQ(StepFailure(), -9999);
  // The walk did not reach the flag reset.
  EXPECT_EQ(DBStructCheck, 1);
}

TEST_F(LocalRepair, DerivedFlags) {
  struct Case {
    uint32_t bits;
    // The lock follows from the other options: a temporary copy, a kept old set, the operational
    // schema or a rebuild alone each take it. Adding the physical or the index check to the
    // rebuild leaves the lock at 0 while DBRebuild stays 1.
    uint8_t lock, temp, old, rebuild;
  } cases[] = {
      {0, 0, 0, 0, 0},
      {kOptTemp, 1, 1, 0, 0},
      {kOptDibold, 1, 0, 1, 0},
      {kOptEntiredib, 1, 0, 0, 1},
      {kOptEntiredib | kOptPhysical, 0, 0, 0, 1},
      {kOptEntiredib | kOptIndex, 0, 0, 0, 1},
      {kOptOpschema, 1, 0, 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.bits);
    KeepTmpDIB = 1;
    mnlValidateLDBFlags(c.bits);
    EXPECT_EQ(LockDIB, c.lock);
    EXPECT_EQ(UseTempDIB, c.temp);
    EXPECT_EQ(KeepOldDIB, c.old);
    EXPECT_EQ(DBRebuild, c.rebuild);
    EXPECT_EQ(KeepTmpDIB, 1);  // not one of the derived flags
  }
}

// Asking for the agent is a wish, asking for must-come-up is a demand. With no new errors since
// the last agent open, a wish is met by the store level only; a demand opens the agent with a wait
// of 1. From the store level both close first, even when the store level is where they end.
TEST_F(LocalRepair, EnsureStateChangesOnlyWhatItMust) {
  struct Case {
    const char* name;
    uint32_t from, target;
    bool errorsSinceOpen;
    std::vector<std::string> calls;
    uint32_t end;
  } cases[] = {
      {"any state", kStateAgent, kStateAny, false, {}, kStateAgent},
      {"open agent to must-come-up", kStateAgent, kStateAgentUp, false, {}, kStateAgent},
      {"closed to agent, nothing new found", kStateClosed, kStateAgent, false, {"lowOpen"},
       kStateLow},
      {"closed to agent after new errors", kStateClosed, kStateAgent, true, {"openAgent(0)"},
       kStateAgent},
      {"closed to must-come-up", kStateClosed, kStateAgentUp, false, {"openAgent(1)"},
       kStateAgent},
      {"store level to closed", kStateLow, kStateClosed, false, {"close"}, kStateClosed},
      {"store level to agent, nothing new", kStateLow, kStateAgent, false, {"close", "lowOpen"},
       kStateLow},
      {"store level to must-come-up", kStateLow, kStateAgentUp, false, {"close", "openAgent(1)"},
       kStateAgent},
      {"agent to store level", kStateAgent, kStateLow, false, {"closeAgent", "lowOpen"},
       kStateLow},
      {"agent to closed", kStateAgent, kStateClosed, false, {"closeAgent", "close"},
       kStateClosed},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    model = Model{};
    model.state = c.from;
    ResetTotalErrors();
    // Zero equals the total just reset, so nothing counts as new. With errorsSinceOpen the total
    // becomes 2 against 0, and that difference turns the store-level open into openAgent(0).
    int32_t last = 0;
    if (c.errorsSinceOpen) IncrementTotalErrors(2);
    EnsureState(c.target, &last);
    EXPECT_EQ(model.calls, c.calls);
    EXPECT_EQ(model.state, c.end);
    // After an agent open the caller's mark must have caught up with the total, 2 in the case with
    // new errors, so that the same errors do not cause another agent open at a later row.
    if (c.target != kStateAny && !c.calls.empty() && c.calls.back().rfind("openAgent", 0) == 0) {
      EXPECT_EQ(last, TotalErrors());
    }
  }
  // Nothing changes once the run is stopping.
  model = Model{};
  mnlSetAbortOperation(1);
  int32_t last = -1;
  // The model has the agent open and closed is asked for, which normally takes two calls; with the
  // abort flag up none is made.
  EnsureState(kStateClosed, &last);
  EXPECT_TRUE(model.calls.empty());
}

// ---- the free-space precheck ----

struct Disk {
  // Sizes here are in bytes while the precheck reports mebibytes. The defaults are a database of
  // 10, free space of 100 and an old set of 4, and the cases override only the leading fields they
  // name.
  uint64_t size = 10ull << 20;
  uint64_t free = 100ull << 20;
  bool oldSet = false;
  uint32_t oldAge = 0;
  uint64_t oldSize = 4ull << 20;
  // Counts the calls for the old set's size. Measuring the real one means selecting another set
  // with the agent closed, so the precheck should do it only when it needs the figure.
  int measured = 0;
};
Disk disk;
// A fixed clock makes the age of the old set exact to the second, which the two cases at the age
// limit depend on.
constexpr uint32_t kNow = 2000000000u;

// Positional again: database size, free space, time of the old set, its size, the present time,
// the path. The figures come from the global disk, so a test changes the answers by assigning to
// it after the probe is installed.
const DiskProbe kDiskModel{
    [](uint64_t* b) {
      *b = disk.size;
      return 0;
    },
    [](const char*, uint64_t* b) {
      *b = disk.free;
      return 0;
    },
    [](unsigned* t) {
      *t = kNow - disk.oldAge;
      // A nonzero answer tells the precheck that there is no old set; the time written just before
      // then counts for nothing.
      return disk.oldSet ? 0 : -601;
    },
    [](uint64_t* b) {
      ++disk.measured;
      *b = disk.oldSize;
      return 0;
    },
    [] { return kNow; },
    [](char* buffer, size_t) {
      buffer[0] = '/';
      buffer[1] = '\0';
      return 0;
    }};

TEST_F(LocalRepair, PrecheckCountsCopiesAndTheOldSet) {
  SetDiskProbe(&kDiskModel);
  struct Case {
    const char* name;
    Disk disk;
    uint8_t keepOld, useTemp;
    int result;
    // A new old set needs 10 of 100 and leaves 90; replacing an expired one of 4 needs 10 - 4 = 6
    // and leaves 94. A temporary copy needs 10 too, yet the remaining figure stays 100, as it does
    // not outlast the run.
    uint64_t needed, available, remaining;
    int measured;
  } cases[] = {
      {"empty database", {0}, 0, 0, -6007, 0, 0, 0, 0},
      {"no free space", {10ull << 20, 0}, 0, 0, -1, 0, 0, 0, 0},
      {"nothing to copy", {}, 0, 0, 0, 0, 100, 100, 0},
      {"temporary copy", {}, 0, 1, 0, 10, 100, 100, 0},
      {"new old set", {}, 1, 0, 0, 10, 100, 90, 0},
      {"old set kept at exactly the age limit",
       {10ull << 20, 100ull << 20, true, kOldSetKeepSeconds},
       1,
       0,
       0,
       0,
       100,
       100,
       0},
      {"old set replaced one second later",
       {10ull << 20, 100ull << 20, true, kOldSetKeepSeconds + 1},
       1,
       0,
       0,
       6,
       100,
       94,
       1},
      {"a copy larger than the disk", {200ull << 20, 100ull << 20}, 1, 0, -1, 0, 0, 0, 0},
      {"a sub-mebibyte set counts one", {1000, 100ull << 20}, 0, 1, 0, 1, 100, 100, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    disk = c.disk;
    KeepOldDIB = c.keepOld;
    UseTempDIB = c.useTemp;
    uint64_t needed = 0, available = 0, remaining = 0;
    EXPECT_EQ(CanRepairRun(nullptr, &needed, &available, &remaining), c.result);
    EXPECT_EQ(disk.measured, c.measured);
    // The three figures are compared only on success; the zeros in the failing cases merely fill
    // the table.
    if (c.result == 0) {
      EXPECT_EQ(needed, c.needed);
      EXPECT_EQ(available, c.available);
      EXPECT_EQ(remaining, c.remaining);
    }
  }
}

TEST_F(LocalRepair, PrecheckFailureStopsTheRunUnlessSkipped) {
  SetDiskProbe(&kDiskModel);
  disk = Disk{};
  disk.size = 0;
  mnlSetDefaultLDBFlags();
  StartLocalRun(0);
  LocalDatabaseRepair();
  EXPECT_EQ(StepFailure(), -6007);
  // The empty trace shows that the precheck comes ahead of the first row, so a refused run has
  // touched nothing.
  EXPECT_TRUE(trace.empty());

  mnlSetAbortOperation(0);
  mnlSetDefaultLDBFlags();
  // The database size is still 0 here, so the skip option alone accounts for the different
  // outcome.
  StartLocalRun(kAdvSkipDisk);
  LocalDatabaseRepair();
  EXPECT_EQ(StepFailure(), 0);
  EXPECT_FALSE(trace.empty());
}

// Measuring the old set selects it with the agent closed; when the real set
// cannot be selected again, neither the agent nor the database opens on the
// old set.
TEST_F(LocalRepair, OldSetMeasureNeverOpensOnTheOldSet) {
  ASSERT_EQ(mnlAcquireCIALock(), 0);
  // The agent goes down before the store, and the store is closed only if the agent's close has
  // left it open. The copy is made with both down, and they come up again in the opposite order,
  // store first.
  ASSERT_EQ(DDSCloseLocalAgent(), 0);
  if (TheDIB.state() != 0) ASSERT_EQ(TheDIB.close(), 0);
  // The set names sit in writable arrays because the calls take them as plain char pointers.
  char live[40] = "AXD", old[40] = "AXO";
  ASSERT_EQ(TheDIB.copyDIB(live, old, false, nullptr, nullptr, nullptr, nullptr), 0);
  ASSERT_EQ(TheDIB.open(), 0);
  ASSERT_EQ(DDSOpenLocalAgent(), 0);
  char saved[40];
  std::memcpy(saved, realDIBName, sizeof saved);
  // The probe selects the old set to measure it and then goes back to the set named here. With a
  // name that does not exist the way back fails, which is the situation under test.
  std::strcpy(realDIBName, "AXQ");  // a set that is not there

  uint64_t bytes = 0;
  EXPECT_NE(RealDiskProbe().oldSetBytes(&bytes), 0);
  // The state stays 0 if the call writes nothing; 1 is the value of an open agent.
  uint32_t state = 0;
  DDSGetLocalAgentInfo(&state, nullptr);
  EXPECT_NE(state, 1u) << "the agent came up on the old set";
  EXPECT_EQ(TheDIB.state(), 0);

  // From here the store is put back by hand. The checks are EXPECT, not ASSERT, so that one
  // failure does not skip the remaining steps. The real name comes back first, then agent and
  // store are closed if open, the live set is selected, and only then is the old copy deleted and
  // all opened again.
  std::memcpy(realDIBName, saved, sizeof saved);
  DDSGetLocalAgentInfo(&state, nullptr);
  if (state == 1) EXPECT_EQ(DDSCloseLocalAgent(), 0);
  if (TheDIB.state() != 0) EXPECT_EQ(TheDIB.close(), 0);
  EXPECT_EQ(TheDIB.selectDIB(live, nullptr, nullptr), 0);
  EXPECT_EQ(TheDIB.deleteDIB(old, nullptr, nullptr), 0);
  EXPECT_EQ(TheDIB.open(), 0);
  EXPECT_EQ(DDSOpenLocalAgent(), 0);
  mnlReleaseCIALock();
}

// ---- time lists ----

TIMESTAMP T(uint32_t s, uint16_t r, uint16_t e) { return {s, r, e}; }
bool Same(const TIMESTAMP& a, const TIMESTAMP& b) {
  return a.seconds == b.seconds && a.replicaNum == b.replicaNum && a.eventID == b.eventID;
}
// Frees the array at the end of the scope, also when an ASSERT leaves the test early. It holds the
// pointer itself because adding a time can replace the array.
struct ListOwner {
  TIMESTAMP* list = nullptr;
  ~ListOwner() { DMFree(list); }
};

TEST(TimeLists, LatestPerReplicaAndDuplicates) {
  ListOwner l;
  ASSERT_EQ(AddTimeToList(T(100, 1, 0), &l.list), 0);
  ASSERT_EQ(AddTimeToList(T(50, 1, 0), &l.list), 0);  // older: kept newer
  ASSERT_EQ(AddTimeToList(T(0, 0, 0), &l.list), 0);   // replica 0 ignored
  ASSERT_EQ(AddTimeToList(T(7, 2, 0), &l.list), 0);
  ASSERT_EQ(TimeListLength(l.list), 2);
  EXPECT_TRUE(Same(l.list[0], T(100, 1, 0)));
  // A later time for a known replica overwrites its entry in place: replica 1 stays at index 0 and
  // goes from 100 to 200.
  EXPECT_EQ(AddTimeToList(T(200, 1, 3), &l.list), 0);
  EXPECT_TRUE(Same(l.list[0], T(200, 1, 3)));

  // This list works the other way round from the one above: it keeps the earlier time of a
  // replica, and an identical stamp is reported as -614. After 100 and then 90 for replica 4 the
  // entry is 90. A stamp of replica 0 is accepted but not stored, so the length stays 1.
  ListOwner d;
  ASSERT_EQ(CheckDuplicateCTS(T(100, 4, 1), &d.list), 0);
  EXPECT_EQ(CheckDuplicateCTS(T(100, 4, 1), &d.list), -614);
  EXPECT_EQ(CheckDuplicateCTS(T(90, 4, 1), &d.list), 0);  // older replaces
  EXPECT_TRUE(Same(d.list[0], T(90, 4, 1)));
  EXPECT_EQ(CheckDuplicateCTS(T(1, 0, 1), &d.list), 0);
  EXPECT_EQ(TimeListLength(d.list), 1);

  // The Ex form does not leave out replica 0, and both of its stamps get entries of their own.
  // Only a stamp with 0xFFFF as replica and event is dropped, since stored it would end the list
  // early.
  ListOwner x;
  ASSERT_EQ(AddTimeToListEx(T(1, 0, 0), &x.list), 0);  // replica 0 appended
  ASSERT_EQ(AddTimeToListEx(T(2, 0, 0), &x.list), 0);
  ASSERT_EQ(AddTimeToListEx(T(3, 0xFFFF, 0xFFFF), &x.list), 0);  // terminator ignored
  EXPECT_EQ(TimeListLength(x.list), 2);
}

TEST(TimeLists, GrowsWhenTheTerminatorFillsTheArray) {
  ListOwner l;
  for (uint16_t r = 1; r <= 31; ++r) ASSERT_EQ(AddTimeToList(T(r, r, 0), &l.list), 0);
  // 31 entries and the terminator fill 32 slots in the first array.
  TIMESTAMP* before = l.list;
  ASSERT_EQ(TimeListLength(l.list), 31);
  ASSERT_EQ(AddTimeToList(T(32, 32, 0), &l.list), 0);
  EXPECT_NE(l.list, before);
  EXPECT_EQ(TimeListLength(l.list), 32);
  // The replicas went in as 1 to 32, so entry r - 1 must hold r: the move to a larger array has
  // kept both the entries and their order.
  for (uint16_t r = 1; r <= 32; ++r) EXPECT_EQ(l.list[r - 1].replicaNum, r);
}

TEST(TimeLists, FindRemoveAndDecrement) {
  ListOwner l;
  for (uint16_t r : {3, 5, 9}) ASSERT_EQ(AddTimeToList(T(r * 10u, r, 1), &l.list), 0);
  // Only the replica number is matched; the probe's zero time and event still find the entry
  // 50/5/1. The pointer serves both ways: a hit moves it to the entry in the list, a miss leaves
  // it on the caller's own stamp.
  TIMESTAMP probe = T(0, 5, 0);
  TIMESTAMP* found = &probe;
  ASSERT_EQ(IsInTimeList(&found, l.list), 1);
  EXPECT_EQ(found, &l.list[1]);
  TIMESTAMP missing = T(0, 6, 0);
  TIMESTAMP* none = &missing;
  EXPECT_EQ(IsInTimeList(&none, l.list), 0);
  EXPECT_EQ(none, &missing);
  EXPECT_EQ(RemoveTimeFromList(T(0, 9, 0), l.list), 1);  // the last: the terminator moves down
  EXPECT_EQ(TimeListLength(l.list), 2);
  EXPECT_EQ(RemoveTimeFromList(T(0, 9, 0), l.list), 0);
  EXPECT_EQ(RemoveTimeFromList(T(0, 3, 0), nullptr), 0);

  struct Case {
    // An event of 0 borrows from the seconds: 100/0 becomes 99/0xFFFF. The stamp that is zero
    // throughout stays as it is, but with replica 3 set, zero seconds wrap around to 0xFFFFFFFF.
    TIMESTAMP in, out;
  } cases[] = {{T(100, 5, 0), T(99, 5, 0xFFFF)},
               {T(0, 0, 0), T(0, 0, 0)},
               {T(0, 3, 0), T(0xFFFFFFFFu, 3, 0xFFFF)},
               {T(7, 2, 9), T(7, 2, 8)}};
  for (const Case& c : cases) {
    TIMESTAMP out{};
    DecrementTimeStamp(&out, c.in);
    EXPECT_TRUE(Same(out, c.out)) << c.in.seconds << "/" << c.in.eventID;
  }
}

}  // namespace
}  // namespace mendtest

namespace mendtest {
namespace {

using mendkit::kAdvSkipDisk;
using mendkit::kOptIndex;
using mendkit::kReservedClassA;
using mendkit::kReservedClassB;

int Zero() { return 0; }
// The part of the nickname table the run reads: the pseudo-server entry,
// named by the first partition record.
int PseudoServerOnly() {
  int st = SetLock();
  if (st != 0) return st;
  {
    // The inner block ends the partition handle's life before the lock is given up. The type of
    // record 0 is what nickname 5 stands for, and the table is marked built only if that record
    // could be read.
    NBPartitionH partition;
    st = partition.use(0);
    if (st == 0) SetRealID(5, partition.type());
  }
  ClrLock();
  if (st == 0) MarkRealIDTableBuilt();
  return st;
}
int ZeroMode(int) { return 0; }
int NoHost(const char*, uint32_t*) { return -2; }

// The whole unattended run on the fixture's store, with the parts other
// parts of the tool fill answering 0.
class Unattended : public ToolTest {
 protected:
  void SetUp() override {
    ToolTest::SetUp();
    // Starting from the default hooks keeps the real function in each place not overridden below.
    hooks_ = DefaultLocalRepairHooks();
    hooks_.createRealIDTable = PseudoServerOnly;
    hooks_.partitionTableCheck = Zero;
    hooks_.treeStructureCheck = Zero;
    hooks_.checkSchema = Zero;
    hooks_.everyReplicaRepair = ZeroMode;
    // The server and ring walks are the real ones; the system resolver
    // knows no name, whatever the machine's.
    mendkit::SetHostLookup(NoHost);
    hooks_.schemaCacheStart = ZeroMode;
    // The address of the member is handed over, and a later change to hooks_ takes effect in the
    // next run; the failed-step test relies on that when it swaps functions between cases.
    SetLocalRepairHooks(&hooks_);
    // The store's disk figures are the store's own business; the run here
    // is about the sets.
    disk = Disk{};
    SetDiskProbe(&kDiskModel);
    // A run keeps a young old set instead of taking a new one: each case
    // starts without one, whatever an earlier run left.
    char old[40];
    std::strcpy(old, kOldName);
    unsigned int time = 0;
    ASSERT_EQ(mnlAcquireCIALock(), 0);
    // Deleting is tried only when the set's information can be read, so a missing old set counts
    // as success. The result is checked after the lock is released, because a failing ASSERT
    // returns at once and would leave the lock held.
    const int dropped =
        TheDIB.getDIBInfo(old, &time) == 0 ? TheDIB.deleteDIB(old, nullptr, nullptr) : 0;
    mnlReleaseCIALock();
    ASSERT_EQ(dropped, 0);
  }
  void TearDown() override {
    mendkit::SetHostLookup(nullptr);
    SetDiskProbe(nullptr);
    // The hooks live inside this object, so the tool must let go of them before the fixture is
    // destroyed.
    SetLocalRepairHooks(nullptr);
    mnlResetLDBFlags();
    ToolTest::TearDown();
  }
  std::vector<std::string> Run() {
    EXPECT_EQ(Code(Request("kastrin.tulvane.mendrel.unattendedFullRepair", {})), 0);
    std::vector<std::string> lines = mail().WaitForEnd(kClient);
    // The end mark reaches the client before the worker is done, and the tests read the flags and
    // the agent's state right after this returns.
    WaitForWorkers();
    return lines;
  }
  LocalRepairHooks hooks_{};
};

TEST_F(Unattended, RepairedSetGoesLiveAndOptionsComeBack) {
  // These are the caller's options, chosen so that they can be told apart afterwards: index check
  // and space reclaiming on, the lock off. The unattended run works with its own set and has to
  // bring these back.
  mnlValidateLDBFlags(kOptIndex | kOptFreespace);
  AutoExit = 1;
  KeepTmpDIB = 0;
  std::vector<std::string> lines = Run();
  // Compares whole lines, so it suits only messages without arguments. For those with one, the
  // tests build the line with its argument or compare the text up to the first percent sign.
  auto has = [&](int message) {
    return std::find(lines.begin(), lines.end(), "M:" + Text(message)) != lines.end();
  };
  EXPECT_TRUE(has(410));   // the copy AXT, repaired
  EXPECT_TRUE(has(413));   // the unrepaired set kept as AXO
  EXPECT_TRUE(has(411));   // AXT renamed onto the live name
  EXPECT_FALSE(has(463));  // no question in unattended mode
  EXPECT_FALSE(has(1108));
  // The real server walk checked the store's server, which no name service
  // knows here: its addresses stay as they are.
  EXPECT_EQ(CountStarting(lines, "M:Checking server: "), 1u) << Joined(lines);
  EXPECT_NE(std::find(lines.begin(), lines.end(), MessageLine(88, "-2")), lines.end())
      << Joined(lines);
  // The real ring walk repaired the store's one ring.
  EXPECT_TRUE(std::any_of(lines.begin(), lines.end(), [](const std::string& l) {
    return l.rfind("M:" + Text(243).substr(0, Text(243).find('%')), 0) == 0;
  }));
  EXPECT_TRUE(has(230));
  ASSERT_GE(lines.size(), 2u);
  EXPECT_EQ(lines[lines.size() - 2].rfind("S:0:", 0), 0u) << lines[lines.size() - 2];
  uint32_t state = 0;
  DDSGetLocalAgentInfo(&state, nullptr);
  EXPECT_EQ(state, 1u);
  // The caller's options, AutoExit included, are back.
  EXPECT_EQ(LockDIB, 0);
  EXPECT_EQ(DBIndexCheck, 1);
  EXPECT_EQ(ReclaimSpace, 1);
  EXPECT_EQ(AutoExit, 1);
  EXPECT_EQ(unattendedMode, 0);
}

// The code is recorded with FailStep as well as returned; the record is what makes the run stop
// and what its final status is taken from.
int FailedTable() {
  FailStep(-9999);
  return -9999;
}
int FailedSchemaCheck() {
  FailStep(-9998);
  return -9998;
}

// A failed step ends the run with its own code and no "cancelled" line; the
// status record goes on the pseudo-server entry only once row 12 has named
// it, so a run stopped before then tells of no failed status write.
TEST_F(Unattended, FailedStepEndsWithItsCodeAndWritesStatusOnlyAfterRow12) {
  struct Case {
    const char* name;
    // A size of 0 makes the precheck refuse with -6007 before any row runs; the other cases use
    // the model's default size and get past it.
    uint64_t size;  // of the database, for the precheck
    int (*table)();
    int (*schema)();
    int code;
  } cases[] = {
      {"precheck, before row 12", 0, PseudoServerOnly, Zero, -6007},
      {"row 12 itself", Disk{}.size, FailedTable, Zero, -9999},
      {"the schema check, after row 12", Disk{}.size, PseudoServerOnly, FailedSchemaCheck, -9998},
  };
  const std::string statusWrite = "M:" + Text(1526).substr(0, Text(1526).find('%'));
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    disk = Disk{};
    disk.size = c.size;
    hooks_.createRealIDTable = c.table;
    hooks_.checkSchema = c.schema;
    mnlValidateLDBFlags(kOptIndex);
    std::vector<std::string> lines = Run();
    for (const std::string& line : lines) {
      EXPECT_NE(line, "M:" + Text(kMsgCancelled));
      EXPECT_NE(line.rfind(statusWrite, 0), 0u) << line;
    }
    ASSERT_GE(lines.size(), 2u);
    EXPECT_EQ(lines[lines.size() - 2].rfind("S:" + std::to_string(c.code) + ":", 0), 0u)
        << lines[lines.size() - 2];
    // The run has given the caller's options back, kOptIndex among them, so they are cleared here
    // before the next case sets its own.
    mnlResetLDBFlags();
  }
}

// An agent that does not come up again once closed: every other change is
// the real one.
DatabaseControl StaysDown() {
  // Copies the real control and replaces the agent open alone with a function that does nothing,
  // so the sets are still opened, closed and renamed for real.
  DatabaseControl c = RealDatabaseControl();
  c.openAgent = [](int) {};
  return c;
}

TEST_F(Unattended, AgentThatStaysDownSkipsTheWalksAndStillRestoresOptions) {
  // Static, because the tool is given only a pointer and its worker thread reads through it during
  // the run.
  static const DatabaseControl down = StaysDown();
  SetDatabaseControl(&down);
  mnlValidateLDBFlags(kOptLock | kOptIndex);
  std::vector<std::string> lines = Run();
  SetDatabaseControl(nullptr);
  // The fixture's agent comes back for the next test.
  uint32_t state = 0;
  DDSGetLocalAgentInfo(&state, nullptr);
  if (state != 1) EXPECT_EQ(DDSOpenLocalAgent(), 0);
  // Message 1108 marks the agent that did not come up; the successful run above checks that it is
  // absent. Without the agent the server walk does not start, so no server line may appear.
  EXPECT_NE(std::find(lines.begin(), lines.end(), "M:" + Text(1108)), lines.end());
  EXPECT_EQ(CountStarting(lines, "M:Checking server: "), 0u);
  EXPECT_EQ(LockDIB, 1);
  EXPECT_EQ(DBIndexCheck, 1);
  EXPECT_EQ(DBStructCheck, 0);
  EXPECT_EQ(unattendedMode, 0);
}

}  // namespace
}  // namespace mendtest

namespace mendtest {
namespace {

using mendkit::kAdvSkipDisk;

// The status history on the fixture's pseudo-server entry.
class StatusHistory : public ToolTest {
 protected:
  void SetUp() override {
    ToolTest::SetUp();
    ASSERT_EQ(mnlAcquireCIALock(), 0);
    // The table is emptied and then given its one entry, because adding, reading and clearing
    // values all find the status entry through nickname 5.
    ClearRealIDTable();
    ASSERT_EQ(PseudoServerOnly(), 0);
    savedVersion_ = RegisteredCIAVersion;
    RegisteredCIAVersion = 98;  // the fixed attribute of the history
    Clear();
  }
  void TearDown() override {
    // Clearing the history needs nickname 5 and the old attribute, so it comes before the version
    // and the table are reset, and the lock goes last.
    Clear();
    RegisteredCIAVersion = savedVersion_;
    // The partial table is this fixture's: the next run builds the whole.
    ClearRealIDTable();
    mnlReleaseCIALock();
    ToolTest::TearDown();
  }
  // The first words of the history's values, in order.
  std::vector<uint32_t> History() {
    std::vector<uint32_t> words;
    EXPECT_EQ(SetLock(), 0);
    {
      NBEntryH entry;
      NBValueH value;
      int st = entry.use(NickToID(5));
      if (st == 0) st = entry.getAttribute(&value, kStatusAttributeOld);
      while (st == 0) {
        const unsigned char* d = static_cast<const unsigned char*>(value.data(12));
        // Packs two fields into one number for comparing: the low half of word 0 below, the low
        // half of word 2 (bytes 8 and 9) above. First word 1 with tag 100 reads as 100 << 16 | 1.
        // A value without data shows as 0xDEAD.
        words.push_back(d == nullptr ? 0xDEADu : (d[0] | d[1] << 8) | (d[8] | d[9] << 8) << 16);
        st = value.next();
      }
    }
    ClrLock();
    return words;
  }
  // A value whose first word is `first`, with `tag` in its time word.
  void Add(uint32_t first, uint16_t tag) {
    MNLSTATUSBLOCK r{};
    r.words[0] = first;
    r.words[2] = tag;
    r.words[6] = kNoID;
    ASSERT_EQ(SetLockExclusive(), 0);
    // EXPECT lets a failed write fall through to ClrLock; an ASSERT would return with the
    // exclusive lock still held.
    EXPECT_EQ(WriteStatus(2, kStatusAttributeOld, &r), 0);
    ClrLock();
  }
  void Clear() {
    ASSERT_EQ(SetLockExclusive(), 0);
    {
      NBEntryH entry;
      NBValueH value;
      int st = entry.use(NickToID(5));
      if (st == 0) st = entry.getAttribute(&value, kStatusAttributeOld);
      while (st == 0) {
        // A second handle moves on to the next value before the current one is purged, since a
        // purged value is no place to step from. Its result decides whether the loop goes on; an
        // entry without the attribute skips the loop.
        NBValueH following(value);
        int next = following.next();
        value.purge();
        value = following;
        st = next;
      }
    }
    ClrLock();
  }
  uint32_t savedVersion_ = 0;
};

// Builds the number History() gives for a value, with the tag in the upper half.
uint32_t V(uint16_t tag, uint16_t first = 1) { return first | uint32_t{tag} << 16; }

TEST_F(StatusHistory, KeepsAtMostTwentyValidValues) {
  struct Case {
    const char* name;
    std::vector<std::pair<uint32_t, uint16_t>> before;  // first word, tag
    // At nineteen valid values the new one simply joins. At twenty the first fifteen go, and tags
    // 16 to 20 plus the new 100 make six. A first word of 0 marks a value as invalid.
    std::vector<uint32_t> after;
  } cases[] = {
      {"nineteen valid get a twentieth",
       [] {
         std::vector<std::pair<uint32_t, uint16_t>> v;
         for (uint16_t i = 1; i <= 19; ++i) v.emplace_back(1, i);
         return v;
       }(),
       [] {
         std::vector<uint32_t> v;
         for (uint16_t i = 1; i <= 20; ++i) v.push_back(V(i));
         return v;
       }()},
      {"twenty valid lose the first fifteen",
       [] {
         std::vector<std::pair<uint32_t, uint16_t>> v;
         for (uint16_t i = 1; i <= 20; ++i) v.emplace_back(1, i);
         return v;
       }(),
       {V(16), V(17), V(18), V(19), V(20), V(100)}},
      {"an invalid value goes even in a short history",
       {{1, 1}, {0, 2}, {1, 3}},
       {V(1), V(3), V(100)}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Clear();
    for (auto [first, tag] : c.before) Add(first, tag);
    // The tag is picked by the case's name: the first case expects tags 1 to 20 without a gap, the
    // others a 100 that stands out. Renaming that case changes what is written.
    Add(1, c.name == std::string("nineteen valid get a twentieth") ? 20 : 100);
    EXPECT_EQ(History(), c.after);
  }
}

// Two runs that end in one second with the same outcome write the same
// record: the second finds it there already, which is its record too.
TEST_F(StatusHistory, TheSameRecordTwiceInOneSecondIsKeptOnce) {
  Clear();
  Add(1, 7);
  // Add() expects 0 from this second write too: a record already present is a success, not an
  // error.
  Add(1, 7);
  EXPECT_EQ(History(), (std::vector<uint32_t>{V(7)}));
}

TEST_F(StatusHistory, RecordOfARunAndItsAttribute) {
  EXPECT_EQ(StatusAttribute(), kStatusAttributeOld);
  RegisteredCIAVersion = 99;
  ASSERT_EQ(SetLock(), 0);
  EXPECT_EQ(StatusAttribute(), NNID(kStatusNickname));
  ClrLock();
  RegisteredCIAVersion = 98;
  // Without a worker's block the operator is unknown: word 6 is -1 and the
  // name field empty.
  mnlSetDefaultLDBFlags();
  StartLocalRun(0);
  // Starting a run forgets the nicknames, so the status entry has to be named again before a
  // record can be written.
  ASSERT_EQ(PseudoServerOnly(), 0);
  ResetTotalErrors();
  IncrementTotalErrors(3);
  ASSERT_EQ(WriteMNLStatus(2, 0, 0, 0, 0), 0);
  // Returns 0 although no value is written; the check that there is only one value below confirms
  // it.
  EXPECT_EQ(WriteMNLStatus(2, 0, 0, 100, 0), 0);  // above the limit: nothing
  std::vector<uint8_t> bytes;
  ASSERT_EQ(SetLock(), 0);
  {
    NBEntryH entry;
    NBValueH value;
    ASSERT_EQ(entry.use(NickToID(5)), 0);
    ASSERT_EQ(entry.getAttribute(&value, kStatusAttributeOld), 0);
    const unsigned char* d = static_cast<const unsigned char*>(value.data(~0ul));
    ASSERT_NE(d, nullptr);
    // The bytes are copied out because the handles and the lock are gone by the time the words are
    // compared.
    bytes.assign(d, d + value.size());
    EXPECT_NE(value.next(), 0);  // one value only
  }
  ClrLock();
  auto word = [&](size_t i) {
    // Puts a word together from its bytes, lowest first, so the check does not depend on the byte
    // order of the machine.
    return uint32_t(bytes[4 * i]) | uint32_t(bytes[4 * i + 1]) << 8 |
           uint32_t(bytes[4 * i + 2]) << 16 | uint32_t(bytes[4 * i + 3]) << 24;
  };
  ASSERT_GE(bytes.size(), 22u * 4);
  EXPECT_EQ(word(0), 1u);
  EXPECT_EQ(word(5), 0x20u | 0x1000u | 0x2000u);  // defaults: structure, replicas, streams
  EXPECT_EQ(word(6), kNoID);
  // The 2 is the first argument given to WriteMNLStatus, and word 19 below holds the three errors
  // counted before the call.
  EXPECT_EQ(word(7), 2u);
  EXPECT_EQ(word(18), kNoID);
  EXPECT_EQ(word(19), 3u);
}

}  // namespace
}  // namespace mendtest

namespace mendtest {
namespace {


TEST(Keywords, NarrowedWithinTheirLimit) {
  struct Case {
    std::u16string source;
    // The limit counts characters without the terminator: four fit "Host" exactly, "Hosts" is
    // refused with -649. Characters lose their upper byte, so 0x0141 comes out as 0x41.
    unsigned limit;
    int result;
    std::string text;
  } cases[] = {
      {u"", 4, 0, ""},
      {u"Host", 4, 0, "Host"},
      {u"Hosts", 4, -649, ""},
      {std::u16string(1, char16_t(0x0141)) + u"x", 4, 0, "\x41x"},
  };
  for (const Case& c : cases) {
    // One place more than the limit for the terminator, filled with a visible character so that a
    // missing terminator is not hidden by zeros.
    std::vector<char> target(c.limit + 1, '#');
    EXPECT_EQ(UnicodeToKeyword(reinterpret_cast<const uint16_t*>(c.source.c_str()), c.limit,
                               target.data()),
              c.result);
    if (c.result == 0) EXPECT_EQ(std::string(target.data()), c.text);
  }
}

class EngineSupport : public ToolTest {
 protected:
  void SetUp() override {
    ToolTest::SetUp();
    // These tests call the engine directly, with no worker to take this lock for them.
    ASSERT_EQ(mnlAcquireCIALock(), 0);
  }
  void TearDown() override {
    mnlReleaseCIALock();
    ToolTest::TearDown();
  }
};

TEST_F(EngineSupport, PresenceAndTheWriteLock) {
  ClearRealIDTable();
  ASSERT_EQ(PseudoServerOnly(), 0);
  ASSERT_EQ(SetLock(), 0);
  uint32_t server = NickToID(5);
  uint32_t schemaRoot = 0;
  {
    NBPartitionH schema;
    ASSERT_EQ(schema.use(1), 0);
    schemaRoot = schema.rootID();
  }
  // Only the shared lock is held at this point, which is not enough for a change; under the
  // exclusive lock further down the same call gives 0.
  EXPECT_EQ(CheckActiveTransaction(), kErrNoWriteLock);
  ClrLock();
  struct Case {
    uint32_t id;
    // 0 means the object is there, 1 that it is not. The schema root gives 1 although its ID was
    // just read from a partition record, so a 1 does not prove that the ID is unused.
    int result;
  } cases[] = {{kSpecialEntry, 0}, {server, 0}, {schemaRoot, 1}, {0x7FFFFFF0u, 1}};
  for (const Case& c : cases) EXPECT_EQ(LookUpObject(c.id), c.result) << std::hex << c.id;
  ASSERT_EQ(SetLockExclusive(), 0);
  EXPECT_EQ(CheckActiveTransaction(), 0);
  EXPECT_EQ(LookUpObject(server), 0);  // under the caller's lock
  ClrLock();
}

}  // namespace
}  // namespace mendtest

namespace mendtest {
namespace {


class Nicknames : public ToolTest {};

TEST_F(Nicknames, KnownUnknownAndReserved) {
  StartLocalRun(0);
  EXPECT_FALSE(RealIDTableBuilt());
  // The reserved class IDs pass through even before a build.
  EXPECT_EQ(NickToID(kReservedClassB), kReservedClassB);
  EXPECT_EQ(NickToID(kReservedClassA), kReservedClassA);
  EXPECT_EQ(StepFailure(), 0);
  SetRealID(147, 0x1234);
  // 247 is the last place of the table; 248 is refused on writing, and looking it up later fails
  // like any unknown nickname.
  SetRealID(247, 0x99);
  SetRealID(248, 0x77);  // outside the table: ignored
  EXPECT_EQ(NickToID(147), 0x1234u);
  EXPECT_EQ(NickToID(247), 0x99u);
  EXPECT_EQ(StepFailure(), 0);
  struct Case {
    unsigned nickname;
  } unknown[] = {{248}, {0}, {146}};
  // One lies past the table, one is zero, one is the unset neighbour of a known nickname. Each
  // lookup gives 0xFFFFFFFF, and it also fails the run and raises the abort flag, so a wrong
  // nickname stops the walk.
  for (const Case& c : unknown) {
    StartLocalRun(0);
    SetRealID(147, 0x1234);
    // The failed lookup of the case before has left the flag up; it must be down here for the
    // check of xcheckQuit() to mean anything.
    mnlSetAbortOperation(0);
    EXPECT_EQ(NickToID(c.nickname), 0xFFFFFFFFu) << c.nickname;
    EXPECT_EQ(StepFailure(), kDSErrFatal) << c.nickname;
    EXPECT_EQ(xcheckQuit(), 1);
  }
  mnlSetAbortOperation(0);
  // A new run starts with nothing known and the table unbuilt.
  MarkRealIDTableBuilt();
  StartLocalRun(0);
  EXPECT_FALSE(RealIDTableBuilt());
  EXPECT_EQ(NickToID(147), 0xFFFFFFFFu);
  // The lookup just made was meant to fail and has raised the abort flag again, which would stop
  // whatever test runs next.
  mnlSetAbortOperation(0);
}

}  // namespace
}  // namespace mendtest
