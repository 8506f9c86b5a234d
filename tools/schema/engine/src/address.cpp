// Parsing of source tree addresses.
#include "schemaengine/address.h"

#include <arpa/inet.h>

#include <cstdint>
#include <cstring>

namespace {
// Meaningful only for a character Lisxdigit has accepted: whatever is outside the first two ranges
// is computed as an upper-case letter.
int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return c - 'A' + 10;
}
constexpr int kWidths[] = {8, 12, 4};
}  // namespace

int Lisxdigit(int c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

int StringHexToData(int count, const char* text, char* data) {
  if (!text || !text[0] || count < 0) return 0;
  // The terminator is not a digit, so a short text stops the loop.
  for (int i = 0; i < count; ++i) {
    char hi = text[2 * i];
    if (!Lisxdigit(hi)) return 0;
    char lo = text[2 * i + 1];
    if (!Lisxdigit(lo)) return 0;
    data[i] = char(HexValue(hi) * 16 + HexValue(lo));
  }
  return 1;
}

int FullStringHexToData(const char* text, char* data) {
  if (!text || std::strlen(text) != size_t(kQTXFullLength)) return 0;
  // The digits of the three parts start at 0, 9 and 22, past the colons at 8 and 21; their bytes
  // go to 0, 4 and 10.
  return StringHexToData(4, text, data) && StringHexToData(6, text + 9, data + 4) &&
         StringHexToData(2, text + 22, data + 10);
}

int PadAddressString(char* destination, const char* source, int part) {
  if (part < 0 || part > 2 || !source) return -1;
  size_t width = size_t(kWidths[part]);
  size_t n = std::strlen(source);
  if (n > width) return -1;
  std::memset(destination, '0', width - n);
  // n + 1 takes the terminator along. "451" as a socket becomes "0451", and an empty source
  // becomes all zeros.
  std::memcpy(destination + (width - n), source, n + 1);
  return 0;
}

int IsAnIPAddressString(const char* text) {
  if (!text) return 0;
  int groups = 0, digits = 0;
  for (const char* p = text;; ++p) {
    char c = *p;
    if (c == '\0' || c == ':' || c == '.') {
      // Only the number of digits is checked, so 999 passes here; an empty group, as in "1..2", is
      // refused.
      if (digits < 1 || digits > 3) return 0;
      ++groups;
      digits = 0;
      if (c != '.') break;
    } else if (c >= '0' && c <= '9') {
      ++digits;
    } else {
      return 0;
    }
  }
  return groups >= 1 && groups <= 4;
}

int IsAnQTXAddressString(const char* text) {
  if (!text || !text[0]) return 0;
  for (const char* p = text; *p; ++p)
    if (!Lisxdigit(*p) && *p != ':') return 0;
  return 1;
}

int GetAddressType(const char* text) {
  // The order decides for a text that both tests accept: "12" is answered as IP. Null fails both
  // and is answered as a tree name.
  if (IsAnIPAddressString(text)) return kAddressIP;
  if (IsAnQTXAddressString(text)) return kAddressQTX;
  return kAddressTreeName;
}

int StringToIPAddress(const char* text, char* address) {
  if (!text) return 0;
  char host[255];
  std::strncpy(host, text, sizeof host - 1);
  host[sizeof host - 1] = '\0';
  unsigned long port = kDefaultPort;
  if (char* colon = std::strchr(host, ':')) {
    *colon = '\0';
    const char* p = colon + 1;
    if (!*p) return 0;
    port = 0;
    for (; *p; ++p) {
      if (*p < '0' || *p > '9') return 0;
      port = port * 10 + unsigned(*p - '0');
      // Checked at each digit, so port cannot overflow however many digits follow.
      if (port > 65535) return 0;
    }
    if (port == 0) return 0;
  }
  int dots = 0;
  for (const char* p = host; *p; ++p) dots += *p == '.';
  // inet_addr would also take a bare number, which this refuses. Its shorter dotted forms do pass:
  // "10.1" is 10.0.0.1.
  if (dots < 1 || dots > 3) return 0;
  in_addr_t a = inet_addr(host);
  if (a == INADDR_NONE) return 0;
  uint16_t netPort = htons(uint16_t(port));
  std::memcpy(address, &netPort, 2);
  std::memcpy(address + 2, &a, 4);
  return 1;
}

int StringToQTXAddress(char* text, char* address) {
  if (!text) return 0;
  size_t n = std::strlen(text);
  if (n > size_t(kQTXFullLength)) return 0;
  if (n == size_t(kQTXFullLength)) return FullStringHexToData(text, address);
  const char* network = text;
  // Used when the text lacks the part: "A1" is read as 000000A1:000000000001:0451.
  const char* node = "1";
  const char* socket = "451";
  if (char* c1 = std::strchr(text, ':')) {
    *c1 = '\0';
    node = c1 + 1;
    if (char* c2 = std::strchr(c1 + 1, ':')) {
      *c2 = '\0';
      socket = c2 + 1;
    }
  }
  char full[kQTXFullLength + 1];
  if (PadAddressString(full, network, kPadNetwork) || PadAddressString(full + 9, node, kPadNode) ||
      PadAddressString(full + 22, socket, kPadSocket))
    return 0;
  // Written after the padding, because the terminators of the first two parts land on these
  // positions.
  full[8] = ':';
  full[21] = ':';
  return FullStringHexToData(full, address);
}
