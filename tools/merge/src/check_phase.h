// The merge's check phase and the check-only request's body: both trees
// logged in and compared, nothing changed. On success both contexts stay
// logged in for the phases that follow.
//
// Thread-safety: the operation's worker only.
#pragma once

#include "tool.h"

namespace graftkit {

// The whole check phase: 0 when the trees can be merged, -1 when a failure
// was reported and the exchange ended.
int MergeCheck(publishMsg* channel, int* key, int* passed, int* stop);

// The request's target names and password: 0, 1 (refused and reported, the
// exchange not ended) or -1 (a conversion failed, reported and ended).
int MergeProcValidateInputParameters(char* targetTreeName, char* targetUser,
                                     char* targetPassword, int* key, publishMsg* channel);

// The check-only request's body: the root, the input, the phase titles and
// MergeCheck.
int prepareForMergeTree(publishMsg* channel);

}  // namespace graftkit
