// The diagnostic display of a server referral on the progress channel.
#include <cstdio>
#include <cstring>

#include "referrals.h"
#include "tool.h"

namespace mendkit {

namespace {

// Publishes a referral on the progress channel as a series of numbered messages, treating its
// bytes as unchecked. displayReferral reads the count, then walks the addresses by offset, testing
// what is left of `size` before it reads on. A UDP or TCP address of six bytes goes out as text
// through IPAddressToString, other data byte by byte.
constexpr uint32_t kLastType = 14;
constexpr uint32_t kShowAllUpTo = 10;
constexpr uint32_t kMaxBytesShown = 64;

uint32_t Word(const unsigned char* p) {
  return static_cast<uint32_t>(p[0]) | static_cast<uint32_t>(p[1]) << 8 |
         static_cast<uint32_t>(p[2]) << 16 | static_cast<uint32_t>(p[3]) << 24;
}

}  // namespace

// The port comes first, high byte first: bytes 2 and 12 read as 524.
void IPAddressToString(const unsigned char* address, char* text) {
  // "255.255.255.255:65535" and its terminator: 22 bytes.
  unsigned port = static_cast<unsigned>(address[0]) << 8 | address[1];
  std::snprintf(text, 22, "%u.%u.%u.%u:%u", address[2], address[3], address[4], address[5], port);
}

int displayReferral(const unsigned char* referral, uint32_t size) {
  if (referral == nullptr || size < 4) return 0;
  uint32_t count = Word(referral);
  kelPublish(556, "d", static_cast<int>(count));
  // Ten addresses are shown in full; a count of eleven cuts the display to the first one.
  uint32_t shown = count <= kShowAllUpTo ? count : 1;
  uint32_t offset = 4;
  uint32_t done = 0;
  for (uint32_t i = 0; i < shown; ++i) {
    if (size - offset < 8) break;
    uint32_t type = Word(referral + offset);
    uint32_t length = Word(referral + offset + 4);
    // Keeps the index into addressNames within its named entries. The walk ends here, yet the
    // entry still counts in the result.
    if (type > kLastType) {
      kelPublish(557, "dd", static_cast<int>(i), type);
      ++done;
      break;
    }
    kelPublish(558, "ddm", static_cast<int>(i), type, addressNames[type].message);
    kelPublish(559, "dd", static_cast<int>(i), length);
    kelPublish(560, "dd", static_cast<int>(i), static_cast<int>(length));
    const uint32_t available = size - offset - 8;
    const unsigned char* data = referral + offset + 8;
    if (IsIPv4Address(type, length) && available >= kIPv4AddressBytes) {
      char text[22];
      IPAddressToString(data, text);
      kelPublish(108, "s", text);
    } else {
      uint32_t bytes = length < available ? length : available;
      if (bytes > kMaxBytesShown) bytes = kMaxBytesShown;
      for (uint32_t b = 0; b < bytes; ++b) kelPublish(561, "d", static_cast<int>(data[b]));
    }
    kelPublish(562, "");
    ++done;
    // Computed in 64 bits so that a length near 2^32 cannot wrap to a small offset. Length 6 at
    // offset 4 gives 4 + 8 + 8 = 20.
    uint64_t next = static_cast<uint64_t>(offset) + 8 + ((static_cast<uint64_t>(length) + 3) & ~3ull);
    if (next > size) break;
    offset = static_cast<uint32_t>(next);
  }
  return static_cast<int>(done);
}

}  // namespace mendkit
