// The calling thread's object: its name, command, status and error stack.
// Only the owning thread touches its state.
#pragma once

#include <string>
#include <utility>
#include <vector>

#include "core/object.h"

namespace kel {

class ThreadObj : public Obj {
 public:
  ThreadObj();
  bool ok() const { return errors.empty(); }
  void Push(int id, std::string text) { errors.emplace_back(id, std::move(text)); }

  std::vector<std::pair<int, std::string>> errors;
  int command = 0;
  int status = 0;
};

ThreadObj* CurrentThreadState();

// Error IDs that publish leaves on the thread.
inline constexpr int kErrorRefused = 1;     // a check terminated the event
inline constexpr int kErrorNoAction = 2;    // the event had no action
inline constexpr int kErrorNoEvent = 3;     // publish on an empty event

}  // namespace kel
