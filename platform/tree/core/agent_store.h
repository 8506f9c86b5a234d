// Internal to libtreecore: how the agent's state changes reach the store of
// the local directory. The agent's tables (platform/tree/agent) install the
// two functions at load; without them the agent only changes its state word.
//
// open() runs before the agent counts as open and before the "opened"
// event, so the event's handlers read the reopened store; its failure keeps
// the agent closed. close() runs after the "closing" event found no veto.
// Both are called with no lock of the agent held. opened() runs once the
// agent counts as open, before the "opened" event, on the opener's thread: what a swap of the live set owed the next
// open is done there, whoever opens; only the agent's turn (one open or
// close at a time) is held.
#pragma once

namespace treecore {

struct AgentStoreHooks {
  int (*open)();
  void (*close)();
  void (*opened)();
};

// Installs the functions (null: none). Thread-safe.
void SetAgentStoreHooks(const AgentStoreHooks* hooks);

}  // namespace treecore
