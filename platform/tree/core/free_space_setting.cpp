// A test sets the free space the directory's tools see through the setting
// "q7r.test.freespace", so a precheck can be made to find too little room
// without filling a disk.
#include "free_space_setting.h"

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>

#include "pmx/pmx.h"
#include "tree/params.h"

namespace treefreespace {

void ApplyFreeSpaceSetting() {
  char value[32];
  if (GetParam("q7r.test.freespace", value, sizeof value) != 0 || value[0] == 0) {
    Pmx_DirSetFreeSpace(0, 0);
    return;
  }
  errno = 0;
  char* end = nullptr;
  unsigned long long bytes = std::strtoull(value, &end, 10);
  if (value[0] < '0' || value[0] > '9' || *end != 0 || errno == ERANGE) {
    std::fprintf(stderr, "q7r.test.freespace: \"%s\" is not a number of bytes; ignored\n", value);
    Pmx_DirSetFreeSpace(0, 0);
    return;
  }
  Pmx_DirSetFreeSpace(1, uint64_t(bytes));
}

}  // namespace treefreespace
