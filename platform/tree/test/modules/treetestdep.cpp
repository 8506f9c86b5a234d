// A module that other test modules load; it reports its start and stop.
#include "tree/modules.h"

extern "C" void TreeTestRecord(const char* event);  // the test program's

extern "C" int DHModuleInit(LMHandle, LMModuleRecord*) {
  TreeTestRecord("dep init");
  return 0;
}

extern "C" void DHModuleExit(void) { TreeTestRecord("dep exit"); }
