// Synchronisation of one partition from a sender store to a receiver store
// (two simulated servers holding replicas of it).
//
// The sender sends what is newer than the receiver's vector: the values of
// the Synchronized Up To attribute (nickname 39) on the receiver's partition
// root, one stamp per replica number; an entry or value is newer when its
// creation or modification stamp lies past the vector's stamp of the replica
// number it carries. Entries are matched by full name and creation stamp (an
// entry found by its creation stamp under another name was renamed or moved),
// never by ID; in the schema partition, whose definitions every server seeds
// for itself, by name. An external reference of the receiver (partition 2)
// under the entry's name is taken over by the entry. Values are matched by creation stamp, Replica values
// by the server they name. The newer modification stamp wins per entry and
// per value; deletions travel as non-present entries and values. Entry IDs
// inside values (names, typed names, ring values) become the receiver's IDs
// of the same entries; an entry the receiver holds no name of gets an
// external reference. Two entries of the partition made under one name: the
// older creation stamp keeps it, the other is renamed to its relative name,
// "_" and its creation stamp in hexadecimal (seconds, replica number, event:
// 16 digits), the same on every server (the receiver's own entry so renamed
// takes a new stamp, so the rename travels). The vector and "Partition
// Status" are each server's own and never sent, and so is a value whose
// modification stamp is the zero stamp: a repair's local write, made on the
// strength of its server's own damage, which any real copy beats. An entry
// whose class or flags a local write changed (Entries::update) carries
// neither, whatever later write raised its stamp: the receiver keeps its
// own class and flags and takes only what stamped writes changed (name,
// place, presence; an entry it lacks is made from the record as it was
// before the local write). On the receiver, any copy sent of such an entry
// takes the place of the local change (presence stays the receiver's where
// its record is the newer). The receiver's vector advances to what the
// sender vouches for: its own vector, and every change of its own it holds
// (another server's change it holds past its vector may have come with a
// run that left an earlier one out). When something newer than the vector
// could not be applied (a record held back, a name held by an entry of
// another partition), the rest is kept, the vector of each replica number
// that stamped what was left out stays before the earliest such stamp (so
// it travels once it can, and no server vouches past it), every other
// number advances, and the sync returns that item's code.
//
// Writes to the receiver are one atomic unit; the sender is only read.
// Thread-safety: as Store; the caller holds both stores.
#pragma once
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "treestore/store.h"
#include "treestore/types.h"

namespace treestore {

// A partition's synchronisation vector: the latest stamp known per replica number.
using SyncVector = std::vector<TimeStamp>;

struct SyncReport {
  uint32_t entriesSent = 0, valuesSent = 0;        // newer than the receiver's vector
  uint32_t entriesApplied = 0, valuesApplied = 0;  // won against the receiver's copy
  uint32_t conflicts = 0;   // a name held by another entry (creation stamps differ)
  uint32_t unresolved = 0;  // a value naming an entry the receiver cannot name
  uint32_t receiverPartition = 0;
  // The first value no receiver can take (an "Object Class" value naming no
  // class of the sender's, its own damage): its entry's full name and its
  // attribute's name, a space between. The run applies everything else,
  // moves the vector (no receiver ever takes the value in that form, and
  // its mend sends nothing or a value of a new stamp) and ends with
  // kNoSuchClass; a removed one is passed over.
  std::u16string refused;
  // The first record held back: the entry's full name, ": " and why. A
  // record of a replica that the sender's own schema calls damaged (of no
  // class, of class Unknown, of a class not effective or not allowed under
  // its parent's, or not present with present values) is not sent, nor
  // its values, nor an entry this run would make below it, whatever put
  // it there; the run applies everything else and ends with
  // kInconsistent, the vector of the number that stamped it kept before
  // it, until a check or a write mends it. So
  // is an entry not present on the sender alone, whose present values a
  // repair purged there (Entries::keepPresentForm), until a copy of
  // another server's gives it back.
  std::u16string held;
};

// The receiver's partition of the sender's `partition`: the schema partition
// for the schema partition, else the partition rooted at the entry of the same
// full name and creation stamp. kNoSuchPartition when it holds none.
int MatchPartition(Store& sender, uint32_t partition, Store& receiver, uint32_t* out);

int ReadSyncVector(Store& store, uint32_t partition, SyncVector* out);

// Makes `receiver` an empty replica of the partition the sender's tree root
// `root` heads: that root (same name and creation stamp, class "Tree Root")
// under the receiver's top, whole as entry_rules.h has it (its "Object
// Class" and naming values stamped from its creation stamp on, as every
// server holding it makes them), rooting a partition of its own that a
// first sync fills. *partition gets the receiver's partition.
int PlantTreeRootReplica(Store& receiver, const EntryRecord& root, uint32_t* partition);

// Makes `receiver` an empty replica of the sender's `partition`, of replica
// type `type` (its partition record's): the root entry (same name, class
// and creation stamp, and its present "Object Class" and naming values as
// the sender holds them) under the receiver's entry of the same name as the
// root's parent, rooting a partition of its own that a first sync fills (a
// subordinate reference, type 3, stays the root alone). kNoSuchParent when
// the receiver lacks the parent, kEntryExists when it has the root's name.
// *out gets the receiver's partition.
int PlantReplica(Store& sender, uint32_t partition, Store& receiver, uint32_t type,
                 uint32_t* out);

// With `whole` the receiver's vector is not looked at: everything is sent
// (a replica received again from nothing); the newer stamp still wins, and
// of two copies as new the sender's, where they differ (the receiver's own
// damage, or a write it kept to itself); the receiver's local writes (zero
// stamp) that no copy of the sender's meets go, but for values kept per
// replica.
// With `senderWins` (implies `whole`) the sender's copy of every entry and
// value it holds wins, whatever the stamps, and the receiver keeps the
// sender's stamps: a server whose schema is replaced by the tree root's
// master's copy. What the sender lacks stays.
// A class definition of the schema partition that gains a superclass on
// the receiver: the receiver's entries of the class list it too, stamped
// as changes of the receiver's (entry_rules.h), in the same unit.
// A receiver the sender's ring names as holding a subordinate reference
// gets the root's ring values alone, but for its own value, and its vector
// stays as it is; one that holds no such partition gets nothing.
int SyncPartition(Store& sender, uint32_t partition, Store& receiver, SyncReport* report,
                  bool whole = false, bool senderWins = false);

// A server holding a subordinate reference sends nothing of the partition,
// yet its own ring value is its own to change (a destroy of its replica
// makes it one). So a sync brings it back: after the sender's sync of
// `partition` into `receiver` (the receiver's partition, as
// SyncReport::receiverPartition gives it), the receiver's own ring value,
// when it is a subordinate reference newer than the sender's present copy,
// replaces that copy in the sender's ring. No value is added: a copy the
// sender lacks or holds removed stays so. `admit`, when given, is asked
// just before the sender is written: non-zero leaves the copy as it is (a
// later sync brings the value). The receiver is only read; `report` counts
// what went back (receiverPartition: the sender's).
int ReturnOwnRingValue(Store& receiver, uint32_t partition, Store& sender,
                       const std::function<int()>& admit = {}, SyncReport* report = nullptr);

// "Partition Status" value (octet string, one per partner on the partition
// root of the server that ran the sync): version 0, kind, time, a word,
// error, partner server name (wire string), align 4, partition root name
// (wire string), align 4, a final word; integers 32-bit little endian, a wire
// string being a byte count and UTF-16LE units with their terminator.
enum PartitionStatusKind : uint32_t {
  kStatusLocalError = 0, kStatusRemoteError = 1, kStatusSynchronized = 2, kStatusNothing = 3
};
struct PartitionStatus {
  uint32_t version = 0, kind = kStatusNothing, time = 0, word = 0;
  int32_t error = 0;
  std::u16string server, object;
  uint32_t last = 0;
};
std::vector<uint8_t> EncodePartitionStatus(const PartitionStatus& s);
int DecodePartitionStatus(const uint8_t* data, size_t size, PartitionStatus* s);
// Writes the status for `s.server` on the partition root (replacing the
// partner's earlier one); the object name is filled from the root.
int RecordPartitionStatus(Store& store, uint32_t partition, PartitionStatus s);
int ReadPartitionStatus(Store& store, uint32_t partition, std::vector<PartitionStatus>* out);

// One sync as a server runs it: `receiver` null means the partner could not
// be reached (`unreachable` is the error). Records kind 2 with the sender's
// clock on success, else kind 1 with the error and `partnerName`, and
// returns the sync's result.
int SyncAndRecord(Store& sender, uint32_t partition, Store* receiver,
                  std::u16string_view partnerName, int unreachable, SyncReport* report,
                  bool whole = false, bool senderWins = false);

}  // namespace treestore
