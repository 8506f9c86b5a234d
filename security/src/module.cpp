// Start and stop of the checker module.
#include <memory>

#include "dispatcher.h"
#include "guard.h"
#include "pmx/pmx.h"
#include "tulvaneguard/tulvaneguard.h"

namespace {

using namespace tvguard;

// The check actions the checker subscribes to, zero-terminated.
constexpr int secureEventList[] = {kActionCheckPublish, kActionCheckDeliver, 0};

std::unique_ptr<secureRDispatcher> g_real;
std::unique_ptr<secureDispatcher> secureDisp;
Pmx_ModHandle_t* modHandle = nullptr;

}  // namespace

extern "C" void* secureInit(void) {
  if (secureDisp) return secureDisp.get();  // already started
  ForgetRegistryAnswers();
  g_real = std::make_unique<secureRDispatcher>();
  secureDisp = std::make_unique<secureDispatcher>(*g_real);
  if (*secureDisp == nullptr) {
    secureDisp.reset();
    g_real.reset();
    return nullptr;
  }
  secureDisp->setService(OwnTag());
  KelFactory::registerClass(secureDisp.get(), g_real.get());
  KelDispatcher dispatcher = KelProcess::getDispatcher();
  for (const int* id = secureEventList; *id != 0; ++id) {
    KelEvent filter(secureDisp->getObject(kClassEvent));
    filter.set(*id);
    dispatcher.subscribe(*secureDisp, filter);
  }
  // Kept for the module's own use; the checks run without it.
  if (Pmx_ModGetHandle("tulvaneguard", &modHandle) != PMX_OK) modHandle = nullptr;
  return secureDisp.get();
}

extern "C" void secureDestroy(void) {
  // Unsubscribing waits for checks in flight on other threads, so the pair
  // can go right after.
  if (secureDisp) KelProcess::getDispatcher().unsubscribe(*secureDisp);
  KelFactory::unregisterClass(ClassTag());
  ForgetRegistryAnswers();
  secureDisp.reset();
  g_real.reset();
  modHandle = nullptr;
}
