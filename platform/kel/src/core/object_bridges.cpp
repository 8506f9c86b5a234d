// Bridge functions of the root class.
#include "core/factory.h"
#include "core/object.h"
#include "kelobj/bridge.h"

namespace {
using kel::Core;
using kel::CoreOf;

// The owner that an object made "through" `self` gets: the owner of self, or
// its service tag.
int OwnerThrough(KelObject* self) {
  Core* c = CoreOf(self);
  if (c == nullptr) return 0;
  int owner = c->owner.load();
  return owner != 0 ? owner : c->service.load();
}

// Guards the calls that the library passes on to a module's own object, so a
// module class that does not override the operation cannot loop back here.
thread_local int g_passing_on = 0;

}  // namespace

KelObject bridgeKelRObject_getObject(KelObject* self, int classID) {
  return kel::MakeObject(classID, OwnerThrough(self));
}

KelObject bridgeKelRObject_getObject(KelObject* self, int classID, int owner) {
  return kel::MakeObject(classID, owner != 0 ? owner : OwnerThrough(self));
}

KelObject bridgeKelRObject_createAnother(KelObject* self) {
  Core* c = CoreOf(self);
  if (c == nullptr) return KelObject();
  if (c->own != nullptr) return kel::MakeObject(c->class_id, c->owner.load());
  if (g_passing_on > 0) return KelObject();
  ++g_passing_on;
  KelObject made = self->createAnother();
  --g_passing_on;
  return made;
}

void bridgeKelRObject_eventHandler(KelObject* self, KelEvent& event) {
  Core* c = CoreOf(self);
  if (c == nullptr || c->own != nullptr || g_passing_on > 0) return;
  ++g_passing_on;
  self->eventHandler(event);
  --g_passing_on;
}

int bridgeKelRObject_getClassID(KelObject* self) {
  Core* c = CoreOf(self);
  return c == nullptr ? 0 : c->class_id;
}

int bridgeKelRObject_getKelClassID(KelObject* self) { return bridgeKelRObject_getClassID(self); }

unsigned long bridgeKelRObject_isOfType(KelObject* self, int classID) {
  Core* c = CoreOf(self);
  return (c != nullptr && c->class_id == classID) ? 1 : 0;
}

void bridgeKelRObject_setService(KelObject* self, int tag) {
  if (Core* c = CoreOf(self)) c->service.store(tag);
}

int bridgeKelRObject_getService(KelObject* self) {
  Core* c = CoreOf(self);
  return c == nullptr ? 0 : c->service.load();
}

unsigned long bridgeKelRObject_equals(KelObject* self, KelObject const& other) {
  return (self != nullptr && self == kel::ImplOf(other)) ? 1 : 0;
}

int bridgeKelRObject_getObjectId(KelObject* self) {
  return static_cast<int>(reinterpret_cast<std::uintptr_t>(self) >> 4);
}
