// A tool plug-in for the end-to-end tests of access control: it registers the
// tool "guardprobe" with one method of each kind that the security checker
// tells apart (Public, Internal, role task; online and offline) and answers
// each call at once with "GUARDPROBE:Ran" = the method's name, so a test sees
// whether a request reached its method.
#include <stdint.h>
#include <strings.h>

#include <memory>

#include "kel/kel.h"
#include "pmx/pmx.h"

namespace {

constexpr int kClassEvent = 0x400e4;
constexpr int kClassElement = 0x40010;
constexpr int kClassDispatcher = 0x40006;
constexpr const char* kModule = "guardprobe";

// Each row feeds two places: Register publishes all three fields to the tool manager, and
// guardprobeInit subscribes to the name alone. A row added to kMethods is therefore both
// registered and answered without further code.
struct ProbeMethod {
  const char* name;
  const char* priority;
  const char* task;
};

// Role tasks of the sample tree: its operator role holds "Sync Repair" but
// not "Backup"; its administrator role holds both.
constexpr ProbeMethod kMethods[] = {
    {"kastrin.test.guardprobe.publicOnline", "ONLINE", "Public"},
    {"kastrin.test.guardprobe.publicOffline", "OFFLINE", "Public"},
    {"kastrin.test.guardprobe.internalOnline", "ONLINE", "Internal"},
    {"kastrin.test.guardprobe.internalOffline", "OFFLINE", "Internal"},
    {"kastrin.test.guardprobe.roleOnline", "ONLINE", "Sync Repair"},
    {"kastrin.test.guardprobe.roleOffline", "OFFLINE", "Sync Repair"},
    {"kastrin.test.guardprobe.backupOnline", "ONLINE", "Backup"},
};

class ProbeRDispatcher : public KelObject {
 public:
  ProbeRDispatcher() : KelObject(nullptr, reinterpret_cast<KelDummy*>(kClassDispatcher)) {}
  unsigned long isBridge() const override { return 0; }
  int getClassID() const override { return KelNameToTag("guardprobeDispatcher"); }
  // The answer goes into the request's own parameters, with the action name as its value. An event
  // without parameters is left as it is, so its caller sees no GUARDPROBE:Ran.
  void eventHandler(KelEvent& event) override {
    KelDOMElement params = event.getParameters();
    if (params != nullptr) params.set(KelString("GUARDPROBE:Ran"), event.getActionName());
  }
};

// The object the dispatcher knows: it is bound to a ProbeRDispatcher in the constructor and passes
// each event on to it. Both report the same class tag and differ in isBridge.
class ProbeDispatcher : public KelObject {
 public:
  explicit ProbeDispatcher(KelObject const& real) : KelObject(nullptr, nullptr) {
    KelBridgeCopyCtor(this, real);
  }
  unsigned long isBridge() const override { return 1; }
  int getClassID() const override { return KelNameToTag("guardprobeDispatcher"); }
  void eventHandler(KelEvent& event) override {
    // With no real object behind the bridge the event is dropped without an answer.
    if (KelObject* held = getRealKelObj()) held->eventHandler(event);
  }
};

// Static destruction runs in reverse order of declaration, so the bridge goes before the object it
// forwards to, the same order Unsubscribe keeps.
std::unique_ptr<ProbeRDispatcher> g_real;
std::unique_ptr<ProbeDispatcher> g_bridge;

// Makes a named element from the parent's object; the caller still has to add it to the parent
// with set, as Register does at the end of each pass.
KelDOMElement Child(KelDOMElement& parent, const char* name) {
  KelDOMElement el(parent.getObject(kClassElement));
  el.setNodeName(KelString(name));
  return el;
}

// Describes the tool and its methods in one "params" element, publishes it and reads the tool
// handle back from the same event. 0 stands for every failure: no event, no element, no reply or
// no handle in it.
uint64_t Register() {
  KelEvent ev(KelGetObject(kClassEvent, KelNameToTag(kModule)));
  if (ev == nullptr) return 0;
  KelDOMElement doc(ev.getObject(kClassElement));
  if (doc == nullptr) return 0;
  doc.setNodeName(KelString("params"));
  doc.setAttribute(KelString("xmlns:TVR"), KelString("tvtoolsmgr.dtd"));
  doc.set(KelString("TVR:tvToolName"), KelString(kModule));
  doc.set(KelString("TVR:tvToolVersion"), KelString("1.0"));
  doc.set(KelString("TVR:tvToolDescription"), 0);
  for (const ProbeMethod& m : kMethods) {
    KelDOMElement method = Child(doc, "TVR:tvToolEvent");
    method.setAttribute(KelString("TVR:Event"), KelString(m.name));
    method.setAttribute(KelString("TVR:Priority"), KelString(m.priority));
    method.setAttribute(KelString("TVR:Task"), KelString(m.task));
    method.set(KelString("TVR:CommandName"), KelString(m.name));
    method.set(KelString("TVR:CommandFormat"), 0);
    method.set(KelString("TVR:Synopsis"), 0);
    method.set(KelString("TVR:DTD"), KelString("<!ELEMENT params EMPTY>"));
    doc.set(method);
  }
  ev.setAction(KelString("kastrin.tulvane.tvtoolsmgr.registertvtool"));
  ev.setParameters(doc);
  ev.publish();
  KelThread* thread = KelProcess::getCurrThread();
  // Errors pending on the thread are cleared here; success is judged by the handle alone.
  if (thread != nullptr && thread->errorOK() == 0) thread->clearErrors();
  KelDOMElement reply = ev.getParameters();
  KelDOMElement handle = reply == nullptr ? KelDOMElement() : reply.get(KelString("TVR:ToolHandle"));
  return handle == nullptr ? 0 : static_cast<uint64_t>(handle.getLong());
}

// The subscription ends before the objects it leads to are destroyed. A repeated call finds both
// pointers empty and does nothing.
void Unsubscribe() {
  if (g_bridge) KelProcess::getDispatcher().unsubscribe(*g_bridge);
  g_bridge.reset();
  g_real.reset();
}

// The list ends with a null pointer, and case is ignored; a null list offers nothing.
bool Offers(const char* const* versions, const char* version) {
  if (versions == nullptr) return false;
  for (; *versions != nullptr; ++versions) {
    if (strcasecmp(*versions, version) == 0) return true;
  }
  return false;
}

}  // namespace

// Returns 0 when ready, 1 when version 1.0 is neither offered nor the manager's own, 3 when
// registration gave no handle, and 2 when the bridge is null. managerVersion is compared only if
// the list lacks "1.0", and must then be a valid string.
extern "C" __attribute__((visibility("default"))) int32_t guardprobeInit(
    Pmx_ModHandle_t*, const char* managerVersion, const char* const* offered, uint64_t* handle) {
  if (!Offers(offered, "1.0") && strcasecmp(managerVersion, "1.0") != 0) return 1;
  *handle = Register();
  if (*handle == 0) return 3;
  g_real = std::make_unique<ProbeRDispatcher>();
  g_bridge = std::make_unique<ProbeDispatcher>(*g_real);
  if (*g_bridge == nullptr) {
    Unsubscribe();
    return 2;
  }
  g_bridge->setService(KelNameToTag(kModule));
  KelDispatcher dispatcher = KelProcess::getDispatcher();
  for (const ProbeMethod& m : kMethods) {
    // Each method gets a filter of its own, so the seven rows make seven subscriptions to the one
    // bridge.
    KelEvent filter(g_bridge->getObject(kClassEvent));
    filter.set(KelString(m.name));
    dispatcher.subscribe(*g_bridge, filter);
  }
  return 0;
}

extern "C" __attribute__((visibility("default"))) int32_t guardprobeDestroy(void) {
  Unsubscribe();
  return 0;
}
