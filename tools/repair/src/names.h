// Entry names for messages: relative names and dotted names by entry ID,
// with fixed texts when an entry cannot be read. The caller holds the agent
// lock (the run-name reader takes the shared lock itself).
#pragma once

#include <cstdint>

#include "operations.h"

namespace mendkit {

inline constexpr unsigned kRDNUnits = 129;
inline constexpr unsigned kDNUnits = 514;

const uint16_t* EntryRDN(uint32_t id, uint16_t* buffer);
const uint16_t* EntryIdRDN(uint32_t id, uint16_t* buffer);
const uint16_t* EntryDN(uint32_t id, uint16_t* buffer);
const uint16_t* EntryIdDN(uint32_t id, uint16_t* buffer);

// The RDNs of the target partition's root and of the second ID (a server),
// left empty when they cannot be read; the error of using the partition
// record or its root.
int ReadRunNames(const THLSData& block, RunNames& names);

}  // namespace mendkit
