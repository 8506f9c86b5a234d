// The configuration store tells the free space figure when its setting may
// have changed.
#pragma once

namespace treefreespace {

// Reads "q7r.test.freespace" (bytes, decimal) and sets libpmx's free space
// figure to it; unset, the figure is measured again. A value that is not a
// whole number of bytes is logged and leaves the figure measured.
void ApplyFreeSpaceSetting();

}  // namespace treefreespace
