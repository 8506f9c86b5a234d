// Who sent a request, for the log lines an operator reads when a tool
// refuses one: the name bound to the client's connection and the client's
// address, never anything the client sent beside them. Thread-safe.
#pragma once

#include <string>

namespace tvreg {

// `user "<name>" from <address>` (ConnTblDescribeConn).
std::string CallerText(int connection);

// Writes "<what> refused (<code>) for <CallerText>" to the debug log.
void LogRefusal(const char* what, int connection, int code);

}  // namespace tvreg
