// The table of URL handlers. Dispatch counts the calls running per
// registration, so that deregistration can wait for them to end: a module may
// be unloaded right after it deregistered. Thread-safe.
#pragma once
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "webspine/webspine.h"

namespace webspine {

class UrlRegistry {
 public:
  int Register(const char* path, unsigned flags, HTURLHandler handler);
  int Deregister(const char* path, HTURLHandler handler);

  // True when some registration would serve `path`.
  bool Serves(std::string_view path) const;

  // kLeave: the handler is not known never to wait and was not called, as
  // the caller is a listener's own thread.
  enum class Outcome { kNoHandler, kHandled, kHandlerFailed, kLeave };
  // Calls the handler that serves `path` with `request`; on a listener's own
  // thread (`on_listener`) only a handler registered with
  // HT_URL_ON_LISTENER.
  Outcome Dispatch(std::string_view path, HTRequest* request, bool on_listener);

 private:
  struct Entry {
    std::string path;
    unsigned flags = 0;
    HTURLHandler handler = nullptr;
    int running = 0;  // calls in flight, guarded by mutex_
  };

  std::shared_ptr<Entry> FindLocked(std::string_view path) const;

  mutable std::mutex mutex_;
  std::condition_variable idle_;
  std::vector<std::shared_ptr<Entry>> entries_;
};

}  // namespace webspine
