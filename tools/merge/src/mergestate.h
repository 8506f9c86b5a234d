// Engine state the merge phases share: the source tree's root in dotted
// form, the running phase's progress step, and the partition that holds
// this server's own object, which the preparation finds and masters here.
//
// Thread-safety: only the worker of the one admitted operation uses them.
#pragma once

#include <cstdint>

#include "globals.h"

namespace graftkit {

inline constexpr int kTargetTreeNameUnits = 33;

extern uint16_t FullDotSourceTreeName[kDottedTreeUnits];
extern int MergeThrottleStep;
// Entry ID of the partition root directly below the tree root that holds
// this server's object (0: not found yet).
extern uint32_t LocalServerIDRootMostPartition;
// The target tree's name in UTF-16, set by the check phase.
extern uint16_t UnicodeTargetTreeName[kTargetTreeNameUnits];
// Set by the check phase when a container below the source root roots no
// partition (the preparation splits it off).
extern uint32_t SourceHasNonPartitionContainersInRoot;

}  // namespace graftkit
