/*
 * Routes an incoming event to the handler registered for its action name. The work is done by a
 * real dispatcher; a bridge object in front of it holds a reference and forwards calls, doing
 * nothing when it holds none. The real one ignores the get-list action and unknown names, and
 * stops exceptions from its handlers. Further real dispatchers made on request go into one list
 * guarded by a mutex.
 */
#include "dispatcher.h"

#include <memory>
#include <mutex>
#include <vector>

#include "kelobj/utf8.h"
#include "tool.h"

namespace {

constexpr int kClassDispatcher = 0x40006;
constexpr int kActionGetList = 262259;

// Dispatchers made through createAnother live as long as the module: the
// object library never tells when it lets go of one.
std::mutex g_extra_mu;
// Call with g_extra_mu held. The vector stores pointers, so its growth does not move the
// dispatchers already handed out.
std::vector<std::unique_ptr<svckitRDispatcher>>& Extras() {
  static std::vector<std::unique_ptr<svckitRDispatcher>> extras;
  return extras;
}

}  // namespace

svckitRDispatcher::svckitRDispatcher()
    : KelObject(nullptr, reinterpret_cast<KelDummy*>(kClassDispatcher)) {}

svckitRDispatcher::~svckitRDispatcher() = default;

unsigned long svckitRDispatcher::isBridge() const { return 0; }

KelObject svckitRDispatcher::createAnother() const {
  auto made = std::make_unique<svckitRDispatcher>();
  // The reference is taken before the pointer moves into the list, because made is null
  // afterwards.
  KelObject shared(*made);
  std::lock_guard<std::mutex> lock(g_extra_mu);
  Extras().push_back(std::move(made));
  return shared;
}

int svckitRDispatcher::getStaticClassID() { return KelNameToTag("svckitDispatcher"); }

int svckitRDispatcher::getClassID() const { return getStaticClassID(); }

void svckitRDispatcher::eventHandler(KelEvent& event) {
  // No exception leaves the tool: a request that runs out of memory is lost.
  try {
    if (event.getActionID() == kActionGetList) return;
    const svckit::Method* method = svckit::MethodByAction(KelUtf8(event.getActionName()));
    if (method == nullptr) return;
    // The handler works on a KelEvent object of its own, not on the caller's reference.
    KelEvent request(event);
    method->handler(request);
  } catch (...) {
  }
}

void svckitRDispatcher::handleGetList(KelEvent&) {}

// The base starts out empty; KelBridgeCopyCtor then attaches the real object.
svckitDispatcher::svckitDispatcher(KelObject const& real) : KelObject(nullptr, nullptr) {
  KelBridgeCopyCtor(this, real);
}

svckitDispatcher::~svckitDispatcher() = default;

unsigned long svckitDispatcher::isBridge() const { return 1; }

// The result comes from the real dispatcher and is not wrapped in a new bridge; an empty bridge
// gives an empty KelObject.
KelObject svckitDispatcher::createAnother() const {
  KelObject* held = getRealKelObj();
  return held == nullptr ? KelObject() : held->createAnother();
}

// Answers with the real class's ID through the static call, so it works even when nothing is held.
int svckitDispatcher::getClassID() const { return svckitRDispatcher::getStaticClassID(); }

void svckitDispatcher::eventHandler(KelEvent& event) {
  if (KelObject* held = getRealKelObj()) held->eventHandler(event);
}

void svckitDispatcher::handleGetList(KelEvent& request) {
  // The held object is known only as a KelObject, so the cast finds out whether it is this tool's
  // dispatcher; null or another type leaves the request untouched.
  if (auto* held = dynamic_cast<svckitRDispatcher*>(getRealKelObj())) {
    held->handleGetList(request);
  }
}
