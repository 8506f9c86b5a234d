// The repair status record: one value per repair on the pseudo-server
// entry's repair status attribute, holding the time, the operator, the
// options and the error total. The history keeps at most 20 valid values:
// invalid values go before each write, and 20 valid ones lose the first 15.
//
// Thread-safety: runs on the repair worker, under the agent's exclusive lock
// and one transaction per write.
#pragma once

#include <cstdint>

namespace mendkit {

inline constexpr uint32_t kStatusAttributeOld = 0xFF00000Bu;
inline constexpr int kStatusNickname = 0xF009;
inline constexpr unsigned kStatusWords = 22;
inline constexpr unsigned kStatusValueBytes = 6144;
inline constexpr uint32_t kStatusValid = 0x1;

struct MNLSTATUSBLOCK {
  uint32_t words[kStatusWords];
  const uint16_t* text;
};

// Fills the record for the calling worker and stores it: 0, -663 with the
// database closed, 0 without writing when limit is above 99.
int WriteMNLStatus(uint32_t mode, uint32_t word4, uint32_t third, uint32_t limit,
                   uint32_t modeBits);
// Stores one record after the history purge; a null record does nothing.
int WriteStatus(uint32_t mode, uint32_t attribute, const MNLSTATUSBLOCK* record);
// The attribute of the status history for the attached interface version.
uint32_t StatusAttribute();

}  // namespace mendkit
