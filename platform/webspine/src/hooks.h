// The hooks that the server process sets: the authenticator that checks
// credentials, and the connection hooks told about users and sessions.
// Thread-safe; changing a hook waits for its calls in flight.
#pragma once
#include <shared_mutex>
#include <string>
#include <utility>
#include <vector>

#include "webspine/webspine.h"

namespace webspine {

struct Authenticated {
  int context = -1;
  uint64_t identity = 0;
  WsContextRelease release = nullptr;
  void* release_arg = nullptr;
};

class Hooks {
 public:
  void SetAuthenticator(WsAuthenticator authenticate, WsContextRelease release, void* arg);
  // 0 when the credentials are accepted (`out` filled), WS_AUTH_BUSY when
  // the authenticator could not check them now, -1 otherwise (refused, or
  // no authenticator is set).
  int Authenticate(const std::string& name, const std::string& password, Authenticated* out);

  int AddConnectionHook(WsConnectionHook hook, void* arg);
  int RemoveConnectionHook(WsConnectionHook hook, void* arg);
  void Notify(int event, int32_t connection, int context, uint64_t identity, const char* name);

 private:
  std::shared_mutex auth_mutex_;
  WsAuthenticator authenticate_ = nullptr;
  WsContextRelease release_ = nullptr;
  void* auth_arg_ = nullptr;

  std::shared_mutex hooks_mutex_;
  std::vector<std::pair<WsConnectionHook, void*>> hooks_;
};

}  // namespace webspine
