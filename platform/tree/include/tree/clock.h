// The process's one clock, and work that falls due by it.
//
// Everything that tells time reads this clock: TMTime (tree/dsutil.h), the
// simulated servers' clocks (each adds its own offset through
// TreeClockSeconds), the stores' time stamps and Pmx_Sleep. It is the real
// clock unless the setting "q7r.clock.virtual" is "1", "on", "true" or "yes"
// (for tests; any other value, or none, is the real clock): the virtual
// clock starts at the real time when the setting turns it on and then moves
// only when a thread sleeps (Pmx_Sleep: the sleep returns at once, the clock
// having moved by its length) or TreeClockAdvance moves it. Condition waits
// keep real time. The setting takes effect when it is set or its file is
// loaded (tree/paramstore.h).
//
// Timers: TreeClockSchedule runs a callback once when the clock reaches a
// time. Under the real clock a thread of the library runs it when that time
// comes; under the virtual clock the thread that moves the clock runs every
// timer that has fallen due before its sleep or advance returns (a timer
// that is due already runs at the next move; TreeClockAdvance(0) runs it
// now). A thread that sleeps must therefore hold no lock that a callback
// takes. A callback may schedule and cancel timers and may sleep; it runs
// without any lock of the library held. All calls are thread-safe.
#pragma once
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Milliseconds since 1970. */
int64_t TreeClockNowMs(void);

/* Whole seconds since 1970 plus offsetSeconds (a server's clock offset),
   held to 0 .. UINT32_MAX: the seconds of a time stamp. */
uint32_t TreeClockSeconds(int32_t offsetSeconds);

/* 1 under the virtual clock, else 0. */
int TreeClockIsVirtual(void);

/* Moves the virtual clock forward and runs the timers that fall due.
   DS_ERR_INVALID under the real clock. */
int TreeClockAdvance(uint32_t milliseconds);

typedef void (*TreeClockCallback)(void* user);

/* Runs callback(user) once when the clock reaches dueMs (milliseconds since
   1970). *timer (when not null) gets a number for TreeClockCancel, never
   0. DS_ERR_BAD_ARGUMENT for a null callback; DS_ERR_NO_MEMORY. */
int TreeClockSchedule(int64_t dueMs, TreeClockCallback callback, void* user, uint32_t* timer);

/* Takes back a timer that has not run. When its callback is running on
   another thread, waits until it returns (unless called from a callback). 0 when it was taken back;
   DS_ERR_NO_SUCH_ENTRY when it has run, is running, or is unknown. */
int TreeClockCancel(uint32_t timer);

#ifdef __cplusplus
}
#endif
