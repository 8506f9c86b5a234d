// Lookups of the tree root entry, the root and schema partitions, and
// whether this server holds the root replica. The caller holds the lock.
#include <cstring>

#include "agentaccess/attach.h"
#include "agentaccess/helpers.h"
#include "agentaccess/schema.h"

namespace {
// Finds the tree's root entry and derives the root ID, the root partition and the replica check
// from it. GetRootEntry prefers a reference stored on the entry of the pseudo-server partition and
// falls back to the first child of the top partition's root. The functions returning an ID give 0
// on failure, the others a status.
constexpr unsigned int kTopPartition = 2;
constexpr unsigned int kPseudoServerPartition = 0;
constexpr unsigned int kRootReferenceAttr = 0xFF000010u;
constexpr int kRootReferenceNickname = 238;

int FallbackRoot(NBEntryH& entry) {
  NBPartitionH p;
  if (int st = p.use(kTopPartition)) return st;
  if (int st = entry.use(p.rootID())) return st;
  return entry.child();
}
}  // namespace

int GetRootEntry(NBEntryH& entry) {
  // Versions up to 84 use the fallback, 85 to 98 the fixed attribute ID, and 99 onward the ID
  // looked up by nickname.
  if (RegisteredCIAVersion <= 84) return FallbackRoot(entry);
  NBPartitionH p;
  NBValueH v;
  int st = p.use(kPseudoServerPartition);
  // For this partition type() is used as an entry ID.
  if (st == 0) st = entry.use(p.type());
  if (st == 0) {
    unsigned int attr =
        RegisteredCIAVersion >= 99 ? NNID(kRootReferenceNickname) : kRootReferenceAttr;
    st = entry.getAttribute(&v, attr);
  }
  // Only a missing value leads to the fallback; other errors are returned, so a failed read is not
  // mistaken for an absent reference.
  if (st == CIA_ERR_NO_SUCH_VALUE) return FallbackRoot(entry);
  if (st) return st;
  const void* data = v.data(static_cast<unsigned long>(-1));
  if (!data) return ACCESS_ERR_VALUE_NO_DATA;
  // The reference is a 4-byte entry ID; a shorter value is damaged.
  if (v.size() < sizeof(uint32_t)) return ACCESS_ERR_DAMAGED;
  uint32_t id;
  std::memcpy(&id, data, sizeof id);
  return entry.use(id);
}

unsigned int GetRootID() {
  NBEntryH e;
  if (GetRootEntry(e)) return 0;
  return e.id();
}

// Takes the fallback path directly, without looking at a stored reference.
unsigned int SpoofRootID() {
  NBPartitionH p;
  NBEntryH e;
  if (p.use(kTopPartition) || e.use(p.rootID()) || e.child()) return 0;
  return e.id();
}

unsigned int GetRootPartitionID() {
  NBEntryH e;
  if (GetRootEntry(e)) return 0;
  NBPartitionH p;
  if (p.use(e.partitionID())) return 0;
  return p.id();
}

// On failure *id is left untouched.
int GetSchemaRootID(unsigned int* id) {
  NBPartitionH p;
  if (int st = p.use(kSchemaPartition)) return st;
  *id = p.rootID();
  return 0;
}

int GetPartitionByEntryID(unsigned int entry, NBPartitionH* partition) {
  NBEntryH e;
  if (int st = e.use(entry)) return st;
  return partition->use(e.partitionID());
}

int IsRootReplica(int* isRoot, int masterOnly) {
  *isRoot = 0;
  NBEntryH e;
  if (int st = GetRootEntry(e)) return st;
  unsigned int pid = e.partitionID();
  if (pid <= 3) return 0;
  NBPartitionH p;
  if (int st = p.use(pid)) return st;
  if (p.state() != 0) return 0;
  unsigned int type = p.type();
  // A type 1 replica counts only when masterOnly is zero; type 0 counts either way.
  if (masterOnly ? type == 0 : type <= 1) *isRoot = 1;
  return 0;
}
