// Implementation objects of the library and the bookkeeping behind wrappers.
//
// Every implementation object, whether the library's own (an `Obj`) or a
// module's (its real dispatcher, built with the two-pointer constructor),
// carries a `Core` in the first library word of its KelObject base and refers
// to itself as its implementation object. A wrapper has no Core and refers to
// one implementation object, holding one share of it.
//
// Shares are counted atomically. The library deletes its own objects when the
// last share ends; a module's object belongs to its module and is never
// deleted here.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <type_traits>
#include <typeinfo>

#include "kelobj/library.h"

struct KelBridgeAccess {
  static void*& word1(KelObject* o) { return o->kelWord1_; }
  static void* word1(KelObject const* o) { return o->kelWord1_; }
  static KelObject*& impl(KelObject* o) { return o->kelImpl_; }
  static KelObject* impl(KelObject const* o) { return o->kelImpl_; }
  static void*& word3(KelObject* o) { return o->kelWord3_; }
};

namespace kel {

class Obj;
class Node;
class Element;
class StreamObj;

inline constexpr std::uint32_t kCoreMagic = 0x4b656c31;  // "Kel1"

struct Core {
  std::uint32_t magic = kCoreMagic;
  int class_id = 0;
  std::atomic<int> refs{0};
  std::atomic<int> service{0};
  std::atomic<int> owner{0};
  Obj* own = nullptr;  // the library's own object; null for a module's object
  // A kept object (KelKeptString) lives as long as the process and its shares
  // are not counted: threads that all use it never write its cache line.
  bool kept = false;
};

// The Core of an implementation object, or null for a wrapper.
inline Core* CoreOf(KelObject const* o) {
  if (o == nullptr) return nullptr;
  auto* c = static_cast<Core*>(KelBridgeAccess::word1(o));
  return (c != nullptr && c->magic == kCoreMagic) ? c : nullptr;
}

// The implementation object that a wrapper (or an implementation object)
// refers to; null for an empty wrapper.
inline KelObject* ImplOf(KelObject const& o) { return KelBridgeAccess::impl(&o); }

void AddRef(KelObject* impl);
void Release(KelObject* impl);

// Base of the library's own implementation objects.
class Obj : public KelObject {
 public:
  explicit Obj(int class_id);
  ~Obj() override;
  Obj(const Obj&) = delete;
  Obj& operator=(const Obj&) = delete;

  unsigned long isBridge() const override { return 0; }
  int getActualClassID() const override { return core_.class_id; }

  int class_id() const { return core_.class_id; }
  int owner() const { return core_.owner.load(std::memory_order_relaxed); }
  void set_owner(int tag) { core_.owner.store(tag, std::memory_order_relaxed); }
  int refs() const { return core_.refs.load(std::memory_order_acquire); }
  // The object as a node, an element or a stream, or null: the library's
  // commonest casts to a base class, answered by one virtual call instead of
  // dynamic_cast's walk of the hierarchy.
  virtual Node* AsNode() noexcept { return nullptr; }
  virtual Element* AsElement() noexcept { return nullptr; }
  virtual StreamObj* AsStream() noexcept { return nullptr; }
  // Makes this object kept (see Core::kept) before any other thread sees it.
  void Keep();

 private:
  Core core_;
};

// The library's own object of type T behind `self`, or null (empty wrapper, a
// module's object, or an object of another kind).
template <class T>
T* As(KelObject const* self) {
  Core* c = CoreOf(self);
  if (c == nullptr || c->own == nullptr) return nullptr;
  if constexpr (std::is_same_v<T, Node>) {
    return c->own->AsNode();
  } else if constexpr (std::is_same_v<T, Element>) {
    return c->own->AsElement();
  } else if constexpr (std::is_same_v<T, StreamObj>) {
    return c->own->AsStream();
  } else {
    // Every call of the layer casts, nearly always to the object's own class:
    // one comparison of type_info settles that without dynamic_cast's walk.
    if (typeid(*c->own) == typeid(T)) return static_cast<T*>(c->own);
    return dynamic_cast<T*>(c->own);
  }
}

// A new wrapper of class W that shares `impl` (empty when impl is null).
template <class W>
W Wrap(KelObject* impl) {
  W w;
  if (impl != nullptr) {
    AddRef(impl);
    KelBridgeAccess::impl(&w) = impl;
  }
  return w;
}

// The same for `fresh`, a new object that no share refers to yet: it is held
// until the wrapper shares it, so a failure before (an allocation, most often)
// deletes it instead of losing it.
template <class W, class T>
W Wrap(std::unique_ptr<T> fresh) {
  W w = Wrap<W>(static_cast<KelObject*>(fresh.get()));
  fresh.release();
  return w;
}

// Makes `w` share `impl`, ending its earlier share.
void Rebind(KelObject& w, KelObject* impl);

// Live library objects, for tests that look for leaks.
long LiveObjects();

}  // namespace kel
