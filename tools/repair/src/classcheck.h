// The class half of the local schema check: the class nickname pass, the
// class definition check, and the rule-list work they do on each class
// (validation of the five rule lists, completion of containment from the
// list of container classes).
//
// Every write is made in a schema transaction under the exclusive lock; the
// functions that the check calls with the shared lock held give it back on
// return. Class definition values are read against their real size: counts
// that do not fit the value are never followed past its end.
//
// Thread-safety: the repair worker only, inside the local repair.
#pragma once

#include <cstdint>
#include <vector>

#include "agentaccess/namebase.h"
#include "schemacheck.h"
#include "tree/cia.h"

namespace mendkit {

inline constexpr uint32_t kClassValueFlags = 8;
// The largest class definition value the check builds.
inline constexpr uint32_t kClassValueLimit = 3072;
inline constexpr uint32_t kClassValueHeader = 60;

// Class flags of a definition value.
inline constexpr uint32_t kClassContainer = 0x4;
inline constexpr uint32_t kClassAuxiliary = 0x200000;
inline constexpr uint32_t kClassOperational = 0x400000;

// Advanced option bits: repair class flags, repair and add default ACLs.
inline constexpr uint32_t kAdvModFlags = 0x20;
inline constexpr uint32_t kAdvModACLs = 0x80;

// The tool's advanced-mode word; 100 leaves containment as it is.
extern int32_t advancedMode;
inline constexpr int32_t kAdvancedModeNoContainment = 100;

// The two passes, run one after the other by the schema check.
void GetClassNicknames();
void CheckClassDef();

// Creates the entry of a missing built-in class with its store record: 0,
// 5 when the nickname's slot already held an ID, or the agent's error.
int LoadClassDefObjects(const CLASSDEF* def);
// Writes the missing value of a built-in class entry: 0 or the error.
int LoadClassDefAttributes(const CLASSDEF* def, uint32_t entryID);
// Brings a built-in class's value in line with its record (value: the
// handle on the stored value, repositioned on return).
int RebuildClassOpSchema(const CLASSDEF* def, NBEntryH& entry, NBValueH& value);

// Size in bytes of a class definition value from its own counts (0 for a
// value shorter than its header).
uint64_t ClassValueSize(const void* value, unsigned long size);
// An entry's class definition value as whole words, at least the header's
// (zero-filled past the stored bytes); *size the stored size.
int ReadClassValue(NBEntryH& entry, NBValueH& value, std::vector<uint32_t>& words,
                   unsigned long* size);
// The message number of a rule's name (784 for an unknown rule).
unsigned RuleNameMessage(unsigned rule);

// The container classes that the walk may add to containment rules (an ID
// list, freed with DMFree): 0, -150, -750 or the store's status.
int GetContainerClassList(unsigned int** list);
// Drops the IDs of a class's rule lists that may not stand there and
// rewrites the value once (a new time stamp when `stamp` is nonzero).
int ValidateRuleIDs(unsigned int classID, int stamp);
// Adds the containers that a class deriving from Top lacks to its rule;
// shrinks `containers` when one turns out not to be a container.
int UpdateRuleList(unsigned int* containers, RULE_TYPE rule, unsigned int classID);
// Every class whose rule holds `id`.
int GetClassListWithValueInRule(unsigned int** list, RULE_TYPE rule, unsigned int id);

}  // namespace mendkit
