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
std::vector<std::unique_ptr<schemakitRDispatcher>>& Extras() {
  static std::vector<std::unique_ptr<schemakitRDispatcher>> extras;
  return extras;
}

}  // namespace

schemakitRDispatcher::schemakitRDispatcher()
    : KelObject(nullptr, reinterpret_cast<KelDummy*>(kClassDispatcher)) {}

schemakitRDispatcher::~schemakitRDispatcher() = default;

unsigned long schemakitRDispatcher::isBridge() const { return 0; }

KelObject schemakitRDispatcher::createAnother() const {
  auto made = std::make_unique<schemakitRDispatcher>();
  KelObject shared(*made);
  std::lock_guard<std::mutex> lock(g_extra_mu);
  Extras().push_back(std::move(made));
  return shared;
}

int schemakitRDispatcher::getStaticClassID() { return KelNameToTag("schemakitDispatcher"); }

int schemakitRDispatcher::getClassID() const { return getStaticClassID(); }

void schemakitRDispatcher::eventHandler(KelEvent& event) {
  // No exception leaves the tool: a request that runs out of memory is lost.
  try {
    if (event.getActionID() == kActionGetList) return;
    const std::string action = KelUtf8(event.getActionName());
    const schemakit::Method* method = schemakit::MethodByAction(action.c_str());
    if (method == nullptr) return;
    KelEvent request(event);
    schemakit::HandleRequest(*method, request);
  } catch (...) {
  }
}

void schemakitRDispatcher::handleGetList(KelEvent&) {}

schemakitDispatcher::schemakitDispatcher(KelObject const& real) : KelObject(nullptr, nullptr) {
  KelBridgeCopyCtor(this, real);
}

schemakitDispatcher::~schemakitDispatcher() = default;

unsigned long schemakitDispatcher::isBridge() const { return 1; }

KelObject schemakitDispatcher::createAnother() const {
  KelObject* held = getRealKelObj();
  return held == nullptr ? KelObject() : held->createAnother();
}

int schemakitDispatcher::getClassID() const { return schemakitRDispatcher::getStaticClassID(); }

void schemakitDispatcher::eventHandler(KelEvent& event) {
  if (KelObject* held = getRealKelObj()) held->eventHandler(event);
}

void schemakitDispatcher::handleGetList(KelEvent& request) {
  if (auto* held = dynamic_cast<schemakitRDispatcher*>(getRealKelObj())) {
    held->handleGetList(request);
  }
}
