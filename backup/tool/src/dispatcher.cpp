#include "dispatcher.h"

#include <cstring>
#include <memory>
#include <mutex>
#include <vector>

#include "kelobj/utf8.h"
#include "tool.h"

namespace {

constexpr int kClassDispatcher = 0x40006;
constexpr int kActionGetList = 0x40073;

// Dispatchers made through createAnother live as long as the module: the
// object library never tells when it lets go of one.
std::mutex g_extra_mu;
std::vector<std::unique_ptr<vaultkitRDispatcher>>& Extras() {
  static std::vector<std::unique_ptr<vaultkitRDispatcher>> extras;
  return extras;
}

}  // namespace

vaultkitRDispatcher::vaultkitRDispatcher()
    : KelObject(nullptr, reinterpret_cast<KelDummy*>(kClassDispatcher)) {}

vaultkitRDispatcher::~vaultkitRDispatcher() = default;

unsigned long vaultkitRDispatcher::isBridge() const { return 0; }

KelObject vaultkitRDispatcher::createAnother() const {
  auto made = std::make_unique<vaultkitRDispatcher>();
  KelObject shared(*made);
  std::lock_guard<std::mutex> lock(g_extra_mu);
  Extras().push_back(std::move(made));
  return shared;
}

int vaultkitRDispatcher::getStaticClassID() { return KelNameToTag("vaultkitDispatcher"); }

int vaultkitRDispatcher::getClassID() const { return getStaticClassID(); }

void vaultkitRDispatcher::eventHandler(KelEvent& event) {
  // No exception leaves the tool; the handler's result goes nowhere.
  try {
    if (event.getActionID() == kActionGetList) return;
    const std::string action = KelUtf8(event.getActionName());
    for (const vaultkit::Action& row : vaultkit::EventList()) {
      if (action == row.method) {
        row.handler(KelEvent(event));
        return;
      }
    }
  } catch (...) {
  }
}

void vaultkitRDispatcher::handleGetList(KelEvent&) {}

vaultkitDispatcher::vaultkitDispatcher(KelObject const& real) : KelObject(nullptr, nullptr) {
  KelBridgeCopyCtor(this, real);
}

vaultkitDispatcher::~vaultkitDispatcher() = default;

unsigned long vaultkitDispatcher::isBridge() const { return 1; }

KelObject vaultkitDispatcher::createAnother() const {
  KelObject* held = getRealKelObj();
  return held == nullptr ? KelObject() : held->createAnother();
}

int vaultkitDispatcher::getClassID() const { return vaultkitRDispatcher::getStaticClassID(); }

void vaultkitDispatcher::eventHandler(KelEvent& event) {
  if (KelObject* held = getRealKelObj()) held->eventHandler(event);
}

void vaultkitDispatcher::handleGetList(KelEvent& request) {
  if (auto* held = dynamic_cast<vaultkitRDispatcher*>(getRealKelObj())) held->handleGetList(request);
}
