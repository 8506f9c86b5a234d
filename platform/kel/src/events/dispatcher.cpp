// Subscriptions (exact and wildcard) and synchronous delivery with the two
// checks.
#include <algorithm>
#include <mutex>
#include <unordered_set>

#include "core/tags.h"
#include "events/dispatcher_obj.h"
#include "events/event_obj.h"
#include "events/thread_state.h"
#include "kel/subscriber_enum.h"
#include "text/utf.h"

namespace kel {
namespace {

// Enumerators of the delivery checks in progress, so that a number read back
// from a check event is only ever turned into one of them.
std::mutex g_enum_mu;
std::unordered_set<const void*> g_live_enums;

class Entry final : public KelSubscriberEntry {
 public:
  explicit Entry(KelObject* s) : s_(s) {}
  KelObject* subscriber() const override { return s_; }

 private:
  KelObject* s_;
};

class Enumerator final : public KelSubscriberEnumerator {
 public:
  explicit Enumerator(const std::vector<std::shared_ptr<Subscription>>& subs) : subs_(subs) {
    std::lock_guard<std::mutex> lock(g_enum_mu);
    g_live_enums.insert(this);
  }
  ~Enumerator() {
    std::lock_guard<std::mutex> lock(g_enum_mu);
    g_live_enums.erase(this);
  }
  KelSubscriberEntry* first() override {
    at_ = 0;
    return next();
  }
  KelSubscriberEntry* next() override {
    if (at_ >= subs_.size()) return nullptr;
    return new Entry(subs_[at_++]->subscriber);
  }

 private:
  const std::vector<std::shared_ptr<Subscription>>& subs_;
  size_t at_ = 0;
};

// Runs one check action on `target`; true when the target may go on.
bool RunCheck(DispatcherObj* d, int action, EventObj* target,
              const std::vector<std::shared_ptr<Subscription>>* subs) {
  if (!d->HasSubscribers(action)) return !target->terminated();
  auto* check = new EventObj;
  AddRef(check);
  check->SetActionInternal(action);
  check->set_event_object(target);
  auto* params = new Element;
  params->set_name(u"params");
  check->set_params(params);
  std::unique_ptr<Enumerator> en;
  if (subs != nullptr) {
    en = std::make_unique<Enumerator>(*subs);
    auto* slot = new Element;
    slot->set_name(Utf8ToUtf16(NameForTag(kTagSubscriberEnumerator)));
    slot->SetText(Utf8ToUtf16(std::to_string(reinterpret_cast<long>(en.get()))));
    params->Append(slot);
  }
  d->DeliverUnchecked(check);
  Release(check);
  return !target->terminated();
}

}  // namespace

void DispatcherObj::Subscribe(KelObject* subscriber, std::vector<int> tags) {
  if (subscriber == nullptr || tags.empty()) return;
  auto s = std::make_shared<Subscription>();
  s->subscriber = subscriber;
  s->key = ImplOf(*subscriber) != nullptr ? ImplOf(*subscriber) : subscriber;
  s->tags = std::move(tags);
  std::lock_guard<std::mutex> lock(mu_);
  for (int tag : s->tags) {
    auto& list = by_tag_[tag];
    if (list.empty() || list.back() != s) list.push_back(s);
  }
  subs_.push_back(std::move(s));
}

void DispatcherObj::SubscribeWildcard(KelObject* subscriber, std::u16string prefix) {
  if (subscriber == nullptr) return;
  auto s = std::make_shared<Subscription>();
  s->subscriber = subscriber;
  s->key = ImplOf(*subscriber) != nullptr ? ImplOf(*subscriber) : subscriber;
  s->wildcard = true;
  s->prefix = std::move(prefix);
  std::lock_guard<std::mutex> lock(mu_);
  wildcards_.push_back(s);
  subs_.push_back(std::move(s));
}

void DispatcherObj::Unsubscribe(KelObject* subscriber, int only_tag) {
  if (subscriber == nullptr) return;
  KelObject* key = ImplOf(*subscriber) != nullptr ? ImplOf(*subscriber) : subscriber;
  std::unique_lock<std::mutex> lock(mu_);
  std::vector<SubPtr> gone;
  for (auto it = subs_.begin(); it != subs_.end();) {
    Subscription& s = **it;
    bool match = s.key == key || s.subscriber == subscriber;
    if (match && only_tag != 0 && s.wildcard) match = false;  // not an action of it
    if (match && only_tag != 0) {
      s.tags.erase(std::remove(s.tags.begin(), s.tags.end(), only_tag), s.tags.end());
      match = s.tags.empty();
    }
    if (match) {
      s.removed = true;
      gone.push_back(*it);
      it = subs_.erase(it);
    } else {
      ++it;
    }
  }
  // Rebuild the index of the actions concerned.
  for (auto it = by_tag_.begin(); it != by_tag_.end();) {
    auto& list = it->second;
    list.erase(std::remove_if(list.begin(), list.end(),
                              [&](const SubPtr& s) {
                                return s->removed || std::find(s->tags.begin(), s->tags.end(),
                                                               it->first) == s->tags.end();
                              }),
               list.end());
    it = list.empty() ? by_tag_.erase(it) : std::next(it);
  }
  wildcards_.erase(std::remove_if(wildcards_.begin(), wildcards_.end(),
                                  [](const SubPtr& s) { return s->removed; }),
                   wildcards_.end());
  // Wait for deliveries on other threads; ours are further up this stack.
  auto self = std::this_thread::get_id();
  flights_done_.wait(lock, [&] {
    for (const SubPtr& s : gone) {
      for (auto id : s->in_flight) {
        if (id != self) return false;
      }
    }
    return true;
  });
}

bool DispatcherObj::HasSubscribers(int action) {
  std::lock_guard<std::mutex> lock(mu_);
  return by_tag_.count(action) != 0;
}

std::vector<DispatcherObj::SubPtr> DispatcherObj::Match(int action) {
  std::vector<SubPtr> out;
  if (action == 0) return out;
  auto self = std::this_thread::get_id();
  std::lock_guard<std::mutex> lock(mu_);
  auto found = by_tag_.find(action);
  if (found == by_tag_.end()) return out;
  out = found->second;
  for (const SubPtr& s : out) s->in_flight.push_back(self);
  return out;
}

std::vector<DispatcherObj::SubPtr> DispatcherObj::MatchWildcards(
    const std::u16string& action_name) {
  std::vector<SubPtr> out;
  auto self = std::this_thread::get_id();
  std::lock_guard<std::mutex> lock(mu_);
  for (const SubPtr& s : wildcards_) {
    if (action_name.compare(0, s->prefix.size(), s->prefix) != 0) continue;
    s->in_flight.push_back(self);
    out.push_back(s);
  }
  return out;
}

void DispatcherObj::EndFlight(const SubPtr& s) {
  std::lock_guard<std::mutex> lock(mu_);
  auto it = std::find(s->in_flight.begin(), s->in_flight.end(), std::this_thread::get_id());
  if (it != s->in_flight.end()) s->in_flight.erase(it);
  flights_done_.notify_all();
}

void DispatcherObj::Deliver(EventObj* event, const std::vector<SubPtr>& subs,
                            bool stop_on_terminate) {
  KelEvent view = Wrap<KelEvent>(event);
  size_t i = 0;
  for (; i < subs.size(); ++i) {
    if (stop_on_terminate && event->terminated()) break;
    bool removed;
    {
      std::lock_guard<std::mutex> lock(mu_);
      removed = subs[i]->removed;
    }
    if (!removed) subs[i]->subscriber->eventHandler(view);
    EndFlight(subs[i]);
  }
  for (; i < subs.size(); ++i) EndFlight(subs[i]);
}

void DispatcherObj::DeliverWildcards(EventObj* event) {
  if (IsReservedAction(event->action_id()) || event->terminated()) return;
  std::vector<SubPtr> subs = MatchWildcards(event->action_name());
  if (subs.empty()) return;
  // The flag tells a handler which of its subscriptions delivers; the
  // publisher's own value comes back afterwards.
  bool publisher_flag = event->calling_wildcards;
  event->calling_wildcards = true;
  Deliver(event, subs, true);
  event->calling_wildcards = publisher_flag;
}

void DispatcherObj::DeliverUnchecked(EventObj* event) {
  std::vector<SubPtr> subs = Match(event->action_id());
  Deliver(event, subs, false);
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
  std::vector<SubPtr> subs = Match(event->action_id());
  if (!subs.empty()) {
    if (!RunCheck(this, kActionCheckDeliver, event, &subs)) {
      for (const SubPtr& s : subs) EndFlight(s);
      thread->Push(kErrorRefused, "event refused before delivery");
      return false;
    }
    bool publisher_flag = event->calling_wildcards;
    event->calling_wildcards = false;
    Deliver(event, subs, true);
    event->calling_wildcards = publisher_flag;
  }
  DeliverWildcards(event);
  return true;
}

DispatcherObj* ProcessDispatcher() {
  static DispatcherObj* d = [] {
    auto* p = new DispatcherObj;
    p->set_name(u"KelDispatcher");
    AddRef(p);  // the process keeps it for good
    return p;
  }();
  return d;
}

}  // namespace kel

KelSubscriberEnumerator* KelFindSubscriberEnumerator(long number) {
  const void* p = reinterpret_cast<const void*>(number);
  std::lock_guard<std::mutex> lock(kel::g_enum_mu);
  if (kel::g_live_enums.count(p) == 0) return nullptr;
  return static_cast<kel::Enumerator*>(const_cast<void*>(p));
}
