// The saved position of one attribute value: a value handle does not
// survive a change of the agent lock, so a repair notes the value by its
// entry, attribute and creation stamp and finds it again under the new lock.
//
// Thread-safety: the caller holds the agent lock for both calls.
#pragma once

#include <cstdint>

#include "agentaccess/namebase.h"

namespace mendkit {

struct VALHANDLE {
  uint32_t entryID;
  uint32_t attrID;
  TIMESTAMP cts;
};

void SaveSMIValueH(NBValueH& value, VALHANDLE* out);
// Uses the entry and positions the value on the saved value; the agent's
// status, or DS_ERR_INVALID for a saved position that names no value.
int RestoreSMIValueH(NBEntryH* entry, NBValueH* value, const VALHANDLE& saved);

}  // namespace mendkit
