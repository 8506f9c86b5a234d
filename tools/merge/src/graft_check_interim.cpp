// interim: replaced by the graft check
#include <cstring>

#include "agentaccess/helpers.h"
#include "globals.h"
#include "graft_check.h"
#include "names.h"
#include "resources.h"
#include "tree/tkc.h"
#include "treeconnect.h"
#include "treehelpers.h"

namespace graftkit {

// Connects to the target tree and returns the name of the server reached. It builds the dotted
// tree name first, then logs in, and converts the server's name into memory that the caller frees.
int prepareForGraftTree(publishMsg* channel, char** serverName) {
  constexpr unsigned kInterimFile = 53;
  *serverName = nullptr;
  SetupRootID(channel);
  uint16_t tree[kTreeNameUnicodeBytes / 2] = {0};
  int size = kTreeNameUnicodeBytes;
  if (utf8ToUnicodeTargetTreeName(channel, TargetTreeName, &size, tree) != 0) return -1;
  size_t n = 0;
  FullDotTargetTreeName[n++] = u'.';
  // The limit keeps two places free: a name of 32 units fills 1 to 32, the closing dot goes to 33
  // and the terminator to 34.
  for (size_t i = 0; tree[i] != 0 && n + 2 < kDottedTreeUnits; ++i) {
    FullDotTargetTreeName[n++] = tree[i];
  }
  FullDotTargetTreeName[n++] = u'.';
  FullDotTargetTreeName[n] = 0;
  if (int st = ConnectToTargetTree(channel)) return st;
  uint16_t name[TKC_NAME_BYTES / 2] = {0};
  if (int st = TKCGetServerName(TargetTreeContext, name, sizeof name, nullptr, nullptr)) return st;
  if (int st = LocalAlloc(reinterpret_cast<void**>(serverName), TKC_NAME_BYTES * 2,
                          GRF_TAG(kInterimFile))) {
    return st;
  }
  return CUnicodeToLocal(0, name, TKC_NAME_BYTES * 2, *serverName);
}

}  // namespace graftkit
