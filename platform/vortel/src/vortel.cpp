// libvortel: started and stopped by the host module; it offers nothing else.
// vortelInit hands out the module's one object (never null); vortelDestroy
// ends its use. Both are called from the host's loading thread.
#include <atomic>

namespace {

struct Module {
  std::atomic<int> starts{0};
};

Module module;

}  // namespace

extern "C" __attribute__((visibility("default"))) void* vortelInit(void) {
  module.starts.fetch_add(1);
  return &module;
}

extern "C" __attribute__((visibility("default"))) void vortelDestroy(void) {
  int n = module.starts.load();
  while (n > 0 && !module.starts.compare_exchange_weak(n, n - 1)) {
  }
}
