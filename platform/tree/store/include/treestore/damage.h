// Writes deliberately damaged records, for tests of the checks and repairs
// that must find them (the store check here, the repair tools later). Never
// used by the server itself.
//
// Each call writes one fault through the store's own connection, bypassing
// the checks that normally prevent it. corruptIndexPage, corruptTablePage
// and divergentIndex change the file itself and need the set closed.
//
// Thread-safety: as Store.
#pragma once
#include <cstdint>
#include <string>
#include <vector>

#include "treestore/datadir.h"
#include "treestore/store.h"

namespace treestore {

// Directory-level faults that the repair tools look for, one per kind (the
// numbers are those of TREE_DAMAGE_* in dirclient/servers.h). Entry and
// value kinds apply to an entry, the partition and ring kinds to the
// partition its root heads.
enum class Fault : uint32_t {
  kFutureStamp = 1,   // the entry's and its values' (`other`'s alone, when given) modification
                      // stamps a year ahead
  kBadClass,          // class ID naming no class definition
  kBadContainment,    // class whose containment excludes the parent's class
  kNoMandatory,       // no value left of the class's first mandatory attribute it had
  kNoNamingValue,     // the value matching the relative name is gone
  kOrphan,            // parent ID naming no entry
  kSecondRoot,        // parent 0: a second entry without parent beside the top
  kEmptyName,         // relative name with its type only ("CN=")
  kDamagedValue,      // the first value (of `other`, when given) carries flag 0x800000
  kBadSyntax,         // the first string value holds one byte (no whole unit, no end)
  kDanglingReference, // a "Group Membership" value naming an ID no entry has
  kUnindexedReference,// a "Group Membership" value naming the parent, without its back reference
  kDuplicateAcl,      // two equal "ACL" values
  kObituary,          // a present old-name "Obituary" value
  kOldAddress,        // "Network Address" values last changed 61 days ago
  kPartitionRecord,   // the partition record's root ID names no entry
  kRingNoOwnValue,    // this server's Replica value is not present
  kRingAbsentServer,  // a Replica value naming an ID no entry has
  kRingStaleRemoteId, // another server's Replica value with a remote ID it does not hold
  kRingExtraServer,   // a Replica value naming `other`, a server object (read-only)
  kRingNotPresentServer, // a read-only Replica value naming `other`, made non-present
  kRingImpostor,      // a Replica value naming `other` with the referral of the ring's
                      // last value of a third server
  kRingTwoMasters,    // another server's Replica value becomes a second master
  kSubrefFlag,        // flag 0x1 on the record of a subordinate reference (type 3)
  kRingOversize,      // this server's referral repeated until the ring exceeds 1000 bytes
  kWrongAddress,      // the first present "Network Address" value names other bytes
  kFutureBindery,     // the bindery record's (3) last-issued stamp and its root's
                      // attribute stamps a year ahead; any target
  kUnknownClass,      // class Unknown
  kNotPresentValues,  // the entry made non-present, its values left present
  kUndefinedAttribute,// a value of attribute 0x00FFFFFE, which has no definition
  kShortKey,          // a 27-byte "Public Key" (first byte 1, fifth 4) replaces any other
  kBackLinkNoServer,  // a "Back Link" value whose server ID is 0xFFFFFFFF
  kIllegalReplica,    // the entry's modification stamp carries replica number 1025
  kBadIdInList,       // an "ID List" (nickname 14) value: the parent, 0x00FFFFFE, the parent
  kNamingFlagInvalid, // flag 0x1 on the first value of an attribute its class cannot name by
  kAliasClass,        // an "Aliased Object Name" value naming `other`, of another class
  kStaleModStamp,     // the entry's modification stamp a day older than its newest value
  kDuplicateInheritedAcl, // two "Inherited ACL" values: trustee the parent, attribute
                          // 0xFF000005, privileges 0x1F and 0x2
  kParentNotContainer,// the entry (which has children) gets a class that contains none
  kNotEffectiveClass, // a class without the effective flag
  kDisallowedAttribute, // a value of "Status" or "Member", whichever its class does not admit
  kNoObjectClass,     // no "Object Class" value left
  kDeletedClassValue, // an "Object Class" value naming class 0x00FFFFFE
  kBaseClassFlag,     // the class's "Object Class" value without flag 0x2, a superclass's with it
  kSubrefHoldsEntries,// the record of the partition becomes a subordinate reference (type 3),
                      // its entries left in it
  kForeignPartition,  // the entry (not a root) moved into another of this store's partitions
  // The external-reference kinds make an entry of another partition (not
  // its root) an external reference (partition 2) first.
  kExtrefNotPresent,  // an external reference made non-present, keeping (or given) a class
  kExtrefUnlinked,    // an external reference with a class, back-linked flag 0x20 cleared
  kExtrefLinkedNoClass, // an external reference of class 0xFFFFFFFF with flag 0x20
  kExtrefServerNoKey, // an external reference of class "YCP Server", flag 0x20, no "Public Key"
  kExtrefExtraValue,  // an external reference given a "Description" value
  kStaleReference,    // a "Reference" value naming the parent, which refers to nothing of it
  kWrongVRootClass,   // the store's top entry (partition 2's root) of class Unknown; any target
  kUnbackedReference, // the parent listed as referring to the entry, no value of it behind that
  kNoSuperclassValue, // the first "Object Class" value naming another class than its own gone
};
inline constexpr uint32_t kFaultCount = uint32_t(Fault::kNoSuperclassValue);
// True for the kinds applied to the partition an entry roots.
bool FaultOnPartition(Fault kind);
// What `other` names for a kind: nothing, an entry (required for the ring
// kinds that name a server and for kAliasClass), or an attribute (optional:
// kDamagedValue marks that attribute's first value, kFutureStamp moves only
// that attribute's values with the entry).
enum class FaultOther { kNone, kEntry, kAttribute };
FaultOther FaultOtherArgument(Fault kind);
// The ID the dangling faults name.
inline constexpr uint32_t kMissingEntryId = 0x00FFFFFE;

class DamageBuilder {
 public:
  explicit DamageBuilder(Store& store) : store_(store) {}

  // Points the entry's parent at an ID that does not exist.
  int danglingParent(uint32_t entry, uint32_t missingParent = 0x00FFFFFE);
  // Writes a value for an entry ID that does not exist; *valueId receives it.
  int orphanValue(uint32_t missingEntry, uint32_t attr, const std::vector<uint8_t>& data,
                  int64_t* valueId);
  // Replaces a schema definition's packed value with these bytes (too short,
  // or counts beyond its size).
  int brokenDefinition(uint32_t definition, const std::vector<uint8_t>& bytes);
  // Stores a subordinate count that differs from the children.
  int wrongSubordinateCount(uint32_t entry, uint32_t count);
  // Adds a partition record whose root entry does not exist.
  int missingPartitionRoot(uint32_t partition, uint32_t missingRoot = 0x00FFFFFE);
  // Moves an entry into a partition that has no record.
  int unknownPartition(uint32_t entry, uint32_t partition);
  // Records a back reference from `source` to an entry that does not exist.
  int danglingReference(uint32_t source, uint32_t attr, uint32_t missingTarget = 0x00FFFFFE);

  // Plants a fault of the kind at the entry `target` (or the partition it
  // roots); `other` is an entry or attribute ID as FaultOtherArgument says
  // (0: none). kNoSuchEntry
  // when the target lacks what the kind changes (no value, no ring value of
  // another server), kNoSuchPartition when it roots none, kInvalidParameter
  // for an unknown kind. One atomic write.
  int plant(Fault kind, uint32_t target, uint32_t other = 0);

  // Faults of the store's check and repair passes (repair.h), one call per
  // kind. A value without its entry is orphanValue, a damaged page
  // corruptIndexPage.
  //
  // Changes the stored CRC-32 of a row of a summed table ("entry", "value",
  // "partition", "reference", "attr_dts"), not the row itself;
  // kInvalidParameter for another table.
  int badChecksum(const std::string& table, int64_t row);
  // Leaves the entry's folded name keys (rdn_key, name_key) stale, as an
  // index left from an earlier name would be; the row's checksum stays right.
  int staleIndex(uint32_t entry);
  // Drops an operational index ("entry_class", "entry_cts", "value_attr");
  // kInvalidParameter for any other name.
  int dropOperationalIndex(const std::string& name);
  // Writes `count` value rows of `bytes` bytes each on the entry and deletes
  // them again, so that the file keeps their pages free until compacted.
  int bulkDelete(uint32_t entry, uint32_t attr, int count, size_t bytes);
  // Writes a stream file that no value owns into the set's stream folder;
  // *name gets its file name.
  int orphanStreamFile(std::string* name);
  // Leaves the temporary set "AXT" current, as a repair stopped between its
  // copy and its rename does: the current set is copied to "AXT", which is
  // selected. The sets must be closed.
  static int axtLeftCurrent(DataDir& dir);

  // Overwrites the first bytes of the b-tree page of one of the store's
  // indexes (for example "entry_class") in a closed set's file, so that the
  // set opens but fails SQLite's integrity check.
  static int corruptIndexPage(DataDir& dir, const std::string& set, const std::string& index);
  // The same for the second last leaf page (in key order) of a table, so
  // that the rows on it cannot be read and the others can; *rows gets the
  // number of rows it held. kNoSuchEntry when the table has one leaf.
  static int corruptTablePage(DataDir& dir, const std::string& set, const std::string& table,
                              int64_t* rows);
  // Leaves the index "entry_cts" of a closed set's file at odds with its
  // table: the entry's creation stamp moves one second on, the index keeps
  // the old one.
  static int divergentIndex(DataDir& dir, const std::string& set, uint32_t entry);

 private:
  Store& store_;
};

}  // namespace treestore
