// "envelix.listenerMethods": a module of the process names its methods that
// never wait (parameters "Method", one per name; with "Withdraw" they are
// taken off the list). Only those are published on the HTTP stack's listener
// thread. A client cannot raise it: the service's own actions are refused in
// an envelope, and an event that the service built for a client is ignored.
#include <mutex>
#include <string>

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
  std::unique_lock<std::shared_mutex> lock(listener_mu_);
  for (int i = 0;; ++i) {
    KelDOMElement method = params.get(KelString("Method"), i);
    if (method == nullptr) break;
    const std::string name = Utf8Of(method.getString());
    if (name.empty()) continue;
    const int tag = KelNameToTag(name.c_str());
    if (tag == 0) continue;
    if (withdraw) {
      listener_tags_.erase(tag);
    } else {
      listener_tags_.insert(tag);
    }
  }
  return true;
}

bool Service::OnListenerList(int tag) {
  std::shared_lock<std::shared_mutex> lock(listener_mu_);
  return listener_tags_.count(tag) != 0;
}

}  // namespace envelix
