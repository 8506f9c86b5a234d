// Where files named by remote clients may lie.
//
// Remote clients may have the server read and write backup sets, their logs
// and restores only inside the backup directory ("q7r.backup.dir") and the
// local agent's data directory ("q7r.agent.datadir"). TreeClientPathArea
// tells which of the two a path lies in, as the file system would reach it:
// symbolic links are followed as far as the path exists, ".." is taken
// after them, and a symbolic link that leads nowhere counts as outside
// (creating a file through it would create it wherever it points). A path
// that names the directory itself lies inside it. The answer holds for the
// file system as it was at the call. Thread-safe.
#pragma once
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

enum {
  TREE_PATH_OUTSIDE = 0,
  TREE_PATH_BACKUP_DIR = 1, /* inside "q7r.backup.dir" */
  TREE_PATH_DATA_DIR = 2    /* inside "q7r.agent.datadir" */
};

/* Sets *area to one of the values above (the backup directory first, when
   one lies inside the other). Returns 0, or DS_ERR_BAD_ARGUMENT for a null
   argument or a path that is empty or not absolute. */
int TreeClientPathArea(const char* path, uint32_t* area);

#ifdef __cplusplus
}
#endif
