#include "dispatcher.h"

#include <memory>
#include <mutex>
#include <vector>

namespace {

constexpr int kGetListAction = 0x40073;
constexpr int kDispatcherClass = 0x40006;
constexpr int kListClass = 0x40023;

// Dispatchers made through createAnother live as long as the module: the
// object library never tells when it lets go of one.
std::mutex g_extra_mu;
std::vector<std::unique_ptr<SOAPGATERDispatcher>>& Extras() {
  static std::vector<std::unique_ptr<SOAPGATERDispatcher>> extras;
  return extras;
}

struct ListRow {
  const char* demo;
  const char* child;  // the child of the service entry whose text is shown
};

constexpr ListRow kListRows[] = {{"Demo Service", "Name"},
                                 {"DLL", "SOAPGATE.dll"},
                                 {"Init Func", "SOAPGATEInit"},
                                 {"Destroy Func", "SOAPGATEDestroy"}};

}  // namespace

SOAPGATERDispatcher::SOAPGATERDispatcher()
    : KelObject(nullptr, reinterpret_cast<KelDummy*>(kDispatcherClass)) {}

SOAPGATERDispatcher::~SOAPGATERDispatcher() = default;

unsigned long SOAPGATERDispatcher::isBridge() const { return 0; }

KelObject SOAPGATERDispatcher::createAnother() const {
  auto made = std::make_unique<SOAPGATERDispatcher>();
  KelObject shared(*made);
  std::lock_guard<std::mutex> lock(g_extra_mu);
  Extras().push_back(std::move(made));
  return shared;
}

int SOAPGATERDispatcher::getStaticClassID() {
  static const int id = KelNameToTag("SOAPGATEDispatcher");
  return id;
}

int SOAPGATERDispatcher::getClassID() const { return getStaticClassID(); }

void SOAPGATERDispatcher::eventHandler(KelEvent& request) {
  if (request.getActionID() == kGetListAction) handleGetList(request);
}

void SOAPGATERDispatcher::handleGetList(KelEvent& request) {
  KelList list(KelGetObject(kListClass, 0));
  KelDOMElement params = request.getParameters();
  if (list == nullptr || params == nullptr) return;
  KelDOMElement services(KelProcess::getServices());
  KelDOMElement entry = services.get(getService());
  KelDOMDocument doc = list.getOwnerDocument();
  int position = 0;
  for (const ListRow& row : kListRows) {
    KelDOMElement item = doc.createElement(KelString("Item"));
    item.set(KelString("Demo"), KelString(row.demo));
    item.set(KelString("Value"), entry.getString(KelString(row.child)));
    list.add(position++, item);
  }
  params.set(kListClass, list);
}

SOAPGATEDispatcher::SOAPGATEDispatcher(KelObject const& real) : KelObject(nullptr, nullptr) {
  // Shares the implementation of a bridge, else the object itself.
  KelBridgeCopyCtor(this, real);
}

SOAPGATEDispatcher::~SOAPGATEDispatcher() = default;

unsigned long SOAPGATEDispatcher::isBridge() const { return 1; }

KelObject SOAPGATEDispatcher::createAnother() const {
  KelObject* held = getRealKelObj();
  return held == nullptr ? KelObject() : held->createAnother();
}

int SOAPGATEDispatcher::getClassID() const { return SOAPGATERDispatcher::getStaticClassID(); }

void SOAPGATEDispatcher::eventHandler(KelEvent& request) {
  if (KelObject* held = getRealKelObj()) held->eventHandler(request);
}

void SOAPGATEDispatcher::handleGetList(KelEvent& request) {
  if (auto* held = dynamic_cast<SOAPGATERDispatcher*>(getRealKelObj())) held->handleGetList(request);
}
