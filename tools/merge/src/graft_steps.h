// The graft check's tests, each reporting its own failure: the local tree
// may be grafted (one server, not "DNS"), the target server that will take
// it, both sides' versions, the local root's children under a Domain
// object, and the graft container's children against the local root.
//
// Thread-safety: the operation's worker only. Local reads take the agent's
// shared lock around each read; no lock is held across a request to a
// server or a wait.
#pragma once

#include <cstdint>

#include "tool.h"

namespace graftkit {

// The schema nickname of the class "Domain", under which a grafted root lives.
inline constexpr int kDomainNickname = 200;

// 1 (message 1) for a local tree named "DNS", else CheckWeAreSingleServer's
// result, a failure shown with message 330.
int CmnIsTreeGraftAllowed(publishMsg* channel);
// 0 when this server holds the tree root's partition and is the only server
// of its ring; -1 when not (message 61 and the end); a ring read's error
// (message 81).
int CheckWeAreSingleServer(publishMsg* channel);
// Moves TargetTreeContext onto a server of version 8500 or later holding
// the graft container; *serverName gets that server's full name in UTF-8
// (LocalAlloc; the caller frees it). 0 or an error (not reported).
int FindAcceptableTargetServerVersion(publishMsg* channel, int unused, char** serverName);
// Both trees' versions and the target server's verb 89 compatibility
// answer (*compatibility, -699 until a reply sets it). 0, -1 when a refusal
// was reported and ended, or a directory error.
int GraftCheckVersions(publishMsg* channel, int* compatibility);
// 0 when every present child of the local root may be contained by a
// Domain object; else the agent's answer, shown with message 360.
int CheckRootSubordinateContainment(publishMsg* channel);
// 0 when no child of the graft container has the local root's relative
// name (message 5) or creation stamp (message 30); -1 when one has
// (reported and ended); a directory error (not reported).
int CheckForUniqueNamesOfTargetContainerSubordinates(publishMsg* channel);

}  // namespace graftkit
