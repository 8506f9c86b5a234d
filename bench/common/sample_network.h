// The stand-in's sample network (dirclient/servers.h) built for a benchmark
// in a scratch folder. Header only.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>

#include "dirclient/servers.h"

namespace benchrun {

// A password for this run only: the sample trees need one.
inline std::string RunPassword() {
  return std::to_string(std::chrono::steady_clock::now().time_since_epoch().count());
}

// The network of `layout` opened, built first: A's store (G's in the graft
// layout) in "<folder>/a", the others' below "<folder>/others", each tree's
// administrator with `password` hashed as the store does by default. 0 or
// TreeNetworkBuildSample's code.
inline int BuildSampleNetwork(const std::string& folder, const std::string& password,
                              uint32_t layout, TreeSampleNetwork* network) {
  const std::string local = folder + "/a", others = folder + "/others";
  return TreeNetworkBuildSampleOnePassword(local.c_str(), others.c_str(), password.c_str(), 0,
                                           layout, network);
}

}  // namespace benchrun
