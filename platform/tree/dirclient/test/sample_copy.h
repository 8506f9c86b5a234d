// The sample network for the tests that need one fresh per case: built once
// per process for each configuration, its closed stores copied for each
// case. A build takes seconds under the sanitizers, a copy a fraction of
// that, and every case still starts from the same untouched network.
#pragma once
#include <string>

#include "dirclient/servers.h"

// Copies the network built for `config` (building it first) into the
// config's directories, which must hold no tree, and opens it as
// TreeNetworkBuildSample does; network->built is 0, as for any network that
// was there. The code of the build or of the open.
int OpenSampleCopy(const TreeSampleConfig& config, TreeSampleNetwork* network);

// The tests' sample network in these folders (the strings must outlive the
// config): the fixture's passwords, 1000 password iterations, the layout.
TreeSampleConfig SampleTestConfig(const std::string& localDir, const std::string& othersDir,
                                  uint32_t layout = TREE_SAMPLE_LAYOUT_DEFAULT);

// A case's end: the local agent closed when it is open, then the network.
void CloseSampleAndAgent(TreeSampleNetwork* network);
