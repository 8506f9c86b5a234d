// The graft's check phase and the check-only request's body: the local tree
// is a single-server tree that may live below the target's container.
// Nothing changes.
//
// Thread-safety: the operation's worker only.
#pragma once

#include "tool.h"

namespace graftkit {

// The whole check phase; *serverName gets the chosen target server's full
// name (LocalAlloc; the caller frees it). 0 when every test passed.
int GraftCheck(int* timeResult, int* passed, int* stop, unsigned unused, char** serverName,
               publishMsg* channel);

// The check-only request's body: input checks, the phase titles and
// GraftCheck. 0, 1 (an input refused, reported) or the check's result.
int prepareForGraftTree(publishMsg* channel, char** serverName);

}  // namespace graftkit
