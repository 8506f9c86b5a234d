// A plug-in that starts well but exports no Destroy function, so it can never
// be unloaded. Built into a tools directory of its own.
#include "test_plugin.h"

namespace {
tvtest::TestPlugin g_plugin{"stubborntool"};
}

extern "C" __attribute__((visibility("default"))) int32_t stubborntoolInit(
    Pmx_ModHandle_t*, const char*, const char* const*, uint64_t* handle) {
  g_plugin.Journal("init");
  *handle = g_plugin.Register("stubborntool");
  if (*handle == 0) return TVTOOL_INIT_REGISTER_FAILED;
  g_plugin.Subscribe();
  return TVTOOL_INIT_OK;
}
