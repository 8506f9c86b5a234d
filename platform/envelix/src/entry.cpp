// The entry points that the object library resolves by the names of the
// service's configuration entry.
#include "envelix/envelix.h"
#include "kel/kel.h"
#include "service.h"
#include "webspine_sessions.h"

namespace {

// The object the library holds. It hands every event straight to the
// service: a bare KelObject share would let the library pass events on, and
// the library drops an event that arrives on a thread while it passes
// another one on, so a reply or "envelix.endQuestions" published by a method
// that the service itself published would never arrive.
class ServiceBridge : public KelObject {
 public:
  explicit ServiceBridge(KelObject const& real) : KelObject(nullptr, nullptr) {
    KelBridgeCopyCtor(this, real);
  }
  unsigned long isBridge() const override { return 1; }
  void eventHandler(KelEvent& event) override {
    if (KelObject* real = getRealKelObj(); real != nullptr) real->eventHandler(event);
  }
};

envelix::WebspineSessions* g_sessions = nullptr;
envelix::Service* g_service = nullptr;
KelObject* g_bridge = nullptr;

}  // namespace

extern "C" KelObject* EnvelixInit(const KelServiceContext* context) {
  if (context == nullptr || context->version != kKelServiceApiVersion) return nullptr;
  if (g_bridge != nullptr) return g_bridge;
  envelix::Settings settings =
      envelix::ReadSettings(context->entry != nullptr ? *context->entry : KelDOMElement());
  g_sessions = new envelix::WebspineSessions;
  g_service = new envelix::Service(settings, g_sessions);
  g_bridge = new ServiceBridge(*g_service);
  if (!envelix::WatchConnections(&g_service->office())) {
    KelProcess::logDebugString("Envelix: cannot watch the HTTP sessions");
  }
  // Replies to clients come on the tools' own method names, so the service
  // watches every action; the library subscribes it to "HttpResponse" itself.
  KelDOMElement every_action;
  KelFilter none;
  KelProcess::getDispatcher().subscribePrim(*g_bridge, every_action, none, none,
                                            kKelSubscribeWildcards);
  // Whether a client's method has a subscriber is seen before delivery.
  KelProcess::getDispatcher().subscribe(*g_bridge, envelix::kDeliveryCheck);
  return g_bridge;
}

extern "C" void EnvelixDestroy(void) {
  if (g_service != nullptr) {
    envelix::UnwatchConnections(&g_service->office());
    g_service->office().Stop();
  }
  delete g_bridge;
  delete g_service;
  delete g_sessions;
  g_bridge = nullptr;
  g_service = nullptr;
  g_sessions = nullptr;
}
