// What a swap of the live set owes the directory's next open: a pull of
// what the servers of its rings hold (the schema first, then each
// partition), so that a restored server answers what its ring holds before
// the next round, whoever opens the directory after the swap (the restore
// itself, a later restore, the operator, a restart after a kill). The duty
// lives in the interface's state file, recorded before the swap and
// dropped once the pull ran.
//
// Thread-safety: callable from any thread that holds no lock of the
// directory; StateLock is taken inside.
#pragma once

#include "treestore/datadir.h"

namespace treebkr {

// Records (owed) or drops the pull in the data directory's state.
int OwePull(treestore::DataDir& dir, bool owed);

// Runs what the local directory's last swap owes, when the directory is open;
// nothing when nothing is owed. The agent calls it at each open.
void RunOpenDuties();

}  // namespace treebkr
