/*
 * Fetches texts from the language manager by publishing request events and reading each reply from
 * the parameters of the same event. open stores the session handle that fetch sends with each
 * message number, and close sends it a last time, so open must succeed first. The flag in a Result
 * is true when the request could not be made or no reply came back, and false when a reply lacked
 * the wanted element.
 */
#include "registry/lang_texts.h"

#include <optional>

#include "core/kelutil.h"
#include "core/module.h"
#include "tulvanemgr/codes.h"

namespace {

// An event for the language manager, owned by the manager, with its
// parameters element attached; empty when either cannot be made.
bool MakeRequest(const char* action, KelEvent* event, KelDOMElement* params) {
  KelEvent ev(KelGetObject(0x400E4, MgrOwnerTag()));
  if (ev == nullptr) return false;
  ev.setAction(KelString(action));
  KelDOMElement p(ev.getObject(0x40010));
  if (p == nullptr) return false;
  p.setNodeName(KelString("params"));
  p.setAttribute(KelString("xmlns:GLSMGR"), KelString("glossar.dtd"));
  ev.setParameters(p);
  *event = ev;
  *params = p;
  return true;
}

}  // namespace

uint32_t getLangMgrError(KelDOMElement& reply) {
  if (reply == nullptr) return tvmgr::kBadAnswer;
  KelDOMElement error = reply.get(KelString("GLSMGR:XError"));
  if (error == nullptr) return tvmgr::kBadAnswer;
  std::optional<std::string> code = AttrText(error, "ErrorCode");
  if (!code) return tvmgr::kBadAnswer;
  std::optional<int32_t> value = ParseInt32(*code);
  // A negative code keeps its 32 bits: "-1" comes back as 0xFFFFFFFF.
  return value ? static_cast<uint32_t>(*value) : tvmgr::kBadAnswer;
}

LangTexts::Result LangTexts::open(int32_t connection, const std::string& moduleName) {
  // Cleared first, so that a failed open does not leave an earlier handle for fetch to send.
  session_ = 0;
  KelEvent ev;
  KelDOMElement p;
  if (!MakeRequest("kastrin.glossar.openSession", &ev, &p)) return {tvmgr::kNoObject, true};
  p.set(KelString("GLSMGR:Connection"), static_cast<int>(connection));
  p.set(KelString("GLSMGR:ModuleName"), Str(moduleName));
  ev.publish();
  KelDOMElement reply = ev.getParameters();
  if (reply == nullptr) return {tvmgr::kBadAnswer, true};
  KelDOMElement handle = reply.get(KelString("GLSMGR:LMSessionH"));
  if (handle != nullptr) {
    session_ = handle.getLong();
    // A handle of zero counts as no session and falls through to the error lookup.
    if (session_ != 0) return {};
  }
  return {getLangMgrError(reply), false};
}

LangTexts::Result LangTexts::fetch(int32_t id, KelDOMElement& target, const char* name) {
  KelEvent ev;
  KelDOMElement p;
  if (!MakeRequest("kastrin.glossar.requestMessage", &ev, &p)) return {tvmgr::kNoObject, true};
  p.set(KelString("GLSMGR:LMSessionH"), session_);
  p.set(KelString("GLSMGR:MessageID"), static_cast<int>(id));
  ev.publish();
  KelDOMElement reply = ev.getParameters();
  if (reply == nullptr) return {tvmgr::kBadAnswer, true};
  KelDOMElement message = reply.get(KelString("GLSMGR:Message"));
  if (message != nullptr) {
    // A DOM node has one parent, so the message is detached from the reply before it is renamed
    // and given to the target.
    reply.removeChild(message);
    message.setNodeName(KelString(name));
    target.set(message);
    return {};
  }
  // The target still gets an element of the requested name here, together with the error code; the
  // two earlier failure returns leave it untouched.
  target.set(KelString(name), KelString("no message"));
  return {getLangMgrError(reply), false};
}

LangTexts::Result LangTexts::close() {
  KelEvent ev;
  KelDOMElement p;
  if (!MakeRequest("kastrin.glossar.closeSession", &ev, &p)) return {tvmgr::kNoObject, true};
  p.set(KelString("GLSMGR:LMSessionH"), session_);
  // The request already carries the handle, so the field can be cleared before publishing. The
  // reply is not examined.
  session_ = 0;
  ev.publish();
  return {};
}
