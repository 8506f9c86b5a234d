/*
 * Advertises the SOAP path beside the portal URLs of the local server's referral and takes those
 * addresses away again. Both directions fetch a copy of the referral with GetLocalServerReferral,
 * walk it with ForEachAddress and let _NTURLMightMatch reduce a portal URL to its scheme and
 * authority. Adding begins with a removal and then reads the referral afresh. Removal rebuilds the
 * addresses and compares bytes, so SoapAddressFor and _TulvaneAddReferralAddress must encode
 * alike.
 */
#include "referral.h"

#include <cstring>
#include <vector>

#include "tvnothrow.h"
#include "tree/codes.h"
#include "tree/referral.h"
#include "tree/wire.h"
#include "tvunistr.h"

namespace {

constexpr uint32_t kReferralStep = 4096;
constexpr int kNoMemory = static_cast<int>(0xEB4ED001u);

const uint16_t* U(const char16_t* text) { return reinterpret_cast<const uint16_t*>(text); }

const uint16_t* const kSchemes[] = {U(u"http://"), U(u"https://")};
const uint16_t* const kPortal = U(u"/portal");
const uint16_t* const kSoapPath = U(TULVANE_SOAP_PATH);

bool StartsWith(const uint16_t* text, const uint16_t* prefix) {
  // A text shorter than prefix stops the loop at its own terminator, which differs from the prefix
  // unit there.
  for (; *prefix != 0; ++text, ++prefix) {
    if (*text != *prefix) return false;
  }
  return true;
}

// Calls visit(type, length, data) for each address of a referral buffer, in
// order, until it answers false; a malformed buffer ends the walk.
template <class Visit>
void ForEachAddress(const void* buffer, uint32_t size, Visit visit) {
  const char* base = static_cast<const char*>(buffer);
  const char* limit = base + size;
  const char* cursor = base;
  uint32_t count = 0;
  if (WGetInt32(&cursor, limit, &count) != DS_OK) return;
  for (uint32_t i = 0; i < count; ++i) {
    uint32_t type = 0, length = 0;
    const char* data = nullptr;
    // Addresses start on 4-byte boundaries counted from base: data that ends at offset 18 is
    // followed by an address at 20.
    if (WGetAlign32(&cursor, limit, base) != DS_OK || WGetInt32(&cursor, limit, &type) != DS_OK ||
        WGetData(&cursor, limit, &length, &data) != DS_OK) {
      return;
    }
    if (!visit(type, length, data)) return;
  }
}

// The address data that the host adds for a portal URL address: its scheme
// and authority followed by the SOAP path. False when it is no portal URL.
bool SoapAddressFor(uint32_t length, const void* data, std::vector<char>* encoded) {
  ubuf_s url;
  if (!_NTURLMightMatch(length, data, kPortal, &url) || url.addstr(kSoapPath) != 0) return false;
  encoded->assign(my_DSunisize(url.data()), 0);
  char* cursor = encoded->data();
  return WPutURLAddress(&cursor, encoded->data() + encoded->size(), url.data()) == DS_OK;
}

}  // namespace

extern "C" int GetLocalServerReferral(uint32_t* size, void** buffer) {
  *size = 0;
  *buffer = nullptr;
  int rc = tulvane::NoThrow(kNoMemory, [&] {
    // Each new pass asks with a buffer one step larger than the size last reported: 4096 bytes
    // first, then 9096 if the call reports 5000.
    for (;;) {
      Pmx_free(*buffer);
      *size += kReferralStep;
      *buffer = Pmx_malloc(*size, resHandle);
      if (*buffer == nullptr) return kNoMemory;
      int got = DDSGetLocalReferral(*size, size, *buffer);
      if (got != DS_ERR_BUFFER_TOO_SMALL) return got;
    }
  });
  // A failure leaves a null buffer and size 0, so callers can return without freeing anything.
  if (rc != DS_OK) {
    Pmx_free(*buffer);
    *buffer = nullptr;
    *size = 0;
  }
  return rc;
}

namespace {

bool URLMightMatch(uint32_t length, const void* data, const uint16_t* pattern, ubuf_s* out) {
  ubuf_s working;
  // length counts bytes while resize takes units, so the copy has about twice the room the text
  // needs. The 64-bit sum cannot wrap for a length near UINT32_MAX.
  if (working.resize(uint64_t(length) + 2) != 0) return false;
  const char* cursor = static_cast<const char*>(data);
  if (WGetURLAddress(&cursor, cursor + length, length, static_cast<uint32_t>(working.maxsize()),
                     working.data()) != DS_OK) {
    return false;
  }
  uint16_t* text = working.data();
  const uint16_t* authority = nullptr;
  for (const uint16_t* scheme : kSchemes) {
    if (StartsWith(text, scheme)) authority = text + my_DSunilen(scheme);
  }
  if (authority == nullptr) return false;
  // The authority runs to the first '/', '?' or '#'; only a path may match.
  uint16_t* path = const_cast<uint16_t*>(authority);
  while (*path != 0 && *path != u'/' && *path != u'?' && *path != u'#') ++path;
  if (*path != u'/') return false;
  const uint16_t* found = my_DSuniindex(path, pattern);
  if (found == nullptr) return false;
  for (const uint16_t* p = path; p < found; ++p) {
    if (*p == u'?' || *p == u'#') return false;  // in the query or fragment, not the path
  }
  if (out != nullptr) {
    *path = 0;  // the working copy now holds scheme://authority
    if (out->addstr(text) != 0) return false;
  }
  return true;
}

}  // namespace

extern "C" bool _NTURLMightMatch(uint32_t length, const void* data, const uint16_t* pattern,
                                 ubuf_s* out) {
  return tulvane::NoThrow(false, [&] { return URLMightMatch(length, data, pattern, out); });
}

extern "C" int _TulvaneAddReferralAddress(ubuf_s* url) {
  if (int rc = url->addstr(kSoapPath)) return rc;
  const uint32_t size = static_cast<uint32_t>(url->usedsize() + 2);
  char* data = static_cast<char*>(Pmx_malloc(size, resHandle));
  if (data == nullptr) return kNoMemory;
  int rc = tulvane::NoThrow(kNoMemory, [&] {
    char* cursor = data;
    int put = WPutURLAddress(&cursor, data + size, url->data());
    if (put != DS_OK) return put;
    int added = DDSAddReferralAddress(DDS_ADDRESS_TYPE_URL, size, data);
    return added == DS_ERR_ALREADY_EXISTS ? DS_OK : added;
  });
  Pmx_free(data);
  return rc;
}

extern "C" void _HttpAddTulvaneReferral(void) {
  _HttpRemoveTulvaneReferral();
  uint32_t size = 0;
  void* referral = nullptr;
  if (GetLocalServerReferral(&size, &referral) != DS_OK) return;
  tulvane::NoThrow([&] {
    ubuf_s url;
    ForEachAddress(referral, size, [&](uint32_t type, uint32_t length, const char* data) {
      if (type != DDS_ADDRESS_TYPE_URL) return true;
      // _NTURLMightMatch appends, so the buffer reused for each address is emptied first.
      url.usedlen(0);
      if (!_NTURLMightMatch(length, data, kPortal, &url)) return true;
      // A portal URL whose SOAP address cannot be added ends the walk; addresses that do not match
      // are passed over.
      return _TulvaneAddReferralAddress(&url) == DS_OK;
    });
  });
  Pmx_free(referral);
}

extern "C" void _HttpRemoveTulvaneReferral(void) {
  uint32_t size = 0;
  void* referral = nullptr;
  if (GetLocalServerReferral(&size, &referral) != DS_OK) return;
  tulvane::NoThrow([&] {
    // The addresses are collected in a walk of their own because a SOAP address may stand before
    // its portal URL in the referral.
    std::vector<std::vector<char>> ours;
    ForEachAddress(referral, size, [&](uint32_t type, uint32_t length, const char* data) {
      std::vector<char> soap;
      if (type == DDS_ADDRESS_TYPE_URL && SoapAddressFor(length, data, &soap)) {
        ours.push_back(soap);
      }
      return true;
    });
    // The walk runs over the copy read above, so removals do not disturb it.
    ForEachAddress(referral, size, [&](uint32_t type, uint32_t length, const char* data) {
      if (type != DDS_ADDRESS_TYPE_URL) return true;
      for (const std::vector<char>& soap : ours) {
        if (soap.size() == length && std::memcmp(soap.data(), data, length) == 0) {
          DDSRemoveReferralAddress(DDS_ADDRESS_TYPE_URL, length, data);
          // One removal per address is enough, though ours may hold the same bytes twice.
          break;
        }
      }
      return true;
    });
  });
  Pmx_free(referral);
}
