// Plain records and constants shared by every part of the directory store.
//
// The records are values copied out of and into the store; they hold no
// reference to it. Constants are the directory's own numbering (entry and value
// flags, reserved schema IDs, attribute syntaxes). All of it is thread-safe.
#pragma once
#include <cstdint>
#include <string>
#include <vector>

namespace treestore {

// Directory time stamp: 32-bit seconds, 16-bit replica number, 16-bit event.
struct TimeStamp {
  uint32_t seconds = 0;
  uint16_t replica = 0;
  uint16_t event = 0;

  // One 64-bit key that orders by seconds, then event, then replica.
  int64_t packed() const {
    return (int64_t(seconds) << 32) | (int64_t(event) << 16) | replica;
  }
  static TimeStamp unpack(int64_t v) {
    TimeStamp t;
    t.seconds = uint32_t(uint64_t(v) >> 32);
    t.event = uint16_t(uint64_t(v) >> 16);
    t.replica = uint16_t(v);
    return t;
  }
  // The order of stamps (packed() as unsigned: seconds past 2^31 stay later).
  uint64_t order() const { return uint64_t(packed()); }
  bool operator==(const TimeStamp&) const = default;
};
static_assert(sizeof(TimeStamp) == 8, "a time stamp is the directory's 8-byte layout");

// Entry flags.
inline constexpr uint32_t kEntryPresent = 0x1;
inline constexpr uint32_t kEntryPartitionRoot = 0x4;
inline constexpr uint32_t kEntryAlias = 0x40;
// Value flags: one of the entry's naming values; the "Object Class" value of
// the entry's own class; present; this server's own (the synchronisation
// vector, "Partition Status"), which no sync carries and the entry's stamp
// does not follow.
inline constexpr uint32_t kValueNaming = 0x1;
inline constexpr uint32_t kValueBaseClass = 0x2;
inline constexpr uint32_t kValuePresent = 0x8;
inline constexpr uint32_t kValuePerReplica = 0x40000;

// Fixed partition records: 0 system (its type names the pseudo-server entry),
// 1 schema, 2 external references (its root is the top of the tree of
// entries), 3 bindery emulation. Partitions held as replicas start at 4.
inline constexpr uint32_t kPartitionSystem = 0;
inline constexpr uint32_t kPartitionSchema = 1;
inline constexpr uint32_t kPartitionExternal = 2;
inline constexpr uint32_t kPartitionBindery = 3;
inline constexpr uint32_t kFirstReplicaPartition = 4;
// The fixed records carry this state, records 1 to 3 this type too.
inline constexpr uint32_t kFixedRecordField = 0xFFFFFFFF;
// The Supervisor entry: a fixed ID, in the bindery partition below that
// partition's root (the emulated server entry).
inline constexpr uint32_t kSupervisorId = 0x01000000;

// Reserved class IDs of the fixed entries: the top entry (the virtual root,
// root of the external references), the pseudo-server entry and the schema
// partition's own entries.
inline constexpr uint32_t kClassVirtualRoot = 0xFF000015;
inline constexpr uint32_t kClassPseudoServer = 0xFF00001C;
inline constexpr uint32_t kClassSchemaContainer = 0xFF00001D;
inline constexpr uint32_t kClassAttributeDef = 0xFF00001E;
inline constexpr uint32_t kClassClassDef = 0xFF00001F;
// Reserved attribute IDs: the tree root reference held by the pseudo-server
// entry, and the packed definition value of a schema definition entry.
inline constexpr uint32_t kAttrRootReference = 0xFF000010;
inline constexpr uint32_t kAttrDefinition = 0xFF00000C;
// Where format 2 and older kept the definition value.
inline constexpr uint32_t kAttrDefinitionFormat2 = 0xFF000011;
// IDs at and above this are reserved, never handed out as entry IDs.
inline constexpr uint32_t kReservedIdBase = 0xFF000000;
// The class of an external reference that keeps none.
inline constexpr uint32_t kNoClass = 0xFFFFFFFF;

// Attribute syntaxes (the directory's numbering).
enum Syntax : uint32_t {
  kSynUnknown = 0, kSynDistName = 1, kSynCEString = 2, kSynCIString = 3,
  kSynPRString = 4, kSynNUString = 5, kSynCIList = 6, kSynBoolean = 7,
  kSynInteger = 8, kSynOctetString = 9, kSynTelNumber = 10, kSynFaxNumber = 11,
  kSynNetAddress = 12, kSynOctetList = 13, kSynEmailAddress = 14, kSynPath = 15,
  kSynReplicaPointer = 16, kSynObjectACL = 17, kSynPOAddress = 18,
  kSynTimeStamp = 19, kSynClassName = 20, kSynStream = 21, kSynCounter = 22,
  kSynBackLink = 23, kSynTime = 24, kSynTypedName = 25, kSynHold = 26,
  kSynInterval = 27,
};

// Schema definition flags (bit n is message 55 + n of the schema tool).
inline constexpr uint32_t kSfNonRemovable = 0x1;
inline constexpr uint32_t kSfClass = 0x2;
inline constexpr uint32_t kSfContainer = 0x4;
inline constexpr uint32_t kSfEffective = 0x8;
inline constexpr uint32_t kSfSingleValued = 0x40;
inline constexpr uint32_t kSfSized = 0x80;
inline constexpr uint32_t kSfString = 0x100;
inline constexpr uint32_t kSfAuxiliary = 0x200000;

struct EntryRecord {
  uint32_t id = 0;
  uint32_t partition = 0;
  uint32_t parent = 0;          // 0 for the top entry
  uint32_t classId = 0;
  uint32_t flags = 0;
  uint32_t internalFlags = 0;
  TimeStamp cts, mts;
  std::u16string rdn;           // typed relative name, e.g. u"CN=admin"
  int64_t siblingOrder = 0;
  uint32_t subordinateCount = 0;  // schema entries keep their nickname here
};

struct ValueRecord {
  int64_t id = 0;               // store-wide value key
  uint32_t entry = 0;
  uint32_t attr = 0;
  int64_t order = 0;            // position among the attribute's values
  uint32_t flags = kValuePresent;
  TimeStamp cts, mts;
  std::vector<uint8_t> data;
  bool hasStream = false;       // data lives in the set's stream folder
};

struct PartitionRecord {
  uint32_t id = 0;
  uint32_t root = 0;
  uint32_t type = 0;            // replica type; for record 0 the pseudo-server entry ID
  uint32_t state = 0;
  uint32_t flags = 0;
  TimeStamp lastIssued;
};

// Replica types, as a replica record and a Replica value hold them.
inline constexpr uint32_t kReplicaMaster = 0, kReplicaReadWrite = 1, kReplicaReadOnly = 2,
                          kReplicaSubordinate = 3, kReplicaSparseWrite = 4, kReplicaSparseRead = 5;

struct ReplicaRecord {
  uint32_t partition = 0;
  uint32_t server = 0;          // entry ID of the server object
  uint32_t type = 0;            // 0 master, 1 read/write, 2 read-only, 3 subordinate reference ...
  uint32_t state = 0;
  uint32_t number = 0;          // replica number
  uint32_t remoteId = 0;        // the partition root's entry ID on that server
  // The server's referral, as the host encodes it (count, addresses); no
  // bytes for a server without addresses, written as count 0 (ring.h).
  std::vector<uint8_t> referral;
};

// One back reference: `source` holds a value (`valueId`, of `attr`) that names `target`.
struct ReferenceRecord {
  uint32_t target = 0;
  uint32_t source = 0;
  uint32_t attr = 0;
  int64_t valueId = 0;
};

}  // namespace treestore
