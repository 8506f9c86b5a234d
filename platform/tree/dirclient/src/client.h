// Steps the directory client's calls share: connecting a context, binding
// its identity to the connection, and building the name a server resolves.
// Each works on one context record, owned by the calling thread.
#pragma once
#include <cstdint>
#include <string>
#include <vector>

#include "codec.h"
#include "contexts.h"

namespace dirclient {

// Opens a connection to `server` (dropping the context's old one). The
// connection is not authenticated; the resolved entry is forgotten when the
// server changes.
int ConnectContext(Context& c, int32_t server);
// Closes the context's connection, if any (the server's answer is not needed).
void DisconnectContext(Context& c);
// Authenticates the context's connection with the identity it holds.
int AuthenticateContext(Context& c);

// The full name for the server: dotted, leaf first, without outer
// separators, the base name appended to a relative name. *tree gets the
// value of the last component. DS_ERR_INVALID for a name too long or empty.
int FullName(const Context& c, const uint16_t* name, std::u16string* full, std::u16string* tree);

// Units of a 0-ended UTF-16 text, at most `max` (DS_ERR_INVALID beyond).
int TextOf(const uint16_t* text, size_t max, std::u16string* out);

// FullName with another delimiter table, or of an empty name (the base
// name itself, DS_ERR_INVALID without one).
int FullNameWith(const Context& c, const uint16_t* delims, const uint16_t* name, bool forceFull,
                 std::u16string* full, std::u16string* tree);

// What a server says of itself (kServerInfo).
struct ServerInfo {
  uint32_t version = 0, letter = 0;
  std::u16string name, tree;  // tree empty: database closed
  uint32_t depth = 0, replicas = 0, seconds = 0, timeWord = 0;
  std::vector<std::pair<uint32_t, std::string>> addresses;
};
int AskServerInfo(int32_t server, uint32_t connection, ServerInfo* out);

// Resolves the full name for the context: on the connected server alone
// (flags without replica bits, or a local context), else on a server of the
// name's tree holding a replica that the flags (and the least version, when
// not 0) accept, to which the context then moves. On success the context
// stands on the entry.
int ResolveFor(Context& c, uint32_t flags, uint32_t minVersion, const std::u16string& full,
               const std::u16string& tree);

// The names of the trees that the servers on advertise, each once, in the
// order of the servers, as their pings answer.
int ListTrees(std::vector<std::u16string>* trees);

}  // namespace dirclient
