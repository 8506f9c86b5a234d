/*
 * Supplies the registry that does nothing and the global pointer to its one instance, which
 * creation fills only when it is null and deletion sets back to null, so either can be repeated.
 */
#include "registry.h"

#include <new>

namespace graftkit {

CGRFRegistry* g_pRegistry = nullptr;

uint32_t CGRF_Registry::closeKey(GRFRegKey) { return 0; }

uint32_t CGRF_Registry::createKeyEx(GRFRegKey, const char*, uint32_t, const char*,
                                    GRFRegOpenOptions, uint32_t, const void*, GRFRegKey*,
                                    uint32_t*) {
  return 0;
}

uint32_t CGRF_Registry::setValueEx(GRFRegKey, const char*, uint32_t, GRFRegDataType, const void*,
                                   uint32_t) {
  return 0;
}

int createGlobalCommonObjects() {
  // The nothrow form turns a memory shortage into -150 instead of an exception.
  if (g_pRegistry == nullptr) g_pRegistry = new (std::nothrow) CGRF_Registry;
  return g_pRegistry != nullptr ? 0 : -150;
}

void deleteGlobalCommonObjects() {
  delete g_pRegistry;
  g_pRegistry = nullptr;
}

}  // namespace graftkit
