#include "dispatcher.h"

#include <memory>
#include <mutex>
#include <vector>

#include "handlers.h"
#include "kelobj/utf8.h"
#include "operations.h"

namespace {

constexpr int kClassDispatcher = 0x40006;
constexpr int kActionGetList = 262259;

// Dispatchers made through createAnother live as long as the module: the
// object library never tells when it lets go of one.
std::mutex g_extra_mu;
std::vector<std::unique_ptr<mendkitRDispatcher>>& Extras() {
  static std::vector<std::unique_ptr<mendkitRDispatcher>> extras;
  return extras;
}

}  // namespace

mendkitRDispatcher::mendkitRDispatcher()
    : KelObject(nullptr, reinterpret_cast<KelDummy*>(kClassDispatcher)) {}

mendkitRDispatcher::~mendkitRDispatcher() = default;

unsigned long mendkitRDispatcher::isBridge() const { return 0; }

KelObject mendkitRDispatcher::createAnother() const {
  auto made = std::make_unique<mendkitRDispatcher>();
  KelObject shared(*made);
  std::lock_guard<std::mutex> lock(g_extra_mu);
  Extras().push_back(std::move(made));
  return shared;
}

int mendkitRDispatcher::getStaticClassID() { return KelNameToTag("mendkitDispatcher"); }

int mendkitRDispatcher::getClassID() const { return getStaticClassID(); }

void mendkitRDispatcher::eventHandler(KelEvent& event) {
  // No exception leaves the tool: a request that runs out of memory is lost.
  try {
    if (event.getActionID() == kActionGetList) return;
    const std::string action = KelUtf8(event.getActionName());
    const mendkit::Operation* op = mendkit::OperationByMethod(action.c_str());
    if (op == nullptr) return;
    KelEvent request(event);
    if (op->bit == mendkit::kBitCancel) {
      mendkit::HandleCancel(request);
    } else {
      mendkit::HandleRequest(*op, request);
    }
  } catch (...) {
  }
}

void mendkitRDispatcher::handleGetList(KelEvent&) {}

mendkitDispatcher::mendkitDispatcher(KelObject const& real) : KelObject(nullptr, nullptr) {
  KelBridgeCopyCtor(this, real);
}

mendkitDispatcher::~mendkitDispatcher() = default;

unsigned long mendkitDispatcher::isBridge() const { return 1; }

KelObject mendkitDispatcher::createAnother() const {
  KelObject* held = getRealKelObj();
  return held == nullptr ? KelObject() : held->createAnother();
}

int mendkitDispatcher::getClassID() const { return mendkitRDispatcher::getStaticClassID(); }

void mendkitDispatcher::eventHandler(KelEvent& event) {
  if (KelObject* held = getRealKelObj()) held->eventHandler(event);
}

void mendkitDispatcher::handleGetList(KelEvent& request) {
  if (auto* held = dynamic_cast<mendkitRDispatcher*>(getRealKelObj())) held->handleGetList(request);
}
