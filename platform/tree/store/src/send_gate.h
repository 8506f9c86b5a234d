// What a sync may not send: a record of a replica that its own server's
// schema calls damaged. Such a record, whatever put it there (a write, or
// damage on disk that no write made), would become every server's damage
// with the next stamp that carries it; the sync holds it back instead and
// names it (sync.h).
//
// Reads the sender's schema and values only; one gate per sync run, which
// keeps what it learnt of each class. Thread-safety: as Store.
#pragma once
#include <cstdint>
#include <unordered_map>
#include <unordered_set>

#include "treestore/store.h"
#include "treestore/types.h"

namespace treestore::detail {

class SendGate {
 public:
  explicit SendGate(Store& sender) : s_(sender) {}

  // Why the entry `e`, as it would be sent, under a parent of class
  // `parentClass` (as that one would be sent), may not leave: *why gets a
  // short reason, or nullptr when it may. `classSent` false judges its
  // presence alone (its class stays the receiver's).
  int judge(const EntryRecord& e, uint32_t parentClass, bool classSent, const char** why);
  // Whether the entry holds a value present as the tree knows it (a local
  // write's removal, of zero stamp, still counts).
  int presentValues(uint32_t entry, bool* any);

 private:
  struct ClassFacts {
    bool isClass = false, effective = false, unknown = false;
    std::unordered_set<uint32_t> lineage, containment;  // over its superclasses
  };
  int facts(uint32_t cls, const ClassFacts** out);

  Store& s_;
  std::unordered_map<uint32_t, ClassFacts> classes_;
};

}  // namespace treestore::detail
