// The reference check: every indexed record read back, each reference
// compared with the record of the entry at its other end, and each
// disagreement repaired or reported.
#include <cstdlib>
#include <vector>

#include "agentaccess/attach.h"
#include "agentaccess/discipline.h"
#include "agentaccess/helpers.h"
#include "agentaccess/namebase.h"
#include "access.h"
#include "localrepair.h"
#include "names.h"
#include "nicknames.h"
#include "objchecks.h"
#include "refcache.h"
#include "tool.h"
#include "valhandle.h"

namespace mendkit {

namespace {

constexpr unsigned kMsgCheckingReferences = 1594;
constexpr unsigned kMsgRebuildRequired = 1672;
constexpr unsigned kNickBackLink = 12;
constexpr uint32_t kBindery = 3;
constexpr uint32_t kReferenceValueFlags = 0x40008;
constexpr unsigned kPurgeEveryReference = 0x8;
constexpr unsigned kPurgeReferringValues = 0x1;
constexpr int kReasonSelfReference = 2;
constexpr int kReasonStaleReference = 3;
constexpr int kErrNotPresentNoObituary = -1;

bool ReferenceValues() { return RegisteredCIAVersion <= kLastReferenceValueVersion; }

bool EndOfList(int st) {
  return st == DS_ERR_NO_SUCH_ENTRY || st == CIA_ERR_NO_MORE_VALUES || st == CIA_ERR_NO_SUCH_VALUE;
}

// The value's first 32-bit word; false when it holds none.
bool LeadingID(NBValueH& value, uint32_t* id) {
  unsigned long done = 0;
  return value.size() >= sizeof *id && value.getData(sizeof *id, &done, id) == 0 &&
         done == sizeof *id;
}

// The next value of the entry: the attribute's next, else the next
// attribute's first; -602 or -603 at the end.
int NextValue(NBEntryH& entry, NBValueH& value) {
  NBValueH next(value);
  const int st = next.next();
  if (st == 0) {
    value = next;
    return 0;
  }
  return entry.nextAttribute(&value);
}

bool HasObituary(NBEntryH& entry) {
  NBValueH value;
  return entry.getAttribute(&value, NickToID(kNickObituary)) == 0;
}

// An entry that is gone for good: not present and without an obituary.
bool Vanished(NBEntryH& entry) {
  return (entry.flags() & kEntryPresent) == 0 && !HasObituary(entry);
}

// The root ID, read under the shared lock.
uint32_t RootUnderLock() {
  SetLock();
  const uint32_t root = GetRootID();
  ClrLock();
  return root;
}

// Whether `entry` (held) lists `referrer` among those that refer to it.
int ListsReferrer(NBEntryH& entry, uint32_t referrer, bool* found) {
  *found = false;
  if (!ReferenceValues()) {
    unsigned int id = 0;
    for (int st = entry.firstReferenceToMe(&id, true, nullptr); st == 0;
         st = entry.nextReferenceToMe(&id, true, nullptr)) {
      if (id == referrer) {
        *found = true;
        return 0;
      }
      if (xcheckQuit()) return kErrCancelled;
    }
    return 0;
  }
  NBValueH value;
  int st = entry.getAttribute(&value, NickToID(kNickReference));
  for (; st == 0 && (value.flags() & kValuePresent) != 0; st = value.next()) {
    uint32_t id = 0;
    if (LeadingID(value, &id) && id == referrer) {
      *found = true;
      return 0;
    }
  }
  return st == 0 || EndOfList(st) ? 0 : st;
}

// Records that `referrer` refers to the held `entry`, as the interface
// version keeps it: a new "Reference" value (version 104 and below), else a
// report that only a rebuild mends. Under the exclusive lock.
int AddReferrer(NBEntryH& entry, uint32_t referrer) {
  if (!ReferenceValues()) {
    uint16_t dn[kDNUnits] = {0};
    kelPublish(kMsgRebuildRequired, "U", EntryIdDN(referrer, dn));
    return 0;
  }
  TIMESTAMP stamp{};
  int st = mnlGetTimeStamps(1, entry.partitionID(), entry.id(), &stamp);
  if (st == 0) {
    st = entry.insertAttributeValue(NickToID(kNickReference), kReferenceValueFlags, &stamp,
                                    sizeof referrer, &referrer, nullptr);
  }
  if (st == 0) st = entry.mts(stamp);
  if (st == 0) Repaired = 1;
  return st;
}

// What a backward check does when B's reference to N is not confirmed.
int Unconfirmed(uint32_t n, uint32_t b) {
  if (!ReferenceValues()) {
    uint16_t dn[kDNUnits] = {0};
    SetLock();
    kelPublish(kMsgRebuildRequired, "U", EntryIdDN(b, dn));
    ClrLock();
    return 0;
  }
  return mnlFindAndPurgeReferencedID(n, b, 0, kReasonStaleReference);
}

// A record's parts: `referenced` words, then `back` words from `backAt`.
struct RecordParts {
  unsigned int referenced = 0;
  unsigned int backAt = 0;
  unsigned int back = 0;
};

RecordParts Split(const unsigned int* record, unsigned int count) {
  RecordParts parts;
  const unsigned int separator = mnlIDListLength(kRefSeparator, record, count);
  const bool hasSeparator = count > 0 && record[separator] == kRefSeparator;
  if (hasSeparator) {
    parts.referenced = separator;
    parts.backAt = separator + 1;
  }
  unsigned int end = parts.backAt;
  while (end < count && record[end] != kRefTerminator) ++end;
  parts.back = end - parts.backAt;
  return parts;
}

// The record of `id` as far as the file holds it, or an empty one when it
// has none (`id` not indexed). The checks it leads to confirm in the store
// before they change anything, so a short record costs no data.
int ReadAny(uint32_t id, unsigned int* buffer, unsigned int* count) {
  return mnlGetKeyList(fhp, id, hashTable, buffer, count);
}

// Both directions of one indexed entry's record, read whole into `own`.
int CheckRecord(const hashNode& node, unsigned int count, uint32_t root, unsigned int* own,
                unsigned int* other) {
  const RecordParts mine = Split(own, count);
  const uint32_t n = node.id;
  for (unsigned int i = 0; i < mine.referenced; ++i) {
    if (xcheckQuit()) return kErrCancelled;
    const uint32_t x = own[i];
    unsigned int got = 0;
    if (int st = ReadAny(x, other, &got)) return st;
    const RecordParts theirs = Split(other, got);
    const bool listed = mnlIsInIDList(n, other + theirs.backAt, theirs.back) != 0;
    if ((theirs.back == 0 && x != root) || (theirs.back != 0 && !listed)) {
      if (int st = mnlForwardReferenceCheck(n, x, 0, true)) return st;
    }
  }
  for (unsigned int i = 0; i < mine.back; ++i) {
    if (xcheckQuit()) return kErrCancelled;
    const uint32_t b = own[mine.backAt + i];
    unsigned int got = 0;
    if (int st = ReadAny(b, other, &got)) return st;
    const RecordParts theirs = Split(other, got);
    if (theirs.referenced == 0 || mnlIsInIDList(n, other, theirs.referenced) == 0) {
      if (int st = mnlBackwardsReferenceCheck(b, n)) return st;
    }
  }
  return 0;
}

}  // namespace

void AddReferencedIDs(const std::vector<uint32_t>& ids, uint32_t entryID, uint32_t root,
                      std::vector<uint32_t>* referenced) {
  for (uint32_t id : ids) {
    if (id != entryID && id != root && id <= kFirstReservedID && id != kSupervisorEntry) {
      referenced->push_back(id);
    }
  }
}

int EntryReferenceLists(uint32_t entryID, std::vector<uint32_t>* referenced,
                        std::vector<uint32_t>* backReferencing) {
  referenced->clear();
  backReferencing->clear();
  const uint32_t root = GetRootID();
  const uint32_t reference = NickToID(kNickReference);
  const uint32_t obituary = NickToID(kNickObituary);
  const uint32_t backLink = NickToID(kNickBackLink);
  // The pseudo-server's own reserved attributes name no entries.
  const bool pseudoServer = entryID == NickToID(kNickPseudoServer);
  NBEntryH entry;
  if (int st = entry.use(entryID)) return st;
  NBValueH value;
  std::vector<uint32_t> ids;
  int st = entry.getAttribute(&value);
  for (; st == 0; st = NextValue(entry, value)) {
    if (xcheckQuit()) return kErrCancelled;
    const uint32_t attribute = value.attrID();
    const bool present = (value.flags() & kValuePresent) != 0;
    if (attribute == reference) {
      uint32_t first = 0;
      if (ReferenceValues() && present && LeadingID(value, &first)) backReferencing->push_back(first);
      continue;
    }
    if (!present && attribute != obituary && attribute != backLink) continue;
    if (pseudoServer && attribute > kFirstReservedID) continue;
    if (int got = ValueNamedIDs(value, &ids)) return got;
    AddReferencedIDs(ids, entryID, root, referenced);
  }
  if (st != CIA_ERR_NO_MORE_VALUES && st != CIA_ERR_NO_SUCH_VALUE) return st;
  if (ReferenceValues()) return 0;
  unsigned int id = 0;
  for (st = entry.firstReferenceToMe(&id, true, nullptr); st == 0;
       st = entry.nextReferenceToMe(&id, true, nullptr)) {
    backReferencing->push_back(id);
  }
  return st == DS_ERR_NO_SUCH_ENTRY ? 0 : st;
}

int mnlDoReferenceChecking(bool single, unsigned int id) {
  kelPublish(kMsgCheckingReferences, "");
  if (maxIDListSize == 0 || hashTable == nullptr) return 0;
  if (single && id == kNoID) return DS_ERR_BAD_ARGUMENT;
  auto* own = static_cast<unsigned int*>(std::calloc(maxIDListSize, sizeof(unsigned int)));
  auto* other = static_cast<unsigned int*>(std::calloc(maxIDListSize, sizeof(unsigned int)));
  int st = own == nullptr || other == nullptr ? DS_ERR_NO_MEMORY : 0;
  const uint32_t root = st == 0 ? RootUnderLock() : 0;
  for (uint32_t bucket = 0; bucket < hashTableSize && st == 0 && !xcheckQuit(); ++bucket) {
    for (const hashNode* node = &hashTable[bucket]; node != nullptr && st == 0 && !xcheckQuit();
         node = node->next) {
      if (node->id == 0 || (single && node->id != id)) continue;
      unsigned int count = 0;
      if ((st = mnlGetKeyList(fhp, node->id, hashTable, own, &count)) != 0) break;
      // A record the file holds only in part: the rest of this bucket is
      // skipped, the other buckets are still checked.
      if (count != node->words) break;
      st = CheckRecord(*node, count, root, own, other);
    }
  }
  if (xcheckQuit()) st = kErrCancelled;
  std::free(own);
  std::free(other);
  return st;
}

int mnlForwardReferenceCheck(unsigned int referrer, unsigned int referenced, unsigned int,
                             bool lookFirst) {
  if (referenced == RootUnderLock()) return 0;
  if (int st = SetLockExclusive()) return st;
  NBEntryH entry;
  int st = entry.use(referenced);
  if (st == DS_ERR_NO_SUCH_ENTRY) {
    ClrLock();
    return mnlFindAndPurgeReferencedID(referrer, referenced, kPurgeReferringValues,
                                       kReasonStaleReference);
  }
  if (st == 0 && Vanished(entry)) st = kErrNotPresentNoObituary;
  bool found = false;
  if (st == 0 && lookFirst) st = ListsReferrer(entry, referrer, &found);
  if (st == 0 && !found && referrer != kNoID) st = AddReferrer(entry, referrer);
  if (st != 0) AbortTransaction();
  const int end = ClrLock();
  return st != 0 ? st : end;
}

int mnlBackwardsReferenceCheck(unsigned int referrer, unsigned int referenced) {
  if (int st = SetLock()) return st;
  NBEntryH entry;
  int st = entry.use(referrer);
  if (st != 0 && st != DS_ERR_NO_SUCH_ENTRY) {
    ClrLock();
    return st;
  }
  if (st == DS_ERR_NO_SUCH_ENTRY || entry.partitionID() == kBindery || Vanished(entry)) {
    ClrLock();
    return Unconfirmed(referenced, referrer);
  }
  const uint32_t root = GetRootID();
  if (referenced == root) {
    ClrLock();
    return mnlFindAndPurgeReferencedID(root, 0, kPurgeEveryReference, kReasonSelfReference);
  }
  bool found = false;
  mnlFindIDInGeneralAttributes(referrer, referenced, &found);
  ClrLock();
  if (!found) return Unconfirmed(referenced, referrer);
  if (referrer != referenced) return 0;
  st = mnlFindAndPurgeReferencedID(referenced, referenced, 0, kReasonSelfReference);
  if (st == 0 && ReferenceValues()) {
    st = mnlFindAndPurgeReferencedID(referenced, referenced, 0, kReasonSelfReference);
  }
  return st;
}

unsigned int mnlFindIDInGeneralAttributes(unsigned int entryID, unsigned int target, bool* found) {
  NBEntryH entry;
  if (entry.use(entryID) != 0) return 0;
  *found = false;
  const uint32_t reference = NickToID(kNickReference);
  const uint32_t obituary = NickToID(kNickObituary);
  const uint32_t backLink = NickToID(kNickBackLink);
  NBValueH value;
  std::vector<uint32_t> ids;
  for (int st = entry.getAttribute(&value); st == 0; st = NextValue(entry, value)) {
    const uint32_t attribute = value.attrID();
    const bool flagged = (value.flags() & kValuePresent) != 0 && attribute != reference;
    if (!flagged && attribute != obituary && attribute != backLink) continue;
    if (ValueNamedIDs(value, &ids) != 0) continue;
    for (uint32_t id : ids) {
      if (id == target) {
        *found = true;
        return attribute;
      }
    }
  }
  return 0;
}

int mnlFindAndPurgeReferencedID(unsigned int entryID, unsigned int target, unsigned int mode,
                                int reason) {
  if (int st = SetLock()) return st;
  NBEntryH entry;
  int st = entry.use(entryID);
  const uint32_t reference = NickToID(kNickReference);
  // The values go in a list first: a purge changes the lock, and a value
  // handle does not survive that.
  std::vector<VALHANDLE> doomed;
  NBValueH value;
  if (st == 0) st = entry.getAttribute(&value);
  for (; st == 0; st = NextValue(entry, value)) {
    const uint32_t attribute = value.attrID();
    const bool flagged = (value.flags() & kValuePresent) != 0;
    uint32_t first = 0;
    bool take = false;
    if (mode & kPurgeEveryReference) {
      take = attribute == reference;
    } else if (mode & kPurgeReferringValues) {
      take = attribute != reference && flagged && LeadingID(value, &first) && first == target;
    } else {
      take = attribute == reference && flagged && LeadingID(value, &first) && first == target;
    }
    if (!take) continue;
    VALHANDLE saved{};
    SaveSMIValueH(value, &saved);
    doomed.push_back(saved);
    if ((mode & (kPurgeEveryReference | kPurgeReferringValues)) == 0) break;
  }
  if (st == CIA_ERR_NO_MORE_VALUES || st == CIA_ERR_NO_SUCH_VALUE) st = 0;
  for (const VALHANDLE& saved : doomed) {
    if (st != 0) break;
    if (xcheckQuit()) {
      st = kErrCancelled;
      break;
    }
    st = RestoreSMIValueH(&entry, &value, saved);
    if (st == 0) st = ErrorPurgeAttr(entry, value, reason, target);
  }
  ClrLock();
  return st == CIA_ERR_NO_MORE_VALUES || st == CIA_ERR_NO_SUCH_VALUE ? 0 : st;
}

}  // namespace mendkit
