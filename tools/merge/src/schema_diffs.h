// What the schema comparison leaves, shown and merged: a dump of the lists
// under the debug switch, a report of the one-sided and the differing
// definitions, and a merge of the attribute definitions into the target
// tree. No request calls them: the comparison only says that the schemas
// differ (message 247).
//
// The merge writes through the local agent, as the schema tool's import
// does: the directory protocol has no verb that defines an attribute, so
// the target tree must be the local server's. It takes in what the source
// tree has and only widens (bounds, multiple values), so no value the
// target holds falls outside its definition afterwards.
//
// Thread-safety: the operation's worker only, as the comparison. Lists are
// those of schema_compare.h, in tracked memory.
#pragma once

#include "schema_compare.h"
#include "tool.h"

namespace graftkit {

// Under EnableDebugTool only: the record (or every record of the list) as
// debug replies, one line for the definition and one for each rule entry
// and template.
void DumpWireSchema(publishMsg& channel, const WireSchema* record);
void DumpWireSchemaList(publishMsg& channel, const WireSchema* list);
// The pause between screens of the dump: no console waits here.
void WaitScreen();

// Moves every record of `source` that `target` also has (the name, case
// aside) and that record to `sourceDiffs` and `targetDiffs`, pairs in the
// same places, so that what stays in `source` and `target` is one-sided.
// 0.
int BuildSchemaDiffsList(WireSchema** source, WireSchema** target, WireSchema** sourceDiffs,
                         WireSchema** targetDiffs);

// One line per record: messages 432 and 433 (a class of the source or the
// target tree), 434 and 435 (an attribute). 0 or the first publishing error.
int ShowUniqueWireSchemas(publishMsg& channel, const WireSchema* list, unsigned messageID);
// Per pair of BuildSchemaDiffsList's lists: the definition's line, each
// side's flags and identifier (and an attribute's syntax and bounds), and
// the rule entries and templates only one side has. 0 or the first
// publishing error.
int ShowClassDiffs(publishMsg& channel, const WireSchema* sourceDiffs,
                   const WireSchema* targetDiffs);
int ShowAttributeDiffs(publishMsg& channel, const WireSchema* sourceDiffs,
                       const WireSchema* targetDiffs);

// The attribute definitions of the source list written into the target
// tree (the local one) in one schema transaction: one the target lacks is
// defined as the source has it; one the target has gets the source's
// identifier, the flags of both (single-valued only when both are), the
// lower of the lower bounds and the higher of the upper bounds; a line
// each (messages 453, 455). One whose syntax differs is reported (message
// 452) and left. 0, or the first error with nothing written (reported
// with message 468; -1 for a cancel).
int MergeAttributeDiffs(publishMsg& channel, const WireSchema* sourceAttributes);
// The four lists as the comparison leaves them: the report (the one-sided
// definitions, then the pairs that differ), then the source's attribute
// definitions merged into the target tree (the local one); a class
// difference is only shown. The lists keep every record, in another
// order. 0, the first publishing error, or MergeAttributeDiffs's.
int MergeSchemaDifferences(publishMsg& channel, WireSchema** sourceClasses,
                           WireSchema** sourceAttributes, WireSchema** targetClasses,
                           WireSchema** targetAttributes);

}  // namespace graftkit
