// The service's open stores by handle number. Numbers count up from 1 and are
// never given out twice, so a closed store's handle stays unknown.
//
// Thread-safety: every member takes the table's lock; a store found stays
// alive for its user even when another thread closes it meanwhile.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "record_file.h"

namespace kelbase {

class StoreTable {
 public:
  int64_t Insert(std::shared_ptr<RecordFile> store);
  std::shared_ptr<RecordFile> Find(int64_t handle);
  // Forgets the handle; the store closes when its last user lets go.
  bool Remove(int64_t handle);
  bool IsOpen(const std::string& path);
  void Clear();

 private:
  std::mutex mu_;
  int64_t next_ = 1;
  std::map<int64_t, std::shared_ptr<RecordFile>> stores_;
};

}  // namespace kelbase
