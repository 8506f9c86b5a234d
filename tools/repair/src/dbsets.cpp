// The local repair's changes of the agent's and database's open state, its
// handling of whole database sets (live, temporary AXT, old AXO) and the
// store's check passes. Every failure is reported here and stops the walk.
#include <cstring>
#include <strings.h>

#include "agentaccess/attach.h"
#include "agentaccess/dib.h"
#include "agentaccess/discipline.h"
#include "localrepair.h"
#include "tree/agent.h"
#include "tree/cia.h"
#include "tree/codes.h"
#include "tree/dsutil.h"
#include "tool.h"

namespace mendkit {

namespace {

constexpr int32_t kErrInUse = -131;
constexpr int kStatusProblem = 7;
constexpr int kStatusPhase = 201;

// True only when a quit is asked for and no step has recorded a failure. Callers use it to leave a
// plain stop unreported, while a stop that comes with a failure still counts as one.
bool Cancelled() { return xcheckQuit() != 0 && StepFailure() == 0; }

void Fail(int message, const char* types, int code) {
  kelPublish(message, types, code);
  FailStep(code);
}

// The name buffer must hold at least 40 bytes, because all 40 are cleared before the call. On
// false the failure is already published and recorded, so callers just return.
bool CurrentName(char* name) {
  std::memset(name, 0, 40);
  int st = TheDIB.currentDIB(name, nullptr, nullptr);
  if (st != 0) {
    kelPublish(399, "d", st);
    FailStep(st);
    return false;
  }
  return true;
}

bool Streams() { return (AdvancedOptions() & kAdvGetStreams) != 0; }

// Copies a set name into a writable buffer of 40 bytes and returns that buffer, so the call can
// stand inside an argument list. strncpy writes no terminator when the text fills its limit, hence
// the explicit zero in the last byte; a name of 45 characters is cut to 39.
char* Name(const char* text, char* buffer) {
  std::strncpy(buffer, text, 39);
  buffer[39] = '\0';
  return buffer;
}

// Answers 1 once a quit is asked for. CopyDIB checks for the quit again when the copy returns a
// status, so a copy ended this way is not published as a failure.
int CopySMCallBack(SMStatusCallBackTypeTag, void*, void*, void*) { return xcheckQuit() ? 1 : 0; }

// Four lines per problem: the code, then where the store found it
// (tree/cia.h documents the record and its codes).
void mnlProcessCorribErrors(const SMChkProblemInfoTag* p) {
  if (p == nullptr) return;
  kelPublish(419, "d", p->errorCode);
  char text[1024];
  char line[3073];
  struct Detail {
    int format;
    int message;
  } details[] = {{1591, 420}, {1592, 421}, {1593, 422}};
  // Each pair names the string resource used as the format and the message that carries the
  // finished line. The arguments in the switch must match the placeholders of their resource in
  // number and type. A resource that cannot be read ends the report, leaving out the lines after
  // it.
  for (const Detail& d : details) {
    if (kelGetString(d.format, text) != 0) return;
    std::memset(line, 0, sizeof line);
    switch (d.format) {
      case 1591:
        DSsprintf(line, sizeof line, text, static_cast<int>(p->locale),
                  static_cast<unsigned>(p->logicalFile), static_cast<unsigned>(p->logicalFileType));
        break;
      case 1592:
        DSsprintf(line, sizeof line, text, static_cast<unsigned>(p->bTreeLevel), p->blockAddress,
                  p->physicalBlockAddress);
        break;
      default:
        DSsprintf(line, sizeof line, text, p->elementOffset, p->dataRecordNumber,
                  static_cast<unsigned>(p->elementRecordOffset),
                  static_cast<unsigned>(p->fieldNumber));
    }
    kelPublish(d.message, "s", line);
  }
}

const SMChkProblemInfoTag* Problem(const void* data) {
  return static_cast<const SMChkProblemInfoTag*>(data);
}

// Sets the caller's flag for a problem. With DBRebuild on it also answers 1, since one problem is
// enough to ask for a rebuild; otherwise it answers 0, so that further problems can be reported
// too.
int LowLevelPhysicalCheckCB(SMStatusCallBackTypeTag status, void* found, void* data, void*) {
  if (xcheckQuit()) return kErrCancelled;
  if (status == kStatusProblem) {
    mnlProcessCorribErrors(Problem(data));
    if (found != nullptr) *static_cast<int*>(found) = 1;
    return DBRebuild ? 1 : 0;
  }
  return 0;
}

// A missing operational index alone is told apart from the problems that
// need a rebuild by the store's own code for it.
constexpr int32_t kMissingOperationalIndex = CIA_PROBLEM_OPERATIONAL_INDEX;

// The result word grades what was found: 0 nothing, 2 only a missing operational index, 1 anything
// else. The grade 1 wins in either order: a missing index followed by another problem goes 0, 2,
// 1, and a missing index after another problem leaves the 1 in place. A problem without a record
// also counts as 1.
int LowLevelIndexCB(SMStatusCallBackTypeTag status, void* result, void* data, void*) {
  if (xcheckQuit()) return kErrCancelled;
  if (status != kStatusProblem) return 0;
  const SMChkProblemInfoTag* p = Problem(data);
  mnlProcessCorribErrors(p);
  int* word = static_cast<int*>(result);
  if (word != nullptr) {
    if (p != nullptr && p->errorCode == kMissingOperationalIndex) {
      if (*word == 0) *word = 2;
    } else {
      *word = 1;
    }
  }
  return DBRebuild ? 1 : 0;
}

int LowLevelReclaimSpaceCB(SMStatusCallBackTypeTag status, void*, void* data, void*) {
  if (xcheckQuit()) return kErrCancelled;
  if (status == kStatusProblem) mnlProcessCorribErrors(Problem(data));
  return 0;
}

// Problems are counted and reported but never stop the rebuild; only a quit does. For a phase
// status the data points to the phase number, and a null pointer is shown as phase 0.
int LowLevelRebuildCB(SMStatusCallBackTypeTag status, void*, void* data, void*) {
  if (xcheckQuit()) return kErrCancelled;
  if (status == kStatusProblem) {
    mnlProcessCorribErrors(Problem(data));
    IncrementTotalErrors(1);
  } else if (status == kStatusPhase) {
    int phase = data != nullptr ? *static_cast<const int*>(data) : 0;
    kelPublish(416, "d", phase);
  }
  return 0;
}

int OperationalIndexCB(SMStatusCallBackTypeTag, void*, void*, void*) {
  return xcheckQuit() ? 1 : 0;
}

}  // namespace

// Only the restricted status leads to a second try, with the flag set; any other failure goes back
// to the caller unpublished. Message 1671 appears only when the restricted open has worked.
int OpenMaybeRestricted() {
  int st = TheDIB.open();
  if (st == kErrRestricted) {
    st = TheDIB.open(true);
    if (st == 0) kelPublish(1671, "");
  }
  return st;
}

// ---- registration around state changes ----

int MNLAgentState() {
  ClrBusy();
  uint32_t state = 0;
  int st = DDSGetLocalAgentInfo(&state, nullptr);
  if (st != 0) {
    Fail(19, "d", st);
    return static_cast<int>(state);
  }
  SetBusy();
  // With no client counted after SetBusy and an error in threadErr, the registration has failed.
  // The caller then receives that error in place of the agent state.
  if (DSAClientCount == 0 && threadErr != 0) {
    Fail(395, "d", threadErr);
    return threadErr;
  }
  return static_cast<int>(state);
}

// With wait set, the agent itself must come up (state 1 or 5), or the step fails. Without wait, an
// agent that is not up is acceptable, and the database is opened directly instead if it is still
// closed.
void MNLOpenAgent(int wait) {
  ClrBusy();
  int st = DDSOpenLocalAgent();
  uint32_t state = 1;
  // An agent that is already open counts as opened. After this, the status of the information call
  // is used only if the open itself gave no error.
  if (st == DS_ERR_ALREADY_EXISTS) st = 0;
  int info = DDSGetLocalAgentInfo(&state, nullptr);
  if (st == 0) st = info;
  bool up = state == 1 || state == 5;
  if ((st != 0 || (wait && !up)) && wait && !Cancelled()) {
    kelPublish(408, "");
    // An open that succeeded but left the agent in another state has no error code of its own, so
    // ACCESS_ERR_DB_NOT_OPEN stands in for it.
    FailStep(st != 0 ? st : static_cast<int>(ACCESS_ERR_DB_NOT_OPEN));
  }
  SetBusy();
  if (DSAClientCount == 0 && threadErr != 0) {
    Fail(395, "d", threadErr);
    return;
  }
  if (!wait && !up) {
    if (TheDIB.state() == 0) st = OpenMaybeRestricted();
    if (st != 0 && !Cancelled()) Fail(396, "d", st);
  }
}

void MNLCloseAgent() {
  ClrBusy();
  DDSCloseLocalAgent();
  SetBusy();
}

// The answer is 0 on every path. A failed open shows only through the failure recorded by Fail, so
// a caller has to look there and not at the result.
int MNLLowOpen() {
  if (TheDIB.state() != 0) return 0;
  int st = OpenMaybeRestricted();
  if (st != 0 && !Cancelled()) Fail(396, "d", st);
  return 0;
}

void MNLClose() {
  if (TheDIB.state() == 0) return;
  if (GetDSAgentState() != 2) MNLCloseAgent();
  // Closing the agent can close the database with it, so the state is read again before a direct
  // close.
  if (TheDIB.state() == 0) return;
  int st = TheDIB.close();
  if (st != 0) Fail(397, "d", st);
}

// ---- sets ----

namespace {

// Selects or deletes a set; a refusal is published (400, 401) and stops
// the walk.
int SelectSet(char* name) {
  int st = TheDIB.selectDIB(name, nullptr, nullptr);
  if (st != 0) {
    kelPublish(400, "sd", name, st);
    FailStep(st);
  }
  return st;
}

int DeleteSet(char* name) {
  int st = TheDIB.deleteDIB(name, nullptr, nullptr);
  if (st != 0) {
    kelPublish(401, "sd", name, st);
    FailStep(st);
  }
  return st;
}

}  // namespace

// Runs in the order copy, select, delete, so the source is removed only after the target exists
// and, if asked for, is selected. A failure at any stage leaves the source in place. A quit asked
// for beforehand answers 0 with nothing copied, where RenameDIB answers kErrCancelled.
int CopyDIB(bool deleteSource, bool selectTarget, const char* source, const char* target,
            bool withStreams, CIAStatusCallback callback, void* data) {
  if (xcheckQuit()) return 0;
  char from[40], to[40];
  int st = TheDIB.copyDIB(Name(source, from), Name(target, to), withStreams, callback, data,
                          nullptr, nullptr);
  if (st != 0) {
    if (xcheckQuit()) return st;
    kelPublish(398, "ssd", from, to, st);
    FailStep(st);
    return st;
  }
  if (selectTarget && (st = SelectSet(to)) != 0) return st;
  if (deleteSource && (st = DeleteSet(from)) != 0) return st;
  return 0;
}

int RenameDIB(bool selectTarget, const char* source, const char* target, bool withStreams) {
  if (xcheckQuit()) return kErrCancelled;
  char from[40], to[40];
  int st = TheDIB.renameDIB(Name(source, from), Name(target, to), true, withStreams, nullptr,
                            nullptr);
  if (st != 0) {
    if (!xcheckQuit()) {
      kelPublish(1314, "ssd", from, to, st);
      FailStep(st);
    }
    return st;
  }
  // A failed selection is returned as the result although the rename itself has taken place.
  // SelectSet has already published it.
  if (selectTarget) st = SelectSet(to);
  return st;
}

// Copies the current set to kTmpName and selects the copy, so that later steps work on it while
// the source set stays untouched. The text of message 410 goes along as callback data, and a
// failure to read it stops the step before anything is copied.
void MakeTemporaryDIB() {
  kelPublish(410, "");
  if (xcheckQuit()) return;
  char current[40];
  if (!CurrentName(current)) return;
  char text[1024];
  int st = kelGetString(410, text);
  if (st != 0) {
    Fail(399, "d", st);
    return;
  }
  CopyDIB(false, true, current, kTmpName, Streams(), CopySMCallBack, text);
}

void MakeTempDIBReal() {
  if (xcheckQuit()) return;
  int st = RenameDIB(true, kTmpName, realDIBName, Streams());
  if (st == 0) {
    kelPublish(411, "");
    return;
  }
  // RenameDIB has already recorded its own failure by now, so a quit without a recorded failure is
  // a plain stop and returns quietly. Anything else gets the additional messages, with one more
  // line when the set is in use.
  if (xcheckQuit() && StepFailure() == 0) return;
  kelPublishAlways(1421, "d", st);
  if (st == kErrInUse) kelPublishAlways(1474, "");
  FailStep(st);
}

void SelectRealDIB() {
  int st = TheDIB.selectDIB(realDIBName, nullptr, nullptr);
  if (st != 0) Fail(399, "d", st);
}

// The temporary set is deleted first, and the real set is selected only if that succeeded.
void RestoreOrignalDIB() {
  kelPublish(412, "");
  char tmp[40];
  if (DeleteSet(Name(kTmpName, tmp)) == 0) SelectSet(realDIBName);
}

void MakeOldDIB() {
  if (xcheckQuit()) return;
  char old[40];
  Name(kOldName, old);
  unsigned int time = 0;
  bool exists = TheDIB.getDIBInfo(old, &time) == 0;
  // An existing old copy is kept until kOldSetKeepSeconds have passed since its time, unless
  // kAdvKiller2 forces a new one. With a time of 1000 and a limit of K, it is replaced once the
  // clock is beyond 1000 + K. The sum is done in 64 bits because a 32-bit one could wrap and make
  // a recent copy look expired.
  if (exists && TMTime() <= uint64_t{time} + kOldSetKeepSeconds &&
      (AdvancedOptions() & kAdvKiller2) == 0) {
    return;
  }
  kelPublish(413, "");
  int st = exists ? TheDIB.deleteDIB(old, nullptr, nullptr) : 0;
  // A failed delete is published but does not end the step; the copy is still tried, and its own
  // status decides.
  if (st != 0) kelPublish(1315, "sd", kOldName, st);
  char text[1024];
  st = kelGetString(410, text);
  if (st != 0) {
    Fail(399, "d", st);
    return;
  }
  // The old copy is of the set that was live before the run, whatever the
  // run has selected since.
  st = TheDIB.copyDIB(realDIBName, old, Streams(), CopySMCallBack, text, nullptr, nullptr);
  if (st != 0 && !xcheckQuit()) Fail(1421, "d", st);
}

// Acts only when the temporary set is the selected one, compared without regard to case. It closes
// the agent and database, moves the selection to the kAxdName set and deletes the temporary one,
// then restores the earlier open state.
void RemoveOldTempFiles() {
  char name[40];
  std::memset(name, 0, sizeof name);
  if (TheDIB.currentDIB(name, nullptr, nullptr) != 0 || strcasecmp(name, kTmpName) != 0) return;
  int agent = GetDSAgentState();
  if (agent != 2) MNLCloseAgent();
  bool wasOpen = TheDIB.state() != 0;
  if (wasOpen) MNLClose();
  kelPublishAlways(1569, "s", name);
  char axd[40];
  int st = TheDIB.selectDIB(Name(kAxdName, axd), nullptr, nullptr);
  if (st != 0) {
    kelPublishAlways(1571, "sd", name, st);
    kelPublishAlways(1572, "");
  } else if (OpenMaybeRestricted() != 0) {
    TheDIB.selectDIB(name, nullptr, nullptr);
    kelPublishAlways(1571, "sd", name, static_cast<int>(ACCESS_ERR_DB_CLOSED));
    kelPublishAlways(1572, "");
  } else {
    TheDIB.close();
    char tmp[40];
    if (TheDIB.deleteDIB(Name(kTmpName, tmp), nullptr, nullptr) != 0) {
      kelPublishAlways(1570, "s", kTmpName);
    } else {
      kelPublishAlways(1573, "s", kAxdName);
    }
  }
  // The agent is brought back only if it was in state 1 at the start. The database is then opened
  // directly if it was open before and the agent has not already opened it.
  if (agent == 1) MNLOpenAgent(1);
  if (wasOpen && TheDIB.state() == 0) OpenMaybeRestricted();
}

// ---- check passes ----

void DoPhysicalStructureCheck() {
  kelPublish(414, "");
  char current[40];
  if (!CurrentName(current)) return;
  int found = 0;
  int st = TheDIB.checkRepair(SMCheckRepairOption(1), current, nullptr, TheDIB.language(),
                              LowLevelPhysicalCheckCB, &found, nullptr, nullptr);
  // Damage can show in three ways: the callback's flag, the store's own status, or status 1, which
  // is the callback's stop answer when DBRebuild is on. With DBRebuild the damage only sets
  // RebuildReq and the step does not fail; without it the step fails.
  if (found != 0 || st == CIA_ERR_DAMAGED || (DBRebuild && st == 1)) {
    if (DBRebuild) {
      RebuildReq = 1;
      return;
    }
    kelPublish(423, "");
    FailStep(CIA_ERR_DAMAGED);
    return;
  }
  if (st != 0 && !xcheckQuit()) Fail(402, "d", st);
}

void DoIndexCheck() {
  kelPublish(417, "");
  char current[40];
  if (!CurrentName(current)) return;
  int result = 0;
  int st = TheDIB.checkRepair(SMCheckRepairOption(2), current, nullptr, TheDIB.language(),
                              LowLevelIndexCB, &result, nullptr, nullptr);
  // A status with no problem found, and which is neither damage nor the callback's own stop, means
  // that the check itself failed, so it is reported as 403 and not as damage.
  if (result == 0 && st != 0 && st != CIA_ERR_DAMAGED && !(DBRebuild && st == 1)) {
    if (!xcheckQuit()) Fail(403, "d", st);
    return;
  }
  // With DBRebuild on, a missing operational index alone also leads here, because the callback's
  // answer of 1 comes back as the status. With it off, that case ends with status 0 and result 2,
  // and falls through to message 1326 below.
  if (st != 0 || result == 1) {
    if (DBRebuild) {
      RebuildReq = 1;
      return;
    }
    kelPublish(423, "");
    FailStep(CIA_ERR_DAMAGED);
    return;
  }
  if (result == 2) {
    kelPublish(1326, "");
    FailStep(CIA_ERR_DAMAGED);
  }
}

void DoReclaimSpace() {
  kelPublish(418, "");
  int st = TheDIB.reclaimSpace(LowLevelReclaimSpaceCB, nullptr);
  if (st != 0 && !xcheckQuit()) Fail(405, "d", st);
}

// Rebuilds the current set into kTmpName and selects the result only on success. After a failure
// the selection is not changed here.
void DoPhysicalRebuild() {
  char current[40];
  if (!CurrentName(current)) return;
  char tmp[40];
  int st = TheDIB.checkRepair(SMCheckRepairOption(3), current, Name(kTmpName, tmp),
                              TheDIB.language(), LowLevelRebuildCB, nullptr, nullptr, nullptr);
  if (st != 0) {
    if (!xcheckQuit()) Fail(404, "d", st);
    return;
  }
  SelectSet(tmp);
}

void DoOperationalIndexCheck() {
  kelPublish(1282, "");
  char current[40];
  if (!CurrentName(current)) return;
  char tmp[40];
  int word = 0;
  int st = TheDIB.checkRepair(SMCheckRepairOption(4), current, Name(kTmpName, tmp),
                              TheDIB.language(), OperationalIndexCB, &word, nullptr, nullptr);
  if (st != 0) {
    IncrementTotalErrors(1);
    kelPublish(424, "d", st);
    // The failure is counted and noted for the run, but FailStep is not called as it is in the
    // other checks.
    NoteRunError(st);
  }
}

}  // namespace mendkit
