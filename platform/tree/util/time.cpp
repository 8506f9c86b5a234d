// Time of the utility library: the clock in seconds, calendar fields, and
// yielding during long walks.
#include "tree/codes.h"
#include "tree/dsutil.h"

#include <sched.h>

#include <chrono>
#include <cstring>
#include <ctime>

#include "pmx/pmx.h"

// Returns 0 when the clock fails or reads below zero, and stops at UINT32_MAX instead of wrapping.
extern "C" uint32_t TMTime(void) {
  int64_t seconds = 0;
  if (Pmx_HiResTime(&seconds, nullptr) != PMX_OK || seconds < 0) return 0;
  return seconds > int64_t(UINT32_MAX) ? UINT32_MAX : static_cast<uint32_t>(seconds);
}

extern "C" int TMConvertSeconds(uint32_t seconds, int zone, TMCalendar* calendar) {
  if (!calendar || (zone != TM_UTC && zone != TM_LOCAL_TIME)) return DS_ERR_BAD_ARGUMENT;
  time_t t = static_cast<time_t>(seconds);
  struct tm fields;
  std::memset(&fields, 0, sizeof fields);
  if (!(zone == TM_UTC ? gmtime_r(&t, &fields) : localtime_r(&t, &fields))) return DS_ERR_INVALID;
  calendar->second = fields.tm_sec;
  calendar->minute = fields.tm_min;
  calendar->hour = fields.tm_hour;
  calendar->day = fields.tm_mday;
  // tm_mon counts from 0, so January becomes 1; the year stays counted from 1900, so 2024 is 124.
  calendar->month = fields.tm_mon + 1;
  calendar->year = fields.tm_year;
  calendar->weekday = fields.tm_wday;
  calendar->yearDay = fields.tm_yday;
  return DS_OK;
}

extern "C" void SYSleepIfNeeded(void) {
  using Clock = std::chrono::steady_clock;
  // Kept per thread and set on that thread's first call, so it needs no lock.
  thread_local Clock::time_point lastYield = Clock::now();
  Clock::time_point now = Clock::now();
  if (now - lastYield < std::chrono::milliseconds(1)) return;
  sched_yield();
  // Read again after the yield, so time spent off the processor does not count towards the next
  // millisecond.
  lastYield = Clock::now();
}
