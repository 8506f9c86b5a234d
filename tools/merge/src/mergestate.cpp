#include "mergestate.h"

namespace graftkit {

uint16_t FullDotSourceTreeName[kDottedTreeUnits] = {0};
int MergeThrottleStep = 0;
uint32_t LocalServerIDRootMostPartition = 0;

}  // namespace graftkit
