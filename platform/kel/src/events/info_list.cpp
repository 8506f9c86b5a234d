// The information-list request: the library asks one object for its list.
#include "core/object.h"
#include "events/dispatcher_obj.h"
#include "events/event_obj.h"
#include "core/factory.h"
#include "kelobj/bridge.h"

namespace kel {

int ServiceOf(KelObject* o) {
  if (o == nullptr) return 0;
  // A wrapper is resolved to its implementation object; an object that has none is looked up as
  // itself.
  KelObject* impl = ImplOf(*o) != nullptr ? ImplOf(*o) : o;
  Core* c = CoreOf(impl);
  return c == nullptr ? 0 : c->service.load();
}

KelDOMElement RequestInformationList(int service_tag) {
  auto* event = new EventObj;
  KelEvent view = Wrap<KelEvent>(event);
  // The internal setter is required, as the caller setters refuse this reserved action.
  event->SetActionInternal(kActionGetList);
  auto* params = new Element;
  params->set_name(u"params");
  event->set_params(params);
  // Registered objects come first; subscribers are tried only when none of those took the request.
  if (!DeliverToRegistered(service_tag, view) &&
      !ProcessDispatcher()->DeliverToService(service_tag, event)) {
    return KelDOMElement();
  }
  // Read back from the event rather than from `params`, because the handler may have replaced the
  // element through setParameters.
  return Wrap<KelDOMElement>(event->params());
}

}  // namespace kel
