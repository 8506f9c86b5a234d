// The checker's questions to the toolbox manager: a method's priority and
// task, and the role check (the server's name, then the caller's access).
// Each is a nested synchronous publication on the checking thread.
#include "guard.h"

namespace tvguard {
namespace {

constexpr size_t kServerDNMax = 257;  // 256 bytes and the terminator

RegistryAnswer AskRegistry(const char* action, const char* answer, const std::string& method,
                           const char* fallback) {
  RegistryAnswer out;
  KelEvent event(KelGetObject(kClassEvent, OwnTag()));
  if (event == nullptr) return out;
  KelDOMElement params(KelGetObject(kClassElement, 0));
  if (params == nullptr) return out;
  params.setNodeName(KelString("params"));
  params.set(KelString("TVR:EventName"), KelString(method.c_str()));
  event.setAction(KelString(action));
  event.setParameters(params);
  event.publish();
  ClearThreadErrors();

  KelDOMElement reply = event.getParameters();
  if (reply == nullptr) return out;
  out.replied = true;
  KelDOMElement child = reply.get(KelString(answer));
  if (child != nullptr) out.value = Utf8(child.getString());
  // A missing or empty answer falls back to the default for local callers;
  // remote callers are refused on `known`.
  out.known = !out.value.empty();
  if (!out.known) out.value = fallback;
  return out;
}

// A new event of the role check with its "params" element, both owned by
// "secure"; false when either cannot be made.
bool MakeRoleEvent(const char* action, KelEvent* event, KelDOMElement* params) {
  *event = KelEvent(KelGetObject(kClassEvent, SecureTag()));
  *params = KelDOMElement(KelGetObject(kClassElement, SecureTag()));
  if (*event == nullptr || *params == nullptr) {
    KelProcess::logDebugString("Out of Memory in isEventAllowed");
    return false;
  }
  params->setNodeName(KelString("params"));
  event->setAction(KelString(action));
  event->setParameters(*params);
  return true;
}

// The server's distinguished name from "ServerDN", cut so that it stays
// terminated within kServerDNMax bytes.
std::string ReadServerDN(KelDOMElement dn) {
  char buffer[kServerDNMax] = {};
  KelBinary bin(dn);
  int length = bin.length();
  if (length > 0) {
    int take = length < static_cast<int>(kServerDNMax) ? length : static_cast<int>(kServerDNMax);
    bin.read(reinterpret_cast<signed char*>(buffer), 0, take);
    bin.close();
  }
  buffer[kServerDNMax - 1] = '\0';
  return std::string(buffer);
}

}  // namespace

RegistryAnswer GetEventPriority(const std::string& method) {
  return AskRegistry("kastrin.tulvane.tvtoolsmgr.geteventpriority", "TVR:Priority", method,
                     "OFFLINE");
}

RegistryAnswer GetEventTask(const std::string& method) {
  return AskRegistry("kastrin.tulvane.tvtoolsmgr.geteventtask", "TVR:Task", method, "Public");
}

bool isEventAllowed(int connection, const std::string& task, int32_t* error) {
  *error = 0;
  KelEvent info;
  KelDOMElement infoParams;
  if (!MakeRoleEvent("kastrin.tulvane.connmgr.serverinfo", &info, &infoParams)) {
    *error = kRoleCheckNoObject;
    return false;
  }
  infoParams.set(KelString("Connection"), connection);
  info.publish();
  ClearThreadErrors();
  KelDOMElement infoReply = info.getParameters();
  if (infoReply == nullptr) {
    KelProcess::logDebugString("Can not get server info in isEventAllowed");
    *error = kNoServerInfo;
    return false;
  }
  KelDOMElement dn = infoReply.get(KelString("ServerDN"));
  if (dn == nullptr) {
    KelProcess::logDebugString("Can not get server info in isEventAllowed");
    *error = kNoServerDN;
    return false;
  }
  std::string serverDN = ReadServerDN(dn);

  KelEvent access;
  KelDOMElement accessParams;
  if (!MakeRoleEvent("kastrin.tulvane.rbs.checkAccess", &access, &accessParams)) {
    *error = kRoleCheckNoObject;
    return false;
  }
  accessParams.set(KelString("Connection"), connection);
  accessParams.set(KelString("RBS:taskName"), KelString(task.c_str()));
  accessParams.set(KelString("RBS:scopeName"), KelString(serverDN.c_str()));
  accessParams.set(KelString("RBS:inherit"), KelString("yes"));
  access.publish();
  ClearThreadErrors();

  KelDOMElement reply = access.getParameters();
  KelDOMElement answer = reply == nullptr ? KelDOMElement() : reply.get(KelString("RBS:access"));
  std::string verdict = answer == nullptr ? std::string() : Utf8(answer.getString());
  if (verdict.empty()) {
    *error = kBadAccessReply;
    return false;
  }
  KelDOMElement xerror = reply.get(KelString("TVX:XError"));
  if (xerror != nullptr) {
    std::string code = Utf8(xerror.getAttribute(KelString("TVX:ErrorCode")));
    if (!code.empty()) {
      int32_t value = 0;
      // A code that is not a number leaves the answer in doubt: no grant.
      *error = ParseInt32(code, &value) ? value : kBadAccessReply;
    }
  }
  // A grant counts only when the answer carries no error code.
  return SameIgnoringCase(verdict, "grant") && *error == 0;
}

}  // namespace tvguard
