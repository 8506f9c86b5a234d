// Renaming the tree from the server that holds the master replica of its
// root's partition, and telling every other server of the tree its new
// name. Every refusal and failure is reported and ends the client's
// exchange once; the local rename is one name-base transaction under the
// agent's exclusive lock.
//
// Thread-safety: the rename worker only.
#pragma once

#include <cstdint>

#include "tool.h"

namespace graftkit {

// The checks before a rename: 0 when the tree can be renamed to `newName`;
// -1 when refused (reported and ended). `context` is the client's login.
int prepareForRenameTree(const char* newName, int32_t* context, publishMsg* channel);
// The rename: -1 when the outcome was reported and ended, else a code for
// the worker to report.
int CmnDoRename(const char* newName, int32_t* context, publishMsg* channel);
// Tells the servers of `serverIDs` (0: a server without an address,
// skipped) the new name, through the next of `addressCount` addresses each.
int CmnTellServersNewTreeName(publishMsg* channel, const uint32_t* serverIDs,
                              uint32_t addressCount, char* const* addresses,
                              const uint16_t* newName);
// Verb 70 to the server of `referral`: the form naming this server first,
// the older forms with the name itself while it answers -683. The server's
// last answer.
int TellServerNewTreeName(const char* referral, const uint16_t* newName);

}  // namespace graftkit
