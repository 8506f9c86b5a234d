// What a swap of the live set owes, whoever comes after it (the restore
// itself, a later restore, the operator, a restart after a kill):
// - the roll-forward log chain's reset: the restored set starts a chain of
//   its own. Recorded in the interface's state file with the swap and done
//   at the first load of the state after it (SettleChain), before any log
//   is brought up to the live set;
// - a pull of what the servers of its rings hold (the schema first, then
//   each partition), so that a restored server answers what its ring holds
//   before the next round: recorded before the swap, run at the next open
//   of the directory and dropped once it ran.
//
// Thread-safety: OwePull and RunOpenDuties are callable from any thread
// that holds no lock of the directory (StateLock is taken inside);
// SettleChain is called with StateLock held.
#pragma once

#include <string>

#include "state.h"
#include "treestore/datadir.h"

namespace treebkr {

// Does the chain reset `state` owes (chainOwed) and saves it: when the
// restored set "AXR" is gone the swap happened and the live set starts its
// chain at its mark; when it is still there the swap never happened (a kill
// before it) and the swap's duties go. LoadState calls it.
int SettleChain(const std::string& dataDir, State* state);

// Records (owed) or drops the pull in the data directory's state.
int OwePull(treestore::DataDir& dir, bool owed);

// Runs what the local directory's last swap owes, when the directory is open;
// nothing when nothing is owed. The agent calls it at each open.
void RunOpenDuties();

}  // namespace treebkr
