// Stands in for the HTTP stack module: the module loader calls its
// DHModuleInit and DHModuleExit, which record the load and the unload.
#include "recorder.h"
#include "tree/modules.h"

extern "C" __attribute__((visibility("default"))) int DHModuleInit(LMHandle, LMModuleRecord*) {
  HostRecAdd("load webspine");
  return 0;
}

extern "C" __attribute__((visibility("default"))) void DHModuleExit(void) {
  HostRecAdd("unload webspine");
}
