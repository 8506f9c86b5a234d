// The directory utility library: its start and stop, the directory
// allocator and ID lists, formatting and time.
//
// DMAlloc/DMFree is the allocator whose memory the directory's own calls
// hand out (ID lists among them); memory from it is freed with DMFree only.
// An ID list is a heap array of 32-bit entry IDs ended by DS_ID_LIST_END,
// with room for a multiple of 32 entries (terminator included); a null list
// is an empty one. ID list calls do no locking: a list belongs to its
// caller. Everything else here is thread-safe.
#pragma once
#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#define DS_ID_LIST_END 0xFFFFFFFFu

/* Start and stop of the utility library and of its system part, counted
   per call. Exit without a matching init returns DS_ERR_INVALID. */
int DSUtilInit(const void* module);
int DSUtilExit(void);
int SYInit(const void* module);
int SYExit(void);

/* size 0 gives a valid, unique block. Null when memory runs out. */
void* DMAlloc(size_t size);
void DMFree(void* block);           /* null is ignored */
size_t DMLiveBlocks(void);          /* blocks from DMAlloc not yet freed */

/* Appends id (duplicates are kept), growing the list; *list may move.
   Returns 0, DS_ERR_BAD_ARGUMENT (null list pointer, or id equal to the
   terminator) or DS_ERR_NO_MEMORY (the list is unchanged). */
int AddIDToList(uint32_t id, uint32_t** list);

/* Number of IDs before the terminator; 0 for a null list. */
int IDListLength(const uint32_t* list);

/* 1 when id is in the list, else 0. */
int IsInIDList(uint32_t id, const uint32_t* list);

/* Removes the first occurrence of id, keeping the order of the rest.
   Returns 0 or DS_ERR_NO_SUCH_ENTRY. */
int RemoveIDFromList(uint32_t id, uint32_t* list);

/* Position of id among the first count words of an array, counted from 1;
   0 when it is not there. */
uint32_t FindID(uint32_t id, const uint32_t* list, uint32_t count);

/* Formats like snprintf into buffer (size bytes, terminator included) and
   returns the length written. Conversions: d i (int), u x X o (unsigned),
   c (int), s (char text; null prints "(null)"), %% for '%'; flags - 0 + #
   and blank, a width and a precision as digits, length l or ll. A
   conversion may name its argument by position with "[n]" after its
   letter (n from 1 to 32, "%x[2]"); one without takes the argument after
   the previous conversion's. Every argument up to the highest named must
   be named, always with the same kind of conversion. DS_ERR_INVALID for
   another conversion or a broken rule (nothing is read from the
   arguments); DS_ERR_BAD_ARGUMENT for a null buffer or format or size 0;
   DS_ERR_BUFFER_TOO_SMALL when the text does not fit. On failure the
   buffer holds "". */
int DSsprintf(char* buffer, size_t size, const char* format, ...);

/* The process's clock (tree/clock.h), in whole seconds since 1970. */
uint32_t TMTime(void);

/* Calendar fields of a time: month 1 to 12, day of the month 1 to 31, the
   year counted from 1900, weekday 0 (Sunday) to 6, day of the year 0 to
   365. */
typedef struct TMCalendar {
  int32_t second;
  int32_t minute;
  int32_t hour;
  int32_t day;
  int32_t month;
  int32_t year;
  int32_t weekday;
  int32_t yearDay;
} TMCalendar;

enum { TM_UTC = 0, TM_LOCAL_TIME = 1 };

/* Splits seconds since 1970 into calendar fields, in UTC or the process's
   local time zone. DS_ERR_BAD_ARGUMENT for a null out argument or another
   zone. */
int TMConvertSeconds(uint32_t seconds, int zone, TMCalendar* calendar);

/* For long walks: yields the processor when the calling thread has run for
   a millisecond since it last yielded here. */
void SYSleepIfNeeded(void);

#ifdef __cplusplus
}
#endif
