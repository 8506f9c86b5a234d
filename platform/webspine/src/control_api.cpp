// URL handler registration and the control calls of the server process.
#include <chrono>

#include "stack.h"

namespace {
using webspine::GetStack;
}  // namespace

extern "C" {

// The module argument is ignored; a call with either reserved argument set is refused before the
// registry is touched.
int RegisterURLHandler(void* /*module*/, const char* path, unsigned flags, HTURLHandler handler,
                       void* reserved, unsigned reserved2) {
  if (reserved != nullptr || reserved2 != 0) return HT_ERR_INVALID;
  return GetStack().urls.Register(path, flags, handler);
}

int DeregisterURLHandler(const char* path, HTURLHandler handler) {
  return GetStack().urls.Deregister(path, handler);
}

int WS_Start(const WsConfig* config) { return GetStack().server.Start(config); }
// Must not be called from a URL handler: the stop blocks until no request is in flight, and the
// caller's own request counts.
int WS_Stop(void) { return GetStack().server.Stop(); }
int WS_GetPort(int listener, int* port) { return GetStack().server.Port(listener, port); }
// Blocks until `count` handlers wait or the time is up, and returns how many wait then, so a
// result below `count` means that the time ran out.
int WS_WaitingRequests(unsigned count, unsigned timeout_ms) {
  return GetStack().server.Waiting(count, std::chrono::milliseconds(timeout_ms));
}

int WS_SetAuthenticator(WsAuthenticator authenticate, WsContextRelease release, void* arg) {
  GetStack().hooks.SetAuthenticator(authenticate, release, arg);
  return HT_OK;
}

int WS_AddConnectionHook(WsConnectionHook hook, void* arg) {
  return GetStack().hooks.AddConnectionHook(hook, arg);
}

int WS_RemoveConnectionHook(WsConnectionHook hook, void* arg) {
  return GetStack().hooks.RemoveConnectionHook(hook, arg);
}

}  // extern "C"
