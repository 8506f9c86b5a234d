// The HTTP stack's sessions as the service needs them, and the stack's
// connection events passed on to a post office (session ended, stopping).
//
// Thread-safety: any thread.
#pragma once

#include "post_office.h"
#include "session_table.h"

namespace envelix {

class WebspineSessions final : public SessionTable {
 public:
  bool Alive(int32_t connection) override;
  void* Hold(int32_t connection) override;
  void Release(void* hold) override;
  WaitChoice MayWait() override;
  bool WhenAnswered(Settled settled, void* arg) override;
  bool LeaveListener() override;
};

// Tells `office` when a session ends or the stack stops, from now until
// Unwatch (which waits for a call in flight).
bool WatchConnections(PostOffice* office);
void UnwatchConnections(PostOffice* office);

}  // namespace envelix
