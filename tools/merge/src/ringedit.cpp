/*
 * Edits a partition's replica ring and its synchronization vectors in the local database.
 * grfModifyRing reads the ring's values from the partition's root entry, changes, drops or adds
 * one server's value in memory and hands the set back in a single operation; a number for a new
 * value comes from GetNumber, which asks CheckNumber about each candidate. The vector functions
 * purge attributes on that same root entry, and ResetSyncUpTo then writes one starting value. In
 * the vector functions the first error ends the work and is returned.
 */
#include "ringedit.h"

#include <algorithm>
#include <cstring>
#include <ctime>
#include <vector>

#include "agentaccess/attach.h"
#include "agentaccess/helpers.h"
#include "agentaccess/namebase.h"
#include "agentaccess/ring.h"
#include "agentaccess/schema.h"
#include "dirclient/servers.h"
#include "dscodes.h"
#include "resources.h"
#include "tree/cia.h"
#include "tree/codes.h"
#include "tree/wire.h"

namespace graftkit {

namespace {

constexpr int kRingNickname = 94;
constexpr int kSyncUpToNickname = 39;
constexpr int kTransitiveNicknames[] = {185, 179};
constexpr uint32_t kHighestType = 5;
constexpr int kReplaceRing = 48;
constexpr int kAddValue = 16;
constexpr uint32_t kAgentData = 0x800;
constexpr uint32_t kMaxReplicaNumber = 0xFFFF;

// Writes *root only on success, so the status must be tested before the root is used.
int RootOf(uint32_t partition, uint32_t* root) {
  NBPartitionH p;
  int st = p.use(partition);
  if (st == 0) *root = p.rootID();
  return st;
}

// The present Replica values of the partition's root, whole.
int RingValues(uint32_t root, std::vector<std::vector<unsigned char>>* values) {
  NBEntryH entry;
  NBValueH value;
  int st = entry.use(root);
  if (st == 0) st = entry.getAttribute(&value, NNID(kRingNickname));
  for (; st == 0; st = value.next()) {
    if ((value.flags() & kValuePresent) == 0) continue;
    const auto* bytes = static_cast<const unsigned char*>(value.data(static_cast<unsigned long>(-1)));
    // A value shorter than the fixed head is left out, so the later ReadReplica and WriteReplica
    // calls have a full head to work on.
    if (bytes != nullptr && value.size() >= kReplicaHeadBytes) {
      values->emplace_back(bytes, bytes + value.size());
    }
  }
  // Running out of values is the normal end of the loop, and an entry without any counts as an
  // empty list; other codes are real errors.
  return st == CIA_ERR_NO_MORE_VALUES || st == CIA_ERR_NO_SUCH_VALUE ? 0 : st;
}

void SetReferral(std::vector<unsigned char>& value, const void* referral) {
  const auto* bytes = static_cast<const unsigned char*>(referral);
  // Cuts the value back to its head, which drops the old referral, before the new one is appended.
  value.resize(kReplicaHeadBytes);
  value.insert(value.end(), bytes, bytes + SizeOfReferral(referral));
}

// Purges every value of the attribute on the entry.
int PurgeAttribute(uint32_t root, int nickname) {
  NBEntryH entry;
  NBValueH value;
  int st = entry.use(root);
  if (st == 0) st = entry.getAttribute(&value, NNID(nickname));
  while (st == 0) {
    if ((st = value.purge()) != 0) break;
    // The attribute is looked up afresh after each purge instead of stepping on from the purged
    // value; the loop ends when the lookup finds nothing more.
    st = entry.getAttribute(&value, NNID(nickname));
  }
  return st == CIA_ERR_NO_MORE_VALUES || st == CIA_ERR_NO_SUCH_VALUE ? 0 : st;
}

}  // namespace

int grfModifyRing(uint32_t partition, uint32_t server, uint32_t type, uint32_t number,
                  const void* referral, uint32_t rootEntry, uint32_t* assigned) {
  // kRingTypeUnset is itself above the highest type, so it has to be let through first.
  if (type != kRingTypeUnset && type > kHighestType) return DS_ERR_INVALID;
  uint32_t root = 0;
  std::vector<std::vector<unsigned char>> values;
  int st = RootOf(partition, &root);
  if (st == 0) st = RingValues(root, &values);
  if (st != 0) return st;
  const uint32_t self = GetServerID();
  std::vector<uint32_t> used;
  bool master = false;
  std::vector<unsigned char>* named = nullptr;
  for (auto& value : values) {
    REPLICA head{};
    ReadReplica(value.data(), value.size(), &head);
    used.push_back(head.number);
    // Type 0 is the master; the type word also carries the replica's state, so the type is
    // extracted before the test.
    if (head.serverID == self && ReplicaTypeOf(head.typeWord) == 0) master = true;
    if (head.serverID == server) named = &value;
  }
  if (!master) return TREE_ERR_ILLEGAL_REPLICA_TYPE;
  const bool nothingGiven =
      type == kRingTypeUnset && number == 0 && referral == nullptr && rootEntry == 0;
  // Runs parallel to values. With three values and the second one to be removed, the flags become
  // present, 0, present, and all three records are still passed on.
  std::vector<uint32_t> flags(values.size(), kValuePresent);
  if (named != nullptr) {
    REPLICA head{};
    ReadReplica(named->data(), named->size(), &head);
    if (nothingGiven) flags[static_cast<size_t>(named - values.data())] = 0;
    // Only the type changes; the state held in the same word is carried over.
    if (type != kRingTypeUnset) head.typeWord = ReplicaTypeWord(type, ReplicaStateOf(head.typeWord));
    if (number != 0) head.number = number;
    if (rootEntry != 0) head.remoteID = rootEntry;
    if (referral != nullptr) SetReferral(*named, referral);
    // The head is written last because SetReferral can reallocate the vector; a data pointer taken
    // earlier could dangle.
    WriteReplica(head, named->data());
    *assigned = head.number;
  } else {
    if (referral == nullptr || type == kRingTypeUnset) return kDSErrFatal;
    if (number == 0) number = GetNumber(partition, used.data(), static_cast<uint32_t>(used.size()));
    std::vector<unsigned char> value(kReplicaHeadBytes);
    WriteReplica(REPLICA{server, ReplicaTypeWord(type, 0), number, rootEntry}, value.data());
    SetReferral(value, referral);
    values.push_back(std::move(value));
    flags.push_back(kValuePresent);
    *assigned = number;
  }
  // The records point into the vectors of values, which must stay unchanged until the operation
  // returns.
  std::vector<CIAValueRecord> records(values.size());
  for (size_t i = 0; i < values.size(); ++i) {
    records[i].attrID = NNID(kRingNickname);
    records[i].flags = flags[i];
    records[i].size = values[i].size();
    records[i].data = values[i].data();
  }
  st = CIA->valueRecordOperation(kReplaceRing, partition, static_cast<uint32_t>(records.size()),
                                 records.data(), 0);
  // A requested abort outranks the operation's own status and is reported as -1.
  return AbortOperation() != 0 ? -1 : st;
}

uint32_t GetNumber(uint32_t partition, const uint32_t* used, uint32_t count) {
  for (uint32_t n = 1; n < kMaxReplicaNumber; ++n) {
    // With 1, 2 and 4 in use, 3 is the first candidate; if CheckNumber refuses it, 5 is next.
    // Numbers in use are skipped without reading the database. The last number tried is 65534, and
    // 0 means that none was found.
    if (std::find(used, used + count, n) == used + count && CheckNumber(partition, n)) return n;
  }
  return 0;
}

bool CheckNumber(uint32_t partition, uint32_t number) {
  uint32_t root = 0;
  if (RootOf(partition, &root) != 0) return true;
  NBEntryH entry;
  NBValueH value;
  // Taken once, so that every value is measured against the same moment.
  const auto now = static_cast<uint32_t>(std::time(nullptr));
  int st = entry.use(root);
  if (st == 0) st = entry.getAttribute(&value, NNID(kSyncUpToNickname));
  for (; st == 0; st = value.next()) {
    TIMESTAMP stamp{};
    unsigned long done = 0;
    if ((value.flags() & kValuePresent) == 0 || value.getData(sizeof stamp, &done, &stamp) != 0 ||
        done != sizeof stamp) {
      continue;
    }
    // A stamp of replica 3 lying a minute ahead blocks number 3 until the clock has passed it;
    // stamps of other replicas do not matter.
    if (stamp.replicaNum == number && stamp.seconds >= now) return false;
  }
  return true;
}

void FreeAVAs(CIAValueRecord* list, uint32_t count) {
  if (list == nullptr) return;
  for (uint32_t i = 0; i < count; ++i) {
    // Data without the flag is not freed here; only the list that points to it goes.
    if ((list[i].flags & kAgentData) != 0 && list[i].data != nullptr && CIA != nullptr) {
      CIA->freeAgentMemory(list[i].data);
    }
  }
  RawFree(list);
}

int ResetTransitiveVector(uint32_t partition) {
  uint32_t root = 0;
  int st = RootOf(partition, &root);
  for (int nickname : kTransitiveNicknames) {
    if (st == 0) st = PurgeAttribute(root, nickname);
  }
  return st;
}

int PurgeSyncUpTo(uint32_t partition) {
  uint32_t root = 0;
  int st = RootOf(partition, &root);
  if (st == 0) st = PurgeAttribute(root, kSyncUpToNickname);
  return st;
}

int AddSyncUpTo(uint32_t partition, uint32_t replicaNumber) {
  uint32_t root = 0;
  int st = RootOf(partition, &root);
  if (st != 0) return st;
  TIMESTAMP stamp{};
  // Seconds stay 0, so this value does not make CheckNumber refuse the number. The field has 16
  // bits, which the numbers GetNumber hands out fit.
  stamp.replicaNum = static_cast<uint16_t>(replicaNumber);
  CIAValueRecord record{};
  record.attrID = NNID(kSyncUpToNickname);
  record.flags = kValuePresent;
  record.size = sizeof stamp;
  record.data = &stamp;
  st = CIA->addValue(kAddValue, root, 0, &record);
  return AbortOperation() != 0 ? -1 : st;
}

int ResetSyncUpTo(uint32_t partition, uint32_t replicaNumber) {
  // The new value is added only after both purges succeeded, so it does not end up beside old
  // ones.
  int st = ResetTransitiveVector(partition);
  if (st == 0) st = PurgeSyncUpTo(partition);
  if (st == 0) st = AddSyncUpTo(partition, replicaNumber);
  return st;
}

}  // namespace graftkit
