// A dispatcher: subscriptions by filter event or to every action (wildcard),
// and synchronous delivery.
//
// publish() runs on the calling thread: the check before publication, the
// check before delivery (with an enumerator of the exact subscribers under
// check; raised only when there are some), then each exact subscriber's
// eventHandler in subscription order, then each matching wildcard
// subscriber's, with the event's calling-wildcards flag set. A terminated
// event goes no further. No lock is held while a handler runs. Unsubscribing waits until deliveries to that
// subscriber running on other threads have ended; deliveries on the calling
// thread itself (a handler that unsubscribes its own object) are not waited
// for, and the subscriber gets no further delivery.
#pragma once

#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#include "dom/node.h"

namespace kel {

class EventObj;

struct Subscription {
  KelObject* subscriber = nullptr;  // what eventHandler is called on
  KelObject* key = nullptr;         // its implementation object (identity)
  std::vector<int> tags;            // actions it receives (exact subscription)
  bool wildcard = false;            // every action whose name starts with prefix
  std::u16string prefix;
  bool removed = false;             // guarded by the dispatcher's mutex
  std::vector<std::thread::id> in_flight;
};

class DispatcherObj : public Element {
 public:
  DispatcherObj() : Element(kIdDispatcher) {}

  void Subscribe(KelObject* subscriber, std::vector<int> tags);
  // Every action whose name starts with `prefix` (empty: every action),
  // except the library's own actions (IsReservedAction).
  void SubscribeWildcard(KelObject* subscriber, std::u16string prefix);
  // Removes every subscription of the subscriber (matched by its
  // implementation object), then waits for its deliveries on other threads.
  // With `only_tag`, removes only that action of its exact subscriptions.
  void Unsubscribe(KelObject* subscriber, int only_tag = 0);

  // Publishes `event`; returns false when a check refused it.
  bool Publish(EventObj* event);
  // Delivers a library event straight to the subscribers of its action,
  // without checks (the checks themselves travel this way).
  void DeliverUnchecked(EventObj* event);
  bool HasSubscribers(int action);
  // Delivers a library event to the first subscriber whose service tag is
  // `tag`, without checks; false when there is none.
  bool DeliverToService(int tag, EventObj* event);

 private:
  using SubPtr = std::shared_ptr<Subscription>;
  std::vector<SubPtr> Match(int action);
  std::vector<SubPtr> MatchWildcards(const std::u16string& action_name);
  void DeliverWildcards(EventObj* event);
  void Deliver(EventObj* event, const std::vector<SubPtr>& subs, bool stop_on_terminate);
  void EndFlight(const SubPtr& s);

  std::mutex mu_;
  std::condition_variable flights_done_;
  std::vector<SubPtr> subs_;                            // in subscription order
  std::unordered_map<int, std::vector<SubPtr>> by_tag_;  // the exact ones, by action
  std::vector<SubPtr> wildcards_;                       // the wildcard ones, in order
};

// The process dispatcher (made on first use, never destroyed).
DispatcherObj* ProcessDispatcher();

// Sends the information-list request to the object registered or subscribed
// with this service tag and answers the request's parameters after its
// handler ran; empty when there is no such object.
KelDOMElement RequestInformationList(int service_tag);

// The service tag of a subscriber or registered object (of its
// implementation object, or of itself).
int ServiceOf(KelObject* o);

}  // namespace kel
