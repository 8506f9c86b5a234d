// Handle tables: every handle the library gives out is a number from one
// process-wide sequence, cast to the opaque pointer type. Calls look the number
// up in the table of its kind, so a stale or foreign handle is refused and
// never followed. Numbers are never reused, so a retired handle stays unknown.
#pragma once

#include <cstdint>
#include <memory>
#include <new>
#include <mutex>
#include <shared_mutex>
#include <unordered_map>

namespace pmx {

uint64_t nextHandleNumber();

template <typename T>
class HandleTable {
 public:
  // Stores the object and returns its handle number.
  uint64_t add(std::shared_ptr<T> object) {
    uint64_t id = nextHandleNumber();
    std::unique_lock lock(mutex_);
    map_.emplace(id, std::move(object));
    return id;
  }

  template <typename H>
  std::shared_ptr<T> find(const H* handle) const {
    std::shared_lock lock(mutex_);
    auto it = map_.find(reinterpret_cast<uintptr_t>(handle));
    return it == map_.end() ? nullptr : it->second;
  }

  // Removes and returns the object, or null when unknown.
  template <typename H>
  std::shared_ptr<T> take(const H* handle) {
    std::unique_lock lock(mutex_);
    auto it = map_.find(reinterpret_cast<uintptr_t>(handle));
    if (it == map_.end()) return nullptr;
    auto object = std::move(it->second);
    map_.erase(it);
    return object;
  }

  template <typename F>
  void forEach(F&& f) const {
    std::shared_lock lock(mutex_);
    for (const auto& [id, object] : map_) f(id, object);
  }

 private:
  mutable std::shared_mutex mutex_;
  std::unordered_map<uint64_t, std::shared_ptr<T>> map_;
};

template <typename H>
H* toHandle(uint64_t id) {
  return reinterpret_cast<H*>(static_cast<uintptr_t>(id));
}

// Maps errno to a library code.
int fromErrno(int error);

// Runs the body of a C entry point so that no exception leaves the library:
// running out of memory becomes a code like any other failure.
template <typename F>
int guarded(F&& body) noexcept {
  try {
    return body();
  } catch (const std::bad_alloc&) {
    return -5990;  // PMX_ERR_NO_MEMORY
  } catch (...) {
    return -5985;  // PMX_ERR_IO
  }
}

}  // namespace pmx
