// The directory codes the tool tests for that the platform's headers leave
// unnamed (their names are shared with the other tools), and the target's
// answers the tool tests for as a group.
#pragma once

#include "tree/codes.h"
#include "tree/tkc.h"
#include "tvregistration/dscodes.h"

namespace graftkit {

using tvreg::kDSErrFatal;
using tvreg::kDSErrIncompatibleVersion;
using tvreg::kDSErrPreviousMoveInProgress;
using tvreg::kDSErrReplicaNotOn;
using tvreg::kDSErrSystemFailure;
using tvreg::kDSErrTransportModified;
// No server of the tree (or the one named) answers.
constexpr int kDSErrUnreachable = -625;

// The target's partition busy in one way or another (its replica not on, a
// move under way): worth waiting for.
constexpr bool TargetPartitionBusy(int st) {
  return st == DS_ERR_BUSY || st == kDSErrReplicaNotOn || st == kDSErrPreviousMoveInProgress;
}

// The target's answers to a tree operation that say it cannot take part now
// (busy, no rights, an incompatible version): the user is told the code's
// message and the operation ends, rather than failing with the code.
constexpr bool TargetRefusesForNow(int st) {
  return TargetPartitionBusy(st) || st == TKC_ERR_NO_ACCESS || st == kDSErrIncompatibleVersion;
}

}  // namespace graftkit
