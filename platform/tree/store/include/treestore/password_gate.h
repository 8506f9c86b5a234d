// The process's bound on password checks running at once.
//
// A password check is slow on purpose, and a flood of wrong passwords would
// otherwise take every core from the sessions already logged in. A check
// runs on its caller's thread once one of a bounded number of slots is free;
// callers beyond the bound wait (without CPU) and are let in in the order
// they came. The default bound is half the cores this process may run on, at
// least one. Thread-safe.
#pragma once
#include <functional>

namespace treestore {

// The cores this process may run on (its CPU affinity), at least one.
unsigned UsableCores();
// Half the usable cores, at least one.
unsigned DefaultPasswordChecks();
// Sets the bound; 0 restores the default. Waiting checks see a larger bound
// at once; checks already running finish under a smaller one.
void SetPasswordChecks(unsigned bound);
unsigned PasswordChecks();

// Runs `check` in a slot and returns what it returns.
int RunPasswordCheck(const std::function<int()>& check);

// What the gate holds now (for tests and diagnostics).
struct PasswordGateState {
  unsigned running = 0;
  unsigned waiting = 0;
};
PasswordGateState PasswordGateNow();

}  // namespace treestore
