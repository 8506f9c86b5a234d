#include "url_registry.h"

#include "header_names.h"

namespace webspine {
namespace {

// The registrations the current thread is inside of, so that a handler that
// deregisters itself does not wait for its own call.
thread_local std::vector<const void*> tl_running;

bool StartsWithIgnoreCase(std::string_view text, std::string_view prefix) {
  return text.size() >= prefix.size() && EqualsIgnoreCase(text.substr(0, prefix.size()), prefix);
}

}  // namespace

int UrlRegistry::Register(const char* path, unsigned flags, HTURLHandler handler) {
  if (path == nullptr || path[0] != '/' || handler == nullptr || (flags & ~(HT_URL_PREFIX | HT_URL_ON_LISTENER)) != 0) {
    return HT_ERR_INVALID;
  }
  std::lock_guard<std::mutex> lock(mutex_);
  for (const auto& e : entries_) {
    if (e->path == path) return HT_ERR_EXISTS;
  }
  auto entry = std::make_shared<Entry>();
  entry->path = path;
  entry->flags = flags;
  entry->handler = handler;
  entries_.push_back(std::move(entry));
  return HT_OK;
}

int UrlRegistry::Deregister(const char* path, HTURLHandler handler) {
  if (path == nullptr || handler == nullptr) return HT_ERR_INVALID;
  std::unique_lock<std::mutex> lock(mutex_);
  std::shared_ptr<Entry> entry;
  for (auto it = entries_.begin(); it != entries_.end(); ++it) {
    if ((*it)->path == path && (*it)->handler == handler) {
      entry = *it;
      entries_.erase(it);
      break;
    }
  }
  if (!entry) return HT_ERR_NOT_FOUND;
  int own = 0;
  for (const void* e : tl_running) {
    if (e == entry.get()) ++own;
  }
  idle_.wait(lock, [&] { return entry->running <= own; });
  return HT_OK;
}

std::shared_ptr<UrlRegistry::Entry> UrlRegistry::FindLocked(std::string_view path) const {
  std::shared_ptr<Entry> best;
  for (const auto& e : entries_) {
    if (e->path == path) return e;
    if ((e->flags & HT_URL_PREFIX) && StartsWithIgnoreCase(path, e->path) &&
        (!best || e->path.size() > best->path.size())) {
      best = e;
    }
  }
  return best;
}

bool UrlRegistry::Serves(std::string_view path) const {
  std::lock_guard<std::mutex> lock(mutex_);
  return FindLocked(path) != nullptr;
}

UrlRegistry::Outcome UrlRegistry::Dispatch(std::string_view path, HTRequest* request,
                                           bool on_listener) {
  std::shared_ptr<Entry> entry;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    entry = FindLocked(path);
    if (!entry) return Outcome::kNoHandler;
    if (on_listener && (entry->flags & HT_URL_ON_LISTENER) == 0) return Outcome::kLeave;
    ++entry->running;
  }
  Outcome outcome = Outcome::kHandled;
  tl_running.push_back(entry.get());
  try {
    entry->handler(request);
  } catch (...) {  // a faulty module must not take the request thread down
    outcome = Outcome::kHandlerFailed;
  }
  tl_running.pop_back();
  {
    std::lock_guard<std::mutex> lock(mutex_);
    --entry->running;
  }
  idle_.notify_all();
  return outcome;
}

}  // namespace webspine
