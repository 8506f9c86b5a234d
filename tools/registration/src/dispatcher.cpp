/*
 * Routes events from the object library to a tool's handler function through a pair of objects: a
 * bridge that forwards calls, and the real dispatcher it holds. The real one leaves out one action
 * ID and, when it has a table, requests with an item that the table does not register. The route
 * gets its own event object, made from the library's.
 */
#include "tvregistration/dispatcher.h"

#include <memory>
#include <mutex>
#include <vector>

#include "tvregistration/reader.h"

namespace tvreg {

namespace {

constexpr int kClassDispatcher = 0x40006;
constexpr int kActionGetList = 262259;

// Dispatchers made through createAnother live as long as the module: the
// object library never tells when it lets go of one.
std::mutex g_extra_mu;
std::vector<std::unique_ptr<RealDispatcher>>& Extras() {
  static std::vector<std::unique_ptr<RealDispatcher>> extras;
  return extras;
}

}  // namespace

RealDispatcher::RealDispatcher(const char* className, Route route, const ToolTable* table)
    : KelObject(nullptr, reinterpret_cast<KelDummy*>(kClassDispatcher)),
      className_(className),
      route_(route),
      table_(table) {}

RealDispatcher::~RealDispatcher() = default;

unsigned long RealDispatcher::isBridge() const { return 0; }

KelObject RealDispatcher::createAnother() const {
  auto made = std::make_unique<RealDispatcher>(className_, route_, table_);
  // Made while `made` still owns the object; after the move below that pointer is null.
  KelObject shared(*made);
  std::lock_guard<std::mutex> lock(g_extra_mu);
  Extras().push_back(std::move(made));
  return shared;
}

int RealDispatcher::getClassID() const { return KelNameToTag(className_); }

void RealDispatcher::eventHandler(KelEvent& event) {
  // A request that runs out of memory is lost, never thrown at the library.
  try {
    if (event.getActionID() == kActionGetList) return;
    KelEvent request(event);
    // Nonzero means the request is refused, so the route must not run. A dispatcher without a
    // table skips the check.
    if (table_ != nullptr && RefuseUnregisteredItem(request, *table_) != 0) return;
    route_(request);
  } catch (...) {
  }
}

void RealDispatcher::handleGetList(KelEvent&) {}

// The class ID is copied here, so getClassID answers without asking the held object.
Dispatcher::Dispatcher(RealDispatcher const& real)
    : KelObject(nullptr, nullptr), classID_(real.getClassID()) {
  KelBridgeCopyCtor(this, real);
}

Dispatcher::~Dispatcher() = default;

unsigned long Dispatcher::isBridge() const { return 1; }

KelObject Dispatcher::createAnother() const {
  KelObject* held = getRealKelObj();
  return held == nullptr ? KelObject() : held->createAnother();
}

int Dispatcher::getClassID() const { return classID_; }

void Dispatcher::eventHandler(KelEvent& event) {
  if (KelObject* held = getRealKelObj()) held->eventHandler(event);
}

void Dispatcher::handleGetList(KelEvent& request) {
  // The held object comes back as a plain KelObject; one that is not a RealDispatcher is passed
  // over.
  if (auto* held = dynamic_cast<RealDispatcher*>(getRealKelObj())) held->handleGetList(request);
}

}  // namespace tvreg
