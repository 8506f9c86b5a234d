// The factory: library classes by class ID, and module classes registered
// with their real dispatcher.
#include "core/factory.h"

#include <algorithm>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <thread>
#include <typeinfo>
#include <vector>
#include <unordered_map>

#include "core/class_ids.h"
#include "dom/node.h"
#include "events/dispatcher_obj.h"
#include "events/event_obj.h"
#include "kelobj/bridge.h"
#include "streams/stream_obj.h"
#include "text/string_obj.h"
#include "xmlio/xml_objs.h"

namespace kel {
namespace {

// A thread is listed once per running delivery, so one whose handler sends a further request to
// the same class appears twice.
struct Registered {
  KelObject* bridge;
  KelObject* real;
  std::vector<std::thread::id> in_flight;  // information-list deliveries running
};

// Recursive: createAnother runs under it and may use the factory again.
std::recursive_mutex g_factory_mu;
std::condition_variable_any g_class_flights_done;
// Keyed by the real object's class ID; touched only under g_factory_mu.
std::unordered_map<int, Registered>& Registry() {
  static auto* r = new std::unordered_map<int, Registered>;
  return *r;
}

bool KnownClass(int id) {
  for (const ClassName& c : kClassNames) {
    if (c.id == id) return true;
  }
  return false;
}

// Null sends MakeObject on to the registered classes. An ID without its own case becomes an
// element if kClassNames lists it, so a module class registered under such an ID is not reached
// through MakeObject.
std::unique_ptr<Obj> MakeLibraryObject(int id) {
  switch (id) {
    case kIdString:
    case kIdXPointer:
      return std::make_unique<StringObj>(u"", id);
    case kIdByteArray:
      return std::make_unique<ByteArrayObj>("");
    case kIdText:
      return std::make_unique<TextNode>(u"");
    case kIdCDATA:
      return std::make_unique<TextNode>(u"", kCDATANode);
    case kIdComment:
      return std::make_unique<TextNode>(u"", kCommentNode);
    case kIdDocument:
      return std::make_unique<Document>();
    case kIdEvent:
      return std::make_unique<EventObj>();
    case kIdDispatcher:
      return std::make_unique<DispatcherObj>();
    case kIdBinary:
    case kIdIOStream:
    case 0x4006C:  // KelStringBufferIOStream
      return std::make_unique<StreamObj>(id);
    case kIdFile:
      return std::make_unique<FileObj>();
    case kIdXMLParser:
      return std::make_unique<ParserObj>();
    case kIdDOMWriter:
      return std::make_unique<WriterObj>();
    case kIdNodeList:
      return std::make_unique<NodeList>();
    case kIdObject:
      return nullptr;
    default:
      return KnownClass(id) ? std::make_unique<Element>(id) : nullptr;
  }
}

}  // namespace

KelObject MakeObject(int class_id, int owner) {
  // The new object is held until the wrapper shares it: naming it allocates.
  if (std::unique_ptr<Obj> o = MakeLibraryObject(class_id)) {
    Node* n = o->AsNode();
    if (n != nullptr && n->is_element()) {
      n->set_name(DefaultName(class_id));
    }
    o->set_owner(owner);
    return Wrap<KelObject>(std::move(o));
  }
  std::lock_guard<std::recursive_mutex> lock(g_factory_mu);
  auto it = Registry().find(class_id);
  if (it == Registry().end()) return KelObject();
  // The lock is held across createAnother, so unregisterClass on another thread cannot remove the
  // registration halfway through.
  return it->second.real->createAnother();
}

// Marks the delivery in in_flight, then calls the handler unlocked; the mark, not the mutex, is
// what makes unregisterClass wait. If several registrations carry the tag, only one receives the
// event, and the map's order decides which.
bool DeliverToRegistered(int tag, KelEvent& event) {
  KelObject* bridge = nullptr;
  int class_id = 0;
  auto self = std::this_thread::get_id();
  {
    std::lock_guard<std::recursive_mutex> lock(g_factory_mu);
    for (auto& [id, r] : Registry()) {
      if (ServiceOf(r.bridge) == tag) {
        bridge = r.bridge;
        class_id = id;
        r.in_flight.push_back(self);
        break;
      }
    }
  }
  if (bridge == nullptr) return false;
  bridge->eventHandler(event);  // no lock held while the handler runs
  std::lock_guard<std::recursive_mutex> lock(g_factory_mu);
  // Looked up again by class ID, because the handler may have unregistered its own class. Only one
  // mark is erased, so that of an outer delivery on this thread stays.
  auto it = Registry().find(class_id);
  if (it != Registry().end()) {
    auto& f = it->second.in_flight;
    auto at = std::find(f.begin(), f.end(), self);
    if (at != f.end()) f.erase(at);
  }
  // Wakes all waiters, since they may be waiting for different classes and each tests its own.
  g_class_flights_done.notify_all();
  return true;
}

}  // namespace kel

KelObject KelFactory::getObjectStatic(int classID, int, int owner) {
  return kel::MakeObject(classID, owner);
}

KelObject KelFactory::getObjectStatic(int classID, int owner) {
  return kel::MakeObject(classID, owner);
}

// The class ID comes from the real object, while DeliverToRegistered matches the bridge's service
// tag. Null pointers and ID 0 are ignored without a report. Only the pointers are stored, so both
// objects have to stay alive while registered.
void KelFactory::registerClass(KelObject* bridge, KelObject* real) {
  if (bridge == nullptr || real == nullptr) return;
  int id = real->getClassID();
  if (id == 0) return;
  std::lock_guard<std::recursive_mutex> lock(kel::g_factory_mu);
  kel::Registry()[id] = kel::Registered{bridge, real, {}};
}

void KelFactory::unregisterClass(int classID) {
  // Waits for information-list deliveries to the class on other threads.
  std::unique_lock<std::recursive_mutex> lock(kel::g_factory_mu);
  auto self = std::this_thread::get_id();
  // The caller's own deliveries do not count, or a handler that unregisters its class would wait
  // for itself forever. With thread A calling, marks A and A let it through, while A and B make it
  // wait until B's handler has returned.
  kel::g_class_flights_done.wait(lock, [&] {
    auto it = kel::Registry().find(classID);
    if (it == kel::Registry().end()) return true;
    for (auto id : it->second.in_flight) {
      if (id != self) return false;
    }
    return true;
  });
  kel::Registry().erase(classID);
}
