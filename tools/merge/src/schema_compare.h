// The schema comparison of two trees before a merge or a graft: the class
// and attribute definitions of both trees read over the directory protocol
// (verbs 15 and 12), what never counts dropped, every definition equal on
// both sides removed; what is left differs.
//
// Thread-safety: the operation's worker only; no agent lock is taken. Every
// record, array and name is tracked memory (LocalAlloc).
#pragma once

#include <cstdint>
#include <span>

#include "tool.h"

namespace graftkit {

inline constexpr int kWireNameUnits = 33;  // at most 66 bytes on the wire
inline constexpr int kIdentifierBytes = 32;
inline constexpr int kRuleLists = 5;  // super, containment, naming, mandatory, optional
inline constexpr int kContainmentRule = 1;
inline constexpr int kOptionalRule = 4;
inline constexpr uint32_t kClassSyntax = 0xFFFFFFFFu;

struct WireRule {
  int32_t count;
  uint16_t** names;
};

struct WireTemplate {
  uint16_t* entryName;
  uint16_t* attributeName;
  uint32_t privileges;
};

struct WireTemplates {
  int32_t count;
  WireTemplate* entries;
};

// One class or attribute definition as a tree sends it; a list of one kind
// is linked newest first.
struct WireSchema {
  WireSchema* next;
  uint32_t flags;
  uint16_t name[kWireNameUnits];
  uint8_t identifier[kIdentifierBytes];  // the first 32 bytes, zero-filled
  uint32_t syntax;                       // kClassSyntax for a class
  uint32_t lower;
  uint32_t upper;
  WireRule rules[kRuleLists];  // classes only
  WireTemplates templates;     // classes only
};

// A definition whose flag bits `ignored` do not count beside the ones that
// never count.
struct FlagException {
  const char16_t* name;
  uint32_t ignored;
};

inline constexpr uint32_t kClassBitsNeverCounted = 0x11C;
inline constexpr uint32_t kAttributeBitsNeverCounted = 0x3F93C;
std::span<const FlagException> ClassExceptions();
std::span<const FlagException> AttributeExceptions();

// The merge check's steps: each reports progress "of 9" (the step counter
// is mergestate.h's MergeThrottleStep).
inline constexpr int kMergeSteps = 9;

// A copy of the name with its terminator, in tracked memory; null when
// memory is short.
uint16_t* unidup(const uint16_t* name);
void FreeWireSchema(WireSchema* record);
// Frees the whole list and leaves its head null.
void FreeWireSchemaList(WireSchema** list);

// The definitions of the context's tree: 0 and the list, or the error with
// the list freed. A reply larger than the buffer starts the read again in a
// buffer of twice the size, up to 1 MiB.
int BuildClassList(int32_t context, WireSchema** list);
int BuildAttributeList(int32_t context, WireSchema** list);

// Drops "[Anything]" and "[Nothing]".
void RemoveSpeicalSchema(WireSchema** list);
// Removes from both lists every definition equal on both sides; what
// stays holds only the rule entries and templates that differ. 0.
int RemoveWireSchemaDups(WireSchema** source, WireSchema** target);

// A class read from a tree: an auxiliary class ("Auxiliary Class Flag"
// optional) loses its containment; entries repeated in a rule list, case
// aside, go.
void CheckAuxClass(WireSchema* record);
void RemoveDuplicateRules(WireSchema* record);
// Removes entry `index` of rule list `rule` and closes the gap.
void FreeRule(WireSchema* record, int rule, int index);
// 1 when entry `index` of rule list `rule` is "Tree Root", "[Anything]" or
// "[Nothing]" in the containment list, else 0.
int CheckSchemaWithExceptions(const WireSchema* record, int rule, int index);
// 1 when the flags count as equal: the same, the same without the bits
// that never count, or (for a name of the table) without the row's bits too.
int CheckFlagsWithExceptions(const uint16_t* name, uint32_t a, uint32_t b, uint32_t neverCounted,
                             std::span<const FlagException> exceptions);

// Reads both trees' schemas (the source tree's context SourceTreeContext,
// the target tree's `targetContext`) and compares them. *differ is 1 when
// a difference remains: message 247 and the end are then published. 0 when
// the comparison ran, whatever it found, else the first error (nothing
// published for it). `graft` does not change the comparison.
int CompareSchemas(publishMsg* channel, int* differ, int graft, int32_t targetContext);

}  // namespace graftkit
