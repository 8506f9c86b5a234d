// Internal: bringing a set of an older format to the current one, and the
// rows of older changesets that no longer have a table.
#pragma once
#include "db.h"
#include "treestore/store.h"

namespace treestore::detail {

// Makes the connection's temp.legacy_replica and temp.legacy_replica_gone
// (row keys whose deletion a changeset carried) when missing.
int PrepareLegacyReplicas(Store& store);
// Turns the rows collected in temp.legacy_replica into ring values (and the
// keys in temp.legacy_replica_gone into removed ones), remembering each row
// key's (partition, server) so that a later changeset's deletion finds it;
// empties both tables.
int ConvertLegacyReplicas(Store& store);
// Makes the triggers that note every written row in the change log (one
// row per key, the latest sequence), from which incremental changesets are
// built.
int CreateLogTriggers(Db& db);
// Makes the triggers that keep the crc column of the summed rows
// (kChecksumTables).
int CreateChecksumTriggers(Db& db);

// The bindery partition's fixed entries of a set: its root (the emulated
// server entry) below `parent` (the pseudo-server entry, so that the top
// entry's children stay the tree's), and the Supervisor entry below it,
// each made when missing; record 3 names the root. Inside the caller's
// transaction.
int AddBinderyEntries(Store& store, uint32_t parent, const TimeStamp& ts);

// Turns the words of every object ACL value end for end: trustee and
// privileges change places (format 8's order to the one before, or back).
// Inside the caller's transaction.
int SwapAclEnds(Store& store);

// Makes the back-reference rows again from the values (the rows the
// structure check expects). Inside the caller's transaction.
int RebuildReferences(Store& store);

}  // namespace treestore::detail
