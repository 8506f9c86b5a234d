// Internal: the 32-bit little-endian words that stored values are made of,
// for the store's own sources.
#pragma once
#include <cstdint>
#include <vector>

namespace treestore::detail {

inline void PutU32(std::vector<uint8_t>* out, uint32_t v) {
  for (int i = 0; i < 4; ++i) out->push_back(uint8_t(v >> (8 * i)));
}

inline uint32_t GetU32(const uint8_t* p) {
  return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
}

}  // namespace treestore::detail
