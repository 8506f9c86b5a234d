/*
 * Answers events from the object library by looking up the action name in the method table,
 * running the method found on the event's parameters element and writing its code back into that
 * element. One action number is handled apart and fills a list that describes the service.
 * TulvaneMgrRDispatcher does this work, while TulvaneMgrDispatcher is a bridge that forwards to
 * the object it holds.
 */
#include "core/dispatcher.h"

#include <exception>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "core/error_reply.h"
#include "core/kelutil.h"
#include "core/method_table.h"
#include "tulvanemgr/codes.h"
#include "tverror.h"

namespace {

constexpr int kGetListAction = 0x40073;
constexpr int kListClass = 0x40023;
constexpr int kElementClass = 0x40010;

// Dispatchers made through createAnother live as long as the module: the
// object library never tells when it lets go of one.
std::mutex g_extra_mu;
// Callers hold g_extra_mu while they use the result. The vector stores pointers, so its growth
// leaves each dispatcher at its address.
std::vector<std::unique_ptr<TulvaneMgrRDispatcher>>& Extras() {
  static std::vector<std::unique_ptr<TulvaneMgrRDispatcher>> extras;
  return extras;
}

// Turns the method's outcome into the code for the error element. An exception of any type becomes
// kNoMemory, so the caller goes on to write a reply.
uint32_t RunMethod(MgrMethod method, MgrRequest& req) {
  try {
    return static_cast<uint32_t>(TulvaneMakeError(static_cast<int>(method(req))));
  } catch (const std::bad_alloc&) {
    return tvmgr::kNoMemory;
  } catch (...) {
    // A method never throws by design; should one do so, the request is
    // still answered rather than letting the exception leave the module.
    return tvmgr::kNoMemory;
  }
}

}  // namespace

TulvaneMgrRDispatcher::TulvaneMgrRDispatcher()
    : KelObject(nullptr, reinterpret_cast<KelDummy*>(0x40006)) {}

TulvaneMgrRDispatcher::~TulvaneMgrRDispatcher() = default;

unsigned long TulvaneMgrRDispatcher::isBridge() const { return 0; }

KelObject TulvaneMgrRDispatcher::createAnother() const {
  auto made = std::make_unique<TulvaneMgrRDispatcher>();
  KelObject shared(*made);
  std::lock_guard<std::mutex> lock(g_extra_mu);
  Extras().push_back(std::move(made));
  return shared;
}

int TulvaneMgrRDispatcher::getStaticClassID() {
  // Worked out on the first call and then kept. Both classes report this number, so a bridge and
  // its implementation have the same class ID.
  static const int id = KelNameToTag("TulvaneMgrDispatcher");
  return id;
}

int TulvaneMgrRDispatcher::getClassID() const { return getStaticClassID(); }

void TulvaneMgrRDispatcher::eventHandler(KelEvent& request) {
  uint32_t code = 0;
  // Methods see -1 when the request names no connection. `hasConnection` tells the error element
  // whether the number was really sent, which -1 alone could not show.
  int32_t connection = -1;
  bool hasConnection = false;
  KelDOMElement params;

  if (request.getActionID() == kGetListAction) {
    handleGetList(request);
  } else {
    params = request.getParameters();
    if (params == nullptr) {
      params = KelDOMElement(getObject(kElementClass));
      if (params == nullptr) return;  // nowhere to answer
      params.setNodeName(KelString("params"));
      // The new element is attached before the method runs, so what the method sets in it travels
      // back with the request.
      request.setParameters(params);
    } else {
      KelDOMElement c = params.get(KelString("Connection"));
      if (c != nullptr) {
        connection = static_cast<int32_t>(c.getInteger());
        hasConnection = true;
      }
    }
    std::string action = Utf8(request.getActionName());
    MgrMethod method = FindMgrMethod(action.c_str());
    if (method == nullptr) return;  // not ours: no answer at all
    MgrRequest req{request, params, connection};
    code = RunMethod(method, req);
  }

  // Only the list branch arrives here without `params`, because the other one has either set it or
  // returned. The code is still 0 then, as handleGetList reports no result.
  if (params == nullptr) {
    params = request.getParameters();
    if (params == nullptr) params = KelDOMElement(getObject(kElementClass));
    if (params == nullptr) return;
  }
  WriteErrorElement(params, code, hasConnection, connection, *this);
}

void TulvaneMgrRDispatcher::handleGetList(KelEvent& request) {
  KelList list(KelGetObject(kListClass, 0));
  if (list == nullptr) return;
  KelDOMElement services(KelProcess::getServices());
  KelDOMElement entry = services.get(getService());
  struct Row {
    const char* demo;
    const char* child;
  };
  // The first text of a row is its label, and the second names the child of the service's entry
  // that supplies the value. The first row thus shows "Demo Service" with the text of the entry's
  // "Name" child.
  const Row rows[] = {{"Demo Service", "Name"},
                      {"DLL", "TulvaneMgr.dll"},
                      {"Init Func", "TulvaneMgrInit"},
                      {"Destroy Func", "TulvaneMgrDestroy"}};
  KelDOMDocument doc = list.getOwnerDocument();
  int position = 0;
  for (const Row& r : rows) {
    KelDOMElement item = doc.createElement(KelString("Item"));
    item.set(KelString("Demo"), KelString(r.demo));
    item.set(KelString("Value"), entry.getString(KelString(r.child)));
    list.add(position++, item);
  }
  KelDOMElement params = request.getParameters();
  params.set(kListClass, list);
}

TulvaneMgrDispatcher::TulvaneMgrDispatcher(KelObject const& real) : KelObject(nullptr, nullptr) {
  // Share the implementation of a bridge, else the object itself; either way
  // the copy takes a reference.
  KelBridgeCopyCtor(this, real);
}

TulvaneMgrDispatcher::~TulvaneMgrDispatcher() = default;

unsigned long TulvaneMgrDispatcher::isBridge() const { return 1; }

KelObject TulvaneMgrDispatcher::createAnother() const {
  // A bridge that holds nothing gives back an empty object.
  KelObject* held = getRealKelObj();
  return held == nullptr ? KelObject() : held->createAnother();
}

int TulvaneMgrDispatcher::getClassID() const { return TulvaneMgrRDispatcher::getStaticClassID(); }

void TulvaneMgrDispatcher::eventHandler(KelEvent& request) {
  // With nothing held, the event is left untouched and gets no answer.
  if (KelObject* held = getRealKelObj()) held->eventHandler(request);
}

void TulvaneMgrDispatcher::handleGetList(KelEvent& request) {
  // The held object is known only by its base type, so the cast checks that it is a
  // TulvaneMgrRDispatcher; for anything else the call does nothing.
  if (auto* held = dynamic_cast<TulvaneMgrRDispatcher*>(getRealKelObj())) held->handleGetList(request);
}
