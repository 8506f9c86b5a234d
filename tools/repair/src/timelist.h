// Lists of directory time stamps, one per replica number: heap arrays ended
// by a stamp whose replica and event numbers are both 0xFFFF, with room for
// a multiple of 32 entries (the terminator included). A null list is empty.
// Arrays come from the agent's allocator; their owner frees them (DMFree).
//
// Thread-safety: a list belongs to the worker that builds it.
#pragma once

#include "tree/cia.h"

namespace mendkit {

inline constexpr unsigned kTimeListBlock = 32;

// Keeps the latest stamp per replica number. 0 or -150 (the list is then
// freed and null).
int AddTimeToList(const TIMESTAMP& stamp, TIMESTAMP** list);
// As AddTimeToList, but an equal stamp gives -614 and changes nothing, and
// an older one replaces the entry.
int CheckDuplicateCTS(const TIMESTAMP& stamp, TIMESTAMP** list);
// Appends whatever replica number the stamp has.
int AddTimeToListEx(const TIMESTAMP& stamp, TIMESTAMP** list);
int TimeListLength(const TIMESTAMP* list);
// 1 and *stamp pointed at the entry of the same replica number, or 0.
int IsInTimeList(TIMESTAMP** stamp, TIMESTAMP* list);
int RemoveTimeFromList(const TIMESTAMP& stamp, TIMESTAMP* list);
void DecrementTimeStamp(TIMESTAMP* out, const TIMESTAMP& in);
// The order the agent gives two stamps: negative when a is older.
using StampOrder = int (*)(const TIMESTAMP* a, const TIMESTAMP* b);
void SetStampOrder(StampOrder order);  // null: the agent's comparison

}  // namespace mendkit
