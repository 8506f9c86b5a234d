// Referrals laid out by hand for the tests: a count, then per address
// (aligned to 4) its type, length and bytes, little endian.
#pragma once
#include <cstdint>
#include <string>
#include <vector>

namespace treetest {

inline void Put32(std::string* s, uint32_t v) {
  for (int i = 0; i < 4; ++i) s->push_back(static_cast<char>(v >> (8 * i)));
}

inline void Align4(std::string* s) {
  while (s->size() % 4) s->push_back('\0');
}

struct Address {
  uint32_t type;
  std::string data;
};

inline std::string ReferralBytes(const std::vector<Address>& addresses) {
  std::string r;
  Put32(&r, static_cast<uint32_t>(addresses.size()));
  for (const Address& a : addresses) {
    Align4(&r);
    Put32(&r, a.type);
    Put32(&r, static_cast<uint32_t>(a.data.size()));
    r += a.data;
  }
  return r;
}

}  // namespace treetest
