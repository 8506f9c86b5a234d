// The checks of a new tree name before a rename: a name at all, no adjacent
// underscores or spaces, none at either end, not the local tree's name, and
// no advertised tree's.
// A refusal is reported and ends the client's exchange.
//
// Thread-safety: the operation's worker only.
#pragma once

#include "tool.h"

namespace graftkit {

// 1 valid, 0 refused.
int ValidTreeName(publishMsg* channel, const char* newName);
// 0, or -1 when refused.
int CmnRenameValidateInputParameters(const char* newName, publishMsg* channel);
// 0 when no advertised tree has the name (case ignored); 1 when one has it
// or the test could not be made (then reported, and the operation is being
// cancelled).
int VerifyUniqueTreeName(publishMsg* channel, const char* newName);

}  // namespace graftkit
