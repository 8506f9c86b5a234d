// The e2e side of the probe module (probe/netprobe.cpp): a server on the
// sample network with its console and the probe within reach, and the
// probe's answer to a console line.
#pragma once
#include <string>
#include <vector>

#include "server.h"

namespace e2e {

#ifdef E2E_PROBE_DIR
// A suite's server: the sample network, its console, and the probe module
// within reach.
inline void OnSampleNetwork(Server& s) {
  s.console = true;
  s.settings = {"q7r.network = sample",
                std::string("q7r.server.libdir = ") + E2E_BUILD_DIR + "/lib:" + E2E_PROBE_DIR};
}
// The same on the layout whose replicas are all read-write.
inline void OnSampleRwNetwork(Server& s) {
  OnSampleNetwork(s);
  s.settings[0] = "q7r.network = sample-rw";
}
#endif

// The probe module's answer to `words` (the administrator's password
// added), from after "netprobe: ".
inline std::string NetProbe(Server& server, const std::string& words) {
  const std::string mark = "netprobe: ";
  std::string line = server.Console("netprobe " + words + " " + server.password, mark);
  size_t at = line.find(mark);
  return at == std::string::npos ? "no answer: " + server.out() : line.substr(at + mark.size());
}

// Whether the servers hold one ring of the partition rooted at `root` ("-"
// for the tree root), each read on its own server through the probe
// ("members"): "" when every answer is the first one's and read without
// error, else every answer by server.
inline std::string RingsDisagree(Server& server, const std::string& root,
                                 const std::vector<std::string>& servers = {
                                     "CN=A.O=Org", "CN=B.O=Org", "CN=C.O=Org"}) {
  std::vector<std::string> answers;
  bool agree = true;
  for (const std::string& s : servers) {
    answers.push_back(NetProbe(server, "members " + s + " " + root));
    agree = agree && answers.back() == answers.front() && answers.back().ends_with("(code 0)");
  }
  if (agree) return "";
  std::string out;
  for (size_t i = 0; i < servers.size(); ++i) out += servers[i] + ": " + answers[i] + "\n";
  return out;
}

}  // namespace e2e
