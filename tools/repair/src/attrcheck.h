// The local schema check: the step that compares the schema partition with
// the agent's built-in definitions and repairs the differences (attribute
// definitions here, then the class definitions, then once per tool load the
// print-manager changes), and the attribute definition check with its
// loaders.
//
// Thread-safety: the repair worker only, inside a repair operation.
#pragma once

#include <cstdint>

#include "tree/cia.h"

namespace mendkit {

// The step: 0, the print-manager flag's value (1) when its changes were
// applied earlier in this tool load, or the abort flag when the tool was
// aborted on entry. The hook's form reports a stopped run with FailStep.
int CheckSchema();
int CheckSchemaHook();

// Passes A (non-present definitions), B (present ones) and C (missing
// built-ins) over the attribute-definition container.
void CheckAttrDef();

// Create a missing definition's entry (entered in the nickname table) and
// its value; `entry` is the caller's position, given back on return (the
// new entry's ID for the value loader). 0 or the error.
int LoadAttributeDefinitionObject(const ATTRDEF* def, uint32_t* entry);
int LoadAttributeDefinitionValue(const ATTRDEF* def, uint32_t* entry);
// Brings a stored value in line with the built-in record (syntax, bounds
// of an unsized attribute, and flags under the request's flag option).
int RebuildAttributeOpSchema(const ATTRDEF* def, uint32_t entry);

// The flags a definition value of the built-in record should hold.
uint32_t ExpectedAttributeFlags(const ATTRDEF* def);

}  // namespace mendkit
