// interim: replaced by the check phase

#include "agentaccess/helpers.h"
#include "check_phase.h"
#include "globals.h"
#include "merge_checks.h"
#include "mergestate.h"
#include "output.h"
#include "tree/tkc.h"
#include "treeconnect.h"
#include "treehelpers.h"

namespace graftkit {

// Writes both tree names in dotted form into the globals, then opens the source context, connects
// to the target and compares the clocks, stopping at the first error.
int prepareForMergeTree(publishMsg* channel) {
  SetupRootID(channel);
  const uint16_t* source = GetAgentTree();
  size_t n = 0;
  FullDotSourceTreeName[n++] = u'.';
  // The bound keeps two units free for the closing dot and the terminator, so a longer name is
  // cut; ACME becomes .ACME. with its zero.
  for (size_t i = 0; source[i] != 0 && n + 2 < kDottedTreeUnits; ++i) {
    FullDotSourceTreeName[n++] = source[i];
  }
  FullDotSourceTreeName[n++] = u'.';
  FullDotSourceTreeName[n] = 0;
  n = 0;
  FullDotTargetTreeName[n++] = u'.';
  for (size_t i = 0; TargetTreeName[i] != '\0' && n + 2 < kDottedTreeUnits; ++i) {
    FullDotTargetTreeName[n++] = static_cast<unsigned char>(TargetTreeName[i]);
  }
  FullDotTargetTreeName[n++] = u'.';
  FullDotTargetTreeName[n] = 0;
  int st = ValidateSourceTreeContext(channel, source, &SourceTreeContext);
  if (st == 0) st = ConnectToTargetTree(channel);
  int key = 0;
  int outOfSync = 0;
  // Needs the target context, so it runs only after the connection succeeded.
  if (st == 0) st = ServersAreCloseInTime(channel, &key, &outOfSync, 0, TargetTreeContext);
  if (st == 0) return 0;
  TellError(*channel, st, 383, true);
  return -1;
}

}  // namespace graftkit
