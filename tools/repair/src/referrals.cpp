// Referral helpers and the address type names shared with the referral
// display.
#include "referrals.h"

#include <cstdio>
#include <cstring>

#include "agentaccess/ring.h"
#include "tool.h"
#include "tree/dsutil.h"
#include "tree/wire.h"

namespace mendkit {

namespace {

// Builds, searches, copies and displays referrals: a count word, then for each address a type
// word, a length word and data padded to four bytes. The searches share ForEachAddress, whose
// callback stops the walk at a match. Adding an address replaces the whole block, so callers pass
// the address of their pointer and must drop other copies of it. The walks take no size, so the
// count and lengths must be known to fit the block beforehand.
constexpr int kMsgAddress = 1630;
constexpr int kMsgAddressNoName = 1631;
constexpr uint32_t kUnknownTypeMessage = 58;
constexpr uint32_t kShownDataBytes = 32;

uint32_t Round4(uint64_t n) { return static_cast<uint32_t>((n + 3) & ~uint64_t{3}); }

// One address of a referral, found by walking from the count.
struct Address {
  uint32_t type;
  uint32_t length;
  const unsigned char* data;
};

// Calls `visit` for each address until it answers true; true then.
template <typename Visit>
bool ForEachAddress(const unsigned char* referral, Visit visit) {
  const uint32_t count = ReplicaWord(referral);
  uint64_t at = 4;
  for (uint32_t i = 0; i < count; ++i) {
    // Rounding happens before an address is read, not after, so the last address needs no padding
    // behind it. Data of 6 bytes starting at 12 ends at 18, and the next address starts at 20.
    at = Round4(at);
    Address a{ReplicaWord(referral + at), ReplicaWord(referral + at + 4), referral + at + 8};
    if (visit(a)) return true;
    at += 8 + uint64_t{a.length};
  }
  return false;
}

bool Equal(const Address& a, uint32_t type, uint32_t length, const void* data) {
  return DCCompareAddress(a.type, a.length, a.data, type, length, data) == 0;
}

void CopyOut(uint32_t type, uint32_t length, const void* data, NETADDRESS* out) {
  if (out != nullptr) *out = NetAddressOf(type, length, data);
}

}  // namespace

// `length` keeps the full length even when the data is cut, so a reader must limit itself to
// kNetAddressBytes, as displayNetAddress does. Unused data bytes stay zero.
NETADDRESS NetAddressOf(uint32_t type, uint32_t length, const void* data) {
  NETADDRESS a{};
  a.type = type;
  a.length = length;
  const uint32_t bytes = length < kNetAddressBytes ? length : kNetAddressBytes;
  if (bytes != 0 && data != nullptr) std::memcpy(a.data, data, bytes);
  return a;
}

// The position is the type, so rows cannot be reordered. Type 14 has message 58, the same one that
// stands for an unknown type.
const AddressName addressNames[kAddressNameCount] = {
    {46, 0},    {47, 1},   {48, 2},    {49, 3},    {50, 4}, {51, 5}, {52, 6}, {53, 7},
    {54, 8},    {55, 9},   {56, 10},   {57, 11},   {1433, 12}, {1434, 13}, {58, 14}, {0, 0},
};

uint32_t AddressNameMessage(uint32_t type) {
  return type + 1 < kAddressNameCount ? addressNames[type].message : kUnknownTypeMessage;
}

// The result counts bytes, not words: a size of 18 gives 20.
uint32_t ReferralWords(const unsigned char* referral) { return Round4(SizeOfReferral(referral)); }

// Builds a larger block, copies the old referral into it and appends the address. On an error
// return the caller's referral is unchanged and still owned by the caller.
int mnlAddAddressToReferral(unsigned char** referral, uint32_t type, uint32_t length,
                            const void* data) {
  if (length != 0 && data == nullptr) return DS_ERR_BAD_ARGUMENT;
  // A null referral starts as a bare count word. A first address of 6 bytes needs 4 + 8 + 8 = 20
  // bytes, and a second one like it brings the block to 36.
  const uint32_t old = *referral == nullptr ? 4 : ReferralWords(*referral);
  const uint32_t size = old + 8 + Round4(length);
  auto* fresh = static_cast<unsigned char*>(DMAlloc(size));
  if (fresh == nullptr) return DS_ERR_NO_MEMORY;
  // Clears the padding, which the copies below leave unwritten.
  std::memset(fresh, 0, size);
  if (*referral != nullptr) std::memcpy(fresh, *referral, SizeOfReferral(*referral));
  PutReplicaWord(fresh, (*referral == nullptr ? 0 : ReplicaWord(*referral)) + 1);
  PutReplicaWord(fresh + old, type);
  PutReplicaWord(fresh + old + 4, length);
  if (length != 0) std::memcpy(fresh + old + 8, data, length);
  // Freed after the last copy, so `data` may point into the old referral.
  DMFree(*referral);
  *referral = fresh;
  return 0;
}

// An address already present also answers 0, so the result does not tell whether the referral
// grew.
int AddUniqueAddressToReferral(unsigned char** referral, uint32_t type, uint32_t length,
                               const void* data) {
  if (DCAddressIsInReferral(*referral, type, length, data)) return 0;
  return mnlAddAddressToReferral(referral, type, length, data);
}

// Orders by type, then by the bytes both addresses have, then by length: of one type, 01 02 sorts
// before 01 02 03.
int DCCompareAddress(uint32_t typeA, uint32_t lengthA, const void* dataA, uint32_t typeB,
                     uint32_t lengthB, const void* dataB) {
  if (typeA != typeB) return typeA < typeB ? -1 : 1;
  const uint32_t shorter = lengthA < lengthB ? lengthA : lengthB;
  // With a zero length on either side the data is not touched, so its pointer may be null.
  if (shorter != 0) {
    const int order = std::memcmp(dataA, dataB, shorter);
    if (order != 0) return order < 0 ? -1 : 1;
  }
  if (lengthA != lengthB) return lengthA < lengthB ? -1 : 1;
  return 0;
}

int DCAddressIsInReferral(const unsigned char* referral, uint32_t type, uint32_t length,
                          const void* data) {
  if (referral == nullptr) return 0;
  return ForEachAddress(referral, [&](const Address& a) { return Equal(a, type, length, data); })
             ? 1
             : 0;
}

// Found is 0 here and in IsAddressInReferral, while DCAddressIsInReferral answers 1 for found.
int IsProtocolInReferral(const unsigned char* referral, uint32_t type) {
  if (referral == nullptr) return kErrNoReferral;
  return ForEachAddress(referral, [&](const Address& a) { return a.type == type; }) ? 0 : -1;
}

int IsAddressInReferral(const unsigned char* referral, uint32_t type, uint32_t length,
                        const void* data, NETADDRESS* out) {
  if (referral == nullptr) return kErrNoReferral;
  const bool found = ForEachAddress(referral, [&](const Address& a) {
    if (!Equal(a, type, length, data)) return false;
    CopyOut(a.type, a.length, a.data, out);
    return true;
  });
  if (found) return 0;
  // `out` receives the address asked for even when it is missing; a null referral leaves `out`
  // untouched.
  CopyOut(type, length, data, out);
  return -1;
}

int NSReferralCount(const unsigned char* referral) {
  return referral == nullptr ? 0 : static_cast<int>(ReplicaWord(referral));
}

int DCCopyReferral(const unsigned char* referral, unsigned char** copy) {
  *copy = nullptr;
  // A null referral copies to null and counts as success, so a caller must test the pointer as
  // well as the status.
  if (referral == nullptr) return 0;
  const uint32_t size = SizeOfReferral(referral);
  auto* fresh = static_cast<unsigned char*>(DMAlloc(size));
  if (fresh == nullptr) return DS_ERR_NO_MEMORY;
  std::memcpy(fresh, referral, size);
  *copy = fresh;
  return 0;
}

void displayNetAddress(const NETADDRESS& address) {
  const uint32_t stored = address.length < kNetAddressBytes ? address.length : kNetAddressBytes;
  char text[2 * kShownDataBytes + 1] = {0};
  if (IsIPv4Address(address.type, address.length)) {
    IPAddressToString(address.data, text);
  } else {
    const uint32_t shown = stored < kShownDataBytes ? stored : kShownDataBytes;
    // Each step writes two digits and a terminator, which the next pair overwrites.
    for (uint32_t i = 0; i < shown; ++i) std::snprintf(text + 2 * i, 3, "%02X", address.data[i]);
  }
  if (address.type + 1 >= kAddressNameCount) {
    kelPublish(kMsgAddressNoName, "sdd", "", static_cast<int>(address.length),
               static_cast<int>(address.type));
    return;
  }
  kelPublish(kMsgAddress, "mds", addressNames[address.type].message,
             static_cast<int>(address.length), text);
}

bool VisitReferral(const unsigned char* referral,
                   const std::function<bool(uint32_t, uint32_t, const unsigned char*)>& visit) {
  if (referral == nullptr) return false;
  return ForEachAddress(referral, [&](const Address& a) { return visit(a.type, a.length, a.data); });
}

// `destination` must not overlap `source`: after the first backslash, writing runs ahead of
// reading. "a.b" becomes "a\.b" and returns 4.
int UncleanName(int count, const uint16_t* source, uint16_t* destination) {
  int written = 0;
  for (int i = 0; i < count && source[i] != 0; ++i) {
    const uint16_t unit = source[i];
    if (unit == '=' || unit == '+' || unit == '.' || unit == '\\') destination[written++] = '\\';
    destination[written++] = unit;
  }
  destination[written] = 0;
  return written;
}

}  // namespace mendkit
