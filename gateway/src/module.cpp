// Start and stop of the gateway module, and the module's globals.
#include <memory>

#include "dispatcher.h"
#include "gateway.h"
#include "pmx/pmx.h"
#include "soapgate/soapgate.h"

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

extern "C" void* SOAPGATEInit(void) {
  glbThreadGroupID = 0;
  if (!g_real) {
    try {
      g_real = std::make_unique<SOAPGATERDispatcher>();
      g_bridge = std::make_unique<SOAPGATEDispatcher>(*g_real);
    } catch (...) {
      g_bridge.reset();
      g_real.reset();
      return nullptr;
    }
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
  if (RegisterURLHandler(g_module, "/SOAP", HT_URL_PREFIX, HandleURL, nullptr, 0) != HT_OK) {
    KelProcess::logDebugString("ERROR: Registering SOAP with HTTP and HTTPS stacks failed.\n");
    return nullptr;
  }
  return disp;
}

extern "C" int SOAPGATEDestroy(void) {
  // Deregistration waits for requests still running, so none of them sees
  // the dispatcher go away.
  DeregisterURLHandler("/SOAP", HandleURL);
  if (disp != nullptr) KelProcess::getDispatcher().unsubscribe(*disp);
  disp = nullptr;
  g_module = nullptr;
  KelFactory::unregisterClass(SOAPGATERDispatcher::getStaticClassID());
  return 0;
}
