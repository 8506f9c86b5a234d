// A tool's dispatcher pair. The real dispatcher runs the handler of a
// request's method; the bridge is what the object library holds, and it
// forwards to the real one. Both answer the class ID of the tool's dispatcher
// name. Handlers run on the publishing threads, many at once.
//
// A tool derives `class xRDispatcher : public RealDispatcher<xRDispatcher>`
// with `static constexpr char kDispatcherName[]` and
// `void handle(const std::string& action, KelEvent& request)`, and
// `class xDispatcher : public BridgeDispatcher<xRDispatcher>`.
#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "kel/kel.h"
#include "kelobj/utf8.h"

namespace tvreg {

inline constexpr int kClassDispatcher = 0x40006;
inline constexpr int kActionGetList = 262259;

template <class Derived>
class RealDispatcher : public KelObject {
 public:
  RealDispatcher() : KelObject(nullptr, reinterpret_cast<KelDummy*>(kClassDispatcher)) {}

  unsigned long isBridge() const override { return 0; }

  KelObject createAnother() const override {
    auto made = std::make_unique<Derived>();
    KelObject shared(*made);
    std::lock_guard<std::mutex> lock(extras().mu);
    extras().held.push_back(std::move(made));
    return shared;
  }

  static int getStaticClassID() { return KelNameToTag(Derived::kDispatcherName); }
  int getClassID() const override { return getStaticClassID(); }

  void eventHandler(KelEvent& event) override {
    // No exception leaves the tool: a request that runs out of memory is lost.
    try {
      if (event.getActionID() == kActionGetList) return;
      const std::string action = KelUtf8(event.getActionName());
      KelEvent request(event);
      static_cast<Derived*>(this)->handle(action, request);
    } catch (...) {
    }
  }

  virtual void handleGetList(KelEvent&) {}

 private:
  // Dispatchers made through createAnother live as long as the module: the
  // object library never tells when it lets go of one.
  struct Extras {
    std::mutex mu;
    std::vector<std::unique_ptr<Derived>> held;
  };
  static Extras& extras() {
    static Extras e;
    return e;
  }
};

template <class Real>
class BridgeDispatcher : public KelObject {
 public:
  explicit BridgeDispatcher(KelObject const& real) : KelObject(nullptr, nullptr) {
    KelBridgeCopyCtor(this, real);
  }

  unsigned long isBridge() const override { return 1; }

  KelObject createAnother() const override {
    KelObject* held = getRealKelObj();
    return held == nullptr ? KelObject() : held->createAnother();
  }

  int getClassID() const override { return Real::getStaticClassID(); }

  void eventHandler(KelEvent& event) override {
    if (KelObject* held = getRealKelObj()) held->eventHandler(event);
  }

  virtual void handleGetList(KelEvent& request) {
    if (auto* held = dynamic_cast<Real*>(getRealKelObj())) held->handleGetList(request);
  }
};

}  // namespace tvreg
