/*
 * Defines the merge phases' shared state once; each value starts out zero or empty.
 */
#include "mergestate.h"

namespace graftkit {

uint16_t FullDotSourceTreeName[kDottedTreeUnits] = {0};
int MergeThrottleStep = 0;
uint32_t LocalServerIDRootMostPartition = 0;
uint16_t UnicodeTargetTreeName[kTargetTreeNameUnits] = {0};
uint32_t SourceHasNonPartitionContainersInRoot = 0;

}  // namespace graftkit
