// The repair tool's use of the schema change engine: the engine's hooks for
// this tool (the abort flag as cancellation, no progress lines, the
// name-base transaction at each write, the module-wide test for definition
// adds, re-pointing after a rule removal), the tables only this tool has,
// and the operations that apply them.
//
// Thread-safety: the hooks are set once at the tool's start; the operations
// run on the repair worker under the tool's operation gate. The module words
// live as long as the tool is loaded.
#pragma once

#include <cstdint>
#include <vector>

#include "schemaengine/engine.h"

namespace mendkit {

// Set by OtherSchemaChanges on a root server: the print-manager changes are
// then not applied again while the tool stays loaded.
extern int32_t PrintManagerFlag;

// The tables only this tool has.
extern const CLASSCHANGE groupWareTable[];
extern const CLASSCHANGE printManagerClassTable[];
extern const ATTRCHANGE printManagerAttrTable[];
// Message numbers of the rule names, by rule (index 5: unknown).
extern const unsigned SchRules[6];

// A built-in class's rule list (entry IDs) as this tool's own class changes
// leave it: the members the print-manager table removes from that rule of
// the class named `className` (the built-in record's name) gone, those it
// adds there appended. The operational rebuild compares with this, so that
// one schema check never puts back what its last part moved. The caller
// holds the lock; a member not found changes nothing.
void ApplyOwnClassChanges(const uint16_t* className, unsigned rule, std::vector<uint32_t>& ids);

// The engine's hooks of this tool, and setting them (at the tool's start).
EngineHooks RepairEngineHooks();
void SetRepairEngineHooks();

// The operations. OtherSchemaChanges is the schema check's last part; the
// others are entry points nothing in the tool calls.
void OtherSchemaChanges();
void UpdateSchemaPostCVX5();
void InstallPostCVX5();
void GroupWareCorrection();
void UpdateAuditFileObject();
// Adds the domain class to the containment of every container class that
// lacks it, on a root server; a failure counts one error.
void AddCircularContainment();
// Rule validation of one class: IDs that do not belong in its rules are
// dropped and the class rewritten. 0 or the error.
int ValidateRuleIDsWithTS(unsigned int classID);

// The container classes to check for circular containment, as IDs ended by
// 0xFFFFFFFF (freed with std::free): 0, 1 when the repair is being
// cancelled, or the error.
int GetContainerList(unsigned int** list);
// Re-creates each listed class whose containment lacks the domain class (or,
// for the domain class, the nothing pseudo class), each write its own
// transaction; *changed is 1 once one is written. The caller holds the
// shared lock; the lock is given up at the end. 0 or the error.
int ModifyContainment(const unsigned int* list, int* changed);
// The class definitions flagged as containers, as IDs ended by 0xFFFFFFFF:
// 0, -731 for a value without data, -750 when cancelled.
int GatherSchemaList(unsigned int** list);
// Adds the IDs the class's rule lacks, in one write: 0 or the error.
int AddMultipleIDsToRuleList(const unsigned int* ids, RULE_TYPE rule, unsigned int classID);

}  // namespace mendkit
