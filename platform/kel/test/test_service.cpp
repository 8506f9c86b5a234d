// A service for the configuration test: answers "kastrin.test.svc.ping" with
// "pong" = the number of pings so far, and reports its stop in the debug log.
#include "kel/kel.h"
#include "kel/service_module.h"

namespace {

class Real : public KelObject {
 public:
  Real() : KelObject(nullptr, reinterpret_cast<KelDummy*>(0x40006)) {}
  unsigned long isBridge() const override { return 0; }
  void eventHandler(KelEvent& ev) override {
    if (ev.getActionName() == nullptr) return;
    ev.getParameters().set(KelString("pong"), ++pings_);
  }

 private:
  int pings_ = 0;
};

Real* g_real = nullptr;
KelObject* g_bridge = nullptr;

}  // namespace

extern "C" KelObject* KelTestServiceInit(const KelServiceContext* context) {
  if (context == nullptr || context->version != kKelServiceApiVersion) return nullptr;
  if (context->entry->get(KelString("Name")) == nullptr) return nullptr;
  g_real = new Real;
  g_bridge = new KelObject(*g_real);
  return g_bridge;
}

extern "C" void KelTestServiceDestroy() {
  KelProcess::logDebugString("keltestservice destroyed");
  delete g_bridge;
  delete g_real;
  g_bridge = nullptr;
  g_real = nullptr;
}
