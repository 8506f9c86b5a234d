/*
 * Describes the tool's operations as constant data. A row of kOperations ties a bit and a set of
 * names to the request elements to read, an ordered list of steps and the function that does the
 * work. Small constexpr builders make the single steps, named arrays put them in sequence, and
 * rows share an array where their sequences agree. The functions at the end hand out the table or
 * pointers into it. Nothing here changes at run time, so the lookups need no lock and no setup
 * call.
 */
#include "operations.h"

#include <cstring>

#include "extrefs.h"
#include "localrepair.h"
#include "netaddress.h"
#include "objectrows.h"
#include "skulk.h"
#include "syncstatus.h"
#include "timesync.h"
#include "partitionops.h"
#include "replicacheck.h"

namespace mendkit {

namespace {

using RK = ReadStep::Kind;
using SK = Step::Kind;

constexpr const char* kMissingObject = "failed to get object ID or DN.";
constexpr const char* kMissingPartition = "failed to get partition ID or DN.";

// Names the ID element and the DN element of one partition and sends the result to the target
// field. The default text is the object one; kReadEpoch is the single list that passes
// kMissingPartition instead.
constexpr ReadStep Partition(const char* missing = kMissingObject) {
  return {RK::kPair, "MENDREL:partitionID", "MENDREL:partitionDN", Lookup::kPartition,
          Field::kTarget, 0, missing};
}
// Goes to the second field, which leaves the target free for the partition that stands beside it
// in the lists.
constexpr ReadStep kServer{RK::kPair,      "MENDREL:serverID", "MENDREL:serverDN",
                           Lookup::kEntry, Field::kSecond,     0,
                           kMissingObject};
// The same two elements as kServer, but stored as the target, for an operation that acts on the
// server itself.
constexpr ReadStep kServerAsTarget{RK::kPair,      "MENDREL:serverID", "MENDREL:serverDN",
                                   Lookup::kEntry, Field::kTarget,     0,
                                   kMissingObject};
constexpr ReadStep kObject{RK::kPair,      "MENDREL:objectID", "MENDREL:objectDN",
                           Lookup::kEntry, Field::kTarget,     0,
                           kMissingObject};
// Ties one request element to one bit of one field. Two elements of a list must not share a bit
// within the same field, or they could not be told apart afterwards.
constexpr ReadStep Flag(const char* element, Field field, uint32_t bit) {
  return {RK::kFlag, element, nullptr, Lookup::kEntry, field, bit, nullptr};
}
// Differs from Flag in its kind and in being fixed to the advanced field.
constexpr ReadStep FirstFlag(const char* element, uint32_t bit) {
  return {RK::kFirstFlag, element, nullptr, Lookup::kEntry, Field::kAdvanced, bit, nullptr};
}
constexpr ReadStep kXclude = Flag("MENDREL:Xclude", Field::kRequestFlags, kFlagNoQuestions);

constexpr ReadStep kReadObject[] = {kObject};
constexpr ReadStep kReadServerTarget[] = {kServerAsTarget};
constexpr ReadStep kReadPartition[] = {Partition()};
constexpr ReadStep kReadXclude[] = {kXclude};
constexpr ReadStep kReadPartitionServer[] = {Partition(), kServer};
constexpr ReadStep kReadPartitionServerX[] = {Partition(), kServer, kXclude};
constexpr ReadStep kReadPartitionX[] = {Partition(), kXclude};
constexpr ReadStep kReadEpoch[] = {Partition(kMissingPartition),
                                   Flag("MENDREL:AllValues", Field::kAdvanced, 0x1), kXclude};
constexpr ReadStep kReadDestroy[] = {Partition(), kXclude,
                                     Flag("MENDREL:DelSubRef", Field::kAdvanced, 0x40)};
// Three fields are filled here, each with its own numbering: 0x4 is Lock among the local options
// but SkipDisk among the advanced ones. Temp and Index together are 0x8 and 0x40, or 0x48. Check a
// new bit against the entries of the same field only.
constexpr ReadStep kReadLocalDatabase[] = {
    kXclude,
    Flag("MENDREL:Defaults", Field::kRequestFlags, kFlagDefaults),
    Flag("MENDREL:Lock", Field::kLocalOptions, 0x4),
    Flag("MENDREL:Temp", Field::kLocalOptions, 0x8),
    Flag("MENDREL:Dibold", Field::kLocalOptions, 0x10),
    Flag("MENDREL:Physical", Field::kLocalOptions, 0x20),
    Flag("MENDREL:Index", Field::kLocalOptions, 0x40),
    Flag("MENDREL:Freespace", Field::kLocalOptions, 0x100),
    Flag("MENDREL:Entiredib", Field::kLocalOptions, 0x200),
    Flag("MENDREL:Chktree", Field::kLocalOptions, 0x400),
    Flag("MENDREL:Opschema", Field::kLocalOptions, 0x800),
    Flag("MENDREL:Allreps", Field::kLocalOptions, 0x1000),
    Flag("MENDREL:Mailstream", Field::kLocalOptions, 0x2000),
    Flag("MENDREL:Valrefs", Field::kLocalOptions, 0x4000),
    Flag("MENDREL:TSObits", Field::kAdvanced, 0x2),
    FirstFlag("MENDREL:GetStreams", 0x8),
    FirstFlag("MENDREL:Killer2", 0x100),
    FirstFlag("MENDREL:Killer3", 0x200),
    Flag("MENDREL:ModFlags", Field::kAdvanced, 0x20),
    Flag("MENDREL:ModACLs", Field::kAdvanced, 0x80),
    Flag("MENDREL:SkipDisk", Field::kAdvanced, 0x4),
};
// These elements have no MENDREL prefix. The partition goes to the target, the entry to the second
// field and the class name to the class field. The two flags reuse local option bits 0x4 and 0x8,
// which mean Lock and Temp for the local database, so those bits can be read only with the
// operation in mind.
constexpr ReadStep kReadClone[] = {
    {RK::kPair, "rangenum", "rangenam", Lookup::kPartition, Field::kTarget, 0,
     "failed to get scope"},
    {RK::kPair, "embryonum", "embryonam", Lookup::kEntry, Field::kSecond, 0,
     "failed to get sample"},
    {RK::kClassName, "clonefactor", nullptr, Lookup::kEntry, Field::kClass, 0,
     "failed to get factor."},
    Flag("kgeneric", Field::kLocalOptions, 0x4),
    Flag("kselective", Field::kLocalOptions, 0x8),
};

// Arguments left out are 0, so the position of each number matters: S(SK::kWarn, 251, 1555, 0, 1)
// has message 251, alternative 1555, code 0 and args 1.
constexpr Step S(SK kind, int message = 0, int alternative = 0, int code = 0, uint8_t args = 0) {
  return {kind, message, alternative, code, args};
}
constexpr Step kClear = S(SK::kClear);
constexpr Step kOpen = S(SK::kOpen);
constexpr Step kStart = S(SK::kStart);
constexpr Step kBusy = S(SK::kBusyBegin);
constexpr Step kReset = S(SK::kErrorReset);
constexpr Step M(int message) { return S(SK::kMessage, message); }
constexpr Step Warn(int message) { return S(SK::kWarn, message); }
constexpr Step Ask(int message) { return S(SK::kAsk, message); }
// Puts its number in code and leaves both messages 0. The status varies by sequence:
// kSelectedReplica and kClone give DS_ERR_BAD_ARGUMENT, the others CIA_ERR_NO_MORE_PARTITIONS.
constexpr Step Id(int code) { return S(SK::kIdAbove3, 0, 0, code); }

// The order within these arrays is part of their meaning. Wherever a warning or question appears,
// it stands ahead of kStart, so the user is asked before the work begins.
constexpr Step kEveryReplica[] = {kClear, M(5), M(139), Warn(128), Ask(127), kStart};
constexpr Step kSelectedReplica[] = {kClear, Id(DS_ERR_BAD_ARGUMENT), kOpen, M(5), M(141), kStart};
constexpr Step kRingEveryReplica[] = {kClear, M(121), Warn(128), Ask(127), kOpen, kReset, kStart};
constexpr Step kSelectedRing[] = {kClear, kOpen, Id(CIA_ERR_NO_MORE_PARTITIONS), M(123), kStart};
constexpr Step kSendAll[] = {kClear, Id(CIA_ERR_NO_MORE_PARTITIONS), M(163), Ask(1519), kStart};
constexpr Step kReceiveAll[] = {kClear, Id(CIA_ERR_NO_MORE_PARTITIONS), M(165), kStart};
// The only sequence with a kRefusal step, and its row is the only one that names RefuseDestroy;
// the two belong together. The refusal stands ahead of the warning, the question and the start.
// The warning and the question each carry an alternative message.
constexpr Step kDestroy[] = {kOpen,
                             kClear,
                             Id(CIA_ERR_NO_MORE_PARTITIONS),
                             kBusy,
                             S(SK::kNames, 0, 0, 1),
                             M(155),
                             S(SK::kRefusal),
                             S(SK::kWarn, 251, 1555, 0, 1),
                             S(SK::kAsk, 252, 1552),
                             kStart};
constexpr Step kRemoveServer[] = {kClear, kOpen, Id(CIA_ERR_NO_MORE_PARTITIONS), kBusy, S(SK::kNames), M(171),
                                  S(SK::kMessage, 314, 0, 0, 2), Ask(1519), kStart};
constexpr Step kNewMaster[] = {kClear, Id(CIA_ERR_NO_MORE_PARTITIONS), M(147), Ask(1519), kStart};
constexpr Step kNewEpoch[] = {kClear, Id(CIA_ERR_NO_MORE_PARTITIONS), M(153), M(1375), Ask(1373), kStart};
constexpr Step kSync[] = {kClear, Id(CIA_ERR_NO_MORE_PARTITIONS), M(143), kStart};
// One of two sequences that go on after kStart: here message 175 follows, and in kExternalRefs the
// error reset does.
constexpr Step kUnknownLeaf[] = {kOpen, kClear, M(157), Ask(1519), kBusy, kReset, kStart, M(175)};
constexpr Step kAllAddresses[] = {kOpen, kClear, kReset, kBusy, M(44), M(1670), kStart};
constexpr Step kOneAddress[] = {kOpen, kClear, kReset, M(44), M(1670), kStart};
constexpr Step kTimeSync[] = {kOpen, kClear, kBusy, M(1064), kStart};
constexpr Step kClone[] = {Id(DS_ERR_BAD_ARGUMENT), kOpen, kClear, M(1641), kStart};
constexpr Step kSyncStatus[] = {kOpen, kClear, kBusy, kReset, M(116), kStart};
// Shared by the single-server and every-server rows, so an edit changes both; kSyncStatus is
// shared in the same way.
constexpr Step kSkulk[] = {kOpen, kClear, M(297), Ask(1519), kBusy, kReset, kStart};
constexpr Step kSingleObject[] = {kClear, kBusy, S(SK::kRealIDs), kReset, M(1461), kStart};
constexpr Step kExternalRefs[] = {kClear, kBusy, kOpen, M(1336), kStart, kReset};

// Joins adjacent string literals at compile time, so the argument must itself be a literal.
// MENDREL("destroySelectedReplica") ends in "mendrel.destroySelectedReplica".
#define MENDREL(name) "kastrin.tulvane.mendrel." name

// Rows are filled by position, so a new column in the middle shifts those after it, and trailing
// ones may be left out. unattendedFullRepair and repairLocalDatabase have no steps and a null
// worker, and name their function in a later column. Bits must be unique, since a lookup stops at
// the first match; they are not contiguous, so a bit is no index into the table.
constexpr Operation kOperations[] = {
    {0x1, MENDREL("repairSingleObject"), MENDREL("singleObjectProgress"), " repairSingleObject",
     kReadObject, kSingleObject, mnlDoSingleObjectRepair, 0, true, true, nullptr, 0, true},
    {0x2, MENDREL("unattendedFullRepair"), MENDREL("unattendedFullRepairProgress"),
     "unattendedFullRepair", {}, {}, nullptr, 0, false, false, mnlDoPerformUnattendedFullRepair},
    {0x4, MENDREL("reportTimeSync"), MENDREL("reportTimeSyncProgress"), "reportTimeSync", {},
     kTimeSync, mnlDoReportTimeSync, 0, true, true},
    {0x8, MENDREL("reportSyncStatus"), MENDREL("reportSyncStatusProgress"), "reportSyncStatus",
     {}, kSyncStatus, mnlDoReportSyncStatusAllReplicas, 0, true, true},
    {0x10, MENDREL("repairLocalDatabase"), MENDREL("repairLocalDBProgress"), "repairLocalDatabase",
     kReadLocalDatabase, {}, nullptr, 0, false, false, mnlDoRepairLocalDB},
    {0x20, MENDREL("repairMultipleServersNetAddresses"),
     MENDREL("repairMultipleServersNetAddressesProgress"), "repairMultipleServersNetAddresses", {},
     kAllAddresses, mnlDoRepairMultipleServersNetAddresses, 0, true, true},
    {0x40, MENDREL("repairSingleServerNetAddresses"),
     MENDREL("repairSingleServerNetAddressesProgress"), "repairSingleServerNetAddresses",
     kReadServerTarget, kOneAddress, mnlDoRepairSingleServerNetAddresses, 0, true, true},
    {0x80, MENDREL("receiveAllObjectsFromMaster"), MENDREL("receiveAllObjectsFromMasterProgress"),
     "receiveAllObjectsFromMaster", kReadPartitionServer, kReceiveAll, mnlDoReceiveAllObjectsFromMaster, 0,
     false, true},
    {0x100, MENDREL("sendAllObjectsToRing"), MENDREL("sendAllObjectsToRingProgress"),
     "sendAllObjectsToRing", kReadPartitionServerX, kSendAll, mnlDoSendAllObjectsToRing, 245, false, true},
    {0x200, MENDREL("repairSelectedReplica"), MENDREL("selectedReplicaProgress"),
     "repairSelectedReplica", kReadPartition, kSelectedReplica, mnlDoRepairSelectedReplica, 1421, true,
     true, nullptr, 0, true},
    {0x400, MENDREL("repairEveryReplica"), MENDREL("everyReplicaProgress"), "repairEveryReplica",
     kReadXclude, kEveryReplica, mnlDoRepairEveryReplica, 1421, true, true, nullptr, 0, true},
    {0x800, MENDREL("repairSelectedRing"), MENDREL("repairOneRingProgress"), "repairSelectedRing",
     kReadPartition, kSelectedRing, mnlDoRepairSelectedRing, 1421, true, true},
    {0x1000, MENDREL("repairRingEveryReplica"), MENDREL("repairRingEveryReplicaProgress"),
     "repairRingEveryReplica", kReadXclude, kRingEveryReplica, mnlDoRepairRingEveryReplica, 1421, true,
     true},
    {0x2000, MENDREL("declareNewEpoch"), MENDREL("declareNewEpochProgress"), "declareNewEpoch",
     kReadEpoch, kNewEpoch, mnlDoDeclareNewEpoch, 245, false, true},
    {0x4000, MENDREL("designateNewMaster"), MENDREL("designateNewMasterProgress"),
     "designateNewMaster", kReadPartitionX, kNewMaster, mnlDoDesignateNewMaster, 0, false, true, nullptr,
     254},
    {0x8000, MENDREL("destroySelectedReplica"), MENDREL("destroySelectedReplicaProgress"),
     "destroySelectedReplica", kReadDestroy, kDestroy, mnlDoDestroySelectedReplica, 254, false, true,
     nullptr, 0, false, RefuseDestroy},
    {0x10000, MENDREL("deleteUnknownLeafObjects"), MENDREL("deleteUnknownLeafObjectsProgress"),
     "deleteUnknownLeafObjects", {}, kUnknownLeaf, mnlDoDeleteUnknownLeafObjects, 0, false, true},
    {0x40000, MENDREL("checkExternalRefs"), MENDREL("checkExternalRefsProgress"),
     "checkExternalRefs", {}, kExternalRefs, mnlDoCheckExtRefs, 1421, true, true},
    {0x2000000, MENDREL("removeServerFromRing"), MENDREL("removeServerFromRingProgress"),
     "removeServerFromRing", kReadPartitionServerX, kRemoveServer, mnlDoRemoveServerFromRing, 317,
     false, true},
    {0x4000000, MENDREL("syncReplicaImmediately"), MENDREL("syncReplicaImmediatelyProgress"),
     "syncReplicaImmediately", kReadPartition, kSync, mnlDoSyncReplicaImmediately, 245, false, true},
    {0x8000000, MENDREL("skulkStatusSingleServer"), MENDREL("skulkStatusSingleServerProgress"),
     "skulkStatusSingleServer", kReadPartitionServerX, kSkulk, mnlDoSkulkStatusSingleServer, 0, true,
     true},
    {0x10000000, MENDREL("skulkStatusEveryServer"), MENDREL("skulkStatusEveryServerProgress"),
     "skulkStatusEveryServer", kReadPartitionX, kSkulk, mnlDoSkulkStatusEveryServer, 0, true, true},
    {0x20000000, MENDREL("reportSyncStatusAllServers"),
     MENDREL("reportSyncStatusAllServersProgress"), "reportSyncStatusAllServers", kReadPartition,
     kSyncStatus, mnlDoReportSyncStatusAllServers, 0, true, true},
    {0x40000000, "cloneGS", "cloneGSProgress", "cloneGSStuff", kReadClone, kClone,
     mnlDoCopyPPKValues, 1421, true, true},
    // Not a worker: answered on the dispatching thread.
    {kBitCancel, MENDREL("cancelCurrentThread"), MENDREL("cancelCurrentThreadProgress"),
     "cancelCurrentThread", {}, {}, nullptr, 0, false, false},
};

#undef MENDREL

}  // namespace

// The span refers to a constant array of static storage, so it stays valid for the whole run.
std::span<const Operation> Operations() { return kOperations; }

// Compares for equality and does not test a mask: 0x1 finds a row, but 0x3, being two operations
// at once, gives null, and so does 0.
const Operation* OperationByBit(uint32_t bit) {
  for (const Operation& op : kOperations) {
    if (op.bit == bit) return &op;
  }
  return nullptr;
}

// A null name gives null rather than reaching strcmp. The match is exact and case-sensitive, and
// every row must keep a method name that is not null.
const Operation* OperationByMethod(const char* method) {
  if (method == nullptr) return nullptr;
  for (const Operation& op : kOperations) {
    if (std::strcmp(op.method, method) == 0) return &op;
  }
  return nullptr;
}

}  // namespace mendkit
