/*
 * Gives the test plug-ins their traffic with the manager, all of it carried by Kel events. The
 * outgoing calls each build an event under the module's owner tag, attach a "params" element, fill
 * it and publish it; registration then reads its reply from the same event. Incoming pings reach a
 * bridge object, which forwards them to a real object that writes the answer into the event.
 * Subscribe creates that pair and Unsubscribe takes it down, so they have to be called in that
 * order.
 */
#include "test_plugin.h"

#include <strings.h>

namespace tvtest {

namespace {
// The element is attached before the callers fill it, so the returned handle has to refer to the
// event's own element.
KelDOMElement Params(KelEvent& ev) {
  KelDOMElement p(ev.getObject(0x40010));
  p.setNodeName(KelString("params"));
  ev.setParameters(p);
  return p;
}
}  // namespace

PluginRDispatcher::PluginRDispatcher() : KelObject(nullptr, reinterpret_cast<KelDummy*>(0x40006)) {}

void PluginRDispatcher::eventHandler(KelEvent& event) {
  KelDOMElement p = event.getParameters();
  if (p != nullptr) p.set(KelString("pong"), KelString(module.c_str()));
}

// Ties the bridge to `real`, which the event handler below fetches again for each event; `real`
// therefore has to outlive the bridge.
PluginDispatcher::PluginDispatcher(KelObject const& real) : KelObject(nullptr, nullptr) {
  KelBridgeCopyCtor(this, real);
}

void PluginDispatcher::eventHandler(KelEvent& event) { getRealKelObj()->eventHandler(event); }

void TestPlugin::Journal(const std::string& what) const {
  KelEvent ev(KelGetObject(0x400E4, KelNameToTag(module.c_str())));
  ev.setAction(KelString(kJournalAction));
  Params(ev).set(KelString("entry"), KelString((module + ":" + what).c_str()));
  ev.publish();
}

void TestPlugin::RegisterMessageTable() const {
  KelEvent ev(KelGetObject(0x400E4, KelNameToTag(module.c_str())));
  ev.setAction(KelString("kastrin.glossar.registerBuiltInMsgTable"));
  KelDOMElement p = Params(ev);
  p.set(KelString("GLSMGR:ModuleName"), KelString(module.c_str()));
  p.set(KelString("GLSMGR:BuiltInMsgTable"), 1L);
  ev.publish();
}

uint64_t TestPlugin::Register(const std::string& tool) const {
  KelEvent ev(KelGetObject(0x400E4, KelNameToTag(module.c_str())));
  ev.setAction(KelString("kastrin.tulvane.tvtoolsmgr.registertvtool"));
  KelDOMElement doc = Params(ev);
  doc.setAttribute(KelString("xmlns:TVR"), KelString("tvtoolsmgr.dtd"));
  doc.set(KelString("TVR:tvToolName"), KelString(tool.c_str()));
  doc.set(KelString("TVR:tvToolVersion"), KelString("1.0"));
  doc.set(KelString("TVR:tvToolDescription"), 1);
  // The method, its option and its response are each filled before they are set into their parent,
  // and the whole document is complete before it is published.
  KelDOMElement method(doc.getObject(0x40010));
  method.setNodeName(KelString("TVR:tvToolEvent"));
  method.setAttribute(KelString("TVR:Event"),
                      KelString(("kastrin.test." + module + ".ping").c_str()));
  method.setAttribute(KelString("TVR:Priority"), KelString("OFFLINE"));
  method.setAttribute(KelString("TVR:Task"), KelString("Public"));
  method.set(KelString("TVR:CommandName"), KelString("ping"));
  method.set(KelString("TVR:CommandFormat"), 0);
  method.set(KelString("TVR:Synopsis"), 2);
  method.set(KelString("TVR:DTD"), KelString("<!ELEMENT params (TEST:verbose)>"));
  KelDOMElement option(doc.getObject(0x40010));
  option.setNodeName(KelString("TVR:CommandOption"));
  option.setAttribute(KelString("TVR:Type"), KelString("Novalue"));
  option.set(KelString("TVR:Flag"), KelString("v"));
  option.set(KelString("TVR:Description"), 3);
  option.set(KelString("TVR:DTDItem"), KelString("TEST:verbose"));
  method.set(option);
  KelDOMElement response(doc.getObject(0x40010));
  response.setNodeName(KelString("TVR:ResponseInfo"));
  response.set(KelString("TVR:Event"), KelString(("kastrin.test." + module + ".progress").c_str()));
  response.set(KelString("TVR:DisplayElement"), KelString("TEST:Message"), 0);
  method.set(response);
  doc.set(method);
  ev.publish();
  // The reply is expected in the event as soon as publish returns. Missing parameters or a missing
  // handle give 0, which the plug-ins that check it report as a failed registration.
  KelDOMElement reply = ev.getParameters();
  KelDOMElement handle = reply == nullptr ? KelDOMElement() : reply.get(KelString("TVR:ToolHandle"));
  return handle == nullptr ? 0 : static_cast<uint64_t>(handle.getLong());
}

// Overwrites both pointers, so call it once before each Unsubscribe.
void TestPlugin::Subscribe() {
  real = new PluginRDispatcher();
  real->module = module;
  bridge = new PluginDispatcher(*real);
  bridge->setService(KelNameToTag(module.c_str()));
  KelEvent filter(bridge->getObject(0x400E4));
  // Must be the same text that Register announces as the method's event, for example
  // "kastrin.test.goodtool.ping".
  filter.set(KelString(("kastrin.test." + module + ".ping").c_str()));
  KelProcess::getDispatcher().subscribe(*bridge, filter);
}

void TestPlugin::Unsubscribe() {
  // Lets Destroy run after an Init that returned before subscribing, and makes a second call
  // harmless.
  if (bridge == nullptr) return;
  // The subscription ends first so that no event can reach a deleted object; then the bridge goes
  // before the object it forwards to.
  KelProcess::getDispatcher().unsubscribe(*bridge);
  delete bridge;
  delete real;
  bridge = nullptr;
  real = nullptr;
}

bool Offers(const char* const* versions, const char* version) {
  if (versions == nullptr) return false;
  for (; *versions != nullptr; ++versions) {
    if (strcasecmp(*versions, version) == 0) return true;
  }
  return false;
}

}  // namespace tvtest
