/*
 * Maps a header name to a fixed spelling by a linear, case-blind search of a table. The listener
 * compares the result exactly to find "Authorization", so that name must keep its spelling here.
 */
#include "header_names.h"

namespace webspine {
namespace {

constexpr std::string_view kKnownNames[] = {
    "Accept",          "Accept-Charset",     "Accept-Encoding",
    "Accept-Language", "Authorization",      "Cache-Control",
    "Connection",      "Content-Encoding",   "Content-Language",
    "Content-Length",  "Content-Type",       "Cookie",
    "Date",            "Expect",             "Host",
    "If-Modified-Since", "Keep-Alive",       "Origin",
    "Pragma",          "Proxy-Authorization", "Range",
    "Referer",         "SOAPAction",         "TE",
    "Transfer-Encoding", "Upgrade",          "User-Agent",
    "Via",             "X-Forwarded-For",
};

// Plain ASCII arithmetic, independent of the locale: 'A' (65) becomes 'a' (97), and other bytes
// pass unchanged.
char Lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c + 32) : c; }

}  // namespace

bool EqualsIgnoreCase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (Lower(a[i]) != Lower(b[i])) return false;
  }
  return true;
}

std::string_view CanonicalHeaderName(std::string_view name) {
  for (std::string_view known : kKnownNames) {
    if (EqualsIgnoreCase(known, name)) return known;
  }
  // This view points into the caller's text and lives only as long as that does; a known name is
  // static.
  return name;
}

}  // namespace webspine
