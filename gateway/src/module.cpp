// Start and stop of the gateway module, and the module's globals.
#include <memory>

#include "dispatcher.h"
#include "gateway.h"
#include "pmx/pmx.h"
#include "soapgate/soapgate.h"
#include "tvnothrow.h"

extern "C" {
KelObject* disp = nullptr;
int32_t glbThreadGroupID = 0;
}

namespace {

// The dispatcher pair lives until the module is unloaded; a second start
// after a stop reuses it.
std::unique_ptr<SOAPGATERDispatcher> g_real;
std::unique_ptr<SOAPGATEDispatcher> g_bridge;
Pmx_ModHandle_t* g_module = nullptr;

int OwnerTag() {
  static const int tag = KelNameToTag("soapgate");
  return tag;
}

}  // namespace

namespace soapgate {

KelObject MakeObject(KelObject* bridge, int classID) {
  return bridge != nullptr ? bridge->getObject(classID) : KelGetObject(classID, OwnerTag());
}

void PublishAndClear(KelEvent& event) {
  event.publish();
  KelThread* thread = KelProcess::getCurrThread();
  if (thread != nullptr && thread->errorOK() == 0) thread->clearErrors();
}

}  // namespace soapgate

namespace {

void* Start() {
  glbThreadGroupID = 0;
  if (!g_real) {
    // Made as a pair: the bridge is never kept without its real dispatcher.
    auto real = std::make_unique<SOAPGATERDispatcher>();
    auto bridge = std::make_unique<SOAPGATEDispatcher>(*real);
    g_real = std::move(real);
    g_bridge = std::move(bridge);
  }
  if (*g_bridge == nullptr) return nullptr;
  disp = g_bridge.get();
  g_bridge->setService(OwnerTag());
  KelFactory::registerClass(g_bridge.get(), g_real.get());

  if (Pmx_ModGetHandle("soapgate", &g_module) != PMX_OK) {
    g_module = nullptr;
    KelProcess::logDebugString("ERROR: Pmx_ModGetHandle failed.\n");
    return disp;  // the module runs without serving "/SOAP"
  }
  // The gateway itself never waits: the SOAP service sends each method that
  // may wait off the listener before it is published, and a check of new
  // credentials leaves it too, so the methods that never wait are answered
  // without a hand-over.
  if (RegisterURLHandler(g_module, "/SOAP", HT_URL_PREFIX | HT_URL_ON_LISTENER, HandleURL,
                         nullptr, 0) != HT_OK) {
    KelProcess::logDebugString("ERROR: Registering SOAP with HTTP and HTTPS stacks failed.\n");
    return nullptr;
  }
  return disp;
}

// A step of the stop that may run out of memory; the steps after it still run.
template <class Step>
void Stopping(Step step) noexcept {
  tulvane::NoThrow(step);
}

}  // namespace

// No exception leaves the module: a start that runs out of memory answers
// null, and the host stops the module after a failed start.
extern "C" void* SOAPGATEInit(void) {
  try {
    return Start();
  } catch (...) {
    return nullptr;
  }
}

extern "C" int SOAPGATEDestroy(void) {
  // Deregistration waits for requests still running, so none of them sees
  // the dispatcher go away.
  Stopping([] { DeregisterURLHandler("/SOAP", HandleURL); });
  Stopping([] {
    if (disp != nullptr) KelProcess::getDispatcher().unsubscribe(*disp);
  });
  disp = nullptr;
  g_module = nullptr;
  Stopping([] { KelFactory::unregisterClass(SOAPGATERDispatcher::getStaticClassID()); });
  return 0;
}
