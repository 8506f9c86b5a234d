// Bridge functions of KelEvent and KelDispatcher.
#include "core/tags.h"
#include "events/dispatcher_obj.h"
#include "events/event_obj.h"
#include "events/thread_state.h"
#include "kel/kel.h"
#include "kelobj/bridge.h"
#include "text/string_obj.h"
#include "text/utf.h"

namespace {
using kel::As;
using kel::Element;
using kel::EventObj;
using kel::Wrap;

// Callers below test the result for null. Apart from publish, which then records an error, a null
// event makes setters do nothing and getters answer 0 or an empty value.
EventObj* Ev(KelObject* self) { return As<EventObj>(self); }
Element* El(KelObject const& o) { return As<Element>(kel::ImplOf(o)); }

}  // namespace

void bridgeKelREvent_publish(KelObject* self) {
  // The publisher reads this publication's outcome afterwards; an error left
  // by an earlier one must not count against it.
  kel::CurrentThreadState()->errors.clear();
  EventObj* e = Ev(self);
  if (e == nullptr) {
    // Pushed after the clear above, so the thread's stack holds exactly this entry: errorOK then
    // answers 0 and getErrorID answers 3, until the entry is popped or cleared or the next publish
    // on this thread.
    kel::CurrentThreadState()->Push(kel::kErrorNoEvent, "publish on an empty event");
    return;
  }
  // The bool result is dropped because this bridge returns void; a caller learns of a refusal from
  // the error stack of its own thread.
  kel::ProcessDispatcher()->Publish(e);
}

// Delivery is finished when this returns, exactly as with publish, so handlers have run and the
// thread's errors can be read at once.
void bridgeKelREvent_asyncPublish(KelObject* self) { bridgeKelREvent_publish(self); }

void bridgeKelREvent_setAction(KelObject* self, KelString const& name) {
  EventObj* e = Ev(self);
  const std::u16string* text = kel::TextOf(name);
  // An empty or reserved name is refused inside SetActionFromCaller and leaves the action the
  // event had before.
  if (e != nullptr && text != nullptr) e->SetActionFromCaller(*text);
}

void bridgeKelREvent_setAction(KelObject* self, int id) {
  if (EventObj* e = Ev(self)) e->SetActionIdFromCaller(id);
}

void bridgeKelREvent_setAction(KelObject* self, KelDOMElement const& action) {
  EventObj* e = Ev(self);
  Element* a = El(action);
  if (e == nullptr || a == nullptr) return;
  // The element is stored only after its name was accepted, so a refused name changes neither the
  // action nor the element that getAction answers.
  if (e->SetActionFromCaller(a->name())) e->set_action_element(a);
}

KelDOMElement bridgeKelREvent_getAction(KelObject* self) {
  EventObj* e = Ev(self);
  return Wrap<KelDOMElement>(e == nullptr ? nullptr : e->action_element());
}

int bridgeKelREvent_getActionID(KelObject* self) {
  EventObj* e = Ev(self);
  return e == nullptr ? 0 : e->action_id();
}

KelString bridgeKelREvent_getActionName(KelObject* self) {
  EventObj* e = Ev(self);
  // SetActionInternal sets an ID and clears the name, so an event raised by the library can have
  // an action ID and still answer an empty name here.
  if (e == nullptr || e->action_name().empty()) return KelString();
  return kel::MakeString(e->action_name());
}

KelDOMElement bridgeKelREvent_getParameters(KelObject* self) {
  EventObj* e = Ev(self);
  return Wrap<KelDOMElement>(e == nullptr ? nullptr : e->params());
}

KelDOMElement bridgeKelREvent_getParametersEx(KelObject* self) {
  EventObj* e = Ev(self);
  if (e == nullptr) return KelDOMElement();
  // Unlike getParameters, this creates the element when there is none, so the caller can add to it
  // straight away. Later calls answer the same element until setParameters replaces it.
  if (e->params() == nullptr) {
    auto* p = new Element;
    p->set_name(u"params");
    e->set_params(p);
  }
  return Wrap<KelDOMElement>(e->params());
}

void bridgeKelREvent_setParameters(KelObject* self, KelDOMElement const& p) {
  // A handle without an element behind it gives null, which empties the slot and releases the
  // event's reference to the old parameters.
  if (EventObj* e = Ev(self)) e->set_params(El(p));
}

KelDOMElement bridgeKelREvent_getEventObject(KelObject* self) {
  EventObj* e = Ev(self);
  return Wrap<KelDOMElement>(e == nullptr ? nullptr : e->event_object());
}

void bridgeKelREvent_setEventObject(KelObject* self, KelDOMElement const& o) {
  if (EventObj* e = Ev(self)) e->set_event_object(El(o));
}

KelDOMElement bridgeKelREvent_getResponse(KelObject* self) {
  EventObj* e = Ev(self);
  return Wrap<KelDOMElement>(e == nullptr ? nullptr : e->response());
}

void bridgeKelREvent_setResponse(KelObject* self, KelDOMElement const& r) {
  if (EventObj* e = Ev(self)) e->set_response(El(r));
}

unsigned long bridgeKelREvent_hasObject(KelObject* self) {
  EventObj* e = Ev(self);
  return (e != nullptr && e->event_object() != nullptr) ? 1 : 0;
}
unsigned long bridgeKelREvent_hasParameters(KelObject* self) {
  EventObj* e = Ev(self);
  return (e != nullptr && e->params() != nullptr) ? 1 : 0;
}
unsigned long bridgeKelREvent_hasResponse(KelObject* self) {
  EventObj* e = Ev(self);
  return (e != nullptr && e->response() != nullptr) ? 1 : 0;
}

unsigned long bridgeKelREvent_terminated(KelObject* self) {
  EventObj* e = Ev(self);
  return (e != nullptr && e->terminated()) ? 1 : 0;
}
void bridgeKelREvent_terminatedBy(KelObject* self, int by) {
  // The dispatcher passes a terminated event no further, so a handler that calls this keeps it
  // from the subscribers after it. The mark stays on the event until reset.
  if (EventObj* e = Ev(self)) e->Terminate(by);
}
unsigned long bridgeKelREvent_handled(KelObject* self) {
  EventObj* e = Ev(self);
  return (e != nullptr && e->handled()) ? 1 : 0;
}
void bridgeKelREvent_handledBy(KelObject* self, int by) {
  if (EventObj* e = Ev(self)) e->set_handled(by);
}

void bridgeKelREvent_setOwner(KelObject* self, int tag) {
  if (EventObj* e = Ev(self)) e->set_owner(tag);
}
void bridgeKelREvent_setOwner(KelObject* self, KelString const& name) {
  // The name is turned into its tag first, so both overloads fill the same field and getOwner
  // answers a number either way.
  if (EventObj* e = Ev(self)) e->set_owner(kel::TagOf(kel::Utf8Of(name)));
}
int bridgeKelREvent_getOwner(KelObject* self) {
  EventObj* e = Ev(self);
  return e == nullptr ? 0 : e->owner();
}

void bridgeKelREvent_reset(KelObject* self) {
  // Clears the outcome and the travelling flags only. Action, owner, parameters, event object and
  // response stay, so the same event can be published again with its content.
  if (EventObj* e = Ev(self)) e->Reset();
}

// Defines a getter that answers 1 or 0 and a setter that takes no value and can only raise the
// flag. Lowering one takes clearValidate or clearValid for those two flags, or reset, which lowers
// all five.
#define KEL_EVENT_FLAG(get, set, clear, field)                 \
  unsigned long get(KelObject* self) {                         \
    EventObj* e = Ev(self);                                    \
    return (e != nullptr && e->field) ? 1 : 0;                 \
  }                                                            \
  void set(KelObject* self) {                                  \
    if (EventObj* e = Ev(self)) e->field = true;               \
  }
KEL_EVENT_FLAG(bridgeKelREvent_isValidate, bridgeKelREvent_setValidate, , validate)
KEL_EVENT_FLAG(bridgeKelREvent_isValid, bridgeKelREvent_setValid, , valid)
KEL_EVENT_FLAG(bridgeKelREvent_callingOwner, bridgeKelREvent_setCallingOwner, , calling_owner)
KEL_EVENT_FLAG(bridgeKelREvent_callingSubscriber, bridgeKelREvent_setCallingSubscriber, ,
               calling_subscriber)
KEL_EVENT_FLAG(bridgeKelREvent_callingWildcards, bridgeKelREvent_setCallingWildcards, ,
               calling_wildcards)
#undef KEL_EVENT_FLAG

void bridgeKelREvent_clearValidate(KelObject* self) {
  if (EventObj* e = Ev(self)) e->validate = false;
}
void bridgeKelREvent_clearValid(KelObject* self) {
  if (EventObj* e = Ev(self)) e->valid = false;
}

// Dispatchers.

namespace {

kel::DispatcherObj* Disp(KelObject* self) { return As<kel::DispatcherObj>(self); }

// Collects the actions an exact subscription will receive. A filter event with action ID 40 and
// child elements tagged 51 and 52 gives 40, 51, 52; a plain element with the same children gives
// 51, 52. The list is empty when the filter is neither kind or yields no tag.
std::vector<int> TagsOfFilter(KelDOMElement& filter) {
  std::vector<int> tags;
  // Events must be tested first, because an EventObj is an Element too: the second branch would
  // read only its children and lose the action ID and the fallback to its own text.
  if (auto* e = As<EventObj>(kel::ImplOf(filter))) {
    e->FilterTags(&tags);
  } else if (Element* el = El(filter)) {
    for (const kel::Node* c : el->children()) {
      // Children that are not elements, such as text, name no action and are skipped.
      if (c->is_element()) tags.push_back(c->tag());
    }
  }
  return tags;
}

}  // namespace

void bridgeKelRDispatcher_subscribe(KelObject* self, KelObject& subscriber, KelDOMElement& filter) {
  if (kel::DispatcherObj* d = Disp(self)) d->Subscribe(&subscriber, TagsOfFilter(filter));
}

void bridgeKelRDispatcher_subscribe(KelObject* self, KelObject& subscriber, int action) {
  kel::DispatcherObj* d = Disp(self);
  // 0 means "no action" in an event and "every subscription" in Unsubscribe, so it is never
  // subscribed as an action of its own.
  if (d != nullptr && action != 0) d->Subscribe(&subscriber, {action});
}

void bridgeKelRDispatcher_subscribe(KelObject* self, KelObject& subscriber, KelDOMElement& filter,
                                    KelFilter&, KelFilter&) {
  bridgeKelRDispatcher_subscribe(self, subscriber, filter);
}

// The filter expressions (KelFilter) are not evaluated: a subscription is by
// action only.
void bridgeKelRDispatcher_subscribePrim(KelObject* self, KelObject& subscriber,
                                        KelDOMElement& filter, KelFilter&, KelFilter&,
                                        unsigned long flags) {
  // Only this bit is looked at; without it the call is an ordinary exact subscription to the
  // filter's tags.
  if ((flags & kKelSubscribeWildcards) == 0) {
    bridgeKelRDispatcher_subscribe(self, subscriber, filter);
    return;
  }
  kel::DispatcherObj* d = Disp(self);
  if (d == nullptr) return;
  Element* prefix = El(filter);
  // In this mode the filter's text is a name prefix, and its children are not read as tags. The
  // text "doc" matches every action whose name begins with "doc"; no element gives the empty
  // prefix, which matches every action except the reserved ones.
  d->SubscribeWildcard(&subscriber, prefix == nullptr ? std::u16string() : prefix->Text());
}

void bridgeKelRDispatcher_unsubscribe(KelObject* self, KelObject& subscriber) {
  // This can block until the subscriber's handlers on other threads return, so the caller must not
  // hold a lock that one of those handlers needs.
  if (kel::DispatcherObj* d = Disp(self)) d->Unsubscribe(&subscriber);
}

void bridgeKelRDispatcher_unsubscribe(KelObject* self, KelObject& subscriber, int action) {
  // An action of 0 equals the default of Unsubscribe and removes all of the subscriber's
  // subscriptions, wildcards included. Any other value touches only its exact ones.
  if (kel::DispatcherObj* d = Disp(self)) d->Unsubscribe(&subscriber, action);
}

void bridgeKelRDispatcher_publish(KelObject* self, KelEvent& event) {
  kel::DispatcherObj* d = Disp(self);
  EventObj* e = Ev(kel::ImplOf(event));
  // Goes to the given dispatcher instead of the process one and does not clear the thread's errors
  // first, so a caller that judges the outcome by errorOK has to clear them before the call.
  if (d != nullptr && e != nullptr) d->Publish(e);
}
