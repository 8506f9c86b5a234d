// A well-behaved tool plug-in: accepts version 1.0, registers the tool
// "goodtool" with one method and serves it until Destroy.
#include <cstring>

#include "test_plugin.h"

namespace {
tvtest::TestPlugin g_plugin{"goodtool"};
}

extern "C" __attribute__((visibility("default"))) int32_t goodtoolInit(
    Pmx_ModHandle_t*, const char* managerVersion, const char* const* offered, uint64_t* handle) {
  bool ok = tvtest::Offers(offered, "1.0") || std::strcmp(managerVersion, "1.0") == 0;
  g_plugin.Journal(std::string("init:") + (offered != nullptr && offered[0] != nullptr ? offered[0] : "none"));
  if (!ok) return TVTOOL_INIT_VERSION_REFUSED;
  g_plugin.RegisterMessageTable();
  *handle = g_plugin.Register("goodtool");
  if (*handle == 0) return TVTOOL_INIT_REGISTER_FAILED;
  g_plugin.Subscribe();
  return TVTOOL_INIT_OK;
}

extern "C" __attribute__((visibility("default"))) int32_t goodtoolDestroy(void) {
  g_plugin.Unsubscribe();
  g_plugin.Journal("destroy");
  return 0;
}
