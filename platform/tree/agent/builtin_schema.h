// The agent's built-in schema: one static table of the attribute and class
// definitions every set of this directory holds, by nickname (7 to 247) and,
// for the stand-in's own attributes, without one.
//
// The agent serves the rows as ATTRDEF / CLASSDEF records (interface slots
// 49, 50, 53 to 56) and a new set gets them as definitions
// (InstallBuiltInSchema), written the way a repair that finds one missing
// writes it. Class rule lists and ACL templates hold nicknames, or reserved
// IDs (0xFF000000 and above) that stand for themselves.
//
// Thread-safety: the table and the records are constant after their first
// use (built once, never freed); InstallBuiltInSchema is as the Store.
#pragma once
#include <cstddef>
#include <cstdint>
#include <span>

#include "tree/cia.h"
#include "treestore/schema.h"
#include "treestore/store.h"

namespace treeagent {

// Reserved attribute IDs that some nicknames stand for: values of these
// attributes live under the reserved ID, whatever the definition's own ID.
inline constexpr uint32_t kFixedPersistentData = 0xFF000008;
inline constexpr uint32_t kFixedRepairStatus = 0xFF00000B;
// The repair status attribute's nickname, above the built-in range.
inline constexpr int kRepairStatusNickname = 61449;

struct BuiltInAttribute {
  int32_t nickname;       // treestore::kNoNickname for the stand-in's own rows
  const char16_t* name;
  uint32_t syntax;
  uint32_t flags;         // treestore::kSf* bits
  const char* oid;        // dotted text
  uint32_t fixedId;       // reserved attribute ID its values use, or 0
};

struct BuiltInClass {
  int32_t nickname;
  const char16_t* name;
  uint32_t flags;
  const uint32_t* rules[CIA_RULE_COUNT];  // nicknames, each list ended by 0xFFFFFFFF
  const char* oid;
  // Default ACL templates: trustee and attribute as nicknames or reserved
  // IDs, ended by a trustee 0xFFFFFFFF; null for none.
  const DSACL* templates = nullptr;
};

std::span<const BuiltInAttribute> BuiltInAttributes();
std::span<const BuiltInClass> BuiltInClasses();

// The reserved attribute ID a nickname stands for (232, 238, 61449), else 0.
uint32_t FixedAttributeOfNickname(int nickname);

// Bounds of a built-in attribute as a loader writes them: the row's when
// sized, else 0 and 0xFFFFFFFF.
void BuiltInBounds(const BuiltInAttribute& row, uint32_t* lower, uint32_t* upper);
// Flags of a loaded definition value: the row's, 1, and the bits the two
// syntax tests (slots 89 and 90) give the row's syntax.
uint32_t LoadedAttributeFlags(const BuiltInAttribute& row);
uint32_t LoadedClassFlags(const BuiltInClass& row);

// The row of a nickname (0 to 247), or null.
const BuiltInAttribute* BuiltInAttributeOf(int32_t nickname);
const BuiltInClass* BuiltInClassOf(int32_t nickname);

// The definition a loader writes for a row: name, nickname, loaded flags,
// syntax, bounds and encoded identifier (empty when the text does not encode).
treestore::AttributeDef LoadedAttributeDef(const BuiltInAttribute& row);
// The same for a class, its rule lists and templates mapped to the IDs of
// the definitions that hold their nicknames (reserved IDs as they are).
// *unresolved gets the number of members left out because no definition
// holds their nickname yet.
int LoadedClassDef(treestore::Schema& schema, const BuiltInClass& row, treestore::ClassDef* d,
                   int* unresolved);

// Records in the agent's layout. Index: the nickname (0 to 247) for rows
// with one, 248 + n for the n-th row without; DS_ERR_NO_SUCH_ENTRY for an
// index that holds none. Next: the row with the smallest nickname above
// `previous` (-1: the first); DS_ERR_NO_SUCH_ENTRY after the last.
int StaticAttrDef(int set, int index, const ATTRDEF** out);
int NextStaticAttrDef(int set, int previous, const ATTRDEF** out);
int StaticAttrDefCount(int set);
int StaticClassDef(int set, int index, const CLASSDEF** out);
int NextStaticClassDef(int set, int previous, const CLASSDEF** out);
int StaticClassDefCount(int set);

// Adds every built-in definition the set lacks, in one write. A definition
// of the same name without a nickname takes the row's nickname; one whose
// name or nickname is taken otherwise is left for the repair to report.
// The built-in definitions the set had (its nickname under its name) are
// aligned with the table as a repair would leave them: syntax, flags,
// bounds of unsized attributes, empty or broken identifiers, class rule
// lists and templates. Rows without a nickname and user definitions are
// left as they are.
// *added (may be null) gets the number of definitions created.
int InstallBuiltInSchema(treestore::Store& store, int* added = nullptr);

}  // namespace treeagent
