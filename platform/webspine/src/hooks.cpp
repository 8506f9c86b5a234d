/*
 * Keeps the server process's callbacks and calls them under a shared lock, while changes take the
 * same lock exclusively. Calls may thus run side by side, and once a change returns, the replaced
 * callback is no longer running. A callback must therefore not change its own kind of hook, or it
 * would wait for itself.
 */
#include "hooks.h"

#include <algorithm>
#include <mutex>

namespace webspine {

void Hooks::SetAuthenticator(WsAuthenticator authenticate, WsContextRelease release, void* arg) {
  std::unique_lock<std::shared_mutex> lock(auth_mutex_);
  authenticate_ = authenticate;
  release_ = release;
  auth_arg_ = arg;
}

int Hooks::Authenticate(const std::string& name, const std::string& password,
                        Authenticated* out) {
  std::shared_lock<std::shared_mutex> lock(auth_mutex_);
  if (authenticate_ == nullptr) return -1;
  int context = -1;
  uint64_t identity = 0;
  const int rc = authenticate_(auth_arg_, name.c_str(), password.c_str(), &context, &identity);
  if (rc != 0) return rc == WS_AUTH_BUSY ? WS_AUTH_BUSY : -1;
  // Filled only on success. The release function and its argument are taken under the same lock as
  // the check, so a context stays paired with the authenticator that issued it.
  out->context = context;
  out->identity = identity;
  out->release = release_;
  out->release_arg = auth_arg_;
  return 0;
}

int Hooks::AddConnectionHook(WsConnectionHook hook, void* arg) {
  if (hook == nullptr) return HT_ERR_INVALID;
  std::unique_lock<std::shared_mutex> lock(hooks_mutex_);
  const auto item = std::make_pair(hook, arg);
  // Hook and argument together are the key: one function may be added twice with different
  // arguments.
  if (std::find(hooks_.begin(), hooks_.end(), item) != hooks_.end()) return HT_ERR_EXISTS;
  hooks_.push_back(item);
  return HT_OK;
}

int Hooks::RemoveConnectionHook(WsConnectionHook hook, void* arg) {
  std::unique_lock<std::shared_mutex> lock(hooks_mutex_);
  const auto it = std::find(hooks_.begin(), hooks_.end(), std::make_pair(hook, arg));
  if (it == hooks_.end()) return HT_ERR_NOT_FOUND;
  hooks_.erase(it);
  return HT_OK;
}

void Hooks::Notify(int event, int32_t connection, int context, uint64_t identity,
                   const char* name) {
  std::shared_lock<std::shared_mutex> lock(hooks_mutex_);
  for (const auto& [hook, arg] : hooks_) hook(arg, event, connection, context, identity, name);
}

}  // namespace webspine
