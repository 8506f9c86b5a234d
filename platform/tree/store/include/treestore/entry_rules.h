// What every entry of a replica holds, in one place, for every writer of
// entries (seeding, builders, client writes, sync, partition and tree
// operations, the upgrade of an older set):
//
// - its "Object Class" values (nickname 64, class-name syntax, the 4-byte
//   class ID): its superclasses and its own class, the latter flagged
//   kValueBaseClass;
// - its naming values, one per part of its relative name, flagged
//   kValueNaming;
// - a modification stamp not older than its newest present value.
//
// The rules hold for present entries of the replica partitions whose class
// is a class definition; external references and the fixed entries (with
// their reserved classes) are left alone.
//
// Thread-safety: as Store.
#pragma once
#include <cstdint>
#include <string>
#include <vector>

#include "treestore/store.h"
#include "treestore/types.h"

namespace treestore {

inline constexpr int32_t kNicknameObjectClass = 64;

struct ObjectClassValue {
  uint32_t classId = 0;
  uint32_t flags = 0;  // kValuePresent, with kValueBaseClass on the entry's own class
};

// The "Object Class" values of an entry of class `classId`, from the schema:
// its superclasses (nearest first, each once), then the class itself.
// kNoSuchClass when `classId` or a superclass is no class definition.
int ObjectClassValues(Store& store, uint32_t classId, std::vector<ObjectClassValue>* out);

// Whether the rules hold the entry (by its record; the class must also be
// defined).
bool UnderEntryRules(const EntryRecord& e);

// Makes one entry whole: adds the "Object Class" values and naming values
// it lacks, sets their flags, takes a present value of a class the entry no
// longer has out of presence, and raises its modification stamp to its
// newest present value. An entry that holds no present "Object Class"
// value yet (one just made, one emptied by a join, one of an older set)
// gets its added values stamped from its creation stamp onwards in event
// order, so every server holding the entry makes the same ones; an entry
// already whole that changed gets new stamps, which a sync carries (on a
// subordinate reference, which sends nothing, the creation-stamp ones). An
// entry outside the rules, or of a class the schema lacks, is left as it
// is. kNoSuchEntry when the entry is missing.
int CompleteEntry(Store& store, uint32_t id);

// CompleteEntry on every entry of the set.
int CompleteEntries(Store& store);
// CompleteEntry on every entry whose class is `classId` or lies below it:
// after the class gained a superclass, its entries list that one too.
int CompleteEntriesOfClass(Store& store, uint32_t classId);

// What breaks the rules in the set, one line per finding (empty when
// none), for the tests of the writers: an entry under the rules without
// exactly its "Object Class" values (the base flag on its own class only),
// without a flagged naming value per part of its name, or older than its
// newest present value; a top entry not of the virtual root's class, or
// whose first child is a fixed entry while it has others.
int FindRuleBreaks(Store& store, std::vector<std::string>* out);

}  // namespace treestore
