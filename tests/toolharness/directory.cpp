/*
 * Opens either the sample network or a single seeded server and reports it through two out
 * parameters, which CloseDirectory reads later to tell which of the two it has to close.
 */
#include "directory.h"

namespace toolharness {

namespace {

// A fast hash: the harness's passwords live one run.
constexpr uint32_t kPasswordIterations = 1000;

}  // namespace

int OpenDirectory(const std::string& treeName, const std::string& dataDir,
                  const std::string& othersDir, const std::string& password, int32_t* server,
                  TreeSampleNetwork* network, uint32_t layout) {
  *network = TreeSampleNetwork{-1, -1, -1, -1, -1, -1, 0};
  *server = -1;
  if (treeName.empty()) {
    if (int rc = TreeNetworkBuildSampleOnePassword(dataDir.c_str(), othersDir.c_str(),
                                                   password.c_str(), kPasswordIterations, layout,
                                                   network)) {
      return rc;
    }
    *server = network->a;
    return 0;
  }
  // The braces zero every field not set below. The pointers borrow from the caller's strings,
  // which outlive the call.
  TreeServerConfig config{};
  config.dataDir = dataDir.c_str();
  config.create = 1;
  config.seedAdminPassword = password.c_str();
  config.treeName = treeName.c_str();
  config.passwordIterations = kPasswordIterations;
  return TreeServerOpen(&config, server, nullptr);
}

void CloseDirectory(int32_t* server, TreeSampleNetwork* network) {
  // For a network *server is a copy of network->a, so the network is tested first and A is not
  // closed by its own handle as well.
  if (network->a >= 0) {
    TreeNetworkCloseSample(network);
  } else if (*server >= 0) {
    TreeServerClose(*server);
  }
  *server = -1;
}

}  // namespace toolharness
