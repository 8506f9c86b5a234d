// Per-thread objects: each thread that asks gets its own, released when the
// thread ends.
#include "events/thread_state.h"

#include "core/class_ids.h"
#include "kelobj/bridge.h"
#include "text/string_obj.h"

namespace kel {

ThreadObj::ThreadObj() : Obj(kIdThread) {}

namespace {

// Pairs the thread's state with the wrapper handed to bridge callers. Both refer to the same
// ThreadObj, so an error pushed through one is seen through the other.
struct ThreadSlot {
  KelThread wrapper;
  ThreadObj* state = nullptr;
  ThreadSlot() {
    state = new ThreadObj;
    wrapper = Wrap<KelThread>(state);
  }
};

ThreadSlot& Slot() {
  // Built on the thread's first call and destroyed when the thread ends, so pointers from the two
  // accessors below must not be kept beyond that or handed to another thread.
  thread_local ThreadSlot slot;
  return slot;
}

}  // namespace

ThreadObj* CurrentThreadState() { return Slot().state; }
KelThread* CurrentThreadWrapper() { return &Slot().wrapper; }

}  // namespace kel

namespace {
using kel::As;
using kel::ThreadObj;
}  // namespace

unsigned long bridgeKelRThread_errorOK(KelObject* self) {
  auto* t = As<ThreadObj>(self);
  // A missing thread object counts as having no error and answers 1.
  return (t == nullptr || t->ok()) ? 1 : 0;
}

void bridgeKelRThread_clearErrors(KelObject* self) {
  if (auto* t = As<ThreadObj>(self)) t->errors.clear();
}

void bridgeKelRThread_popError(KelObject* self) {
  auto* t = As<ThreadObj>(self);
  // The check is needed because pop_back on an empty vector is undefined.
  if (t != nullptr && !t->errors.empty()) t->errors.pop_back();
}

int bridgeKelRThread_getErrorID(KelObject* self) {
  auto* t = As<ThreadObj>(self);
  // Answers the newest error without removing it, and 0 when there is none. After pushes of 1 and
  // then 3 it answers 3, and after one popError it answers 1.
  return (t == nullptr || t->errors.empty()) ? 0 : t->errors.back().first;
}

KelString bridgeKelRThread_getErrorName(KelObject* self) {
  auto* t = As<ThreadObj>(self);
  if (t == nullptr || t->errors.empty()) return KelString();
  return kel::MakeStringUtf8(t->errors.back().second);
}

void bridgeKelRThread_setError(KelObject* self, int id, char const* text, int) {
  // A std::string must not be built from a null pointer, so null text becomes an empty one.
  if (auto* t = As<ThreadObj>(self)) t->Push(id, text == nullptr ? "" : text);
}

void bridgeKelRThread_setError(KelObject* self, KelString const& name, char const*, int) {
  // An error set by name has no number of its own: it is stored as -1, with the name in the text
  // slot where getErrorName finds it.
  if (auto* t = As<ThreadObj>(self)) t->Push(-1, kel::Utf8Of(name));
}

int bridgeKelRThread_getCommand(KelObject* self) {
  auto* t = As<ThreadObj>(self);
  return t == nullptr ? 0 : t->command;
}
void bridgeKelRThread_setCommand(KelObject* self, int c) {
  if (auto* t = As<ThreadObj>(self)) t->command = c;
}
int bridgeKelRThread_getStatus(KelObject* self) {
  auto* t = As<ThreadObj>(self);
  return t == nullptr ? 0 : t->status;
}
void bridgeKelRThread_setStatus(KelObject* self, int s) {
  if (auto* t = As<ThreadObj>(self)) t->status = s;
}
