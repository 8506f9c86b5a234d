// The simulated servers' stores kept through the console ("keep") before a
// run and compared with what was kept ("same") after it, for the runs that
// must change nothing.
#pragma once
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "server.h"

namespace e2e {

inline void KeepStores(Server& server, const std::vector<std::string>& hosts) {
  for (const std::string& host : hosts) {
    const std::string said = server.Console("keep " + host, "arbolithd: keep " + host + " (code ");
    EXPECT_NE(said.find("(code 0)"), std::string::npos) << host << ": " << said;
  }
}

// The console's answers for the stores that no longer hold what was kept;
// empty when every one does.
inline std::string ChangedStores(Server& server, const std::vector<std::string>& hosts) {
  std::string changed;
  for (const std::string& host : hosts) {
    const std::string mark = "arbolithd: same " + host + ": ";
    const std::string said = server.Console("same " + host, mark);
    if (said.find(mark + "as kept (code 0)") == std::string::npos) changed += said + "\n";
  }
  return changed;
}

}  // namespace e2e
