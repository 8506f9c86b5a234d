// Shared pieces of the engine's functions: the hooks, the agent calls the
// access layer does not wrap, and the write frame of one definition.
#pragma once
#include <cstdint>

#include "agentaccess/attach.h"
#include "agentaccess/discipline.h"
#include "agentaccess/schema.h"
#include "schemaengine/engine.h"

namespace engine_detail {

inline const unsigned short* U(const char16_t* s) {
  return reinterpret_cast<const unsigned short*>(s);
}

// The ID of a definition that was not found.
inline constexpr unsigned kNotFound = 0xFFFFFFFFu;

int Quit();
// The result of a function that ends while quit is set.
inline int AtEnd(int result) {
  const EngineHooks& h = CurrentEngineHooks();
  return h.quitStatus && Quit() ? h.quitStatus : result;
}
bool Progress();
bool AddsAllowed();
// Slot 69, under a shared lock of its own when the caller holds none.
int KnownNicknames();

// The exclusive lock with its agent transaction and the name-base schema
// transaction of one write. finish() closes whatever is open: a failure
// (anything but 0 and 1) aborts both transactions, else the name-base one
// ends; the lock is released on every path, and a failed commit is the
// write's failure.
class WriteTx {
 public:
  int begin();
  // Just before the write: opens the name-base transaction when the hooks
  // place it there.
  int beforeWrite();
  int finish(int result);
  ~WriteTx() { if (locked_) finish(-1); }

 private:
  int openNameBase();
  bool locked_ = false, nameBase_ = false;
};

}  // namespace engine_detail
