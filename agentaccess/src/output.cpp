// The hosting tool's two output functions.
#include "agentaccess/attach.h"

namespace {
// Holds two output callbacks that start as do-nothing functions; passing null to SetAccessOutput
// restores those, so the getters never return null.
void NoXmit(int, const char*, ...) {}
void NoDebug(const char*, const char*, ...) {}
AccessXmitFn xmitFn = NoXmit;
AccessDebugFn debugFn = NoDebug;
}  // namespace

void SetAccessOutput(AccessXmitFn xmit, AccessDebugFn debug) {
  xmitFn = xmit ? xmit : NoXmit;
  debugFn = debug ? debug : NoDebug;
}
AccessXmitFn AccessXmit() { return xmitFn; }
AccessDebugFn AccessDebug() { return debugFn; }
