/*
 * Carries a tool through its start with the manager and gives tools their shared event work.
 * InitPlugin checks the version, then runs the tool's own steps in a fixed order: start, message
 * table, registration, subscriptions. The functions that ask a manager something share one
 * pattern: they build an event with a params element, publish it, clear the thread's errors and
 * read the reply from the parameters of that same event. ErrorElement and RemoveParameter instead
 * change a request's parameters in place.
 */
#include "tvregistration/plugin.h"

#include <strings.h>

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "kelobj/utf8.h"

namespace tvreg {

namespace {

constexpr int kClassEvent = 0x400e4;
constexpr int kClassElement = 0x40010;
const char* const kCompatibleManagers[] = {"1.0", nullptr};

// The manager's code in a reply that lacks what was asked; kErrLoginQuery
// when it carries none (no answer at all).
int32_t ManagerCode(KelDOMElement& reply) {
  KelDOMElement error = reply.get(KelString("TVX:XError"));
  if (error == nullptr) return kErrLoginQuery;
  const std::string text = KelUtf8(error.getAttribute(KelString("TVX:ErrorCode")));
  char* end = nullptr;
  errno = 0;
  const long long code = std::strtoll(text.c_str(), &end, 10);
  // The whole text must be a nonzero number that fits 32 bits. "12x", "0" and "4294967296" all end
  // as kErrLoginQuery; a 0 passed on would read as success in QueryLogin.
  if (text.empty() || *end != 0 || errno != 0 || code == 0 || code < INT32_MIN ||
      code > INT32_MAX) {
    return kErrLoginQuery;
  }
  return static_cast<int32_t>(code);
}

void ClearThreadErrors() {
  KelThread* thread = KelProcess::getCurrThread();
  if (thread != nullptr && thread->errorOK() == 0) thread->clearErrors();
}

}  // namespace

// An offered "1.1" is enough by itself, even when managerVersion is null. Otherwise the manager's
// own version must be in kCompatibleManagers. The offered list ends with a null pointer, and a
// null list counts as empty.
bool VersionAccepted(const char* managerVersion, const char* const* offered) {
  for (const char* const* v = offered; v != nullptr && *v != nullptr; ++v) {
    if (strcasecmp(*v, "1.1") == 0) return true;
  }
  if (managerVersion == nullptr) return false;
  for (const char* const* v = kCompatibleManagers; *v != nullptr; ++v) {
    if (strcasecmp(*v, managerVersion) == 0) return true;
  }
  return false;
}

// On success *toolHandle holds the registered handle; after a failure past the version check it is
// 0 and destroy has run. A refused version returns before anything was started, so destroy is not
// called, and the handle keeps its old value unless clearsHandleFirst is set.
int InitPlugin(const PluginSteps& steps, Pmx_ModHandle_t* module, const char* managerVersion,
               const char* const* offered, uint64_t* toolHandle) {
  if (steps.clearsHandleFirst && toolHandle != nullptr) *toolHandle = 0;
  if (!VersionAccepted(managerVersion, offered)) return kInitNoVersion;
  // This result stands for a failed start, refused subscriptions and an exception alike; only a
  // zero handle from registerTool replaces it.
  int result = kInitStartFailed;
  try {
    if (steps.start(module) == 0) {
      RegisterBuiltInMsgTable(steps.owner, steps.module, steps.builtInMsgTable());
      const uint64_t handle = steps.registerTool();
      if (handle == 0) {
        result = kInitNotRegistered;
      } else if (steps.subscribe()) {
        // A tool without its subscriptions is not ready: only now it is.
        if (toolHandle != nullptr) *toolHandle = handle;
        return kInitOk;
      }
    }
  } catch (...) {
  }
  if (toolHandle != nullptr) *toolHandle = 0;
  steps.destroy();
  return result;
}

void RegisterBuiltInMsgTable(const char* owner, const char* module, const void* table) {
  KelEvent event(KelGetObject(kClassEvent, KelNameToTag(owner)));
  if (event == nullptr) return;
  event.setAction(KelString("kastrin.glossar.registerBuiltInMsgTable"));
  KelDOMElement params(event.getObject(kClassElement));
  if (params == nullptr) return;
  params.setNodeName(KelString("params"));
  params.setAttribute(KelString("xmlns:GLSMGR"), KelString("glossar.dtd"));
  params.set(KelString("GLSMGR:ModuleName"), KelString(module));
  // The event carries the table's address as a number, not its contents.
  params.set(KelString("GLSMGR:BuiltInMsgTable"),
             static_cast<long>(reinterpret_cast<intptr_t>(table)));
  event.setParameters(params);
  event.publish();
  // Errors the publication left on this thread are dropped; the reply alone decides whether the
  // success line is logged.
  ClearThreadErrors();
  KelDOMElement reply = event.getParameters();
  if (reply != nullptr && reply.get(KelString("GLSMGR:XError")) == nullptr) {
    std::string line = std::string(owner) + " successfully registered its built in message table.";
    KelProcess::logDebugString(line.c_str());
  }
}

// The bridge is registered with its real object before the first subscription names it as the
// receiver. Each action gets a filter event of its own. When one cannot be made the result is
// false, with the earlier actions already subscribed.
bool SubscribeActions(KelObject& bridge, KelObject& real, const char* owner,
                      const std::vector<std::string>& actions) {
  bridge.setService(KelNameToTag(owner));
  KelFactory::registerClass(&bridge, &real);
  KelDispatcher dispatcher = KelProcess::getDispatcher();
  for (const std::string& action : actions) {
    KelEvent filter(bridge.getObject(kClassEvent));
    if (filter == nullptr) return false;
    filter.set(KelString(action.c_str()));
    dispatcher.subscribe(bridge, filter);
  }
  return true;
}

// Either output may be left out: a null loginContext, or a null name or nameUnits of 0, skips that
// part. Missing login information returns an error before `name` is touched, while a missing user
// name just gives an empty string and still returns 0.
int QueryLogin(const char* owner, uint32_t connection, int32_t* loginContext, uint16_t* name,
               int nameUnits) {
  KelEvent event(KelGetObject(kClassEvent, KelProcess::nameToTag(KelString(owner))));
  if (event == nullptr) return kErrLoginQuery;
  KelDOMElement params(event.getObject(kClassElement));
  if (params == nullptr) return kErrLoginQuery;
  event.setAction(KelString("kastrin.tulvane.connmgr.getlogininfo"));
  params.setNodeName(KelString("params"));
  params.set(KelString("Connection"), static_cast<int>(connection));
  params.set(KelString("CM:Type"), KelString("treelink"));
  event.setParameters(params);
  event.publish();
  ClearThreadErrors();
  KelDOMElement reply = event.getParameters();
  if (reply == nullptr) return kErrLoginQuery;
  if (loginContext != nullptr) {
    KelDOMElement info = reply.get(KelString("CML:LoginInfo"));
    if (info == nullptr) return ManagerCode(reply);
    *loginContext = static_cast<int32_t>(info.getInteger());
  }
  if (name != nullptr && nameUnits > 0) {
    name[0] = 0;
    KelIOStream stream(reply.get(KelString("CM:UserName")));
    int bytes = stream == nullptr ? 0 : stream.length();
    if (bytes > 0) {
      // The limit is in bytes and leaves room for the terminator. With nameUnits 32 it is 62, so a
      // name of 80 bytes is cut to 31 units and name[31] becomes the zero.
      const int limit = (nameUnits - 1) * 2;
      std::vector<signed char> copy(static_cast<size_t>(limit) + 2, 0);
      int got = stream.read(copy.data(), 0, bytes < limit ? bytes : limit);
      // Half a unit at the end is dropped: 7 bytes read give 3 units.
      int units = got > 0 ? got / 2 : 0;
      std::memcpy(name, copy.data(), static_cast<size_t>(units) * 2);
      name[units] = 0;
    }
    if (stream != nullptr) stream.close();
  }
  return 0;
}

// Finds the request's error element or makes it, and makes the parameters first when the request
// has none. The result can be null when the library yields no element, so callers test it before
// use.
KelDOMElement ErrorElement(KelEvent& request) {
  KelDOMElement params = request.getParameters();
  if (params == nullptr) {
    params = KelDOMElement(KelGetObject(kClassElement, 0));
    if (params == nullptr) return params;
    params.setNodeName(KelString("params"));
    request.setParameters(params);
  }
  params.setAttribute(KelString("xmlns:TVX"), KelString("tvx.dtd"));
  KelDOMElement error = params.get(KelString("TVX:XError"));
  if (error == nullptr) {
    params.set(KelString("TVX:XError"), KelString(""));
    // Fetched again after the set, because the caller fills in the element that sits inside the
    // parameters.
    error = params.get(KelString("TVX:XError"));
  }
  return error;
}

void RemoveParameter(KelDOMElement& params, const char* name) {
  try {
    if (params == nullptr) return;
    const KelString key(name);
    // Every copy, however many the client sent; an element that refuses
    // the removal ends the loop instead of holding it.
    for (;;) {
      KelDOMElement child = params.get(key);
      if (child == nullptr) return;
      KelDOMNode node(child);
      if (params.removeChild(node) == nullptr) return;
    }
  } catch (...) {
    // Out of memory: nothing was made, nothing is left to undo.
  }
}

void EndWaitingQuestions(const char* prefix, int connection) {
  try {
    // Owned like the replies it belongs with, so the event checks let it
    // through as they let the client's replies through.
    KelEvent event(KelGetObject(0x400e4, KelNameToTag("tulvanemsg")));
    if (event == nullptr) return;
    KelDOMElement params(event.getObject(0x40010));
    if (params == nullptr) return;
    params.setNodeName(KelString("params"));
    params.set(KelString("Prefix"), KelString(prefix));
    // A negative connection leaves this item out, so the event then carries the prefix alone.
    if (connection >= 0) params.set(KelString("Connection"), connection);
    event.setAction(KelString("envelix.endQuestions"));
    event.setParameters(params);
    event.publish();
    KelThread* thread = KelProcess::getCurrThread();
    if (thread != nullptr && thread->errorOK() == 0) thread->clearErrors();
  } catch (...) {
    // Out of memory: the questions end by their own time-out.
  }
}

}  // namespace tvreg
