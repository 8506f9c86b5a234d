// Where files named by remote clients may lie.
//
// Remote clients may have the server read and write backup sets, their logs
// and restores only inside the backup directory ("q7r.backup.dir"), and name
// roll-forward log directories there or in the "rfl" folder of the local
// agent's data directory ("q7r.agent.datadir"); the rest of the data
// directory is never theirs. Paths are taken as the file system would reach
// them: symbolic links are followed as far as the path exists, ".." is taken
// after them, and a symbolic link that leads nowhere counts as outside
// (creating a file through it would create it wherever it points). A path
// that names a directory itself lies inside it. The answers hold for the
// file system as it was at the call. Thread-safe.
#pragma once
#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

enum {
  TREE_PATH_OUTSIDE = 0,
  TREE_PATH_BACKUP_DIR = 1, /* inside "q7r.backup.dir" */
  TREE_PATH_DATA_DIR = 2,   /* inside "q7r.agent.datadir", not in its "rfl" */
  TREE_PATH_RFL_DIR = 3     /* inside "rfl" of "q7r.agent.datadir" */
};

/* Sets *area to one of the values above. The data directory comes first
   when the backup directory holds it: its files are never a client's.
   Returns 0, or DS_ERR_BAD_ARGUMENT for a null argument or a path that is
   empty or not absolute. */
int TreeClientPathArea(const char* path, uint32_t* area);

/* The absolute path as the file system reaches it (no links left in it),
   into out (size bytes with the NUL). Returns 0; DS_ERR_BAD_ARGUMENT for a
   null argument, an empty or relative path, a link that leads nowhere or in
   a circle, or a component that is no directory; DS_ERR_BUFFER_TOO_SMALL. */
int TreeClientPathResolve(const char* path, char* out, size_t size);

/* Sets *below to 1 when path lies inside directory (both absolute, both
   taken as the file system reaches them), else 0. Returns 0 or
   DS_ERR_BAD_ARGUMENT as TreeClientPathArea. */
int TreeClientPathBelow(const char* path, const char* directory, uint32_t* below);

#ifdef __cplusplus
}
#endif
