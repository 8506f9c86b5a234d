// Engine state the merge phases share: the source tree's root in dotted
// form, the running phase's progress step, and the partition that holds
// this server's own object, which the preparation finds and masters here.
//
// Thread-safety: only the worker of the one admitted operation uses them.
#pragma once

#include <cstdint>

#include "globals.h"

namespace graftkit {

extern uint16_t FullDotSourceTreeName[kDottedTreeUnits];
extern int MergeThrottleStep;
// Entry ID of the partition root directly below the tree root that holds
// this server's object (0: not found yet).
extern uint32_t LocalServerIDRootMostPartition;

}  // namespace graftkit
