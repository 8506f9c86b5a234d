/*
 * Adapts the webspine C calls to SessionTable and forwards two of the stack's connection events to
 * a post office. The adapter keeps no state: a hold is the acquired session pointer itself.
 */
#include "webspine_sessions.h"

#include "webspine/webspine.h"

namespace envelix {
namespace {

void OnConnectionEvent(void* arg, int event, int32_t connection, int, uint64_t, const char*) {
  // The hook carries a bare pointer, so the office must outlive its registration: call
  // UnwatchConnections before destroying it.
  auto* office = static_cast<PostOffice*>(arg);
  if (event == WS_EVENT_SESSION_ENDED) office->EndConnection(connection);
  if (event == WS_EVENT_STOPPING) office->Stop();
}

}  // namespace

bool WebspineSessions::Alive(int32_t connection) {
  HTSession* s = HTG_AcquireConnSession(connection);
  if (s == nullptr) return false;
  // The lookup takes a reference, which must go back or the session would stay held.
  HTS_Release(s);
  return true;
}

void* WebspineSessions::Hold(int32_t connection) { return HTG_AcquireConnSession(connection); }

void WebspineSessions::Release(void* hold) { HTS_Release(static_cast<HTSession*>(hold)); }

SessionTable::WaitChoice WebspineSessions::MayWait() {
  switch (WS_MayWait()) {
    case WS_WAIT_ANSWER_NOW: return WaitChoice::kAnswerNow;
    case WS_WAIT_AGAIN: return WaitChoice::kAgain;
    // Any other result counts as permission to wait.
    default: return WaitChoice::kWait;
  }
}

bool WebspineSessions::WhenAnswered(Settled settled, void* arg) {
  return WS_WhenAnswered(settled, arg) == HT_OK;
}
bool WebspineSessions::LeaveListener() { return WS_LeaveListener() == WS_WAIT_AGAIN; }

bool WatchConnections(PostOffice* office) {
  return WS_AddConnectionHook(OnConnectionEvent, office) == HT_OK;
}

void UnwatchConnections(PostOffice* office) {
  // Names the same function and argument pair that was registered.
  WS_RemoveConnectionHook(OnConnectionEvent, office);
}

}  // namespace envelix
