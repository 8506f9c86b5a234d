// The two operations built so far: scheduling a replica's synchronisation,
// and taking a server out of a partition's replica ring.
#include "access.h"
#include "agentaccess/attach.h"
#include "agentaccess/discipline.h"
#include "agentaccess/namebase.h"
#include "agentaccess/schema.h"
#include "names.h"
#include "operations.h"
#include "nicknames.h"

namespace mendkit {

namespace {

constexpr int kMsgScheduled = 244;
constexpr int kMsgRemovingServer = 320;
constexpr int kMsgFromRing = 321;
constexpr int kMsgRemoved = 319;
constexpr unsigned kValuePresent = 0x8;
// A replica value as the ring keeps it: the server's entry ID, then its type.
constexpr unsigned long kReplicaHeadBytes = 8;

}  // namespace

int mnlDoSyncReplicaImmediately(THLSData& block, RunNames&) {
  int st = SetLock();
  if (st != 0) return st;
  {
    NBPartitionH partition;
    st = partition.use(block.targetID);
  }
  if (st == 0) {
    st = CIA->scheduleSync(block.targetID, 0);
    if (st == 0) kelPublish(kMsgScheduled, "");
  }
  ClrLock();
  return st;
}

// Clears the present flag of the server's replica value on the partition's
// root, cut to its server ID and type, through the value handle of the walk.
// The value is removed whatever its state here: one a ring repair took out
// on this server alone (a local write, which no sync carries) is a removal
// the other servers have not seen, so the value takes a new stamp in any
// case and the next sync carries it. No value of the server, or one a
// removal already took out (not present, with a stamp of its own): nothing
// is removed, and the answer says so (-603).
int RemoveServerFromPartition(uint32_t partitionID, uint32_t serverID) {
  int st = SetLockExclusive();
  if (st != 0) return st;
  {
    NBPartitionH partition;
    NBEntryH root;
    NBValueH value;
    st = partition.use(partitionID);
    if (st == 0) st = root.use(partition.rootID());
    if (st == 0) {
      uint16_t server[kDNUnits];
      uint16_t ring[kDNUnits];
      kelPublish(kMsgRemovingServer, "U", EntryIdDN(serverID, server));
      kelPublish(kMsgFromRing, "U", EntryIdDN(root.id(), ring));
      st = root.getAttribute(&value, NNID(kReplicaNickname));
      bool removed = false;
      while (st == 0) {
        const unsigned char* data = static_cast<const unsigned char*>(value.data(kReplicaHeadBytes));
        if (data == nullptr || value.size() < kReplicaHeadBytes) break;
        uint32_t id = static_cast<uint32_t>(data[0]) | static_cast<uint32_t>(data[1]) << 8 |
                      static_cast<uint32_t>(data[2]) << 16 | static_cast<uint32_t>(data[3]) << 24;
        if (id == serverID) {
          const TIMESTAMP was = value.mts();
          if (!(value.flags() & kValuePresent) && (was.seconds != 0 || was.replicaNum != 0 ||
                                                    was.eventID != 0))
            break;
          unsigned char head[kReplicaHeadBytes];
          for (unsigned i = 0; i < kReplicaHeadBytes; ++i) head[i] = data[i];
          TIMESTAMP stamp{};
          st = mnlGetTimeStamps(1, partitionID, root.id(), &stamp);
          if (st == 0) st = value.mts(stamp);
          if (st == 0) st = value.setData(kReplicaHeadBytes, head);
          if (st == 0) st = value.flags(value.flags() & ~kValuePresent);
          const TIMESTAMP modified = root.mts();
          if (st == 0 && CIA->compareTimeStamps(&modified, &stamp) < 0) st = root.mts(stamp);
          removed = st == 0;
          break;
        }
        st = value.next();
      }
      if (st == CIA_ERR_NO_MORE_VALUES || st == CIA_ERR_NO_SUCH_VALUE || st == 0) {
        st = removed ? 0 : CIA_ERR_NO_SUCH_VALUE;
      }
    }
  }
  if (st != 0) AbortTransaction();
  int end = ClrLock();
  return st != 0 ? st : end;
}

int mnlDoRemoveServerFromRing(THLSData& block, RunNames&) {
  int st = RemoveServerFromPartition(block.targetID, block.secondID);
  if (st == 0) kelPublish(kMsgRemoved, "");
  return st;
}

}  // namespace mendkit
