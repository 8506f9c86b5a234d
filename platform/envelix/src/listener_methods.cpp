// "envelix.listenerMethods": a module of the process names its methods that
// never wait (parameters "Method", one per name; with "Withdraw" they are
// taken off the list). Only those are published on the HTTP stack's listener
// thread. A client cannot raise it: the service's own actions are refused in
// an envelope, and an event that the service built for a client is ignored.
#include <atomic>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_set>
#include <utility>

#include "envelix/envelix.h"
#include "service.h"
#include "xml_text.h"

namespace envelix {

bool Service::OnListenerMethods(KelEvent& event) {
  if (event.getActionID() != listener_methods_tag_) return false;
  if (event.getOwner() == owner_tag_) return true;  // built from a client's envelope
  KelDOMElement params = event.getParameters();
  if (params == nullptr) return true;
  const bool withdraw = params.get(KelString("Withdraw")) != nullptr;
  std::lock_guard<std::mutex> lock(listener_mu_);
  const std::unordered_set<int>* current = listener_tags_.load(std::memory_order_relaxed);
  auto next = current != nullptr ? std::make_unique<std::unordered_set<int>>(*current)
                                 : std::make_unique<std::unordered_set<int>>();
  for (int i = 0;; ++i) {
    KelDOMElement method = params.get(KelString("Method"), i);
    if (method == nullptr) break;
    const std::string name = Utf8Of(method.getString());
    if (name.empty()) continue;
    const int tag = KelNameToTag(name.c_str());
    if (tag == 0) continue;
    if (withdraw) {
      next->erase(tag);
    } else {
      next->insert(tag);
    }
  }
  listener_sets_.push_back(std::move(next));
  listener_tags_.store(listener_sets_.back().get(), std::memory_order_release);
  return true;
}

bool Service::OnListenerList(int tag) {
  const std::unordered_set<int>* tags = listener_tags_.load(std::memory_order_acquire);
  return tags != nullptr && tags->count(tag) != 0;
}

}  // namespace envelix
