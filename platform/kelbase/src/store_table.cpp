/*
 * Keeps open stores under numbers, with one mutex guarding both the map and the counter. Remove
 * and Clear take stores out under that mutex but let go of them after it, so that closing a file
 * does not hold up other threads' lookups.
 */
#include "store_table.h"

namespace kelbase {

int64_t StoreTable::Insert(std::shared_ptr<RecordFile> store) {
  std::lock_guard<std::mutex> lock(mu_);
  int64_t handle = next_++;
  stores_.emplace(handle, std::move(store));
  return handle;
}

std::shared_ptr<RecordFile> StoreTable::Find(int64_t handle) {
  std::lock_guard<std::mutex> lock(mu_);
  auto it = stores_.find(handle);
  return it == stores_.end() ? nullptr : it->second;
}

bool StoreTable::Remove(int64_t handle) {
  std::shared_ptr<RecordFile> gone;
  {
    std::lock_guard<std::mutex> lock(mu_);
    auto it = stores_.find(handle);
    if (it == stores_.end()) return false;
    gone = std::move(it->second);
    stores_.erase(it);
  }
  return true;  // `gone` closes the file outside the lock
}

bool StoreTable::IsOpen(const std::string& path) {
  std::lock_guard<std::mutex> lock(mu_);
  for (const auto& [handle, store] : stores_) {
    if (store->path() == path) return true;
  }
  return false;
}

// The counter is not set back, so handles from before stay unknown afterwards.
void StoreTable::Clear() {
  std::map<int64_t, std::shared_ptr<RecordFile>> gone;
  {
    std::lock_guard<std::mutex> lock(mu_);
    gone.swap(stores_);
  }
}

}  // namespace kelbase
