// The external reference check: every external reference resolved in the
// tree, every obituary reported with its stamps, type, flags and data, the
// obituaries counted by state. Reads only; the store is not changed.
//
// Thread-safety: the repair worker only.
#pragma once

#include <cstdint>

#include "operations.h"

namespace mendkit {

// The obituary counters of one run, in this order.
struct obitCount {
  uint64_t total;
  uint64_t unprocessed;  // no state flag
  uint64_t purgeable;    // 0x4
  uint64_t notified;     // 0x1
  uint64_t okToPurge;    // 0x2
};

// Message naming an obituary type (types above 13 share the last).
extern const unsigned ObtName[15];
unsigned ObituaryTypeMessage(uint32_t type);

// The scan; the external reference count is set to 0 first. 0, -750 when
// cancelled, or the error that ended it (counts so far kept).
int RepairExtRefCode(unsigned long* externalReferences, obitCount* counters);
// The operation after the frame's opening steps: the scan, then 661 and
// 1553 with its counts. The scan's status.
int mnlDoCheckExtRefs(THLSData& block, RunNames& names);

}  // namespace mendkit
