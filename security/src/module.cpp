// Start and stop of the checker module.
#include <memory>

#include "dispatcher.h"
#include "guard.h"
#include "pmx/pmx.h"
#include "tulvaneguard/tulvaneguard.h"

namespace {

using tvguard::ClassTag;
using tvguard::ForgetRegistryAnswers;
using tvguard::kActionCheckDeliver;
using tvguard::kActionCheckPublish;
using tvguard::kClassEvent;
using tvguard::OwnTag;

// The check actions the checker subscribes to, zero-terminated.
constexpr int secureEventList[] = {kActionCheckPublish, kActionCheckDeliver, 0};

// The dispatcher pair lives until the module is unloaded; a start after a
// stop reuses it. The object library may still hold it after an unsubscribe
// that ran out of memory, so it is never freed earlier.
std::unique_ptr<secureRDispatcher> g_real;
std::unique_ptr<secureDispatcher> secureDisp;
bool g_started = false;
Pmx_ModHandle_t* modHandle = nullptr;

// Undoes a start, whole or partial: the subscriptions and the class.
void Stop() {
  // Unsubscribing waits for checks in flight on other threads.
  try {
    if (secureDisp) KelProcess::getDispatcher().unsubscribe(*secureDisp);
  } catch (...) {
  }
  try {
    KelFactory::unregisterClass(ClassTag());
  } catch (...) {
  }
  ForgetRegistryAnswers();
  modHandle = nullptr;
  g_started = false;
}

void* Start() {
  ForgetRegistryAnswers();
  if (!secureDisp) {
    // Made as a pair: the bridge is never kept without its real dispatcher.
    auto real = std::make_unique<secureRDispatcher>();
    auto bridge = std::make_unique<secureDispatcher>(*real);
    if (*bridge == nullptr) return nullptr;
    g_real = std::move(real);
    secureDisp = std::move(bridge);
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
  g_started = true;
  return secureDisp.get();
}

}  // namespace

// No exception leaves the module: a start that runs out of memory is undone
// and answers null, so a later start begins afresh.
extern "C" void* secureInit(void) {
  if (g_started) return secureDisp.get();
  try {
    return Start();
  } catch (...) {
    Stop();
    return nullptr;
  }
}

extern "C" void secureDestroy(void) { Stop(); }
