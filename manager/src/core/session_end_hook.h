// The HTTP stack's hook that reports the end of its sessions, for a table
// that keeps something per connection: added on first need, removed at the
// table's clean-up.
//
// The hook is added and removed under a lock of its own, never under the
// table's: the stack calls the hook holding its hook list, and the hook
// takes the table's lock. For the same reason Stop() must be called outside
// the table's lock: removing the hook waits for its calls in flight.
#pragma once

#include <mutex>

#include "webspine/webspine.h"

namespace tvmgr {

class SessionEndHook {
 public:
  explicit SessionEndHook(WsConnectionHook hook) : hook_(hook) {}
  SessionEndHook(const SessionEndHook&) = delete;
  SessionEndHook& operator=(const SessionEndHook&) = delete;

  // Whether the hook is added; adds it when it is not yet.
  bool Watch() {
    std::lock_guard<std::mutex> hold(lock_);
    if (!watching_) watching_ = WS_AddConnectionHook(hook_, nullptr) == HT_OK;
    return watching_;
  }

  // Removes the hook when it is added.
  void Stop() {
    std::lock_guard<std::mutex> hold(lock_);
    if (watching_) WS_RemoveConnectionHook(hook_, nullptr);
    watching_ = false;
  }

 private:
  const WsConnectionHook hook_;
  std::mutex lock_;
  bool watching_ = false;  // under lock_
};

}  // namespace tvmgr
