#include "datastore/interval.h"

#include <string>

#include "kel/kel.h"
#include "core/kelutil.h"
#include "tulvanemgr/codes.h"

namespace datastore {
namespace {

struct Unit {
  const char* name;
  int64_t seconds;
};

const Unit kUnits[] = {
    {"years", 31536000}, {"months", 2592000}, {"weeks", 604800}, {"days", 86400},
    {"hours", 3600},     {"minutes", 60},     {"seconds", 1},
};

// A count of units: decimal digits with blanks around them; empty is 0.
bool ParseCount(const std::string& text, int64_t* out) {
  size_t first = text.find_first_not_of(" \t\r\n");
  if (first == std::string::npos) {
    *out = 0;
    return true;
  }
  size_t last = text.find_last_not_of(" \t\r\n");
  int64_t n = 0;
  for (size_t i = first; i <= last; ++i) {
    char c = text[i];
    if (c < '0' || c > '9') return false;
    n = n * 10 + (c - '0');
    if (n > kMaxIntervalSeconds) return false;  // beyond any valid total already
  }
  *out = n;
  return true;
}

}  // namespace

uint32_t toSeconds(KelDOMElement& interval, int64_t* seconds) {
  if (interval == nullptr) return tvmgr::kBadDocument;
  int64_t total = 0;
  for (const Unit& unit : kUnits) {
    KelDOMElement child = interval.get(KelString(unit.name));
    if (child == nullptr) continue;
    int64_t count = 0;
    if (!ParseCount(Utf8(child.getString()), &count)) return tvmgr::kBadDocument;
    // Both factors are bounded, so the product cannot overflow 64 bits.
    total += count * unit.seconds;
    if (total > kMaxIntervalSeconds) return tvmgr::kBadDocument;
  }
  *seconds = total;
  return tvmgr::kOk;
}

}  // namespace datastore
