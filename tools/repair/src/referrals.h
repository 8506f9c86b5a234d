// Server referrals: the address type names, the helpers that build, search
// and copy referrals (memory from DMAlloc, layout of tree/wire.h), the
// display of one address, and the escaping of a name for distinguished-name
// text.
//
// Thread-safety: the table is constant; the helpers touch only what they
// are given; displayNetAddress publishes on the calling worker's channel.
#pragma once

#include <cstdint>
#include <functional>

namespace mendkit {

// One address type's name: its message and the type.
struct AddressName {
  uint32_t message;
  uint32_t type;
};
// Types 0 to 14 by type; entry 15 is empty.
inline constexpr unsigned kAddressNameCount = 16;
extern const AddressName addressNames[kAddressNameCount];
// The message that names an address type (58, "Unknown", beyond the table).
uint32_t AddressNameMessage(uint32_t type);

// A null referral where one is needed (a code no platform header names).
inline constexpr int kErrNoReferral = -634;

// The UDP and TCP address types, and the size of their IPv4 form: port,
// then the address.
inline constexpr uint32_t kAddressUDP = 8;
inline constexpr uint32_t kAddressTCP = 9;
inline constexpr uint32_t kIPv4AddressBytes = 6;
// True when the address reads as an IPv4 address with its port.
inline bool IsIPv4Address(uint32_t type, uint32_t length) {
  return (type == kAddressUDP || type == kAddressTCP) && length == kIPv4AddressBytes;
}

// One address in memory; a display copy keeps at most 24 data bytes.
inline constexpr uint32_t kNetAddressBytes = 24;
struct NETADDRESS {
  uint32_t type;
  uint32_t length;
  unsigned char data[kNetAddressBytes];
};

// A referral's size in bytes (0 for null), rounded up to whole words.
uint32_t ReferralWords(const unsigned char* referral);

int mnlAddAddressToReferral(unsigned char** referral, uint32_t type, uint32_t length,
                            const void* data);
int AddUniqueAddressToReferral(unsigned char** referral, uint32_t type, uint32_t length,
                               const void* data);
int DCCompareAddress(uint32_t typeA, uint32_t lengthA, const void* dataA, uint32_t typeB,
                     uint32_t lengthB, const void* dataB);
int DCAddressIsInReferral(const unsigned char* referral, uint32_t type, uint32_t length,
                          const void* data);
int IsProtocolInReferral(const unsigned char* referral, uint32_t type);
int IsAddressInReferral(const unsigned char* referral, uint32_t type, uint32_t length,
                        const void* data, NETADDRESS* out);
int NSReferralCount(const unsigned char* referral);
int DCCopyReferral(const unsigned char* referral, unsigned char** copy);
// Calls `visit` with each address (type, length, data) of a referral the
// host built or checked, until it answers true; true then.
bool VisitReferral(const unsigned char* referral,
                   const std::function<bool(uint32_t, uint32_t, const unsigned char*)>& visit);

// An address as NETADDRESS holds it: its data cut to the struct's room.
NETADDRESS NetAddressOf(uint32_t type, uint32_t length, const void* data);

// Message 1630 (1631 for a type past the table) with the address's type,
// length and data text.
void displayNetAddress(const NETADDRESS& address);

// Copies `count` units of `source` (fewer at its terminator) into
// `destination` with a backslash before each '=', '+', '.' and '\', and
// terminates it; `destination` holds 2 * count + 1 units. Returns the
// units written before the terminator.
int UncleanName(int count, const uint16_t* source, uint16_t* destination);

}  // namespace mendkit
