// The local directory agent's state and its event interface.
//
// The agent is open (state 1) or closed (state 2). Opening it opens the
// store of the local directory (the one the local server serves too) before
// anything is told; closing it closes that store, so that the directory's
// sets can be copied, renamed or restored while it is closed.
//
// Modules register handlers for numbered server events; when the server
// raises an event every handler registered for its type is called, lowest
// priority number first, then in order of registration. A handler's non-zero
// answer refuses the change that raised the event: the remaining handlers are
// not asked and the raiser gets the answer back. The agent's "opened" event
// is a notice, not a question: every handler is called and the answers are
// ignored. Unregistering waits for calls of that handler that are in flight
// on other threads, so a module may be unloaded right after. All calls are
// thread-safe; handlers are called with no lock held.
#pragma once
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

enum {
  DDS_AGENT_STATE_OPEN = 1,
  DDS_AGENT_STATE_CLOSED = 2,
  DDS_TREE_NAME_MAX = 32 /* bytes of a tree name, without its NUL */
};

/* Event type of the agent's open and close. Its data is a
   DDSAgentEventData; `phase` tells which. */
enum { DDS_EVENT_AGENT_OPEN = 53 };

enum {
  DDS_AGENT_PHASE_OPENED = 0, /* the agent has opened; answers are not vetoes */
  DDS_AGENT_PHASE_CLOSING = 1 /* the agent is about to close; a non-zero answer keeps it open */
};

typedef struct DDSAgentEventData {
  uint32_t size;       /* sizeof(DDSAgentEventData) */
  uint32_t oldState;   /* agent state before the change */
  uint32_t newState;   /* agent state after the change */
  uint32_t reserved;
  uint64_t time;       /* seconds since 1970 when the event was raised */
  uint32_t phase;      /* byte offset 24: DDS_AGENT_PHASE_* */
  uint32_t reserved2;
} DDSAgentEventData;

/* type, the event's sequence number, the event data, the data's size. */
typedef int32_t (*DDSEventHandler)(uint32_t type, uint64_t value, void* data, uint32_t size);

/* The agent's state and the tree name in the local code page (at most
   DDS_TREE_NAME_MAX bytes and a NUL, so 44 bytes always hold it). Either
   pointer may be null. Returns 0. */
int DDSGetLocalAgentInfo(uint32_t* agentState, char* treeName);

/* Opens the local directory's store (its current set) when a directory is
   known, then the agent, and raises the open event (phase "opened") to every
   handler. Returns 0; DS_ERR_ALREADY_EXISTS when it is open already; the
   store's code when the store cannot be opened (the agent stays closed);
   DS_ERR_DATABASE_CLOSED while the setting "q7r.test.agent.staysdown" is 1. */
int DDSOpenLocalAgent(void);

/* Raises the open event with phase "closing"; a handler's refusal is
   returned and the agent stays open. Otherwise closes the agent and the
   local directory's store and returns 0; DS_ERR_DATABASE_CLOSED when it is
   closed already. */
int DDSCloseLocalAgent(void);

/* Registers handler for events of `type`. module is the registering
   module's handle (kept, not used); flags are kept. Returns 0;
   DS_ERR_BAD_ARGUMENT for a null handler or type 0; DS_ERR_ALREADY_EXISTS
   when the same handler is registered for the type with that priority. */
int DDSRegisterForEvent(const void* module, uint32_t priority, uint32_t type, uint32_t flags,
                        DDSEventHandler handler);

/* Removes that registration. Returns 0, or DS_ERR_NO_SUCH_ENTRY. */
int DDSUnRegisterForEvent(uint32_t priority, uint32_t type, DDSEventHandler handler);

/* Server side: calls the handlers of `type` with the data; returns 0 or the
   first non-zero answer. */
int DDSRaiseEvent(uint32_t type, void* data, uint32_t size);

/* Outside changes of the local directory. Before a change that comes from
   outside the agent (a directory-client write, a protocol verb's handler,
   an inbound synchronisation) reaches the local server's store, the server
   raises the event type that the table below gives for its kind, with a
   DDSChangeEventData. A handler's non-zero answer refuses the change with
   DDS_ERR_CHANGE_REFUSED and the store stays as it was; a refused inbound
   synchronisation is tried again by the next round. The agent's own table
   writes (tree/cia.h) raise nothing. Handlers run on the thread making the
   change while it holds the directory's locks: they must not call back into
   the directory. */
enum { DDS_ERR_CHANGE_REFUSED = -774 };

typedef enum DDSChangeKind {
  DDS_CHANGE_ENTRY_ADD = 1,    /* an entry is created */
  DDS_CHANGE_ENTRY_REMOVE = 2, /* an entry is removed */
  DDS_CHANGE_ENTRY_RENAME = 3, /* an entry gets another relative name */
  DDS_CHANGE_ENTRY_MOVE = 4,   /* an entry gets another parent */
  DDS_CHANGE_VALUES = 5,       /* values of an entry are added, replaced or removed */
  DDS_CHANGE_SYNC_IN = 6,      /* a partition receives a synchronisation */
  DDS_CHANGE_PARTITION = 7,    /* a partition operation (split, join, replica, type) */
  DDS_CHANGE_SCHEMA = 8,       /* a schema definition is added, changed or removed */
  DDS_CHANGE_TREE_RENAME = 9   /* the tree gets another name */
} DDSChangeKind;

/* The one table of change kinds and their event types. */
typedef struct DDSChangeEventRow {
  uint32_t kind; /* DDSChangeKind */
  uint32_t type; /* the event type raised */
} DDSChangeEventRow;
static const DDSChangeEventRow DDS_CHANGE_EVENTS[] = {
    {DDS_CHANGE_ENTRY_ADD, 103},   {DDS_CHANGE_ENTRY_REMOVE, 104},
    {DDS_CHANGE_ENTRY_RENAME, 105}, {DDS_CHANGE_ENTRY_MOVE, 106},
    {DDS_CHANGE_VALUES, 107},      {DDS_CHANGE_SYNC_IN, 130},
    {DDS_CHANGE_PARTITION, 131},   {DDS_CHANGE_SCHEMA, 144},
    {DDS_CHANGE_TREE_RENAME, 145},
};

/* The data of a change event. */
typedef struct DDSChangeEventData {
  uint32_t size;      /* sizeof(DDSChangeEventData) */
  uint32_t kind;      /* DDSChangeKind */
  uint32_t entry;     /* the entry changed; for a synchronisation or a
                         partition operation the partition's root */
  uint32_t partition; /* the entry's partition record (0 when not known) */
  uint64_t time;      /* seconds since 1970 when the event was raised */
} DDSChangeEventData;

/* The event type of a change kind; 0 for a kind the table lacks. */
uint32_t DDSChangeEventType(uint32_t kind);

/* Server side: raises the event of the change kind for `entry` (in
   partition record `partition`, 0 when not known). Returns 0 when no
   handler refuses, DDS_ERR_CHANGE_REFUSED when one does, DS_ERR_BAD_ARGUMENT
   for a kind the table lacks. */
int DDSRaiseChange(uint32_t kind, uint32_t entry, uint32_t partition);

/* Test setting "q7r.test.register.failat" = N (N >= 1): the N-th call of
   DDSRegisterForEvent since the setting took that value fails with
   DS_ERR_NO_MEMORY and registers nothing; the calls after it succeed again. */

/* For tests: how many times the agent's interface slot `slot` (tree/cia.h)
   was called since the process started. Counted: 60 (schema changed) and
   87 (local schema reset, the resets that passed: TreeAgentSchemaResets);
   other slots answer 0. */
uint64_t DDSTestSlotCalls(uint32_t slot);

/* For tests: the mode the agent's packet slot `slot` (93, 95 or 97,
   tree/cia.h) was last called with, so that a test sees the encoding a tool
   chose. DS_ERR_NO_SUCH_ENTRY before the first call or for another slot;
   DS_ERR_BAD_ARGUMENT for a null `mode`. */
int DDSTestLastSlotMode(uint32_t slot, int* mode);

/* Server side: sets the local tree name (DS_ERR_BAD_ARGUMENT when null,
   empty or longer than DDS_TREE_NAME_MAX). The agent starts closed. */
int TreeAgentSetTreeName(const char* treeName);

/* How often the agent's schema was reset (interface slot 87) since the
   process started: a reset keeps no other trace in the stand-in, whose agent
   reads every definition from its store. */
uint32_t TreeAgentSchemaResets(void);

#ifdef __cplusplus
}
#endif
