// Network addresses as the engine once read them from its console: an IP
// host (a name or dotted decimal) with an optional port, or a QTX network,
// node and socket; a connection to a server at such an address, and the
// tests of the transports a server has bound. No operation reaches them.
// They read addresses differently from the schema tool's functions of the
// same names, so they live in this tool's namespace.
//
// Thread-safety: the parsers are pure (a host name lookup aside); the rest
// runs on the operation's worker.
#pragma once

#include <cstdint>

#include "tool.h"

namespace graftkit {

inline constexpr int kConnectQTX = 1;
inline constexpr int kConnectIP = 2;

// "host[:port]" into 6 bytes: the port in network order (524 when none),
// then the IPv4 address, looked up by name unless the text starts with a
// digit (then dotted decimal with one to three dots). 1, or 0 when it
// cannot be read.
int StringToIPAddress(const char* text, unsigned char* address);
// 26 characters as they stand, else "network[:node[:socket]]" padded to 8,
// 12 and 4 digits (node 1 and socket 451 when missing), into 12 bytes.
// 1, or 0 when it cannot be read.
int StringToQTXAddress(publishMsg* channel, const char* text, unsigned char* address);
// 2 for IP text, 1 for QTX text, else 0.
int GetAddressType(const char* text);
// Connects the context to the address of that kind: 0; else the message
// why (281/286 unreadable, 283/287 unreachable) and -1.
int ConnectAction(publishMsg* channel, int32_t context, const char* text, int kind);
// The connected server's transport types into `types` (*count entries in,
// the number out): 0; else message 290 (with the error) or 293 (none) and -1.
int CheckTransportTypes(int32_t context, uint32_t* count, uint32_t* types, publishMsg* channel);
// The address kinds (1 QTX, 2 IP) the types serve, ORed into *mask: 0, or
// message 294 and -1 when none does.
int CheckAddressTypes(uint32_t count, const uint32_t* types, uint32_t* mask,
                      publishMsg* channel);

}  // namespace graftkit
