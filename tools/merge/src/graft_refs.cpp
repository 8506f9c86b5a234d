// The references to the old tree root after a graft: every local entry
// whose values name the root is recorded in the root's "Reference" values
// (nickname 148).
#include <cstring>
#include <vector>

#include "agentaccess/attach.h"
#include "agentaccess/helpers.h"
#include "agentaccess/namebase.h"
#include "agentaccess/schema.h"
#include "graft_phase.h"
#include "resources.h"
#include "tree/cia.h"
#include "tree/dsutil.h"

namespace graftkit {

namespace {

constexpr unsigned kGraftRefsFile = 52;
constexpr int kGraftReferenceNickname = 148;
constexpr unsigned kGraftYieldEveryValues = 128;
constexpr int kGraftWalkEnded = 1;
constexpr uint32_t kGraftReferenceValueFlags = 8;
constexpr unsigned kGraftAddReferenceCode = 16;

// The entry's next value: its attribute's next, else the next attribute's
// first; -602 or -603 at the end.
int GraftNextValue(NBEntryH& entry, NBValueH& value) {
  NBValueH next(value);
  if (next.next() == 0) {
    value = next;
    return 0;
  }
  return entry.nextAttribute(&value);
}

// 1 when a Reference value of the entry names `referrer`, 0 when none
// does, or the read's error.
int GraftAlreadyRecorded(unsigned referredID, unsigned referrerID) {
  NBEntryH referred;
  if (int st = referred.use(referredID)) return st;
  const unsigned attribute = NNID(kGraftReferenceNickname);
  const unsigned syntax = CIA->nickNameSyntax(kGraftReferenceNickname);
  NBValueH value;
  int st = referred.getAttribute(&value, attribute);
  for (; st == 0; st = value.next()) {
    if ((value.flags() & kValuePresent) == 0) continue;
    unsigned id = 0;
    if (value.nbExtractEntryID(syntax, &id) == 0 && id == referrerID) return 1;
  }
  return st == CIA_ERR_NO_MORE_VALUES || st == CIA_ERR_NO_SUCH_VALUE ? 0 : st;
}

// The referrer added to the referred entry's Reference values with a new
// stamp of its partition, which is also its modification stamp. The
// caller holds the exclusive lock and a transaction.
int GraftRecordReference(unsigned referrerID, unsigned referredID) {
  NBEntryH referred;
  int st = referred.use(referredID);
  TIMESTAMP stamp{};
  if (st == 0) st = CIA->newTimeStampsOld(1, referred.partitionID(), &stamp);
  if (st == 0) {
    uint32_t id = referrerID;
    CIAValueRecord value{};
    value.attrID = NNID(kGraftReferenceNickname);
    value.ts = stamp;
    value.flags = kGraftReferenceValueFlags;
    value.size = sizeof id;
    value.data = &id;
    st = CIA->addValue(kGraftAddReferenceCode, referredID, -1, &value);
  }
  if (st == 0) st = referred.mts(stamp);
  return st;
}

// The next entry of the depth-first walk below `startID`, present or not
// (an entry the graft made for a name stands between the new root and
// the grafted tree): the first child, else the next sibling, else up
// through the parents (never above the start). kGraftWalkEnded at the end.
int GraftNextInWalk(NBEntryH& entry, unsigned startID) {
  // A move that finds nothing leaves the handle where it was.
  if (entry.child() == 0) return 0;
  SYSleepIfNeeded();
  for (;;) {
    if (entry.id() == startID) return kGraftWalkEnded;
    if (entry.sibling() == 0) return 0;
    if (int st = entry.use(entry.parentID())) return st;
  }
}

}  // namespace

int CheckAttributes(publishMsg*, NBEntryH& entry, unsigned oldRootID,
                    std::vector<unsigned>* referrers) {
  const unsigned reference = NNID(kGraftReferenceNickname);
  std::vector<unsigned> ids;
  NBValueH value;
  unsigned seen = 0;
  int st = entry.getAttribute(&value);
  for (; st == 0; st = GraftNextValue(entry, value)) {
    if (++seen % kGraftYieldEveryValues == 0) SYSleepIfNeeded();
    if (value.attrID() == reference || (value.flags() & kValuePresent) == 0) continue;
    if ((st = ValueNamedIDs(value, &ids)) != 0) break;
    for (unsigned id : ids) {
      if (id != oldRootID) continue;
      if (referrers->empty() || referrers->back() != entry.id()) referrers->push_back(entry.id());
    }
  }
  return st == CIA_ERR_NO_MORE_VALUES || st == CIA_ERR_NO_SUCH_VALUE ? 0 : st;
}

int CheckForReference(publishMsg* channel, unsigned referrerID, unsigned referredID) {
  int st = GraftAlreadyRecorded(referredID, referrerID);
  if (st != 0) return st == 1 ? 0 : st;
  LocalEndSharableLock(GRF_TAG(kGraftRefsFile));
  if ((st = BeginGraftChange(channel)) == 0) {
    st = EndGraftChange(GraftRecordReference(referrerID, referredID));
  }
  const int shared = LocalBeginSharableLock(channel, GRF_TAG(kGraftRefsFile));
  return st != 0 ? st : shared;
}

int FixLocalReferencesToRoot(publishMsg* channel, unsigned startID, unsigned oldRootID) {
  std::vector<unsigned> referrers;
  if (int st = LocalBeginSharableLock(channel, GRF_TAG(kGraftRefsFile))) return st;
  NBEntryH entry;
  int st = entry.use(startID);
  while (st == 0 && AbortOperation() == 0) {
    if ((entry.flags() & kEntryPresent) != 0 &&
        (st = CheckAttributes(channel, entry, oldRootID, &referrers)) != 0) {
      break;
    }
    st = GraftNextInWalk(entry, startID);
  }
  if (st == kGraftWalkEnded) st = 0;
  if (AbortOperation() != 0) st = -1;
  // Each referrer is written on its own, the root found again by its ID.
  for (size_t i = 0; st == 0 && i < referrers.size(); ++i) {
    st = CheckForReference(channel, referrers[i], oldRootID);
    if (st == 0 && AbortOperation() != 0) st = -1;
  }
  LocalEndSharableLock(GRF_TAG(kGraftRefsFile));
  return st;
}

}  // namespace graftkit
