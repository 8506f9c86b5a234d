// A plug-in that accepts only a manager of version 9.9: it refuses this one.
#include <cstring>

#include "test_plugin.h"

namespace {
tvtest::TestPlugin g_plugin{"oldtool"};
}

extern "C" __attribute__((visibility("default"))) int32_t oldtoolInit(
    Pmx_ModHandle_t*, const char* managerVersion, const char* const* offered, uint64_t*) {
  g_plugin.Journal("init");
  if (!tvtest::Offers(offered, "9.9") && std::strcmp(managerVersion, "9.9") != 0)
    return TVTOOL_INIT_VERSION_REFUSED;
  return TVTOOL_INIT_START_FAILED;
}

extern "C" __attribute__((visibility("default"))) int32_t oldtoolDestroy(void) {
  g_plugin.Journal("destroy");
  return 0;
}
