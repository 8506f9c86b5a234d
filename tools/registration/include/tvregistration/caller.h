// Who sent a request, for the log lines an operator reads when a tool
// refuses one: the name bound to the client's connection and the client's
// address, never anything the client sent beside them. Thread-safe.
#pragma once

#include <string>

namespace tvreg {

// `user "<name>" from <address>`: the name as the connection table holds
// it ("" when nobody is logged in; units outside printable ASCII shown as
// "?"), the address as the HTTP stack saw it ("an unknown address" when no
// HTTP stack in the process knows the connection).
std::string CallerText(int connection);

// Writes "<what> refused (<code>) for <CallerText>" to the debug log.
void LogRefusal(const char* what, int connection, int code);

}  // namespace tvreg
