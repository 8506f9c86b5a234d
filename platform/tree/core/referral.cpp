// The local referral: an ordered list of (type, bytes) addresses.
#include "tree/referral.h"
#include "tree/codes.h"

#include <cstring>
#include <mutex>
#include <vector>

namespace {

// Holds one process-wide list of addresses and writes it out as a flat byte block. Adding and
// removing match on type, length and bytes together, and the list keeps the order of insertion.
// Every entry point takes the list's lock for its whole run, so the size computed for a block
// matches what is then written.
struct Address {
  uint32_t type;
  std::vector<unsigned char> data;
  bool equals(uint32_t t, uint32_t length, const void* bytes) const {
    // Sizes are compared first, so memcmp never reads past either buffer.
    return type == t && data.size() == length && std::memcmp(data.data(), bytes, length) == 0;
  }
};

struct Referral {
  std::mutex lock;
  std::vector<Address> addresses;
};

Referral& referral() {
  // Allocated once and never destroyed, so calls made during process exit still find a live lock
  // and list.
  static Referral* r = new Referral;
  return *r;
}

// Rounds up to a multiple of 4: 5 becomes 8, and 8 stays 8.
size_t alignUp(size_t n) { return (n + 3) & ~size_t(3); }

// Writes the low byte first whatever the host's byte order, and needs no alignment of the target.
void putUint32(unsigned char* at, uint32_t v) {
  at[0] = static_cast<unsigned char>(v);
  at[1] = static_cast<unsigned char>(v >> 8);
  at[2] = static_cast<unsigned char>(v >> 16);
  at[3] = static_cast<unsigned char>(v >> 24);
}

// Caller holds the lock.
size_t wireSize(const std::vector<Address>& addresses) {
  // Starts with the 4-byte count. Addresses of 6 and 4 bytes give 4 + 8 + 6 = 18, aligned to 20,
  // then 20 + 8 + 4 = 32; no padding follows the last one.
  size_t n = 4;
  for (const Address& a : addresses) n = alignUp(n) + 8 + a.data.size();
  return n;
}

bool validAddress(uint32_t length, const void* data) {
  return data && length > 0 && length <= DDS_ADDRESS_MAX_LENGTH;
}

}  // namespace

extern "C" int DDSGetLocalReferral(uint32_t size, uint32_t* needed, void* buffer) {
  Referral& r = referral();
  std::lock_guard<std::mutex> guard(r.lock);
  size_t total = wireSize(r.addresses);
  // Set before the size check, so a call with a null buffer can ask for the size. The list may
  // grow before the next call, which then reports the new size.
  if (needed) *needed = static_cast<uint32_t>(total);
  if (!buffer || size < total) return DS_ERR_BUFFER_TOO_SMALL;
  unsigned char* out = static_cast<unsigned char*>(buffer);
  // Zeroes the alignment gaps, which the loop below skips over.
  std::memset(out, 0, total);
  putUint32(out, static_cast<uint32_t>(r.addresses.size()));
  size_t at = 4;
  for (const Address& a : r.addresses) {
    // Must align exactly as wireSize does, or the writes would run past the checked total.
    at = alignUp(at);
    putUint32(out + at, a.type);
    putUint32(out + at + 4, static_cast<uint32_t>(a.data.size()));
    std::memcpy(out + at + 8, a.data.data(), a.data.size());
    at += 8 + a.data.size();
  }
  return DS_OK;
}

extern "C" int DDSAddReferralAddress(uint32_t type, uint32_t length, const void* data) {
  if (!validAddress(length, data)) return DS_ERR_BAD_ARGUMENT;
  Referral& r = referral();
  std::lock_guard<std::mutex> guard(r.lock);
  for (const Address& a : r.addresses)
    if (a.equals(type, length, data)) return DS_ERR_ALREADY_EXISTS;
  // The wire layout counts in 32 bits; refuse what it could not carry.
  if (wireSize(r.addresses) + 12 + length > UINT32_MAX) return DS_ERR_NO_MEMORY;
  // An allocation failure must not leave a C function as an exception; the list is then unchanged.
  try {
    const unsigned char* bytes = static_cast<const unsigned char*>(data);
    r.addresses.push_back(Address{type, std::vector<unsigned char>(bytes, bytes + length)});
  } catch (...) {
    return DS_ERR_NO_MEMORY;
  }
  return DS_OK;
}

extern "C" int DDSRemoveReferralAddress(uint32_t type, uint32_t length, const void* data) {
  if (!validAddress(length, data)) return DS_ERR_NO_SUCH_ENTRY;
  Referral& r = referral();
  std::lock_guard<std::mutex> guard(r.lock);
  for (auto it = r.addresses.begin(); it != r.addresses.end(); ++it) {
    if (it->equals(type, length, data)) {
      // Add refuses duplicates, so one erase is enough, and returning at once avoids using the
      // invalidated iterator.
      r.addresses.erase(it);
      return DS_OK;
    }
  }
  return DS_ERR_NO_SUCH_ENTRY;
}

extern "C" void TreeReferralReset(void) {
  Referral& r = referral();
  std::lock_guard<std::mutex> guard(r.lock);
  r.addresses.clear();
}
