/*
 * Turns the text of a server address into the bytes the access layer connects with, and reports
 * failures on the caller's channel. ConnectAction picks the parser by address kind, passes its
 * bytes to TKCConnectToAddress and turns a failure into one message and -1. The two parsers answer
 * 1 for success, whereas the connecting and checking functions answer 0. CheckTransportTypes fills
 * a list of the form that CheckAddressTypes reduces to kind bits.
 */
#include "addresses.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <cstdlib>
#include <cstring>
#include <string>

#include "output.h"
#include "schemaengine/address.h"
#include "tree/tkc.h"

namespace graftkit {

namespace {

constexpr unsigned kMsgBadQTX = 281;
constexpr unsigned kMsgNoQTXServer = 283;
constexpr unsigned kMsgBadIP = 286;
constexpr unsigned kMsgNoIPServer = 287;
constexpr unsigned kMsgNoTransportTypes = 290;
constexpr unsigned kMsgNoTransport = 293;
constexpr unsigned kMsgNoUsableTransport = 294;
constexpr unsigned long kDefaultIPPort = 524;
constexpr size_t kHostBytes = 256;

// The IPv4 address of a host name, in network order.
bool LookUp(const char* host, in_addr* out) {
  addrinfo hints{};
  // Asking for IPv4 alone is what makes the cast of the first result to sockaddr_in valid.
  hints.ai_family = AF_INET;
  addrinfo* found = nullptr;
  if (getaddrinfo(host, nullptr, &hints, &found) != 0 || found == nullptr) return false;
  *out = reinterpret_cast<const sockaddr_in*>(found->ai_addr)->sin_addr;
  freeaddrinfo(found);
  return true;
}

bool DottedDecimal(const char* host, in_addr* out) {
  int dots = 0;
  for (const char* p = host; *p != '\0'; ++p) {
    if (*p == '.') {
      ++dots;
    } else if (*p < '0' || *p > '9') {
      return false;
    }
  }
  return dots >= 1 && dots <= 3 && inet_aton(host, out) != 0;
}

}  // namespace

int StringToIPAddress(const char* text, unsigned char* address) {
  if (text == nullptr || text[0] == '\0') return 0;
  const char* colon = std::strchr(text, ':');
  const size_t hostLength = colon != nullptr ? static_cast<size_t>(colon - text) : std::strlen(text);
  if (hostLength == 0 || hostLength >= kHostBytes) return 0;
  const std::string host(text, hostLength);
  unsigned long port = kDefaultIPPort;
  if (colon != nullptr) {
    char* end = nullptr;
    port = std::strtoul(colon + 1, &end, 10);
    // strtoul would skip blanks, take a sign and read no digits as 0, so the first character must
    // be a digit. The end test refuses 524x and a second colon; a number too large for strtoul
    // comes back as its maximum and fails the range test.
    if (colon[1] < '0' || colon[1] > '9' || *end != '\0' || port == 0 || port > 0xFFFF) return 0;
  }
  in_addr ip{};
  const bool read = host[0] >= '0' && host[0] <= '9' ? DottedDecimal(host.c_str(), &ip)
                                                     : LookUp(host.c_str(), &ip);
  if (!read) return 0;
  const uint16_t networkPort = htons(static_cast<uint16_t>(port));
  std::memcpy(address, &networkPort, 2);
  std::memcpy(address + 2, &ip.s_addr, 4);
  return 1;
}

int StringToQTXAddress(publishMsg*, const char* text, unsigned char* address) {
  if (text == nullptr) return 0;
  const size_t length = std::strlen(text);
  if (length > static_cast<size_t>(kQTXFullLength)) return 0;
  if (length == static_cast<size_t>(kQTXFullLength)) {
    return FullStringHexToData(text, reinterpret_cast<char*>(address));
  }
  // network[:node[:socket]]
  std::string parts[3] = {"", "1", "451"};
  size_t part = 0;
  size_t start = 0;
  // Running up to i == length lets the end of the text close the last part as a colon would. An
  // empty node or socket keeps its default, so 1A::5 gives network 1A, node 1 and socket 5; a
  // fourth part is refused.
  for (size_t i = 0; i <= length; ++i) {
    if (i < length && text[i] != ':') continue;
    if (part > 2) return 0;
    if (i > start || part == 0) parts[part] = std::string(text + start, i - start);
    ++part;
    start = i + 1;
  }
  char network[9];
  char node[13];
  char socket[5];
  if (PadAddressString(network, parts[0].c_str(), kPadNetwork) != 0 ||
      PadAddressString(node, parts[1].c_str(), kPadNode) != 0 ||
      PadAddressString(socket, parts[2].c_str(), kPadSocket) != 0) {
    return 0;
  }
  const std::string full = std::string(network) + ":" + node + ":" + socket;
  return FullStringHexToData(full.c_str(), reinterpret_cast<char*>(address));
}

int GetAddressType(const char* text) {
  // IP is tested first, so text that both tests accept counts as IP.
  if (IsAnIPAddressString(text)) return kConnectIP;
  if (IsAnQTXAddressString(text)) return kConnectQTX;
  return 0;
}

int ConnectAction(publishMsg* channel, int32_t context, const char* text, int kind) {
  // Sized for the longer QTX form; an IP address fills just the first 6 bytes.
  unsigned char address[kQTXAddressBytes] = {0};
  if (kind == kConnectQTX) {
    if (StringToQTXAddress(channel, text, address) != 1) {
      FNWSDisplayErrorText(kMsgBadQTX, *channel, nullptr);
      return -1;
    }
    if (int st = TKCConnectToAddress(context, TKC_TRANSPORT_ANY, TKC_ADDRESS_QTX,
                                     kQTXAddressBytes, address)) {
      xmitTool2(*channel, kMsgNoQTXServer, "d", st);
      return -1;
    }
    return 0;
  }
  if (StringToIPAddress(text, address) != 1) {
    FNWSDisplayErrorText(kMsgBadIP, *channel, nullptr);
    return -1;
  }
  if (TKCConnectToAddress(context, TKC_TRANSPORT_IP, TKC_ADDRESS_UDP, kIPAddressBytes, address) !=
      0) {
    FNWSDisplayErrorText(kMsgNoIPServer, *channel, nullptr);
    return -1;
  }
  return 0;
}

int CheckTransportTypes(int32_t context, uint32_t* count, uint32_t* types, publishMsg* channel) {
  if (int st = TKCTransportTypes(context, count, types)) {
    xmitTool2(*channel, kMsgNoTransportTypes, "d", st);
    return -1;
  }
  if (*count == 0) {
    FNWSDisplayErrorText(kMsgNoTransport, *channel, nullptr);
    return -1;
  }
  return 0;
}

int CheckAddressTypes(uint32_t count, const uint32_t* types, uint32_t* mask,
                      publishMsg* channel) {
  struct Row {
    uint32_t transport;
    uint32_t kind;
  };
  static constexpr Row kKinds[] = {{TKC_ADDRESS_QTX, kConnectQTX},
                                   {TKC_ADDRESS_UDP, kConnectIP},
                                   {TKC_ADDRESS_TCP, kConnectIP}};
  uint32_t found = 0;
  for (uint32_t i = 0; i < count; ++i) {
    for (const Row& row : kKinds) {
      if (row.transport == types[i]) found |= row.kind;
    }
  }
  *mask |= found;
  // Judged on this call's own finds, since bits already in the caller's mask would hide that none
  // of these types is usable.
  if (found == 0) {
    FNWSDisplayErrorText(kMsgNoUsableTransport, *channel, nullptr);
    return -1;
  }
  return 0;
}

}  // namespace graftkit
