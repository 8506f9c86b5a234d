// The allocation that stops a run when memory is out.
#include "agentaccess/attach.h"
#include "agentaccess/helpers.h"
#include "tree/dsutil.h"

void* FAlloc(unsigned int size) {
  void* p = DMAlloc(size);
  if (!p) {
    AccessXmit()(13, "d", int(size));
    QuitNow = 1;
  }
  return p;
}
