// The binding to the server's module loader.
#include <atomic>

#include "tool.h"

namespace svckit {

namespace {

constexpr ModuleManager kServer{LMEnumModules, LMQueryModuleInfo, LMQueryModuleDependencies,
                                LMLoadModule,  LMUnloadModule,    LMSetModuleFlags};

std::atomic<const ModuleManager*> g_manager{&kServer};

}  // namespace

const ModuleManager& Host() { return *g_manager.load(); }

void SetModuleManager(const ModuleManager* manager) {
  g_manager.store(manager != nullptr ? manager : &kServer);
}

}  // namespace svckit
