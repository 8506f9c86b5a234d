// The repair tool's registration document as one table: methods in their
// order of registration, their option sets and parameter DTDs.
#include "registration.h"

#include "tool.h"
#include "tvregistration/table.h"

namespace mendkit {

namespace {

using tvreg::EventRow;
using tvreg::OptionRow;

// Option sets that several methods share. Every method that takes an ID
// and a name of one object needs one of the two: both are "Mandatory" in
// their exclusive group (the request reader refuses a request without
// either), so a client reading the catalogue sends one.
constexpr OptionRow kObjectO{'o', "Mandatory", 1621, "objectID", "IDorDN"};
// The group name shared with kObjectO is what ties the two together as alternatives, so both rows
// must keep the same one.
constexpr OptionRow kObjectD{'d', "Mandatory", 1622, "objectDN", "IDorDN"};
// Same letters, messages and group as kObjectO and kObjectD, with the names serverID and serverDN.
// One option set can hold one pair or the other, not both, because the letters would collide.
constexpr OptionRow kAddressO{'o', "Mandatory", 1621, "serverID", "IDorDN"};
constexpr OptionRow kAddressD{'d', "Mandatory", 1622, "serverDN", "IDorDN"};
// Uses 'p' for the ID, while the name keeps 'd' as in the object pair, though with its own
// message, 1623.
constexpr OptionRow kPartitionP{'p', "Mandatory", 1632, "partitionID", "IDorDN"};
constexpr OptionRow kPartitionD{'d', "Mandatory", 1623, "partitionDN", "IDorDN"};
// The server pair has its own group and its own letters because it appears in sets beside the
// partition pair. In the group IDorDN, a partition and a server would be alternatives to each
// other instead of two separate needs.
constexpr OptionRow kServerS{'s', "Mandatory", 1625, "serverID", "serverIDorDN"};
constexpr OptionRow kServerN{'n', "Mandatory", 1626, "serverDN", "serverIDorDN"};
// Requests and parameter lists know this option as "Xclude"; the constant's name appears nowhere
// in the document.
constexpr OptionRow kAutomatic{'x', "Novalue", 1649, "Xclude"};

constexpr OptionRow kOptObject[] = {kObjectO, kObjectD};
constexpr OptionRow kOptAddress[] = {kAddressO, kAddressD};
constexpr OptionRow kOptPartition[] = {kPartitionP, kPartitionD};
constexpr OptionRow kOptAutomatic[] = {kAutomatic};
// Two groups of two: a complete request names one partition and one server, for example
// partitionID with serverDN.
constexpr OptionRow kOptPartitionServer[] = {kPartitionP, kPartitionD, kServerS, kServerN};
// The set of kOptPartitionServer with Xclude in front; its parameter names are in kDtdRing.
constexpr OptionRow kOptRing[] = {kAutomatic, kPartitionP, kPartitionD, kServerS, kServerN};
constexpr OptionRow kOptAutomaticPartition[] = {kAutomatic, kPartitionP, kPartitionD};
// AllValues is particular to this set, so its row is written in place. The order here differs from
// kDtdEpoch, which puts AllValues before Xclude; the names agree, the order does not have to.
constexpr OptionRow kOptEpoch[] = {
    kAutomatic, {'a', "Novalue", 1656, "AllValues", nullptr, nullptr, nullptr, true},
    kPartitionP, kPartitionD};
// Has the shape of kOptEpoch, with DelSubRef in the place of AllValues.
constexpr OptionRow kOptDestroy[] = {
    kAutomatic, {'r', "Novalue", 1666, "DelSubRef", nullptr, nullptr, nullptr, true},
    kPartitionP, kPartitionD};
// The letters are unique within the set, and a new option needs an unused one. "g23" on Temp
// spells the letters of the three KillerGroup options, and "hb" on Opschema those of ModFlags and
// ModACLs, so a changed letter must be changed there too. Physical and Index share a group, and of
// the two Physical alone carries "present".
constexpr OptionRow kOptLocalDatabase[] = {
    {'x', "Novalue", 1649, "Xclude"},
    {'u', "Novalue", 1650, "Defaults", nullptr, nullptr, nullptr, true},
    {'l', "Novalue", 425, "Lock"},
    {'t', "Novalue", 426, "Temp", "TempGroup", "g23"},
    {'g', "Novalue", 1660, "GetStreams", "KillerGroup", nullptr, nullptr, true},
    {'2', "Novalue", 1661, "Killer2", "KillerGroup", nullptr, nullptr, true},
    {'3', "Novalue", 1662, "Killer3", "KillerGroup", nullptr, nullptr, true},
    {'d', "Novalue", 427, "Dibold"},
    {'p', "Novalue", 428, "Physical", "PhysicalORIndex", nullptr, "present"},
    {'i', "Novalue", 429, "Index", "PhysicalORIndex"},
    {'f', "Novalue", 430, "Freespace"},
    {'e', "Novalue", 431, "Entiredib", nullptr, nullptr, "present"},
    {'c', "Novalue", 432, "Chktree", nullptr, nullptr, "present"},
    {'o', "Novalue", 433, "Opschema", "RebuildSchGroup", "hb"},
    {'h', "Novalue", 1664, "ModFlags", nullptr, nullptr, nullptr, true},
    {'b', "Novalue", 1665, "ModACLs", nullptr, nullptr, nullptr, true},
    {'a', "Novalue", 434, "Allreps", nullptr, nullptr, "present"},
    {'m', "Novalue", 435, "Mailstream", nullptr, nullptr, "present"},
    {'v', "Novalue", 436, "Valrefs", nullptr, nullptr, "present"},
    {'s', "Novalue", 1658, "TSObits", nullptr, nullptr, nullptr, true},
    {'k', "Novalue", 1659, "SkipDisk", nullptr, nullptr, nullptr, true},
};

// The parameter lists from here on repeat the names of the option sets above. A name added to or
// changed in a set must be changed in its list as well, since these are separate strings that
// nothing here compares.
constexpr const char* kDtdObject[] = {"objectID", "objectDN"};
// Goes with kOptAddress, whose options carry the server names.
constexpr const char* kDtdServer[] = {"serverID", "serverDN"};
constexpr const char* kDtdPartition[] = {"partitionID", "partitionDN"};
constexpr const char* kDtdAutomatic[] = {"Xclude"};
constexpr const char* kDtdPartitionServer[] = {"partitionID", "partitionDN", "serverID",
                                               "serverDN"};
constexpr const char* kDtdRing[] = {"Xclude", "partitionID", "partitionDN", "serverID",
                                    "serverDN"};
constexpr const char* kDtdEpoch[] = {"AllValues", "Xclude", "partitionID", "partitionDN"};
constexpr const char* kDtdAutomaticPartition[] = {"Xclude", "partitionID", "partitionDN"};
constexpr const char* kDtdDestroy[] = {"Xclude", "DelSubRef", "partitionID", "partitionDN"};
// Holds the same 21 names as kOptLocalDatabase in another order, so the two cannot be matched by
// position.
constexpr const char* kDtdLocalDatabase[] = {
    "Xclude",   "Defaults", "Lock",     "Temp",       "Dibold",     "Physical",   "Index",
    "Freespace", "Entiredib", "Chktree", "Opschema",  "Allreps",    "Mailstream", "Valrefs",
    "SkipDisk", "GetStreams", "ModFlags", "ModACLs",  "Killer2",    "Killer3",    "TSObits"};
// The same names as kDtdLocalDatabase with one difference in order: ModACLs follows Killer3 here,
// while there it follows ModFlags. A new option of the local database repair has to be entered in
// the set and in both lists.
constexpr const char* kDeclLocalDatabase[] = {
    "Xclude",   "Defaults", "Lock",     "Temp",       "Dibold",     "Physical",   "Index",
    "Freespace", "Entiredib", "Chktree", "Opschema",  "Allreps",    "Mailstream", "Valrefs",
    "SkipDisk", "GetStreams", "ModFlags", "Killer2",  "Killer3",    "ModACLs",    "TSObits"};

// A row ties a method to its option set and its parameter list, and these two must describe the
// same names. The first message number follows what the method takes: 1605 for an object or
// server, 1608 where a partition is named, 1612 for no parameters or Xclude alone;
// repairLocalDatabase and cancelCurrentThread have their own. The last string cannot be derived
// from the method name: repairSelectedRing reports as repairOneRingProgress. Only
// repairLocalDatabase has a separate declaration list.
constexpr EventRow kEvents[] = {
    {"repairSingleObject", "ONLINE", "Basic Repair", "rso", 1605, 1606, false, kOptObject,
     kDtdObject, {}, "singleObjectProgress"},
    {"reportTimeSync", "ONLINE", "Sync Repair", "rts", 1612, 1064, false, {}, {}, {},
     "reportTimeSyncProgress"},
    {"reportSyncStatus", "ONLINE", "Sync Repair", "rss", 1612, 1066, false, {}, {}, {},
     "reportSyncStatusProgress"},
    {"repairLocalDatabase", "OFFLINE", "Basic Repair", "rld", 1667, 1618, false,
     kOptLocalDatabase, kDtdLocalDatabase, kDeclLocalDatabase, "repairLocalDBProgress"},
    {"unattendedFullRepair", "OFFLINE", "Basic Repair", "ufr", 1612, 1062, false, {}, {}, {},
     "unattendedFullRepairProgress"},
    {"repairSingleServerNetAddresses", "ONLINE", "Server Repair", "rsn", 1605, 63, false,
     kOptAddress, kDtdServer, {}, "repairSingleServerNetAddressesProgress"},
    {"repairMultipleServersNetAddresses", "ONLINE", "Server Repair", "ran", 1612, 61, false, {},
     {}, {}, "repairMultipleServersNetAddressesProgress"},
    {"repairSelectedReplica", "ONLINE", "Replica Repair", "rsr", 1608, 1609, false, kOptPartition,
     kDtdPartition, {}, "selectedReplicaProgress"},
    {"repairEveryReplica", "ONLINE", "Replica Repair", "rer", 1612, 1611, false, kOptAutomatic,
     kDtdAutomatic, {}, "everyReplicaProgress"},
    {"repairSelectedRing", "ONLINE", "Replica Ring Repair", "ror", 1608, 123, false,
     kOptPartition, kDtdPartition, {}, "repairOneRingProgress"},
    {"repairRingEveryReplica", "ONLINE", "Replica Ring Repair", "rar", 1612, 121, false,
     kOptAutomatic, kDtdAutomatic, {}, "repairRingEveryReplicaProgress"},
    {"reportSyncStatusAllServers", "ONLINE", "Sync Repair", "ssa", 1608, 135, false,
     kOptPartition, kDtdPartition, {}, "reportSyncStatusAllServersProgress"},
    {"checkExternalRefs", "ONLINE", "Basic Repair", "cer", 1612, 1337, false, {}, {}, {},
     "checkExternalRefsProgress"},
    {"receiveAllObjectsFromMaster", "ONLINE", "Replica Ring Repair", "rao", 1608, 165, false,
     kOptPartitionServer, kDtdPartitionServer, {}, "receiveAllObjectsFromMasterProgress"},
    {"sendAllObjectsToRing", "ONLINE", "Replica Ring Repair", "sao", 1608, 163, false, kOptRing,
     kDtdRing, {}, "sendAllObjectsToRingProgress"},
    {"declareNewEpoch", "ONLINE", "Replica Repair", "dne", 1608, 153, true, kOptEpoch, kDtdEpoch,
     {}, "declareNewEpochProgress"},
    {"syncReplicaImmediately", "ONLINE", "Sync Repair", "sri", 1608, 143, false, kOptPartition,
     kDtdPartition, {}, "syncReplicaImmediatelyProgress"},
    {"skulkStatusSingleServer", "ONLINE", "Sync Repair", "sks", 1608, 161, false, kOptRing,
     kDtdRing, {}, "skulkStatusSingleServerProgress"},
    {"skulkStatusEveryServer", "ONLINE", "Sync Repair", "ske", 1608, 137, false,
     kOptAutomaticPartition, kDtdAutomaticPartition, {}, "skulkStatusEveryServerProgress"},
    {"destroySelectedReplica", "ONLINE", "Replica Repair", "dsr", 1608, 155, true, kOptDestroy,
     kDtdDestroy, {}, "destroySelectedReplicaProgress"},
    {"removeServerFromRing", "ONLINE", "Replica Ring Repair", "xsr", 1608, 171, true, kOptRing,
     kDtdRing, {}, "removeServerFromRingProgress"},
    {"designateNewMaster", "ONLINE", "Replica Repair", "dnm", 1608, 147, false,
     kOptAutomaticPartition, kDtdAutomaticPartition, {}, "designateNewMasterProgress"},
    {"deleteUnknownLeafObjects", "ONLINE", "Basic Repair", "dul", 1612, 157, false, {}, {}, {},
     "deleteUnknownLeafObjectsProgress"},
    // Answered while a repair may have closed the directory, by any caller:
    // the tool itself admits only the connection that started the run.
    {"cancelCurrentThread", "OFFLINE", "Public", "cct", 1673, 1674, false, {}, {}, {},
     "cancelCurrentThreadProgress"},
};

// A compile-time constant, so it exists before any code runs and needs no lock to read.
constexpr tvreg::ToolTable kTool{kOwnerName,       "mendrel",         "1.1",  1604,
                                 kMethodPrefix,    "MENDREL:",        "MENDREL:Message",
                                 kEvents};

}  // namespace

// The reference is to static storage: it stays valid for as long as the module is loaded, and the
// caller frees nothing.
const tvreg::ToolTable& RegistrationTable() { return kTool; }

// Builds a new document on each call from the table that RegistrationTable hands out, so the
// registered parameter names and those the dispatcher reads have one source.
tvreg::Tool BuildRegistration() { return tvreg::BuildTool(kTool); }

// The document lives for this call alone; the handle is what remains. Nothing here remembers an
// earlier registration, so a second call sends the document again, and the caller must keep the
// handle and test it for 0.
uint64_t mendkitRegisterTool() {
  tvreg::Tool tool = BuildRegistration();
  return tool.registerMe();
}

}  // namespace mendkit
