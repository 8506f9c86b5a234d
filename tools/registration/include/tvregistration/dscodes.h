// The directory codes that tools test for or return and that the platform's
// headers leave unnamed, named once for all of them. The others go by the
// platform's names: tree/codes.h (DS_ERR_*), tree/cia.h (CIA_ERR_*),
// tree/tkc.h (TKC_ERR_*), tree/protocol.h and dirclient/servers.h
// (TREE_ERR_*), tree/agent.h (DDS_ERR_*) and agentaccess/attach.h
// (ACCESS_ERR_*).
#pragma once

namespace tvreg {

enum : int {
  kDSErrSystemFailure = -632,
  kDSErrPreviousMoveInProgress = -637,
  kDSErrIncompatibleVersion = -666,
  kDSErrReplicaNotOn = -673,
  kDSErrTransportModified = -680,
  kDSErrFatal = -699,
};

}  // namespace tvreg
