// The single object repair's run and the key-pair copy's run.
#include "objectrows.h"

#include <algorithm>

#include "agentaccess/attach.h"
#include "agentaccess/discipline.h"
#include "agentaccess/helpers.h"
#include "localrepair.h"
#include "nicknames.h"
#include "objchecks.h"
#include "realid.h"
#include "refcache.h"
#include "replicacheck.h"
#include "tool.h"

namespace mendkit {

namespace {

constexpr unsigned kOrMsgNotFound = 1467;
constexpr unsigned kOrMsgVirtualRootMended = 1473;
constexpr unsigned kOrMsgReferenceCheckAborted = 1561;
constexpr unsigned kOrMsgNoCacheFile = 1557;

// The reference check is off for the rest of the run, and says why.
void ReferenceCheckAborted(int st) {
  CheckReferences = 0;
  kelPublish(kOrMsgReferenceCheckAborted, "d", st);
}

void AddOnce(std::vector<uint32_t>* list, const std::vector<uint32_t>& ids) {
  for (const uint32_t id : ids) {
    if (std::find(list->begin(), list->end(), id) == list->end()) list->push_back(id);
  }
}

// The records of each entry related to the target, under the shared lock.
// The target's own record comes from its attribute checks in the repair,
// so it is written once, with what the repair left. A related entry that
// is gone ends the writing without an error.
int WriteRecords(uint32_t target, const std::vector<uint32_t>& related) {
  int st = 0;
  for (size_t i = 0; st == 0 && i < related.size(); ++i) {
    if (related[i] == target) continue;
    NBEntryH entry;
    st = entry.use(related[i]);
    if (st == DS_ERR_NO_SUCH_ENTRY) return 0;
    if (st == 0) st = mnlSingleObjectRefList(related[i], nullptr, false);
  }
  return st;
}

// What the preparation leaves the run to do.
enum class AfterPrep { kRepair, kMissing, kCleanUp };

// The cache of the target and the entries related to it, under the shared
// lock. A cache that cannot be made leaves the object unrepaired; any
// later failure only turns the reference check off.
AfterPrep PrepareReferences(uint32_t target) {
  if (SetLock() != 0) return AfterPrep::kRepair;
  NBEntryH entry;
  const int used = entry.use(target);
  AfterPrep next = AfterPrep::kRepair;
  if (used == DS_ERR_NO_SUCH_ENTRY) {
    next = AfterPrep::kMissing;
  } else if (used == 0) {
    int st = mnlCreateRefCacheFile(mnlcache, &pos, &fhp);
    const bool created = st == 0;
    if (!created && st != kErrCancelled) kelPublish(kOrMsgNoCacheFile, "d", st);
    std::vector<uint32_t> related;
    if (st == 0) st = mnlSingleObjectRefList(target, &related, true);
    if (st == 0) {
      ClearCollisionList();
      st = mnlCreateHashTable(static_cast<unsigned>(related.size()), &hashTable);
    }
    if (st == 0) st = WriteRecords(target, related);
    // A cancelled run reports itself at its end.
    if (st == kErrCancelled || !created) next = AfterPrep::kCleanUp;
    if (st != 0 && st != kErrCancelled) ReferenceCheckAborted(st);
  }
  ClrLock();
  return next;
}

// The repair's outcome told; the run's status.
int ReportRepair(uint32_t target, int st) {
  switch (st) {
    case 0:
      return 0;
    case kRepairedBindery:
    case kRepairedFixedPartition:
    case kRepairedVirtualRoot:
      kelPublish(static_cast<unsigned>(st), "");
      return 0;
    case kVirtualRootMended:
      kelPublish(kOrMsgVirtualRootMended, "d", st);
      return st;
    default:
      kelPublish(kOrMsgNotFound, "dd", static_cast<int>(target), st);
      return st;
  }
}

}  // namespace

int mnlSingleObjectRefList(unsigned int entryID, std::vector<uint32_t>* related, bool gatherOnly) {
  std::vector<uint32_t> referenced, backReferencing;
  int st = EntryReferenceLists(entryID, &referenced, &backReferencing);
  // The lists end at the end of a value or attribute list: what was read
  // up to there is the entry's (a definition's reserved attributes end
  // them early).
  if (st == CIA_ERR_NO_MORE_VALUES || st == CIA_ERR_NO_SUCH_VALUE) st = 0;
  if (st == 0 && xcheckQuit()) st = kErrCancelled;
  if (st != 0) return st;
  if (!gatherOnly) return WriteReferenceRecord(entryID, referenced, backReferencing);
  AddOnce(related, referenced);
  AddOnce(related, backReferencing);
  return 0;
}

int mnlDoSingleObjectRepair(THLSData& block, RunNames&) {
  const uint32_t target = block.targetID;
  const uint8_t savedReferences = CheckReferences;
  CheckReferences = 1;
  Repaired = 0;
  int status = 0;
  switch (PrepareReferences(target)) {
    case AfterPrep::kMissing:
      status = DS_ERR_NO_SUCH_ENTRY;
      break;
    case AfterPrep::kCleanUp:
      break;
    case AfterPrep::kRepair: {
      const int st = SingleObjectRepair(target);
      status = ReportRepair(target, st);
      if (st == 0 && CheckReferences) {
        const int checked = mnlDoReferenceChecking(true, target);
        if (checked != 0) ReferenceCheckAborted(checked);
      }
      break;
    }
  }
  CheckReferences = savedReferences;
  FreeReferenceIndex();
  if (fhp != nullptr) {
    const int closed = mnlCloseRefCacheFile(&fhp, mnlcache);
    if (closed != 0) {
      kelPublish(kMsgFailed, "d", closed);
      if (status == 0) status = closed;
    }
  }
  return status;
}

int mnlDoCopyPPKValues(THLSData& block, RunNames&) {
  SetBusy();
  if (CreateRealIDTable() == 0) MarkRealIDTableBuilt();
  const int st = TreeWalkToCopyPPK(block.targetID);
  ClrBusy();
  return st;
}

bool isDigitHex(int ch) {
  return (ch >= '0' && ch <= '9') || (ch >= 'a' && ch <= 'f') || (ch >= 'A' && ch <= 'F');
}

}  // namespace mendkit
