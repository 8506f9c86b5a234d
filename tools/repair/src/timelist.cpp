/*
 * Builds and edits heap arrays of time stamps that end in a marker instead of carrying a length,
 * so each operation walks to the marker to find its place. The two per-replica adders share one
 * routine and differ in what an equal or older stamp does, while the extended adder skips that
 * search and can leave several entries for one replica number. An add may move the array, so
 * pointers into it, such as those the lookup hands out, don't survive one.
 */
#include "timelist.h"

#include <cstring>

#include "agentaccess/attach.h"
#include "tool.h"
#include "tree/dsutil.h"

namespace mendkit {

namespace {

constexpr uint16_t kEnd = 0xFFFF;

// The seconds play no part, so a stamp with both numbers 0xFFFF can't be an entry; the adders drop
// it and return 0.
bool IsTerminator(const TIMESTAMP& t) { return t.replicaNum == kEnd && t.eventID == kEnd; }

// Without the agent's function, seconds decide first and event numbers second; the replica number
// is not compared.
int AgentOrder(const TIMESTAMP* a, const TIMESTAMP* b) {
  if (CIA != nullptr && CIA->compareTimeStamps != nullptr) return CIA->compareTimeStamps(a, b);
  if (a->seconds != b->seconds) return a->seconds < b->seconds ? -1 : 1;
  if (a->eventID != b->eventID) return a->eventID < b->eventID ? -1 : 1;
  return 0;
}
StampOrder order = AgentOrder;

TIMESTAMP* NewList(const TIMESTAMP& first) {
  TIMESTAMP* list = static_cast<TIMESTAMP*>(DMAlloc(kTimeListBlock * sizeof(TIMESTAMP)));
  if (list == nullptr) return nullptr;
  list[0] = first;
  list[1] = {0, kEnd, kEnd};
  return list;
}

// Appends over the terminator, growing by a block when the entries and the
// terminator fill the array.
int Append(const TIMESTAMP& stamp, TIMESTAMP** list, int length) {
  int used = length + 1;
  // With 31 entries, used is 32 and the array is full, so the new one gets 64 places. With 32
  // entries, used is 33 and no copy is needed.
  if (used % kTimeListBlock == 0) {
    TIMESTAMP* grown =
        static_cast<TIMESTAMP*>(DMAlloc((used + kTimeListBlock) * sizeof(TIMESTAMP)));
    if (grown == nullptr) {
      DMFree(*list);
      *list = nullptr;
      mnlSetAbortOperation(1);
      return DS_ERR_NO_MEMORY;
    }
    std::memcpy(grown, *list, used * sizeof(TIMESTAMP));
    DMFree(*list);
    *list = grown;
  }
  (*list)[length] = stamp;
  (*list)[length + 1] = {0, kEnd, kEnd};
  return 0;
}

enum class Same { kKeepLatest, kRefuseEqual };

int AddPerReplica(const TIMESTAMP& stamp, TIMESTAMP** list, Same rule) {
  if (stamp.replicaNum == 0 || IsTerminator(stamp)) return 0;
  if (*list == nullptr) {
    *list = NewList(stamp);
    if (*list == nullptr) {
      mnlSetAbortOperation(1);
      return DS_ERR_NO_MEMORY;
    }
    return 0;
  }
  int i = 0;
  for (; !IsTerminator((*list)[i]); ++i) {
    TIMESTAMP& entry = (*list)[i];
    if (entry.replicaNum != stamp.replicaNum) continue;
    int cmp = order(&entry, &stamp);
    // Here an older stamp replaces the entry just as a newer one does; the other rule lets only a
    // newer one in.
    if (rule == Same::kRefuseEqual) {
      if (cmp == 0) return DS_ERR_ALREADY_EXISTS;
      entry = stamp;
    } else if (cmp < 0) {
      entry = stamp;
    }
    return 0;
  }
  return Append(stamp, list, i);
}

}  // namespace

void SetStampOrder(StampOrder o) { order = o != nullptr ? o : AgentOrder; }

int AddTimeToList(const TIMESTAMP& stamp, TIMESTAMP** list) {
  return AddPerReplica(stamp, list, Same::kKeepLatest);
}

int CheckDuplicateCTS(const TIMESTAMP& stamp, TIMESTAMP** list) {
  return AddPerReplica(stamp, list, Same::kRefuseEqual);
}

int AddTimeToListEx(const TIMESTAMP& stamp, TIMESTAMP** list) {
  if (IsTerminator(stamp)) return 0;
  if (*list == nullptr) {
    *list = NewList(stamp);
    if (*list == nullptr) {
      mnlSetAbortOperation(1);
      return DS_ERR_NO_MEMORY;
    }
    return 0;
  }
  return Append(stamp, list, TimeListLength(*list));
}

int TimeListLength(const TIMESTAMP* list) {
  if (list == nullptr) return 0;
  int n = 0;
  while (!IsTerminator(list[n])) ++n;
  return n;
}

int IsInTimeList(TIMESTAMP** stamp, TIMESTAMP* list) {
  if (list == nullptr) return 0;
  for (int i = 0; !IsTerminator(list[i]); ++i) {
    if (list[i].replicaNum == (*stamp)->replicaNum) {
      *stamp = &list[i];
      return 1;
    }
  }
  return 0;
}

int RemoveTimeFromList(const TIMESTAMP& stamp, TIMESTAMP* list) {
  if (list == nullptr) return 0;
  int i = 0;
  while (!IsTerminator(list[i]) && list[i].replicaNum != stamp.replicaNum) ++i;
  if (IsTerminator(list[i])) return 0;
  // Moves each later stamp down one place and stops once the terminator itself has moved. The
  // array keeps its size.
  do {
    list[i] = list[i + 1];
    ++i;
  } while (!IsTerminator(list[i - 1]));
  return 1;
}

void DecrementTimeStamp(TIMESTAMP* out, const TIMESTAMP& in) {
  *out = in;
  if (in.seconds == 0 && in.replicaNum == 0 && in.eventID == 0) return;
  // Event numbers borrow from the seconds: 5 seconds with event 0 becomes 4 seconds with event
  // 0xFFFF.
  if (in.eventID != 0) {
    --out->eventID;
  } else {
    --out->seconds;
    out->eventID = kEnd;
  }
}

}  // namespace mendkit
