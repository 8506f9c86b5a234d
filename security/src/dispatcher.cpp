#include "dispatcher.h"

#include <memory>
#include <mutex>
#include <vector>

#include "guard.h"

namespace {

using tvguard::ChangesRegistry;
using tvguard::CheckDelivery;
using tvguard::CheckPublication;
using tvguard::ClassTag;
using tvguard::IsExemptOwner;
using tvguard::kActionCheckDeliver;
using tvguard::kActionCheckPublish;
using tvguard::kActionGetList;
using tvguard::kClassDispatcher;
using tvguard::kClassList;
using tvguard::RegistryChanging;

// Dispatchers made through createAnother live as long as the module: the
// object library never tells when it lets go of one.
std::mutex g_extra_mu;
std::vector<std::unique_ptr<secureRDispatcher>>& Extras() {
  static std::vector<std::unique_ptr<secureRDispatcher>> extras;
  return extras;
}

struct ListRow {
  const char* demo;
  const char* child;  // the child of the service entry whose text is shown
};

constexpr ListRow kListRows[] = {{"Demo Service", "Name"},
                                 {"DLL", "secure.dll"},
                                 {"Init Func", "secureInit"},
                                 {"Destroy Func", "secureDestroy"}};

}  // namespace

secureRDispatcher::secureRDispatcher()
    : KelObject(nullptr, reinterpret_cast<KelDummy*>(kClassDispatcher)) {}

secureRDispatcher::~secureRDispatcher() = default;

unsigned long secureRDispatcher::isBridge() const { return 0; }

KelObject secureRDispatcher::createAnother() const {
  auto made = std::make_unique<secureRDispatcher>();
  KelObject shared(*made);
  std::lock_guard<std::mutex> lock(g_extra_mu);
  Extras().push_back(std::move(made));
  return shared;
}

int secureRDispatcher::getStaticClassID() { return ClassTag(); }

int secureRDispatcher::getClassID() const { return getStaticClassID(); }

void secureRDispatcher::eventHandler(KelEvent& check) {
  int action = check.getActionID();
  if (action == kActionGetList) return handleGetList(check);
  if (action != kActionCheckPublish && action != kActionCheckDeliver) return;
  KelEvent target(check.getEventObject());
  if (target == nullptr) return;
  KelDOMElement params = check.getParameters();
  // A change of the registry counts whoever makes it, exempt owners too.
  if (action == kActionCheckPublish && ChangesRegistry(target)) {
    RegistryChanging(target);
  }
  if (IsExemptOwner(target.getOwner())) return;
  if (action == kActionCheckPublish) {
    CheckPublication(target, *this);
  } else {
    CheckDelivery(target, params, *this);
  }
}

void secureRDispatcher::handleGetList(KelEvent& request) {
  KelList list(KelGetObject(kClassList, 0));
  KelDOMElement params = request.getParameters();
  if (list == nullptr || params == nullptr) return;
  KelDOMElement services(KelProcess::getServices());
  KelDOMElement entry = services == nullptr ? KelDOMElement() : services.get(getService());
  KelDOMDocument doc = list.getOwnerDocument();
  int position = 0;
  for (const ListRow& row : kListRows) {
    KelDOMElement item = doc.createElement(KelString("Item"));
    item.set(KelString("Demo"), KelString(row.demo));
    item.set(KelString("Value"),
             entry == nullptr ? KelString("") : entry.getString(KelString(row.child)));
    list.add(position++, item);
  }
  params.set(kClassList, list);
}

secureDispatcher::secureDispatcher(KelObject const& real) : KelObject(nullptr, nullptr) {
  // Shares the implementation of a bridge, else holds the object itself.
  KelBridgeCopyCtor(this, real);
}

secureDispatcher::~secureDispatcher() = default;

unsigned long secureDispatcher::isBridge() const { return 1; }

KelObject secureDispatcher::createAnother() const {
  KelObject* held = getRealKelObj();
  return held == nullptr ? KelObject() : held->createAnother();
}

int secureDispatcher::getClassID() const { return secureRDispatcher::getStaticClassID(); }

void secureDispatcher::eventHandler(KelEvent& check) {
  if (KelObject* held = getRealKelObj()) held->eventHandler(check);
}

void secureDispatcher::handleGetList(KelEvent& request) {
  if (auto* held = dynamic_cast<secureRDispatcher*>(getRealKelObj())) held->handleGetList(request);
}
