#include "core/module_state.h"

#include <atomic>

#include "kel/kel.h"

namespace {
// Written by the start before any subscription exists and by the stop after
// every subscription is gone; atomics keep the readers' loads well-defined.
std::atomic<Pmx_ModHandle_t*> g_module{nullptr};
std::atomic<Pmx_MemTag_t*> g_tag{nullptr};
std::atomic<KelObject*> g_bridge{nullptr};
}  // namespace

Pmx_ModHandle_t* MgrModuleHandle() { return g_module.load(); }
Pmx_MemTag_t* MgrMemTag() { return g_tag.load(); }
KelObject* MgrBridge() { return g_bridge.load(); }
int MgrOwnerTag() {
  static const int tag = KelNameToTag("TulvaneMgr");
  return tag;
}

void MgrSetModuleState(Pmx_ModHandle_t* module, Pmx_MemTag_t* tag, KelObject* bridge) {
  g_module.store(module);
  g_tag.store(tag);
  g_bridge.store(bridge);
}
