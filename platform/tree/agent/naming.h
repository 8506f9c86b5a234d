// Relative names against the schema: splitting a relative name into its
// parts, and what a class admits as naming attributes and as parents
// (its own rules and those of its superclasses).
//
// Pure functions over a store the caller holds under the agent's mutex.
#pragma once
#include <cstdint>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "treestore/names.h"
#include "treestore/store.h"

namespace treeagent {

// The parts of a relative name (the store's reading of it).
using NamePart = treestore::RdnPart;
using treestore::SplitRelativeName;

// The value with '.', '=', '+' and '\\' escaped.
std::u16string EscapeNameValue(std::u16string_view value);

// What a class admits: the naming attributes in rule order (its own first,
// then its superclasses'), the classes that may contain it, and itself with
// all its superclasses. anyNaming is set for the Unknown class (nickname
// 144), which any attribute of a naming syntax may name.
struct ClassRules {
  std::vector<uint32_t> naming;
  std::set<uint32_t> containment;
  std::set<uint32_t> lineage;
  bool anyNaming = false;
};

// DS_ERR_NO_SUCH_CLASS (-604) when `classId` is no class definition (or a
// superclass is missing); the store's code for a damaged definition.
int ReadClassRules(treestore::Store& store, uint32_t classId, ClassRules* out);

// Does the class admit `attr` as a naming attribute? (0 yes, -646 no, or
// the store's code.)
int AdmitsNaming(treestore::Store& store, const ClassRules& rules, uint32_t attr);

}  // namespace treeagent
