// The object checks of the replica repair: the purge-and-report routine
// that every check of one entry uses, the class checks of an entry (and of
// an external reference), the name parser they share and the test of what
// an entry's auxiliary classes admit.
//
// Every check runs with the agent lock held shared and writes under the
// exclusive lock with a transaction (WriteExclusive), which it aborts on a
// failed write; it gives the caller back the lock level it came with on
// every path. Values are read against their stored size: a value too short
// for the words a check reads is left to the syntax check.
//
// Thread-safety: the repair worker only (one repair operation at a time).
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "agentaccess/namebase.h"
#include "agentaccess/schema.h"
#include "tree/cia.h"
#include "valhandle.h"

namespace mendkit {

// The types of an obituary value (its first 16-bit word).
enum ObituaryType : uint16_t {
  kObitMoved = 2,
  kObitInhibitMove = 3,
  kObitOldRDN = 4,
  kObitNewRDN = 5,
  kObitBacklink = 6,
  kObitTreeOldRDN = 7,
  kObitTreeNewRDN = 8,
  kObitMoveTree = 10,
  kObitUsedBy = 12,
};

// Entry flags of the object checks.
inline constexpr uint32_t kEntryRootsPartition = 0x4;
inline constexpr uint32_t kEntryBackLinked = 0x20;
inline constexpr uint32_t kEntryAliasFlag = 0x40;
inline constexpr uint32_t kEntryClassReplaced = 0x200;
inline constexpr uint32_t kEntryKiller3Mark = 0x8000;
inline constexpr uint32_t kEntryKiller3Clear = 0x10000;
// Value flags.
inline constexpr uint32_t kValueNaming = 0x1;
inline constexpr uint32_t kValueBaseClass = 0x2;
inline constexpr uint32_t kValueAuxiliary = 0x80000;
// The external-reference partition and the code of a malformed name.
inline constexpr uint32_t kExtrefPartition = 2;
inline constexpr int32_t kErrBadRDN = -610;
// Nicknames and messages the checks share.
inline constexpr unsigned kNickObituary = 147;
inline constexpr unsigned kNickReference = 148;
// Up to this interface version the store keeps no list of the entries that
// refer to one: "Reference" values stand for it.
inline constexpr uint32_t kLastReferenceValueVersion = 104;
// Age in days past which a server's network address value is deleted.
inline constexpr uint32_t NetAddrTime = 60;
inline constexpr unsigned kMsgObjectDN = 1181;

// A schema definition's name (kSchemaNameUnits units), empty when it
// cannot be read.
const uint16_t* DefinitionName(uint32_t id, uint16_t* name);
// Message 1181: the entry's ID and dotted name.
void PublishObjectDN(uint32_t id);

// A class definition entry: of the schema partition, directly under the
// class container.
bool IsClassDefinitionEntry(uint32_t id);
// The entry's attribute IDs, in store order.
int EntryAttributes(NBEntryH& entry, std::vector<uint32_t>* out);

// Runs `write` under the exclusive lock with a transaction, committed when
// it returns 0 and aborted otherwise; then takes again the lock level the
// caller held (none, shared or exclusive). 0, the write's error, or the
// lock's or the commit's.
int WriteExclusive(const std::function<int()>& write);

// A value a check writes on the strength of this server's own damage is a
// local write: it takes the zero stamp first, in the transaction of the
// write (the agent then stamps nothing of it), so no sync sends it, any
// real copy from another server wins over it, and a copy received whole
// from the master replaces it (one the master's copy does not meet goes).
int StampLocalWrite(NBValueH& value);

// Runs `change` on the saved value (found again with its entry) under the
// exclusive lock, as WriteExclusive does.
int WriteValue(const VALHANDLE& saved, const std::function<int(NBEntryH&, NBValueH&)>& change);

// Reports the defect of `code` (its message filled with `argument`), adds
// it to the error total and does what the code asks to the value: below
// 100 purges it, 100 to 399 only reports, 400 and above purges it and the
// later values of its attribute ("Obituary" values stay unless Killer3).
// Ends in the shared lock. 0 or the first error; -750 when cancelled.
int ErrorPurgeAttr(NBEntryH& entry, NBValueH& value, int code, unsigned argument);
// The message of a code (1238 for a code of no row).
unsigned PurgeMessage(int code);

// Schema cache errors of the walk: cleared at each partition's start.
extern int32_t reportedCacheError;
// The code of the first damage a check reported and left, for want of a
// mend (a record of class Unknown no check of this server's wrote), 0 when
// none: cleared at each walk's start, and the walk ends with it.
extern int32_t UnmendedDamage;

// The class check of one entry; an entry of partition 2 goes to
// CheckExtrefClass. 1 when the request is already cancelled, else 0 or the
// error that ended the check.
int CheckClass(NBEntryH& entry, unsigned walkRootID);
int CheckExtrefClass(NBEntryH& entry);
// Purges an "Object Class" value naming no entry: 0 when purged, the
// purge's error, else 1.
int CleanUpObjectClassValue(NBEntryH& entry, NBValueH& value);
// 0 for one well-formed relative name; the position of the first unescaped
// "." that ends a well-formed first component; -610 when malformed.
long FParseRDN(unsigned short* rdn);
// 1 when one of the entry's auxiliary classes admits `id` under `rule`.
int MNLValidateIDFromAuxClass(unsigned entryID, unsigned id, RULE_TYPE rule);

// Illegal stamps seen by the attribute checks (reported up to 10 times).
extern int32_t BadTimeStamps;
// Every value of one entry against the schema and the entry, then the
// entry's modification stamp and naming values. `totalValues` counts the
// values looked at (less those purged). The reference records are not
// written here. 0 or the error that ended the check.
int CheckAttributes(NBEntryH& entry, NBPartitionH& partition, TIMESTAMP** list, int recordTimes,
                    int* totalValues, unsigned treeRootID);

// The entries of one partition in pre-order (not descending into other
// partitions; a partition rooted at the top starts at its first child),
// each given the attribute and class checks; entries of another partition
// below it are moved back (or, under a subordinate reference, made external
// references). Message 1174 gives the totals. 0, 1 when the partition or its
// root cannot be used, -750 when cancelled, or the first error.
int TreeWalkObj(unsigned partitionID, TIMESTAMP** createList, TIMESTAMP** modifyList);
// The walk of one partition with its heading (1176), the event veto around
// it, and the partition's change cache marked invalid when it repaired
// something. The walk's status.
int PartitionCheck(int ordinal, int total, unsigned partitionID);
// The walk's checks of one entry of the walked partition (of replica type
// `type`): its partition mended, then its attributes, its modification
// stamp's replica number and its class, counted into the totals. *end set
// when the walk stops. 0 or the error that ended the checks.
int WalkEntry(uint32_t id, uint32_t walkPartition, uint32_t type, NBPartitionH& partition,
              uint32_t walkRoot, uint32_t treeRoot, int* values, unsigned* checked,
              unsigned* unknown, bool* end);

// One primary obituary of an entry (a list from the tool's allocator,
// freed with FreeList).
struct OBITLIST {
  OBITLIST* next;
  uint16_t type;
  TIMESTAMP stamp;
};

// The per-value repairs. Each reports through ErrorPurgeAttr's codes, adds
// to the error total, sets Repaired when it wrote, and leaves `value` on
// the same value (unless purged). 0 or the first error.
// An "Obituary" value: a present one is made not present (the state of
// partition 80 or 81 keeps types 7 and 8); with TSObits it is stamped anew.
// `nextStatus` is the status of moving to the attribute's next value.
int CheckObituary(NBEntryH& entry, NBValueH& value, NBPartitionH& partition, int nextStatus);
// The entry's obituaries of types 0, 1, 2 and 5.
int GetPrimaryObituaries(unsigned entryID, OBITLIST** out);
// Back-link and old-name obituaries without their counterpart are marked to
// be purged; those naming a fixed partition's entry or this server purged.
int CheckBacklinkObituary(NBEntryH& entry);
int ObjCheckNetAddr(NBEntryH& entry, NBValueH& value);
int ObjClearFlags(NBEntryH& entry, NBValueH& value);
// A damaged value: purged when optional for the class, else its stamp
// cleared; *purged set when purged.
int ObjDamagedValue(NBEntryH& entry, NBValueH& value, SchemaH& classDefinition, int* purged);
int ObjCheckBacklinkSyntax(NBEntryH& entry, NBValueH& value, int* purged);
// Naming values that do not match the name: flags taken off (when the
// naming text is not empty), then the values made again from the name.
int ObjCorrectNaming(NBEntryH& entry, SchemaH& schema, unsigned classID,
                     const std::u16string& namingText);
// 0 for an entry outside the fixed partitions 0, 1 and 3, -1 inside, or the
// error of its use.
int ObjLookUpObjectInTree(unsigned entryID);
// Sets the aux-class mark on the entry's "Object Class" values that lack it.
int CheckBaseClassFlags(unsigned entryID);
// Appends a naming value ("+Name=value", escaped) to the naming text, which
// grows as needed; an Unknown entry's "Bindery Type" part stays last.
int FAppendDV(NBValueH& value, std::u16string& namingText, SchemaH& classDefinition);
// Sets the bits on every value of the attribute, stamped per replica.
int mnlSetAttrPerReplicaFlag(unsigned entryID, unsigned attributeID, unsigned flagBits);

// True for the reserved (hard) entry IDs, 0xFF000000 and above.
bool SMIsHardEID(unsigned int id);
// The inherited ACL values of an entry: values naming no attribute
// definition purged, duplicate rights (one trustee, one reserved attribute)
// resolved by making the older one not present. Called under a lock, it
// gives that lock back. 0 or an error (-731 for a value without data).
int MNLCheckInheritedACL(unsigned int entryID);
// Copies of the entry's first public and private key values from the
// tool's allocator; the caller wipes and frees them (DMFree).
int GetPPK(unsigned entryID, char** publicKey, unsigned long* publicLength, char** privateKey,
           unsigned long* privateLength);
// The key-pair copy of the running request: the sample object's (second ID)
// keys to every entry of the class (class ID) of the partition that lacks
// them. 0, 1 when the partition or its root cannot be used, -750 when
// cancelled, or a store error.
int TreeWalkToCopyPPK(unsigned int partitionID);
// Wipes and frees the sample keys a copy may have left.
void FreeSampleKeys();

}  // namespace mendkit
