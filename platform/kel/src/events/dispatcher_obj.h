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
//
// Publishing takes no lock. The subscriptions live in a table that is never
// changed once published: subscribe and unsubscribe build a new one under the
// writers' mutex and bump a version number, and each thread keeps the last
// table it read until the version moves (the tables a running delivery on
// the thread still reads are kept until its outermost delivery ends).
// Whether a subscriber may still be called is decided per subscription:
// a delivery counts itself in flight before it reads `removed`, and
// unsubscribing sets `removed` before it reads the count (both sequentially
// consistent), so either the delivery sees the removal or the unsubscriber
// sees, and waits for, the delivery. Each thread lists its own flights, so
// that unsubscribing from inside a handler does not wait for itself.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include "dom/node.h"

namespace kel {

class EventObj;

struct Subscription {
  Subscription();
  ~Subscription();

  KelObject* subscriber = nullptr;  // what eventHandler is called on
  KelObject* key = nullptr;         // its implementation object (identity)
  std::vector<int> tags;            // actions it receives (exact); the writers' mutex guards it
  bool wildcard = false;            // every action whose name starts with prefix
  std::u16string prefix;
  std::atomic<bool> removed{false};

  // Deliveries in flight on all threads, spread over cache lines so that
  // threads delivering to the same subscriber do not queue on one counter.
  static constexpr int kFlightShards = 16;
  struct alignas(64) Shard {
    std::atomic<long> count{0};
  };
  std::unique_ptr<Shard[]> flights;
  long InFlight() const;
};

// What the dispatcher delivers to, as of one version. Never changed once
// published.
struct SubscriptionTable {
  using SubPtr = std::shared_ptr<Subscription>;
  std::vector<SubPtr> subs;                            // in subscription order
  std::unordered_map<int, std::vector<SubPtr>> by_tag;  // the exact ones, by action
  std::vector<SubPtr> wildcards;                       // the wildcard ones, in order
};

class DispatcherObj : public Element {
 public:
  DispatcherObj();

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

  // The calling thread's view of the table; see TableView in dispatcher.cpp.
  std::shared_ptr<const SubscriptionTable> LoadTable(uint64_t* version) const;
  uint64_t version() const { return version_.load(std::memory_order_acquire); }
  uint64_t serial() const { return serial_; }

 private:
  using SubPtr = std::shared_ptr<Subscription>;
  // Replaces the table with `next` and moves the version; writers' mutex held.
  void Install(std::shared_ptr<const SubscriptionTable> next);
  void DeliverWildcards(EventObj* event);

  const uint64_t serial_;  // tells dispatchers apart in the threads' views
  // Read by every delivery, written only by subscribe and unsubscribe: kept
  // off the cache line of the object's share count.
  alignas(64) std::atomic<uint64_t> version_{1};
  alignas(64) mutable std::mutex writers_mu_;  // subscribe, unsubscribe, table loads
  std::shared_ptr<const SubscriptionTable> table_;  // guarded by writers_mu_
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
