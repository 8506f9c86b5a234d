// The server's thread pool.
//
// TPScheduleWork runs a work item's routine with its argument on one of a
// bounded number of worker threads, in the order the items were scheduled
// (several run at once when several workers are free). The pool copies what
// it needs from the item, so the caller may reuse or free the item as soon as
// the call returns. The pool starts by itself on first use with
// TP_DEFAULT_WORKERS; the server process may start it with its own bound and
// stops it at shut-down, which runs every item still queued before it
// returns. All calls are thread-safe.
#pragma once
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* The host's work item layout: six 64-bit words. Words 0, 1, 4 and 5 belong
   to the host and are left zero by callers. */
typedef struct TPWorkItem {
  uint64_t hostWord0;
  uint64_t hostWord1;
  void* argument;
  void (*routine)(void* argument);
  uint64_t hostWord4;
  uint64_t hostWord5;
} TPWorkItem;

enum { TP_DEFAULT_WORKERS = 4 };

/* Queues the item. Returns 0; DS_ERR_BAD_ARGUMENT for a null item or
   routine; DS_ERR_BUSY once the pool is stopping (work that a running item
   schedules while the pool drains is still accepted and run). */
int TPScheduleWork(TPWorkItem* item);

/* Starts the pool with at most maxWorkers threads (0: TP_DEFAULT_WORKERS).
   Returns 0, or DS_ERR_ALREADY_EXISTS when it is already running. */
int TPStart(unsigned maxWorkers);

/* Refuses new work, runs every queued item, and waits for the workers to
   end. Returns 0; DS_ERR_BUSY when called from a worker of the pool. After
   it returns the pool can be started again. */
int TPStop(void);

#ifdef __cplusplus
}
#endif
