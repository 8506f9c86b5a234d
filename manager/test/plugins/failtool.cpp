// A plug-in whose start fails after it registered its message table and its
// tool: Init returns 2 and leaves the registry record behind.
#include "test_plugin.h"

namespace {
tvtest::TestPlugin g_plugin{"failtool"};
}

extern "C" __attribute__((visibility("default"))) int32_t failtoolInit(
    Pmx_ModHandle_t*, const char*, const char* const*, uint64_t* handle) {
  g_plugin.Journal("init");
  g_plugin.RegisterMessageTable();
  *handle = g_plugin.Register("failtool");
  return TVTOOL_INIT_START_FAILED;
}

extern "C" __attribute__((visibility("default"))) int32_t failtoolDestroy(void) {
  g_plugin.Journal("destroy");
  return 0;
}
