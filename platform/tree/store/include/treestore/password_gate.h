// The one gate every password check of the process passes.
//
// A password check is slow on purpose, and a flood of wrong passwords would
// otherwise take every core from the sessions already logged in, and hold
// every login behind it. A check runs on its caller's thread once one of a
// bounded number of slots is free; callers beyond the bound wait (without
// CPU) and are let in in the order they came. The default bound is half the
// cores this process may run on, at least one.
//
// The wait is bounded too: at most kWaitingPerSlot checks per slot wait. A
// check that comes to a full queue takes the place of the one that has
// waited longest, which is refused at once (kBusy), so a flood's guesses are
// answered quickly and a new login is always let into the queue. While the
// gate is stopped (the process is stopping) every waiting check and every
// new one is refused at once (kBusy); the running ones end as they would.
// Thread-safe.
#pragma once
#include <functional>

namespace treestore {

// Checks that may wait per slot of the bound.
constexpr unsigned kWaitingPerSlot = 4;

// The cores this process may run on (its CPU affinity), at least one.
unsigned UsableCores();
// Half the usable cores, at least one.
unsigned DefaultPasswordChecks();
// Sets the bound; 0 restores the default. Waiting checks see a larger bound
// at once; checks already running finish under a smaller one.
void SetPasswordChecks(unsigned bound);
unsigned PasswordChecks();

// Stops the gate (true) or opens it again (false).
void StopPasswordChecks(bool stopped);

// Runs `check` in a slot and returns what it returns; kBusy (without
// running it) when it was refused a place or pushed out of the queue, or the
// gate is stopped. A login takes its slot before it asks the directory for
// anything (its name, its stored hash), so that a refused one costs the
// directory nothing: a check called from within `check` on the same thread
// runs at once, in the slot already held.
int RunPasswordCheck(const std::function<int()>& check);

// For tests: while on, a check that returns other than kOk keeps its slot
// until the hold ends or the gate stops, so that a test holds guesses in the
// gate as long as it likes, timing nothing.
void HoldFailedPasswordChecks(bool hold);

// What the gate holds now (for tests and diagnostics).
struct PasswordGateState {
  unsigned running = 0;
  unsigned waiting = 0;
};
PasswordGateState PasswordGateNow();

}  // namespace treestore
