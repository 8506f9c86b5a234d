// Subscriptions (exact and wildcard) and synchronous delivery with the two
// checks.
#include <algorithm>
#include <condition_variable>
#include <mutex>

#include "core/tags.h"
#include "events/dispatcher_obj.h"
#include "events/event_obj.h"
#include "events/thread_state.h"
#include "kel/subscriber_enum.h"
#include "text/utf.h"

namespace kel {
namespace {

// Unsubscribers waiting for the flights of their subscriptions to end.
std::mutex g_flights_mu;
std::condition_variable g_flights_done;

std::atomic<uint64_t> g_next_serial{1};
std::atomic<unsigned> g_next_shard{0};

// What a thread knows of the dispatchers: the table of each it read last
// (a few dispatchers at most; the process one is nearly always the only
// one), the older tables that a delivery further up its stack still reads,
// and its own deliveries in flight.
struct ThreadDeliveries {
  struct View {
    uint64_t serial = 0;
    uint64_t version = 0;
    std::shared_ptr<const SubscriptionTable> table;
  };
  static constexpr int kViews = 4;
  View views[kViews];
  unsigned next_view = 0;
  int depth = 0;  // table views open on this thread
  std::vector<std::shared_ptr<const SubscriptionTable>> retired;
  std::vector<const Subscription*> flights;
  // Enumerators of the delivery checks in progress on this thread, so that a
  // number read back from a check event is only ever turned into one of
  // them. Checks run on the publishing thread, so no other thread's list
  // is ever asked.
  std::vector<const void*> enumerators;
  ~ThreadDeliveries();
};

// Set when the thread's record is gone (its thread-local objects are being
// destroyed); a delivery after that reads the table under the lock.
thread_local bool t_deliveries_gone = false;
thread_local int t_shard = -1;

ThreadDeliveries::~ThreadDeliveries() { t_deliveries_gone = true; }

ThreadDeliveries* Mine() {
  if (t_deliveries_gone) return nullptr;
  thread_local ThreadDeliveries d;
  return &d;
}

int MyShard() {
  if (t_shard < 0) {
    t_shard = static_cast<int>(g_next_shard.fetch_add(1, std::memory_order_relaxed) %
                               Subscription::kFlightShards);
  }
  return t_shard;
}

long OwnFlights(const Subscription* s) {
  ThreadDeliveries* d = Mine();
  if (d == nullptr) return 0;
  return static_cast<long>(std::count(d->flights.begin(), d->flights.end(), s));
}

// The calling thread's table of one dispatcher for the length of a scope.
// Reading it costs a load of the version while nothing changes; a table that
// moved on is kept (retired) until the thread's outermost view closes, since
// a delivery further up the stack may still walk it.
class TableView {
 public:
  explicit TableView(const DispatcherObj* d) {
    ThreadDeliveries* mine = Mine();
    if (mine == nullptr) {
      held_ = d->LoadTable(nullptr);
      table_ = held_.get();
      return;
    }
    // The view counts as open (and closes in the destructor) only once
    // nothing here can throw: a failed allocation leaves no view open.
    Open(mine, d);
    mine_ = mine;
    ++mine_->depth;
  }
  ~TableView() {
    if (mine_ != nullptr && --mine_->depth == 0) mine_->retired.clear();
  }
  TableView(const TableView&) = delete;
  TableView& operator=(const TableView&) = delete;

  const SubscriptionTable* operator->() const { return table_; }

 private:
  void Open(ThreadDeliveries* mine, const DispatcherObj* d) {
    uint64_t version = d->version();
    ThreadDeliveries::View* view = nullptr;
    for (ThreadDeliveries::View& v : mine->views) {
      if (v.serial == d->serial()) {
        view = &v;
        break;
      }
    }
    if (view != nullptr && view->version == version) {
      table_ = view->table.get();
      return;
    }
    if (view == nullptr) {
      view = &mine->views[mine->next_view++ % ThreadDeliveries::kViews];
    }
    std::shared_ptr<const SubscriptionTable> fresh = d->LoadTable(&version);
    // A delivery further up the stack may still walk the old table. On a
    // failed allocation the push changes nothing (shared_ptr moves cannot
    // throw) and the view keeps its old table.
    if (view->table != nullptr && mine->depth > 0) mine->retired.push_back(std::move(view->table));
    view->serial = d->serial();
    view->version = version;
    view->table = std::move(fresh);
    table_ = view->table.get();
  }

  ThreadDeliveries* mine_ = nullptr;
  std::shared_ptr<const SubscriptionTable> held_;
  const SubscriptionTable* table_ = nullptr;
};

void EndFlight(Subscription* s);

// The subscriptions a delivery holds in flight, without an allocation for
// the usual few. It owns their flights: those not yet ended when it goes
// (a handler or a check threw, a failed allocation) end then, so that no
// unsubscriber waits for a delivery that will never come.
class HeldList {
 public:
  HeldList() = default;
  HeldList(const HeldList&) = delete;
  HeldList& operator=(const HeldList&) = delete;
  ~HeldList() { EndRest(); }

  // Makes room for `n` more, so that Add after it cannot throw.
  void Reserve(size_t n) {
    if (count_ + n <= kInline && more_.empty()) return;
    if (more_.empty()) {
      more_.reserve(count_ + n);
      more_.assign(inline_, inline_ + count_);
    } else {
      more_.reserve(count_ + n);
    }
  }
  // Takes over a flight counted by Hold; cannot throw after Reserve.
  void Add(Subscription* s) {
    if (more_.empty() && count_ < kInline) {
      inline_[count_++] = s;
      return;
    }
    if (more_.empty()) more_.assign(inline_, inline_ + count_);
    more_.push_back(s);
    ++count_;
  }
  Subscription* const* data() const { return more_.empty() ? inline_ : more_.data(); }
  size_t size() const { return count_; }
  bool empty() const { return count_ == 0; }
  // The flights before `i` have ended.
  void EndedBefore(size_t i) { ended_ = i; }
  void EndRest() {
    Subscription* const* subs = data();
    while (ended_ < count_) EndFlight(subs[ended_++]);
  }

 private:
  static constexpr size_t kInline = 8;
  Subscription* inline_[kInline];
  size_t count_ = 0;
  size_t ended_ = 0;
  std::vector<Subscription*> more_;
};

void EndFlight(Subscription* s) {
  if (ThreadDeliveries* d = Mine()) {
    auto it = std::find(d->flights.rbegin(), d->flights.rend(), s);
    if (it != d->flights.rend()) d->flights.erase(std::next(it).base());
  }
  s->flights[MyShard()].count.fetch_sub(1, std::memory_order_seq_cst);
  // Only an unsubscriber waits, and only once `removed` is set.
  if (s->removed.load(std::memory_order_seq_cst)) {
    std::lock_guard<std::mutex> lock(g_flights_mu);
    g_flights_done.notify_all();
  }
}

// Counts a delivery to `s` in flight on this thread; false (and nothing left
// counted) when it was unsubscribed. A held subscriber stays alive until its
// flight ends, since unsubscribing waits for it.
bool Hold(Subscription* s) {
  // Listed before it is counted: a failed allocation leaves nothing counted.
  if (ThreadDeliveries* d = Mine()) d->flights.push_back(s);
  s->flights[MyShard()].count.fetch_add(1, std::memory_order_seq_cst);
  if (!s->removed.load(std::memory_order_seq_cst)) return true;
  EndFlight(s);
  return false;
}

// Holds each of `subs` that is still subscribed (and, with a prefix, whose
// prefix begins `name`).
void HoldAll(const std::vector<SubscriptionTable::SubPtr>& subs, HeldList* held,
             const std::u16string* name = nullptr) {
  held->Reserve(subs.size());
  for (const SubscriptionTable::SubPtr& s : subs) {
    if (name != nullptr && name->compare(0, s->prefix.size(), s->prefix) != 0) continue;
    if (Hold(s.get())) held->Add(s.get());
  }
}

// Calls each held subscriber that is still subscribed and ends its flight;
// with stop_on_terminate, a terminated event ends only the flights left.
void Deliver(EventObj* event, HeldList& held, bool stop_on_terminate) {
  KelEvent view = Wrap<KelEvent>(event);
  Subscription* const* subs = held.data();
  for (size_t i = 0; i < held.size(); ++i) {
    if (stop_on_terminate && event->terminated()) break;
    if (!subs[i]->removed.load(std::memory_order_acquire)) subs[i]->subscriber->eventHandler(view);
    EndFlight(subs[i]);
    held.EndedBefore(i + 1);
  }
  held.EndRest();
}

class Entry final : public KelSubscriberEntry {
 public:
  explicit Entry(KelObject* s) : s_(s) {}
  KelObject* subscriber() const override { return s_; }

 private:
  KelObject* s_;
};

class Enumerator final : public KelSubscriberEnumerator {
 public:
  // Without the thread's record (while it ends) the enumerator is not
  // listed, and a check finds no subscribers to vouch for.
  Enumerator(Subscription* const* subs, size_t count) : subs_(subs), count_(count) {
    if (ThreadDeliveries* d = Mine()) d->enumerators.push_back(this);
  }
  ~Enumerator() {
    ThreadDeliveries* d = Mine();
    if (d == nullptr) return;
    auto it = std::find(d->enumerators.rbegin(), d->enumerators.rend(), this);
    if (it != d->enumerators.rend()) d->enumerators.erase(std::next(it).base());
  }
  KelSubscriberEntry* first() override {
    at_ = 0;
    return next();
  }
  KelSubscriberEntry* next() override {
    if (at_ >= count_) return nullptr;
    return new Entry(subs_[at_++]->subscriber);
  }

 private:
  Subscription* const* subs_;
  size_t count_;
  size_t at_ = 0;
};

// Runs one check action on `target`; true when the target may go on.
bool RunCheck(DispatcherObj* d, int action, EventObj* target, const HeldList* subs) {
  if (!d->HasSubscribers(action)) return !target->terminated();
  auto* check = new EventObj;
  AddRef(check);
  // Released however the check ends, a failed allocation included.
  std::unique_ptr<EventObj, void (*)(EventObj*)> share(check, [](EventObj* e) { Release(e); });
  check->SetActionInternal(action);
  check->set_event_object(target);
  auto* params = new Element;
  params->set_name(u"params");
  check->set_params(params);
  std::unique_ptr<Enumerator> en;
  if (subs != nullptr) {
    static const std::u16string kSlotName = Utf8ToUtf16(NameForTag(kTagSubscriberEnumerator));
    en = std::make_unique<Enumerator>(subs->data(), subs->size());
    auto slot = std::make_unique<Element>();
    slot->set_name(kSlotName);
    slot->SetText(Utf8ToUtf16(std::to_string(reinterpret_cast<long>(en.get()))));
    params->Append(std::move(slot));
  }
  d->DeliverUnchecked(check);
  return !target->terminated();
}

void AddByTag(SubscriptionTable* t, const SubscriptionTable::SubPtr& s) {
  for (int tag : s->tags) {
    auto& list = t->by_tag[tag];
    if (list.empty() || list.back() != s) list.push_back(s);
  }
}

}  // namespace

Subscription::Subscription() : flights(std::make_unique<Shard[]>(kFlightShards)) {}
Subscription::~Subscription() = default;

long Subscription::InFlight() const {
  long n = 0;
  for (int i = 0; i < kFlightShards; ++i) n += flights[i].count.load(std::memory_order_seq_cst);
  return n;
}

DispatcherObj::DispatcherObj()
    : Element(kIdDispatcher),
      serial_(g_next_serial.fetch_add(1, std::memory_order_relaxed)),
      table_(std::make_shared<SubscriptionTable>()) {}

std::shared_ptr<const SubscriptionTable> DispatcherObj::LoadTable(uint64_t* version) const {
  std::lock_guard<std::mutex> lock(writers_mu_);
  if (version != nullptr) *version = version_.load(std::memory_order_relaxed);
  return table_;
}

void DispatcherObj::Install(std::shared_ptr<const SubscriptionTable> next) {
  table_ = std::move(next);
  version_.fetch_add(1, std::memory_order_release);
}

void DispatcherObj::Subscribe(KelObject* subscriber, std::vector<int> tags) {
  if (subscriber == nullptr || tags.empty()) return;
  auto s = std::make_shared<Subscription>();
  s->subscriber = subscriber;
  s->key = ImplOf(*subscriber) != nullptr ? ImplOf(*subscriber) : subscriber;
  s->tags = std::move(tags);
  std::lock_guard<std::mutex> lock(writers_mu_);
  auto next = std::make_shared<SubscriptionTable>(*table_);
  AddByTag(next.get(), s);
  next->subs.push_back(std::move(s));
  Install(std::move(next));
}

void DispatcherObj::SubscribeWildcard(KelObject* subscriber, std::u16string prefix) {
  if (subscriber == nullptr) return;
  auto s = std::make_shared<Subscription>();
  s->subscriber = subscriber;
  s->key = ImplOf(*subscriber) != nullptr ? ImplOf(*subscriber) : subscriber;
  s->wildcard = true;
  s->prefix = std::move(prefix);
  std::lock_guard<std::mutex> lock(writers_mu_);
  auto next = std::make_shared<SubscriptionTable>(*table_);
  next->wildcards.push_back(s);
  next->subs.push_back(std::move(s));
  Install(std::move(next));
}

void DispatcherObj::Unsubscribe(KelObject* subscriber, int only_tag) {
  if (subscriber == nullptr) return;
  KelObject* key = ImplOf(*subscriber) != nullptr ? ImplOf(*subscriber) : subscriber;
  std::vector<SubPtr> gone;
  {
    std::lock_guard<std::mutex> lock(writers_mu_);
    auto next = std::make_shared<SubscriptionTable>();
    bool changed = false;
    for (const SubPtr& s : table_->subs) {
      bool match = s->key == key || s->subscriber == subscriber;
      if (match && only_tag != 0 && s->wildcard) match = false;  // not an action of it
      if (match && only_tag != 0) {
        size_t before = s->tags.size();
        s->tags.erase(std::remove(s->tags.begin(), s->tags.end(), only_tag), s->tags.end());
        changed = changed || s->tags.size() != before;
        match = s->tags.empty();
      }
      if (match) {
        s->removed.store(true, std::memory_order_seq_cst);
        gone.push_back(s);
        changed = true;
        continue;
      }
      next->subs.push_back(s);
      if (s->wildcard) {
        next->wildcards.push_back(s);
      } else {
        AddByTag(next.get(), s);
      }
    }
    if (changed) Install(std::move(next));
  }
  if (gone.empty()) return;
  // Wait for deliveries on other threads; ours are further up this stack.
  std::unique_lock<std::mutex> lock(g_flights_mu);
  g_flights_done.wait(lock, [&] {
    for (const SubPtr& s : gone) {
      if (s->InFlight() != OwnFlights(s.get())) return false;
    }
    return true;
  });
}

bool DispatcherObj::HasSubscribers(int action) {
  TableView table(this);
  return table->by_tag.count(action) != 0;
}

void DispatcherObj::DeliverWildcards(EventObj* event) {
  if (IsReservedAction(event->action_id()) || event->terminated()) return;
  TableView table(this);
  if (table->wildcards.empty()) return;
  HeldList held;
  HoldAll(table->wildcards, &held, &event->action_name());
  if (held.empty()) return;
  // The flag tells a handler which of its subscriptions delivers; the
  // publisher's own value comes back afterwards.
  bool publisher_flag = event->calling_wildcards;
  event->calling_wildcards = true;
  Deliver(event, held, true);
  event->calling_wildcards = publisher_flag;
}

void DispatcherObj::DeliverUnchecked(EventObj* event) {
  int action = event->action_id();
  if (action == 0) return;
  TableView table(this);
  auto found = table->by_tag.find(action);
  if (found == table->by_tag.end()) return;
  HeldList held;
  HoldAll(found->second, &held);
  Deliver(event, held, false);
}

bool DispatcherObj::DeliverToService(int tag, EventObj* event) {
  TableView table(this);
  for (const SubPtr& s : table->subs) {
    // Only a held subscriber can be asked for its service.
    if (!Hold(s.get())) continue;
    HeldList held;
    held.Add(s.get());  // ends the flight whatever happens
    if (ServiceOf(s->subscriber) == tag) {
      Deliver(event, held, false);
      return true;
    }
  }
  return false;
}

bool DispatcherObj::Publish(EventObj* event) {
  ThreadObj* thread = CurrentThreadState();
  if (event->action_id() == 0) {
    thread->Push(kErrorNoAction, "event without action");
    return false;
  }
  if (!RunCheck(this, kActionCheckPublish, event, nullptr)) {
    thread->Push(kErrorRefused, "event refused before publication");
    return false;
  }
  // The view keeps the held subscriptions' table alive until they are
  // delivered, whatever a handler subscribes meanwhile.
  TableView table(this);
  HeldList held;
  auto found = table->by_tag.find(event->action_id());
  if (found != table->by_tag.end()) HoldAll(found->second, &held);
  if (!held.empty()) {
    if (!RunCheck(this, kActionCheckDeliver, event, &held)) {
      held.EndRest();
      thread->Push(kErrorRefused, "event refused before delivery");
      return false;
    }
    bool publisher_flag = event->calling_wildcards;
    event->calling_wildcards = false;
    Deliver(event, held, true);
    event->calling_wildcards = publisher_flag;
  }
  DeliverWildcards(event);
  return true;
}

DispatcherObj* ProcessDispatcher() {
  static DispatcherObj* d = [] {
    auto p = std::make_unique<DispatcherObj>();
    p->set_name(u"KelDispatcher");
    AddRef(p.get());  // the process keeps it for good
    return p.release();
  }();
  return d;
}

}  // namespace kel

KelSubscriberEnumerator* KelFindSubscriberEnumerator(long number) {
  const void* p = reinterpret_cast<const void*>(number);
  kel::ThreadDeliveries* d = kel::Mine();
  if (d == nullptr || std::find(d->enumerators.begin(), d->enumerators.end(), p) ==
                          d->enumerators.end()) {
    return nullptr;
  }
  return static_cast<kel::Enumerator*>(const_cast<void*>(p));
}
