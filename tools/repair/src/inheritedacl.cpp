// The inherited rights check of one entry, the reserved-ID test, and the
// key-pair copy with its reader of a sample object's keys.
#include <cstring>
#include <string.h>

#include "access.h"
#include "agentaccess/attach.h"
#include "agentaccess/discipline.h"
#include "agentaccess/helpers.h"
#include "localrepair.h"
#include "names.h"
#include "nicknames.h"
#include "objchecks.h"
#include "tool.h"
#include "tree/dsutil.h"
#include "valhandle.h"

namespace mendkit {

namespace {

constexpr unsigned kNickInheritedACL = 36;
constexpr unsigned kNickPrivateKey = 88;
constexpr unsigned kNickPublicKeyAttr = 90;
constexpr unsigned kAclLineBreak = 5;
constexpr unsigned kMsgAclRemoved = 1528;
constexpr unsigned kMsgAclKept = 1541;
constexpr unsigned kMsgAclCreation = 1543;
constexpr unsigned kMsgAclNotCleaned = 1544;
constexpr unsigned kMsgKeysUpdated = 1645;
constexpr int kPurgeBadSchemaID = 14;
constexpr uint32_t kFirstHardID = 0xFF000000u;
constexpr uint32_t kAclSchemaPartition = 1;
constexpr unsigned kKeyBatch = 2048;

// One ACL value's three words; false for a value too short for them (left
// to the syntax check).
struct AclWords {
  uint32_t trustee, attribute, privileges;
};
// Reports two things apart: the status says whether reading worked, *whole whether the value was
// long enough. A short value gives 0 with *whole false and leaves *acl untouched. The words are
// copied with memcpy, so the data's alignment does not matter.
int ReadAcl(NBValueH& value, AclWords* acl, bool* whole) {
  *whole = value.size() >= sizeof *acl;
  if (!*whole) return 0;
  const void* data = value.data(sizeof *acl);
  if (data == nullptr) return ACCESS_ERR_VALUE_NO_DATA;
  std::memcpy(acl, data, sizeof *acl);
  return 0;
}

// Each letter of the format stands for one argument, so the format and the argument list must
// change together.
void PublishAcl(unsigned message, const uint16_t* entryName, const AclWords& acl) {
  uint16_t trustee[kRDNUnits] = {0};
  const uint16_t* name = EntryIdRDN(acl.trustee, trustee);
  if (entryName != nullptr) {
    kelPublish(message, "UUdd", entryName, name, static_cast<int>(acl.attribute),
               static_cast<int>(acl.privileges));
  } else {
    kelPublish(message, "Udd", name, static_cast<int>(acl.attribute),
               static_cast<int>(acl.privileges));
  }
}

// Makes the older of two duplicate values not present (the second on equal
// stamps), as a local write (StampLocalWrite): the duplicate is this
// server's to mend, and the kept value keeps its stamp. *again set when a
// value could not be found.
int ResolveDuplicate(uint32_t entryID, uint32_t partitionID, const VALHANDLE& first,
                     const VALHANDLE& second, const AclWords& firstAcl,
                     const AclWords& secondAcl, bool* again) {
  IncrementTotalErrors(1);
  // Stays true when the values cannot be restored, so the failure message then names the second
  // value.
  bool removeSecond = true;
  const int st = WriteExclusive([&] {
    NBEntryH e1, e2;
    NBValueH v1, v2;
    // The values are found again from their saved positions inside the exclusive write. An entry
    // or value gone by then comes back as an error that sets *again.
    int s = RestoreSMIValueH(&e1, &v1, first);
    if (s == 0) s = RestoreSMIValueH(&e2, &v2, second);
    if (s != 0) return s;
    const TIMESTAMP c1 = v1.cts(), c2 = v2.cts();
    // With a first stamp older than the second the comparison is below 0 and the first value goes.
    // With equal stamps, or a newer first one, the second goes.
    removeSecond = CIA->compareTimeStamps(&c1, &c2) >= 0;
    NBValueH& removed = removeSecond ? v2 : v1;
    s = StampLocalWrite(removed);
    // The value is not purged: only its present flag is cleared, so it stays in the store and
    // later passes skip it.
    if (s == 0) s = removed.flags(removed.flags() & ~kValuePresent);
    NBPartitionH partition;
    if (s == 0) s = partition.use(partitionID);
    return s != 0 ? s : partition.addToChangeCache(entryID);
  });
  uint16_t entryName[kRDNUnits] = {0};
  EntryIdRDN(entryID, entryName);
  const AclWords& removed = removeSecond ? secondAcl : firstAcl;
  const AclWords& kept = removeSecond ? firstAcl : secondAcl;
  kelPublish(kAclLineBreak, "");
  if (st != 0) {
    PublishAcl(kMsgAclNotCleaned, entryName, removed);
    kelPublish(kMsgFailed, "d", st);
    *again = st == DS_ERR_NO_SUCH_ENTRY || st == CIA_ERR_NO_SUCH_VALUE;
    return st;
  }
  Repaired = 1;
  PublishAcl(kMsgAclRemoved, entryName, removed);
  kelPublish(kMsgAclCreation, "");
  kelPublish(kAclLineBreak, "");
  PublishAcl(kMsgAclKept, nullptr, kept);
  kelPublish(kMsgAclCreation, "");
  kelPublish(kAclLineBreak, "");
  return 0;
}

// One pass over the entry's inherited ACL values; *again set when the
// values changed under it and the pass must start over.
int InheritedAclPass(unsigned entryID, bool* again) {
  *again = false;
  const uint32_t attribute = NickToID(kNickInheritedACL);
  NBEntryH entry;
  NBValueH value;
  NBPartitionH partition;
  int st = entry.use(entryID);
  if (st == 0) st = entry.getAttribute(&value, attribute);
  if (st == 0) st = partition.use(entry.partitionID());
  if (st != 0) return st;
  const uint32_t partitionID = entry.partitionID();
  kelPublish(kAclLineBreak, "");
  while (!xcheckQuit()) {
    // The following position is saved before anything changes, because the purge or the write
    // below can leave the current value unusable for stepping on.
    NBValueH next(value);
    const int moved = next.next();
    VALHANDLE after{};
    if (moved == 0) SaveSMIValueH(next, &after);
    AclWords acl{};
    bool whole = false;
    // A value that is not present leaves `whole` false and so falls through both branches below.
    if (value.flags() & kValuePresent) {
      if ((st = ReadAcl(value, &acl, &whole)) != 0) return st;
    }
    // kNoID lies above kFirstHardID and would pass for a reserved ID, so it is named here to be
    // sent through the definition check.
    if (whole && (!SMIsHardEID(acl.attribute) || acl.attribute == kNoID)) {
      NBEntryH definition;
      // An ordinary attribute ID must open an entry in partition 1. An ID that opens nothing, or
      // an entry elsewhere, gets the value purged.
      if (definition.use(acl.attribute) != 0 || definition.partitionID() != kAclSchemaPartition) {
        if ((st = ErrorPurgeAttr(entry, value, kPurgeBadSchemaID, acl.attribute)) != 0) return st;
      }
    } else if (whole) {
      NBValueH other(next);
      // Looks only at later values. Two values count as duplicates when trustee and attribute
      // agree, even if their privileges differ.
      for (int s = moved; s == 0; s = other.next()) {
        AclWords seen{};
        bool complete = false;
        if (!(other.flags() & kValuePresent)) continue;
        if ((st = ReadAcl(other, &seen, &complete)) != 0) return st;
        if (!complete || seen.trustee != acl.trustee || seen.attribute != acl.attribute) continue;
        VALHANDLE first{}, second{};
        SaveSMIValueH(value, &first);
        SaveSMIValueH(other, &second);
        st = ResolveDuplicate(entryID, partitionID, first, second, acl, seen, again);
        // *again turns a vanished value into a fresh pass rather than an error.
        if (st != 0) return *again ? 0 : st;
        break;
      }
    }
    if (moved != 0) return 0;
    st = RestoreSMIValueH(&entry, &value, after);
    if (st == DS_ERR_NO_SUCH_ENTRY || st == CIA_ERR_NO_SUCH_VALUE) {
      *again = true;
      return 0;
    }
    if (st != 0) return st;
  }
  return 0;
}

// The sample's keys while a copy runs; wiped before they are freed.
char* samplePublicKey = nullptr;
unsigned long samplePublicLength = 0;
char* samplePrivateKey = nullptr;
unsigned long samplePrivateLength = 0;

// explicit_bzero is used because a plain memset just before a free may be optimised away. A null
// key is accepted, and clearing pointer and length makes a second call harmless.
void WipeAndFree(char** key, unsigned long* length) {
  if (*key != nullptr) {
    explicit_bzero(*key, *length);
    DMFree(*key);
  }
  *key = nullptr;
  *length = 0;
}

// A copy of an attribute's first value from the tool's allocator.
int CopyFirstValue(NBEntryH& entry, uint32_t attribute, char** out, unsigned long* length) {
  NBValueH value;
  if (int st = entry.getAttribute(&value, attribute)) return st;
  // Read straight into the copy: no other buffer holds the key.
  const unsigned long size = value.size();
  *out = static_cast<char*>(FAlloc(static_cast<unsigned>(size != 0 ? size : 1)));
  // At least one byte is requested even for an empty value, so null here means only that memory
  // ran out.
  if (*out == nullptr) return DS_ERR_NO_MEMORY;
  *length = size;
  unsigned long done = 0;
  // A short read counts as a failure, and the part of the key already copied is wiped.
  if (size != 0 && (value.getData(size, &done, *out) != 0 || done != size)) {
    WipeAndFree(out, length);
    return ACCESS_ERR_VALUE_NO_DATA;
  }
  return 0;
}

// The missing key values of one entry of the class, from the sample's.
int CopyKeysTo(NBEntryH& entry) {
  // One stamp serves both keys and the entry's own mts, so the pair reads as a single change.
  TIMESTAMP ts{};
  if (int st = mnlGetTimeStamps(1, entry.partitionID(), entry.id(), &ts)) return st;
  const struct {
    unsigned nickname;
    const char* data;
    unsigned long length;
  } keys[] = {{kNickPublicKeyAttr, samplePublicKey, samplePublicLength},
              {kNickPrivateKey, samplePrivateKey, samplePrivateLength}};
  for (const auto& key : keys) {
    const uint32_t attribute = NickToID(key.nickname);
    NBValueH value;
    const int has = entry.getAttribute(&value, attribute);
    // A key already on the entry is kept as it is and not compared with the sample's.
    if (has == 0) continue;
    // Only the two "no value" answers mean the key is missing; another status ends the copy.
    if (has != CIA_ERR_NO_MORE_VALUES && has != CIA_ERR_NO_SUCH_VALUE) return has;
    if (int st = entry.insertAttributeValue(attribute, kValuePresent, &ts, key.length, key.data,
                                            nullptr)) {
      return st;
    }
    if (int st = entry.mts(ts)) return st;
  }
  return 0;
}

// The next entry of the depth-first walk below `start`, descending only
// below entries of the start's partition; 0 when the walk is over.
uint32_t NextInWalk(uint32_t current, uint32_t start, uint32_t partitionID) {
  // For a start S with children A and B, and C below A, the order is S, A, C, B and then 0.
  // child() and sibling() move the handle itself, so id() afterwards is the new entry's.
  NBEntryH entry;
  if (entry.use(current) != 0) return 0;
  if (entry.partitionID() == partitionID && entry.child() == 0) return entry.id();
  // Climbing ends at the start entry, so its own siblings are never visited.
  while (current != start) {
    if (entry.use(current) != 0) return 0;
    // Read before sibling(), which may move the handle off this entry.
    const uint32_t parent = entry.parentID();
    if (entry.sibling() == 0) return entry.id();
    current = parent;
  }
  return 0;
}

// The walk of the key copy under the exclusive lock; *count the entries
// given keys.
int CopyKeysBelow(uint32_t partitionID, uint32_t sample, uint32_t classID, unsigned* count) {
  NBPartitionH partition;
  NBEntryH root;
  // The result 1 means there is nothing to walk; TreeWalkToCopyPPK does not abort the transaction
  // for it.
  if (partition.use(partitionID) != 0 || root.use(partition.rootID()) != 0) return 1;
  uint32_t start = root.id();
  // A root in the external reference partition is replaced by its first child, whose partition
  // then bounds the walk.
  if (root.partitionID() == kExtrefPartition) {
    if (root.child() != 0) return 1;
    start = root.id();
  }
  const uint32_t walkPartition = root.partitionID();
  for (uint32_t id = start; id != 0; id = NextInWalk(id, start, walkPartition)) {
    if (xcheckQuit()) return kErrCancelled;
    NBEntryH entry;
    if (int st = entry.use(id)) return st;
    const uint32_t in = entry.partitionID();
    if (entry.classID() != classID || id == sample ||
        (in != walkPartition && in != kExtrefPartition)) {
      continue;
    }
    // At 2048, 4096 and so on the exclusive lock is let go and taken again, so a long walk does
    // not hold it throughout. The entry is then opened anew, because the handle was set under the
    // earlier lock.
    if (++*count % kKeyBatch == 0) {
      if (int st = ClrLock()) return st;
      if (int st = SetLockExclusive()) return st;
      if (int st = entry.use(id)) return st;
      kelPublish(kMsgKeysUpdated, "d", static_cast<int>(*count));
    }
    if (int st = CopyKeysTo(entry)) return st;
  }
  return 0;
}

}  // namespace

// Covers 0xFF000000 up to the top of the range, kNoID included.
bool SMIsHardEID(unsigned int id) { return id >= kFirstHardID; }

// The caller must already hold the lock. A pass that asks to start over begins at the first value
// again; duplicates it had already dropped are no longer present and are skipped.
int MNLCheckInheritedACL(unsigned int entryID) {
  if (ChkLock() == 0) return CIA_ERR_LOCK_NOT_HELD;
  bool again = true;
  int st = 0;
  while (again && st == 0 && !xcheckQuit()) st = InheritedAclPass(entryID, &again);
  return st;
}

// Gives both keys or neither: if the second copy fails, the first is wiped and freed. On success
// the caller owns both buffers.
int GetPPK(unsigned entryID, char** publicKey, unsigned long* publicLength, char** privateKey,
           unsigned long* privateLength) {
  *publicKey = *privateKey = nullptr;
  *publicLength = *privateLength = 0;
  NBEntryH entry;
  int st = entry.use(entryID);
  if (st == 0) st = CopyFirstValue(entry, NickToID(kNickPublicKeyAttr), publicKey, publicLength);
  if (st == 0) st = CopyFirstValue(entry, NickToID(kNickPrivateKey), privateKey, privateLength);
  if (st != 0) {
    WipeAndFree(publicKey, publicLength);
    WipeAndFree(privateKey, privateLength);
  }
  return st;
}

void FreeSampleKeys() {
  WipeAndFree(&samplePublicKey, &samplePublicLength);
  WipeAndFree(&samplePrivateKey, &samplePrivateLength);
}

int TreeWalkToCopyPPK(unsigned int partitionID) {
  const THLSData* block = WorkerBlock();
  if (block == nullptr) return CIA_ERR_LOCK_NOT_HELD;
  // The caller's lock level is noted so it can be taken again at the end: 1 through SetLock, 2
  // through SetLockExclusive.
  const int level = GetLock();
  ClrLock();
  int st = SetLockExclusive();
  unsigned count = 0;
  if (st == 0) {
    NBEntryH sample, definition;
    st = sample.use(block->secondID);
    if (st == 0) st = definition.use(block->classID);
    // GetPPK overwrites the pointers without freeing what they held, so an earlier copy must go
    // first.
    FreeSampleKeys();
    if (st == 0) {
      st = GetPPK(block->secondID, &samplePublicKey, &samplePublicLength, &samplePrivateKey,
                  &samplePrivateLength);
    }
    if (st == 0) st = CopyKeysBelow(partitionID, block->secondID, block->classID, &count);
    // A cancelled walk keeps the keys it has already written; a real error aborts the transaction.
    if (st != 0 && st != kErrCancelled && st != 1) AbortTransaction();
    kelPublish(kMsgKeysUpdated, "d", static_cast<int>(count));
    const int end = ClrLock();
    if (st == 0) st = end;
  }
  FreeSampleKeys();
  if (level == 1) {
    SetLock();
  } else if (level == 2) {
    SetLockExclusive();
  }
  return st;
}

}  // namespace mendkit
