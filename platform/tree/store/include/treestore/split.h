// Moving entries between the partitions of one store.
//
// A split makes an entry the root of a partition of its own: it takes the
// entries below it that shared its partition, and its ring starts as a copy
// of the parent partition's. A join is the reverse: a partition's entries go
// back to the partition of its root's parent, and its ring and vector go.
// An external reference keeps the name of an entry the store holds no data
// of (partition record 2): its naming values, the values of "Reference",
// "Obituary", "Status", "DS Revision", "Public Key", "GUID" and "Replica",
// and its class with the back-linked entry flag 0x20 when the entry is
// present and has a naming value (or a class that is not effective) and,
// a server, its "Public Key"; otherwise class 0xFFFFFFFF without the flag.
// Releasing a replica turns every entry of the partition into one; a
// partition below it that the store holds only as a subordinate reference
// goes the same way (its root keeps its name only), a real replica stays.
// Reducing a replica to a subordinate reference turns every entry but its
// root into one.
//
// Each call is one atomic unit. Thread-safety: as Store.
#pragma once
#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "treestore/store.h"
#include "treestore/types.h"

namespace treestore {

// kInvalidRequest when the entry is already a partition root or lies in a
// fixed partition; *partition gets the new record. The new ring's value of
// a server takes `remoteIds`' ID of the entry on that server (keys are this
// store's server entries), else 0; every holder splits with the same IDs so
// that their copies of a value stay one value.
int SplitPartition(Store& store, uint32_t entry, uint32_t* partition,
                   const std::map<uint32_t, uint32_t>& remoteIds = {});
// kInvalidRequest for a fixed partition, or when the root's parent lies in
// no partition held here (the tree root's partition has no parent).
int JoinPartition(Store& store, uint32_t partition);
// Makes the record one of an external reference, its values (none when its
// ID is 0) already in place: its class and back-linked flag as above, no
// partition-root flag, and the external references' last-issued stamp
// brought up to its modification. Every writer of external references
// ends with it; the caller writes the record.
int SettleExternalReference(Store& store, EntryRecord* e);
// What the class check of external references would find in the set, one
// line per finding ("DN: what"; empty when none), for the tests of the
// writers (entries of reserved classes, the top, are not judged): a class on a non-present entry or without the back-linked flag,
// the flag without a class, an illegal name, a modification after the
// partition's last-issued stamp, a value of an attribute an external
// reference may not hold, the flag on an entry without a naming value whose
// class is effective, a server without its "Public Key".
int FindExternalReferenceBreaks(Store& store, std::vector<std::string>* out);
// 0 as well for an entry that is one already; kInvalidRequest for an entry
// of the schema or system partition. The root of a partition record goes
// with its record, as ReleaseReplica (ReleaseReference for a subordinate
// reference) lets it go.
int MakeExternalReference(Store& store, uint32_t entry);
// kInvalidRequest for a fixed partition.
int ReleaseReplica(Store& store, uint32_t partition);
// As ReleaseReplica, for a partition held as a subordinate reference: its
// root keeps its name only (no values; its class as MakeExternalReference
// decides for an entry without a naming value).
int ReleaseReference(Store& store, uint32_t partition);
// Makes a replica the subordinate reference it was before a replica was
// added where it stood: its root alone stays (the other entries become
// external references), and the record and the store's own ring value take
// type 3, state on. kInvalidRequest for a fixed partition.
int ReduceToReference(Store& store, uint32_t partition);
// Makes an external reference the root of a new, empty partition that a
// first sync fills (a replica added where the store held only the name).
// kInvalidRequest for an entry that is no external reference.
int AdoptExternalRoot(Store& store, uint32_t entry, uint32_t* partition);

}  // namespace treestore
