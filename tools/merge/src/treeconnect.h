// The tree connections of the merge, graft and rename engines: the client's
// own context on the local tree checked for the right to change its root,
// a login to the local tree under a user the request names, the login to
// the target tree, and the test that this server holds the master replica
// of the tree root's partition. Each gives 0 or a directory code; -672 when
// the user lacks the right (writing the root's ACL).
//
// Thread-safety: the operation's worker only. Local reads take the agent's
// shared lock; no lock is held across a request to a server.
#pragma once

#include <cstdint>

#include "globals.h"
#include "tool.h"

namespace graftkit {

// "." + tree name + "." (a name cut to what the buffer holds).
void Dotted(const uint16_t* treeName, uint16_t (&out)[kDottedTreeUnits]);

// The context (the client's) moved to the local tree's root on this
// server's referral, authenticated, and its right tested.
int ValidateSourceTreeContext(publishMsg* channel, const uint16_t* treeName, int32_t* context);
// A new context in *context, logged in to the local tree as `user` (UTF-8;
// a name over its limit is reported and ends the exchange: -1) with the
// password, standing on the tree root with its right tested. Nothing is
// kept when a step fails (*context -1).
int ConnectToLocalTree(publishMsg* channel, const uint16_t* treeName, int32_t* context,
                       const char* user, const char* password);
// TargetTreeContext logged in to the target tree (TargetTreeName,
// TargetTreeUserDN, TargetTreeUserPW) on its root's master, and
// TargetServerRootID; FullDotTargetTreeName must hold the dotted name.
int ConnectToTargetTree(publishMsg* channel);
// Takes back the subordinate reference that the server of TargetTreeContext
// made for a join or graft that will not follow: the pending join or graft
// at `partitionRoot` (an entry ID on that server) is ended, which undoes the
// target's half; any other operation of that partition goes on. Sent
// whatever the abort flag says; 0, or the server's code (-735 when nothing
// is pending there any more).
int UndoTargetReference(uint32_t partitionRoot);
// The same, and when the target still holds the reference, the line that
// says so (message 766 with the code). Its result.
int TakeBackTargetReference(publishMsg& channel, uint32_t partitionRoot);
// 0 when this server holds the master of the tree root's partition (after
// SetupRootID); else message 70 naming the server that does, one end, -1;
// a failed look-up's code when it could not be told (not reported).
int CheckWeAreRootServer(publishMsg* channel);

// Which tree a login that failed was to.
enum class LoginTree { kSource, kTarget };
// The alert of a failed login by its code: the user not found, the
// password refused, or any other failure.
unsigned LoginFailureMessage(LoginTree tree, int st);

}  // namespace graftkit
