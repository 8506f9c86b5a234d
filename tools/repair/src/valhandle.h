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

// The code of a saved position that names no value.
inline constexpr int kErrNoSavedValue = -641;

void SaveSMIValueH(NBValueH& value, VALHANDLE* out);
// Uses the entry and positions the value on the saved value; the agent's
// status.
int RestoreSMIValueH(NBEntryH* entry, NBValueH* value, const VALHANDLE& saved);

}  // namespace mendkit
