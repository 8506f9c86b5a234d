/*
 * Answers the four methods the checker asks about, from state the tests set beforehand. An event
 * arrives in eventHandler, which holds mu_ while the outer Answer counts the request and either
 * drops the parameters or adds the error element; the inner Answer fills in the reply and returns
 * the code for that element. The reply travels back in the event's own parameters. A test's hook
 * runs last, outside the lock.
 */
#include "manager_double.h"

#include "guard.h"

namespace guardtest {
namespace {

constexpr const char* kMethods[] = {
    "kastrin.tulvane.tvtoolsmgr.geteventpriority", "kastrin.tulvane.tvtoolsmgr.geteventtask",
    "kastrin.tulvane.connmgr.serverinfo", "kastrin.tulvane.rbs.checkAccess"};

std::string Text(KelDOMElement& params, const char* name) {
  KelDOMElement child = params.get(KelString(name));
  return child == nullptr ? std::string() : tvguard::Utf8(child.getString());
}

void PutBinary(KelDOMElement& params, const char* name, const std::string& bytes) {
  KelBinary bin(KelGetObject(0x40001, 0));
  bin.write(reinterpret_cast<signed char*>(const_cast<char*>(bytes.data())), 0,
            static_cast<int>(bytes.size()));
  bin.close();
  bin.setNodeName(KelString(name));
  params.set(bin);
}

}  // namespace

ManagerDouble::ManagerDouble() : KelObject(nullptr, reinterpret_cast<KelDummy*>(0x40006)) {
  setService(KelNameToTag("TulvaneMgr"));
  KelDispatcher dispatcher = KelProcess::getDispatcher();
  for (const char* m : kMethods) {
    KelEvent filter(KelGetObject(0x400e4, 0));
    filter.set(KelString(m));
    dispatcher.subscribe(*this, filter);
  }
}

ManagerDouble::~ManagerDouble() { KelProcess::getDispatcher().unsubscribe(*this); }

void ManagerDouble::Register(const std::string& method, const std::string& priority,
                             std::optional<std::string> task) {
  std::lock_guard<std::mutex> lock(mu_);
  registry_[method] = {priority, std::move(task)};
}

void ManagerDouble::Grant(int connection, const std::string& task) {
  std::lock_guard<std::mutex> lock(mu_);
  grants_.insert({connection, task});
}

void ManagerDouble::ForceAccess(AccessAnswer answer) {
  std::lock_guard<std::mutex> lock(mu_);
  forced_ = std::move(answer);
}

void ManagerDouble::SetServerDN(std::optional<std::string> dn) {
  std::lock_guard<std::mutex> lock(mu_);
  serverDN_ = std::move(dn);
}

void ManagerDouble::DropParameters(const std::string& method, int skip) {
  std::lock_guard<std::mutex> lock(mu_);
  drop_ = method;
  // Counts from the requests already made: with 3 asked and skip 0 the limit is 3, so the 4th
  // request loses its parameters; with skip 1 the 5th does. Later ones lose them too, until
  // another call changes the method or the limit.
  dropAfter_ = asked_[method] + skip;
}

void ManagerDouble::OnAnswered(std::function<void(const std::string& method)> hook) {
  std::lock_guard<std::mutex> lock(mu_);
  onAnswered_ = std::move(hook);
}

int ManagerDouble::Asked(const std::string& method) {
  std::lock_guard<std::mutex> lock(mu_);
  return asked_[method];
}

std::map<std::string, std::string> ManagerDouble::LastAccessRequest() {
  std::lock_guard<std::mutex> lock(mu_);
  return lastAccess_;
}

void ManagerDouble::eventHandler(KelEvent& event) {
  std::string method = tvguard::Utf8(event.getActionName());
  KelDOMElement params = event.getParameters();
  std::function<void(const std::string&)> hook;
  {
    std::lock_guard<std::mutex> lock(mu_);
    // Copied so that it can run after the lock is released: a hook may publish events that come
    // back into this handler, and mu_ is not recursive.
    hook = onAnswered_;
    Answer(method, event, params);
  }
  if (hook) hook(method);
}

// The caller holds mu_; locking it here or in the other Answer would deadlock.
void ManagerDouble::Answer(const std::string& method, KelEvent& event, KelDOMElement& params) {
  ++asked_[method];
  if (method == drop_ && asked_[method] > dropAfter_) {
    event.setParameters(KelDOMElement());
    return;
  }
  if (params == nullptr) return;
  int32_t code = Answer(method, params);
  // The manager writes its error element into every answer.
  params.setAttribute(KelString("xmlns:TVX"), KelString("tvx.dtd"));
  KelDOMElement error(params.set(KelString("TVX:XError")));
  if (method == "kastrin.tulvane.rbs.checkAccess" && forced_) {
    // The forced code goes out as its raw text, so a test can send one that is no number, such as
    // "12abc".
    error.setAttribute(KelString("TVX:ErrorCode"), KelString(forced_->code.c_str()));
  } else {
    error.setAttribute(KelString("TVX:ErrorCode"), KelString::valueOf(code));
  }
}

int32_t ManagerDouble::Answer(const std::string& method, KelDOMElement& params) {
  if (method == "kastrin.tulvane.tvtoolsmgr.geteventpriority" ||
      method == "kastrin.tulvane.tvtoolsmgr.geteventtask") {
    auto row = registry_.find(Text(params, "TVR:EventName"));
    if (row == registry_.end()) return kNoSuchEvent;
    if (method == "kastrin.tulvane.tvtoolsmgr.geteventpriority") {
      params.set(KelString("TVR:Priority"), KelString(row->second.first.c_str()));
    } else {
      // A method registered without a task still answers code 0, with an element that has no text;
      // an unregistered one gives kNoSuchEvent.
      params.set(KelString("TVR:Task"), KelString(row->second.second.value_or("").c_str()));
    }
    return 0;
  }
  if (method == "kastrin.tulvane.connmgr.serverinfo") {
    if (!serverDN_) return -601;
    PutBinary(params, "ServerDN", *serverDN_ + std::string(1, '\0'));
    PutBinary(params, "TreeName", std::string("TULVANE_TREE") + std::string(1, '\0'));
    return 0;
  }
  // The access check.
  lastAccess_.clear();
  // Recorded before the verdict, forced or not, so tests can inspect either request; a name absent
  // from it is stored as empty text.
  for (const char* name : {"Connection", "RBS:taskName", "RBS:scopeName", "RBS:inherit"})
    lastAccess_[name] = Text(params, name);
  if (forced_) {
    if (forced_->access) params.set(KelString("RBS:access"), KelString(forced_->access->c_str()));
    return 0;
  }
  KelDOMElement c = params.get(KelString("Connection"));
  // A request without a connection looks up -1, which is denied unless a test granted that number.
  int connection = c == nullptr ? -1 : static_cast<int>(c.getInteger());
  bool grant = grants_.count({connection, Text(params, "RBS:taskName")}) != 0;
  params.set(KelString("RBS:access"), KelString(grant ? "grant" : "deny"));
  return 0;
}

}  // namespace guardtest
