/*
 * Turns a connection number into readable text, and writes refusals with their code and that
 * caller's text to the process's debug log.
 */
#include "tvregistration/caller.h"

#include "kel/kel.h"
#include "tree/conntbl.h"

namespace tvreg {

std::string CallerText(int connection) {
  char text[CONNTBL_NAME_MAX + 128];
  ConnTblDescribeConn(connection, text, sizeof text);
  return text;
}

void LogRefusal(const char* what, int connection, int code) {
  const std::string line =
      std::string(what) + " refused (" + std::to_string(code) + ") for " + CallerText(connection);
  KelProcess::logDebugString(line.c_str());
}

}  // namespace tvreg
