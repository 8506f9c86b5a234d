// The name service: set answers by host name over a source of current
// addresses.
#include "tree/nameservice.h"
#include "tree/codes.h"
#include "tree/wire.h"

#include <strings.h>

#include <cstring>
#include <map>
#include <mutex>
#include <string>
#include <vector>

namespace {

// Orders names without regard to case, so "Host" and "HOST" are one key in the map.
struct NoCase {
  bool operator()(const std::string& a, const std::string& b) const {
    return strcasecmp(a.c_str(), b.c_str()) < 0;
  }
};

// The lock guards both the source pointer and the answers. Lookups copy what they need under it
// and release it before calling the source, so a slow source does not hold up other callers.
struct Service {
  std::mutex lock;
  NCNameServiceSource source = nullptr;
  std::map<std::string, std::vector<char>, NoCase> answers;  // referral bytes
};

Service& service() {
  static auto* s = new Service();
  return *s;
}

// The scan stops after NC_HOST_NAME_MAX + 1 characters, so an overlong name is refused without
// being read to its end.
bool validName(const char* name) {
  if (!name || !name[0]) return false;
  size_t n = 0;
  while (n <= NC_HOST_NAME_MAX && name[n]) ++n;
  return n <= NC_HOST_NAME_MAX;
}

// Checks referral bytes; the number of addresses goes to *count.
int checkReferral(const std::vector<char>& bytes, uint32_t* count) {
  const char* cursor = bytes.data();
  const char* end = bytes.data() + bytes.size();
  const char* referral = nullptr;
  // The referral must fill the buffer exactly; bytes left over after it make it invalid.
  if (WGetReferral(&cursor, end, nullptr, &referral) || cursor != end) return DS_ERR_INVALID;
  const char* at = referral;
  return WGetInt32(&at, end, count) ? DS_ERR_INVALID : DS_OK;
}

// The source's answer for `name`, asked again while the referral grows.
int askSource(NCNameServiceSource source, const char* name, std::vector<char>* bytes) {
  // Starts with 256 bytes and follows the size the source reports: if it asks for 600, the next
  // try offers 600. After four tries the answer counts as bad, which bounds the loop for a source
  // that keeps growing.
  uint32_t needed = 256;
  for (int tries = 0; tries < 4; ++tries) {
    bytes->assign(needed, 0);
    uint32_t size = needed;
    int rc = source(name, size, bytes->data(), &needed);
    if (rc == DS_OK) {
      if (needed > size) return DS_ERR_BAD_REPLY;
      bytes->resize(needed);
      return DS_OK;
    }
    if (rc != DS_ERR_BUFFER_TOO_SMALL) return rc;
    if (needed <= size) return DS_ERR_BAD_REPLY;  // asks for no more room
  }
  return DS_ERR_BAD_REPLY;
}

// Owns the bytes that the returned addresses point into. They stay valid until the same thread's
// next lookup that reaches the swap, or until the thread ends.
thread_local std::vector<char> lastAnswer;

}  // namespace

extern "C" int NCGetNameServiceAddresses(uint32_t kind, const char* name, uint32_t size, NCAddress* addresses,
                                         uint32_t* count) {
  if (kind != NC_LOOKUP_HOST || !validName(name) || !count || (size && !addresses))
    return DS_ERR_BAD_ARGUMENT;
  *count = 0;
  try {
    std::vector<char> bytes;
    NCNameServiceSource source;
    bool set = false;
    {
      Service& s = service();
      std::lock_guard<std::mutex> guard(s.lock);
      auto it = s.answers.find(name);
      if (it != s.answers.end()) {
        bytes = it->second;
        set = true;
      }
      source = s.source;
    }
    if (!set) {
      if (!source) return DS_ERR_NO_SUCH_ENTRY;
      if (int rc = askSource(source, name, &bytes)) return rc;
    }
    // Both kinds of answer are checked before any address is handed out.
    uint32_t n = 0;
    if (checkReferral(bytes, &n)) return DS_ERR_BAD_REPLY;
    if (n == 0) return DS_ERR_NO_SUCH_ENTRY;
    *count = n;
    // The count is already set here, so a caller can pass size 0, learn the number and call again.
    // `size` is in bytes; dividing it avoids the overflow that multiplying n could cause.
    if (size / sizeof(NCAddress) < n) return DS_ERR_BUFFER_TOO_SMALL;
    lastAnswer.swap(bytes);
    const char* base = lastAnswer.data();
    // The first four bytes are the count, already read by checkReferral.
    size_t at = 4;
    for (uint32_t i = 0; i < n; ++i) {
      // Each address starts on a multiple of four. With a length of 6, the one at offset 4 has its
      // data at 12 and ends at 18, so the next starts at 20.
      at = (at + 3) & ~size_t(3);
      const char* p = base + at;
      uint32_t type = WNGetInt32(&p);
      uint32_t length = WNGetInt32(&p);
      addresses[i] = NCAddress{type, 0, 0, length, p};
      at += 8 + length;
    }
    return DS_OK;
  } catch (...) {
    *count = 0;
    // No exception may leave through the C interface.
    return DS_ERR_NO_MEMORY;
  }
}

extern "C" void NCSetNameServiceSource(NCNameServiceSource source) {
  Service& s = service();
  std::lock_guard<std::mutex> guard(s.lock);
  // A lookup that copied the old pointer earlier may still call it after this returns, so the old
  // source must remain callable for a while.
  s.source = source;
}

// A null referral removes the answer, and removing an unknown name also succeeds. Otherwise the
// bytes are copied and checked before the lock is taken, so a rejected referral leaves the earlier
// answer in place.
extern "C" int NCSetNameServiceAnswer(const char* name, const void* referral, uint32_t size) {
  if (!validName(name)) return DS_ERR_BAD_ARGUMENT;
  Service& s = service();
  try {
    if (!referral) {
      std::lock_guard<std::mutex> guard(s.lock);
      s.answers.erase(name);
      return DS_OK;
    }
    const char* r = static_cast<const char*>(referral);
    std::vector<char> bytes(r, r + size);
    uint32_t n = 0;
    if (checkReferral(bytes, &n) || n > NC_ANSWER_MAX_ADDRESSES) return DS_ERR_INVALID;
    std::lock_guard<std::mutex> guard(s.lock);
    s.answers[name] = std::move(bytes);
    return DS_OK;
  } catch (...) {
    return DS_ERR_NO_MEMORY;
  }
}

extern "C" void NCClearNameServiceAnswers(void) {
  Service& s = service();
  std::lock_guard<std::mutex> guard(s.lock);
  s.answers.clear();
}
