// Store-level changes of a whole tree: renaming it, a server's tree joining
// another tree, and a one-server tree grafted below a container of another
// tree; and the ring helpers they share with the servers' verb handlers
// (tree/protocol.h verbs 70 and 89) and the agent's slots 40, 67 and 98.
//
// Every function works on the store it is given and writes nothing when it
// fails: it opens a savepoint of its own, which nests in the caller's
// transaction. The caller serialises the store's use (the agent's mutex, a
// server's lock) and holds the exclusive agent lock for the local store.
#pragma once
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "treestore/store.h"
#include "treestore/types.h"

namespace treeagent {

using treestore::kReplicaSubordinate;
inline constexpr uint32_t kReplicaStateOn = 0;
inline constexpr uint32_t kReplicaStateNew = 1;
// A joining server's value in the joined root's ring until the join ends:
// every store holding the ring tells the join from an added replica.
inline constexpr uint32_t kReplicaStateJoin = 64;
inline constexpr int32_t kNicknameKey = 90;
inline constexpr int32_t kNicknameDomain = 200;

// The tree root: the top entry's child of the class "Tree Root", else (a
// grafted tree, whose root the server holds as an external reference) the
// top entry's first child that is an external reference. DS_ERR_NO_SUCH_ENTRY when there is none.
int FindTreeRoot(treestore::Store& store, treestore::EntryRecord* root);

// A tree name: 1 to 32 bytes in its local form (UTF-8), none of '.', '=', '\\' or a
// control character.
bool ValidTreeName(std::u16string_view name);

// Renames the tree: the root's relative name becomes "T=" + name and its
// "T" value (the one it has, kept by its creation stamp) the name, both with
// a new stamp of the root's partition. DS_ERR_INVALID for a bad name or a
// root that is not the tree root.
int RenameTreeRoot(treestore::Store& store, uint32_t root, std::u16string_view name);

// The lowest replica number from 1 on that no value of the ring uses.
uint32_t FreeReplicaNumber(const std::vector<treestore::ReplicaRecord>& ring);

// The ring value (present or not) of `server` on the partition's root.
// kNoSuchValue when there is none.
int RingValue(treestore::Store& store, uint32_t partition, uint32_t server,
              treestore::ValueRecord* value);

// Sets the replica state of `server`'s value in the partition's ring (new
// modification stamp). kNoSuchEntry when the ring has no present value of it.
int SetReplicaState(treestore::Store& store, uint32_t partition, uint32_t server, uint32_t state);

// A referral (tree/wire.h layout) of these addresses.
std::vector<uint8_t> EncodeReferral(const std::vector<std::pair<uint32_t, std::string>>& addresses);

// The local half of a join (slot 40). The tree root is renamed to the
// joined tree and takes its root's creation stamp: it becomes an empty
// replica of the joined tree's root partition (its values and
// synchronisation vector go; a first sync fills them) whose ring is the
// target server's value and this server's own (state kReplicaStateJoin). The target
// server's object (an external reference when missing) gets its key value.
struct JoinArgs {
  uint32_t rootMost = 0;        // this server's root-most partition root, below the tree root
  uint32_t number = 0;          // this server's replica number in the joined root ring (A)
  std::u16string tree;          // the joined tree's name
  uint32_t targetRoot = 0;      // the joined tree's root ID on the target server
  std::u16string targetServer;  // the target server's typed full name
  uint32_t keyFlags = 0;
  std::vector<uint8_t> key;     // the target server's key value (nickname 90)
  uint32_t targetType = 0;      // B
  uint32_t targetNumber = 0;    // C
  treestore::TimeStamp rootCts; // T1
  treestore::TimeStamp ownCts;  // T2: creation stamp of this server's ring value
  std::vector<uint8_t> targetReferral;
  std::vector<uint8_t> ownReferral;
};
int JoinLocalTree(treestore::Store& store, const JoinArgs& args);

// The local half of a graft (slot 98): the tree root (the root of
// `partition`) moves below `newParent`, becomes an entry of the class of
// nickname 200 named by that class's naming attribute with the root's old
// name, and the partition's ring gets the target server's subordinate
// reference (state new). The tree root is then the top's first child, and
// the pseudo server's root reference names it.
struct GraftArgs {
  uint32_t partition = 0;       // the old root partition
  uint32_t reference = 0;       // the grafted root's ID on the target server
  uint32_t targetServer = 0;    // the target server's local entry
  uint32_t newParent = 0;
  std::vector<uint8_t> targetReferral;
};
int GraftLocalTree(treestore::Store& store, const GraftArgs& args);

// The class of nickname 200 and the relative name it gives an entry named
// `value` (its first naming attribute, "X=value"). DS_ERR_NO_SUCH_ENTRY
// without that class or a naming attribute.
int DomainName(treestore::Store& store, std::u16string_view value, uint32_t* classId,
               std::u16string* rdn, uint32_t* namingAttr);

}  // namespace treeagent
