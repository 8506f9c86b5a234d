// Cost of one request through the process dispatcher: make the event and its
// parameters, publish (with 0, 1 or 3 subscribers of both check actions),
// read the answer.
#include <benchmark/benchmark.h>

#include <memory>
#include <vector>

#include "kel/kel.h"

namespace {

class Real : public KelObject {
 public:
  explicit Real(bool answers) : KelObject(nullptr, reinterpret_cast<KelDummy*>(0x40006)), answers_(answers) {}
  unsigned long isBridge() const override { return 0; }
  void eventHandler(KelEvent& ev) override {
    if (answers_) {
      ev.getParameters().set(KelString("answer"), 1);
    } else {
      // A checker looks at the event under check and lets it pass.
      KelEvent under(ev.getEventObject());
      benchmark::DoNotOptimize(under.getOwner());
    }
  }

 private:
  bool answers_;
};

struct Subscriber {
  Real real;
  KelObject bridge{real};
  Subscriber(bool answers, std::vector<int> actions, const char* method) : real(answers) {
    for (int a : actions) {
      KelEvent filter(bridge.getObject(0x400E4));
      filter.set(a);
      KelProcess::getDispatcher().subscribe(bridge, filter);
    }
    if (method != nullptr) {
      KelEvent filter(bridge.getObject(0x400E4));
      filter.set(KelString(method));
      KelProcess::getDispatcher().subscribe(bridge, filter);
    }
  }
  ~Subscriber() { KelProcess::getDispatcher().unsubscribe(bridge); }
};

void BM_Publish(benchmark::State& state) {
  Subscriber target(true, {}, "kastrin.bench.method");
  std::vector<std::unique_ptr<Subscriber>> checkers;
  for (int i = 0; i < state.range(0); ++i) {
    checkers.push_back(std::make_unique<Subscriber>(false, std::vector<int>{262434, 262435}, nullptr));
  }
  KelString action("kastrin.bench.method");
  KelString answer("answer");
  int owner = KelNameToTag("bench");
  for (auto _ : state) {
    KelEvent ev(KelGetObject(0x400E4, owner));
    ev.setAction(action);
    KelDOMElement params(ev.getObject(0x40010));
    ev.setParameters(params);
    ev.publish();
    benchmark::DoNotOptimize(ev.getParameters().get(answer).getInteger());
  }
}
BENCHMARK(BM_Publish)->Arg(0)->Arg(1)->Arg(3);

}  // namespace
