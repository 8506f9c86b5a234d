// Round trips to the toolbox manager through publish, without HTTP: the
// security checker's priority question (a registry query under the registry
// lock) against a registry of 20 tools, and a registration of a tool document.
#include <benchmark/benchmark.h>

#include <string>

#include "kel/kel.h"
#include "tulvanemgr/tulvanemgr.h"

namespace {

KelDOMElement Child(KelDOMElement& maker, const char* name) {
  KelDOMElement e(maker.getObject(0x40010));
  e.setNodeName(KelString(name));
  return e;
}

// A registration event for tool `name` with `methods` methods.
KelEvent Registration(const std::string& name, int methods) {
  KelEvent ev(KelGetObject(0x400e4, KelNameToTag("bench")));
  ev.setAction(KelString("kastrin.tulvane.tvtoolsmgr.registertvtool"));
  KelDOMElement doc(ev.getObject(0x40010));
  doc.setNodeName(KelString("params"));
  doc.set(KelString("TVR:tvToolName"), KelString(name.c_str()));
  doc.set(KelString("TVR:tvToolVersion"), KelString("1.0"));
  doc.set(KelString("TVR:tvToolDescription"), 0);
  for (int i = 0; i < methods; ++i) {
    KelDOMElement m = Child(doc, "TVR:tvToolEvent");
    std::string method = "kastrin.bench." + name + ".m" + std::to_string(i);
    m.setAttribute(KelString("TVR:Event"), KelString(method.c_str()));
    m.setAttribute(KelString("TVR:Priority"), KelString("ONLINE"));
    m.setAttribute(KelString("TVR:Task"), KelString("Public"));
    m.set(KelString("TVR:CommandName"), KelString("m"));
    m.set(KelString("TVR:CommandFormat"), 0);
    m.set(KelString("TVR:Synopsis"), 0);
    m.set(KelString("TVR:DTD"), KelString("<!ELEMENT params EMPTY>"));
    doc.set(m);
  }
  ev.setParameters(doc);
  return ev;
}

struct Manager {
  Manager() {
    TulvaneMgrInit();
    for (int t = 0; t < 20; ++t) Registration("tool" + std::to_string(t), 20).publish();
  }
  ~Manager() { TulvaneMgrDestroy(); }
};

Manager& TheManager() {
  static Manager m;
  return m;
}

void BM_GetEventPriority(benchmark::State& state) {
  TheManager();
  // The last method of the last tool: the search walks the whole registry.
  const char* method = "kastrin.bench.tool19.m19";
  for (auto _ : state) {
    KelEvent ev(KelGetObject(0x400e4, KelNameToTag("bench")));
    ev.setAction(KelString("kastrin.tulvane.tvtoolsmgr.geteventpriority"));
    KelDOMElement p(ev.getObject(0x40010));
    p.set(KelString("TVR:EventName"), KelString(method));
    ev.setParameters(p);
    ev.publish();
    benchmark::DoNotOptimize(ev.getParameters().get(KelString("TVR:Priority")));
  }
}
BENCHMARK(BM_GetEventPriority)->ThreadRange(1, 4);

void BM_RegisterTool(benchmark::State& state) {
  TheManager();
  for (auto _ : state) {
    KelEvent ev = Registration("again", static_cast<int>(state.range(0)));
    ev.publish();
    benchmark::DoNotOptimize(ev.getParameters().get(KelString("TVR:ToolHandle")));
  }
}
BENCHMARK(BM_RegisterTool)->Arg(1)->Arg(23);

}  // namespace
