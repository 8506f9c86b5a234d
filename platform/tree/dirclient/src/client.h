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

}  // namespace dirclient
