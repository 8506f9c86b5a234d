// A well-behaved plug-in whose file name holds "logger" (so the loader loads
// it first) and whose module name begins with a row of the version table.
#include <cstring>

#include "test_plugin.h"

namespace {
tvtest::TestPlugin g_plugin{"loggertest"};
}

extern "C" __attribute__((visibility("default"))) int32_t loggertestInit(
    Pmx_ModHandle_t*, const char* managerVersion, const char* const* offered, uint64_t* handle) {
  g_plugin.Journal(std::string("init:") + (offered != nullptr && offered[0] != nullptr ? offered[0] : "none"));
  if (std::strcmp(managerVersion, "1.0") != 0) return TVTOOL_INIT_VERSION_REFUSED;
  *handle = g_plugin.Register("loggertest");
  if (*handle == 0) return TVTOOL_INIT_REGISTER_FAILED;
  g_plugin.Subscribe();
  return TVTOOL_INIT_OK;
}

extern "C" __attribute__((visibility("default"))) int32_t loggertestDestroy(void) {
  g_plugin.Unsubscribe();
  g_plugin.Journal("destroy");
  return 0;
}
