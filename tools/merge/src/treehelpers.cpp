/*
 * Walks the local database past entries and values whose present flag is off, and reads roots,
 * replicas, server states and names from it. The walks move the caller's own handle and stop with
 * the code of the step that failed, so the end of a list comes back the same way as an error.
 * SetupRootID must run before GetRootID, since they share one file-level ID. A reply's end and the
 * local referral are handled apart from the database.
 */
#include "treehelpers.h"

#include <cstring>

#include "agentaccess/attach.h"
#include "agentaccess/helpers.h"
#include "agentaccess/ring.h"
#include "agentaccess/schema.h"
#include "output.h"
#include "resources.h"
#include "strz.h"
#include "tree/codes.h"
#include "tree/referral.h"
#include "tulvanemsg/tulvanemsg.h"

namespace graftkit {

namespace {

constexpr unsigned kHelperFile = 13;
constexpr uint32_t kExternalReferencePartition = 2;
constexpr unsigned kEntryPresent = 0x1;
constexpr int kNameForm = 4;
constexpr unsigned kEntryNameBytes = 514;
constexpr unsigned kMsgNoServerName = 469;
constexpr size_t kFirstReferralBytes = 256;
constexpr size_t kMaxReferralBytes = 1 << 20;

uint32_t realRootID = 0;

bool Present(NBEntryH& entry) { return (entry.flags() & kEntryPresent) != 0; }

}  // namespace

int GetNextPresentSibling(NBEntryH& entry) {
  int st;
  while ((st = entry.sibling()) == 0 && !Present(entry)) {
  }
  return st;
}

// One handle serves first for the parent and then for the child. A first child that is not present
// only starts the sibling walk.
int GetFirstPresentChild(uint32_t parentID, NBEntryH& entry) {
  int st = entry.use(parentID);
  if (st == 0) st = entry.child();
  if (st != 0 || Present(entry)) return st;
  return GetNextPresentSibling(entry);
}

int GetNextPresentValue(NBValueH& value) {
  int st;
  while ((st = value.next()) == 0 && (value.flags() & kValuePresent) == 0) {
  }
  return st;
}

int GetNextPresentAttribute(NBEntryH& entry, NBValueH& value) {
  int st;
  while ((st = entry.nextAttribute(&value)) == 0 && (value.flags() & kValuePresent) == 0) {
  }
  return st;
}

int GetPartition(uint32_t partitionID, NBPartitionH& partition) {
  return partition.use(partitionID);
}

namespace {

constexpr unsigned kReplicaAttribute = 94;
constexpr unsigned kStatusAttribute = 104;
constexpr uint32_t kServerUp = 2;

// The first present Replica value of the partition's root that `wanted` takes.
template <class Wanted>
int FindReplica(uint32_t partitionID, NBValueH* value, Wanted wanted) {
  NBPartitionH partition;
  NBEntryH root;
  int st = partition.use(partitionID);
  if (st == 0) st = root.use(partition.rootID());
  if (st != 0) return st;
  // Values that are not present, give no data or cannot be read as a replica are passed over, not
  // treated as errors. A match leaves the caller's handle on that value; otherwise st holds the
  // code that ended the walk.
  for (st = root.getAttribute(value, NNID(kReplicaAttribute)); st == 0; st = value->next()) {
    if ((value->flags() & kValuePresent) == 0) continue;
    REPLICA head;
    const void* data = value->data(static_cast<unsigned long>(-1));
    if (data != nullptr && ReadReplica(data, value->size(), &head) && wanted(head)) return 0;
  }
  return st;
}

}  // namespace

int GetReplicaOfServerFromPartitionID(uint32_t partitionID, uint32_t serverID, NBValueH* value) {
  return FindReplica(partitionID, value, [&](const REPLICA& r) { return r.serverID == serverID; });
}

int GetReplicaOfMasterFromPartitionID(uint32_t partitionID, NBValueH* value) {
  return FindReplica(partitionID, value,
                     [](const REPLICA& r) { return ReplicaTypeOf(r.typeWord) == 0; });
}

int LocalGetServerState(publishMsg* channel, uint32_t serverID, uint32_t* state) {
  *state = kServerUp;
  // The lock's error goes back with *state already 2. A failed read under the lock also leaves 2,
  // but returns 0.
  if (int st = LocalBeginSharableLock(channel, GRF_TAG(kHelperFile))) return st;
  NBEntryH server;
  NBValueH value;
  uint32_t word = 0;
  unsigned long done = 0;
  if (server.use(serverID) == 0 && server.getAttribute(&value, NNID(kStatusAttribute)) == 0 &&
      value.getData(sizeof word, &done, &word) == 0 && done == sizeof word) {
    *state = ReplicaWord(&word);
  }
  LocalEndSharableLock(GRF_TAG(kHelperFile));
  return 0;
}

uint32_t SetupRootID(publishMsg* channel) {
  // Cleared first, so that after a failed lock or look-up GetRootID answers 0 and not an earlier
  // root.
  realRootID = 0;
  if (LocalBeginSharableLock(channel, GRF_TAG(kHelperFile)) != 0) return 0;
  NBPartitionH partition;
  NBEntryH entry;
  if (partition.use(kExternalReferencePartition) == 0 && entry.use(partition.rootID()) == 0 &&
      entry.child() == 0) {
    realRootID = entry.id();
  }
  LocalEndSharableLock(GRF_TAG(kHelperFile));
  return realRootID;
}

uint32_t GetRootID() { return realRootID; }

// Tries 256 bytes, then once more with the size reported: a referral of 700 bytes gets a second
// block of 700. Another too-small answer is returned as the error. On failure the caller gets null
// and owns nothing.
int GetDSLocalReferral(char** referral) {
  *referral = static_cast<char*>(RawAlloc(kFirstReferralBytes));
  if (*referral == nullptr) return DS_ERR_NO_MEMORY;
  uint32_t needed = 0;
  int st = DDSGetLocalReferral(kFirstReferralBytes, &needed, *referral);
  // A referral is small: a size asked beyond 1 MiB is not believed.
  if (st == DS_ERR_BUFFER_TOO_SMALL && needed > kFirstReferralBytes &&
      needed <= kMaxReferralBytes) {
    RawFree(*referral);
    *referral = static_cast<char*>(RawAlloc(needed));
    st = *referral == nullptr ? DS_ERR_NO_MEMORY : DDSGetLocalReferral(needed, &needed, *referral);
  }
  if (st != 0) {
    RawFree(*referral);
    *referral = nullptr;
  }
  return st;
}

int GetNamesFromID(publishMsg* channel, uint32_t id, int wideSize, uint16_t* wide, int localSize,
                   char* local, bool report) {
  uint16_t name[kEntryNameBytes / 2] = {0};
  int st = CIA == nullptr ? ACCESS_ERR_DB_CLOSED
                          : CIA->entryName(kNameForm, id, kEntryNameBytes, name, 0);
  // An abort makes even a name that was found a failure.
  if (AbortOperation() != 0) st = -1;
  if (st == 0 && wide != nullptr && wideSize > 0) {
    const size_t units = static_cast<size_t>(wideSize) / 2;
    size_t n = 0;
    // wideSize counts bytes: 10 bytes are 5 units, so at most 4 are copied and the terminator
    // takes the fifth. A longer name is cut without an error.
    while (n + 1 < units && name[n] != 0) {
      wide[n] = name[n];
      ++n;
    }
    if (units > 0) wide[n] = 0;
  }
  if (st == 0 && local != nullptr && localSize > 0) {
    int length = localSize;
    st = unicodeToUtf8String(name, &length, local);
  }
  if (st == 0) return 0;
  if (report && channel != nullptr) return TellError(*channel, st, kMsgNoServerName, true);
  if (local != nullptr && localSize > 0) {
    strzncpy(local, static_cast<size_t>(localSize), "Can't determine Server Name");
  }
  return 0;
}

int DidNotProcessTheEntirePacket(const char* cursor, const char* end, const char* start) {
  if (cursor == end) return 0;
  const size_t offset = static_cast<size_t>(cursor - start);
  // Rounded up to 4 from the start of the reply, not by address. A cursor at 5 gives 8: the end of
  // an 8-byte reply, but not of a 12-byte one, where data is left over.
  const size_t aligned = (offset + 3) & ~static_cast<size_t>(3);
  // Tested before the pointer is formed, which could otherwise pass the end: offset 5 of 6 rounds
  // to 8.
  if (aligned > static_cast<size_t>(end - start)) return DS_ERR_BAD_ARGUMENT;
  return start + aligned == end ? 0 : DS_ERR_BAD_ARGUMENT;
}

}  // namespace graftkit
