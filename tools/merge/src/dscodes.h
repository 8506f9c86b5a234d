// The directory codes the tool tests for or returns that the platform's
// headers leave unnamed. The others go by the platform's names: tree/codes.h
// (DS_ERR_*), tree/cia.h (CIA_ERR_*), tree/tkc.h (TKC_ERR_*), tree/protocol.h
// (TREE_ERR_BAD_API) and dirclient/servers.h.
#pragma once

#include "tree/codes.h"
#include "tree/tkc.h"

namespace graftkit {

enum : int {
  kDSErrSystemFailure = -632,
  kDSErrPreviousMoveInProgress = -637,
  kDSErrIncompatibleVersion = -666,
  kDSErrReplicaNotOn = -673,
  kDSErrTransportModified = -680,
  kDSErrFatal = -699,
};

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
