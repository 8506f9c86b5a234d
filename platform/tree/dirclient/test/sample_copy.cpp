/*
 * Gives each test its own opened copy of a sample network while building each distinct
 * configuration once. A process-wide map leads from a configuration's key to the folder of its
 * closed build; a miss builds there first, and both paths then copy the folder and open the copy
 * through the same build call.
 */
#include "sample_copy.h"

#include <filesystem>
#include <map>
#include <string>

#include "fixture.h"
#include "tree/agent.h"
#include "tree/codes.h"

namespace {

// What makes two builds alike: every field but the directories.
std::string SampleKey(const TreeSampleConfig& c) {
  // A null string adds "-" and an empty one "+" with a NUL, so the two get different keys. The
  // terminators keep neighbours apart: iterations 1000 with layout 1 give "1000,1,", not "10001".
  std::string key;
  for (const char* s : {c.adminPassword, c.userPassword, c.adminName, c.t1AdminPassword,
                        c.t2AdminPassword})
    key += s ? "+" + std::string(s) + '\0' : std::string("-");
  for (uint32_t n : {c.passwordIterations, c.layout, c.schemaFixture})
    key += std::to_string(n) + ',';
  return key;
}

}  // namespace

int OpenSampleCopy(const TreeSampleConfig& config, TreeSampleNetwork* network) {
  static TempDir built;  // removed when the process ends
  static std::map<std::string, std::string> folders;  // key -> its build's folder
  const std::string key = SampleKey(config);
  auto it = folders.find(key);
  if (it == folders.end()) {
    // Folders are numbered by the builds so far: "/0", then "/1". A failed build adds no entry, so
    // its number is used again.
    const std::string folder = built.path() + "/" + std::to_string(folders.size());
    const std::string local = folder + "/a", others = folder + "/net";
    TreeSampleConfig c = config;
    c.localDir = local.c_str();
    c.othersDir = others.c_str();
    TreeSampleNetwork n{-1, -1, -1, -1, -1, -1, 0};
    if (int st = TreeNetworkBuildSample(&c, &n)) return st;
    // Closed before copying, so that no copy is taken from open stores.
    TreeNetworkCloseSample(&n);
    it = folders.emplace(key, folder).first;
  }
  std::error_code ec;
  const auto how = std::filesystem::copy_options::recursive;
  // Without an overwrite option, a file already in the target is an error.
  std::filesystem::copy(it->second + "/a", config.localDir, how, ec);
  if (!ec) std::filesystem::copy(it->second + "/net", config.othersDir, how, ec);
  if (ec) {
    ADD_FAILURE() << "copying the sample network: " << ec.message();
    return DS_ERR_BAD_ARGUMENT;
  }
  return TreeNetworkBuildSample(&config, network);
}

TreeSampleConfig SampleTestConfig(const std::string& localDir, const std::string& othersDir,
                                  uint32_t layout) {
  // Zeroing leaves userPassword and adminName null, which SampleKey writes as "-".
  TreeSampleConfig c{};
  c.localDir = localDir.c_str();
  c.othersDir = othersDir.c_str();
  c.adminPassword = kAdminPassword;
  c.t1AdminPassword = kT1AdminPassword;
  c.t2AdminPassword = kT2AdminPassword;
  c.passwordIterations = 1000;
  c.layout = layout;
  return c;
}

void CloseSampleAndAgent(TreeSampleNetwork* network) {
  // Set beforehand because the status of the query is not checked.
  uint32_t state = 0;
  DDSGetLocalAgentInfo(&state, nullptr);
  if (state == DDS_AGENT_STATE_OPEN) DDSCloseLocalAgent();
  TreeNetworkCloseSample(network);
}
