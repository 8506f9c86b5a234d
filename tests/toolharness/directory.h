// The directory a harness runs on, in a fresh folder: one server seeded with
// the sample tree of a name of the test's, or the sample network of
// dirclient/servers.h (A the local server, B and C holding replicas of its
// partitions, two other trees; every server with its tree's administrator).
#pragma once

#include <cstdint>
#include <string>

#include "dirclient/servers.h"

namespace toolharness {

// Opens the directory in `dataDir`: with `treeName` one server seeded with
// the administrator's `password`, else (an empty name) the sample network
// built in `layout` (TREE_SAMPLE_LAYOUT_*), the other servers' folders below
// `othersDir` and each tree's administrator with that password. *server
// gets the server to make the local one (A of a network), *network the
// network's servers (all -1 for a single server). 0 or the failing call's
// code.
int OpenDirectory(const std::string& treeName, const std::string& dataDir,
                  const std::string& othersDir, const std::string& password, int32_t* server,
                  TreeSampleNetwork* network, uint32_t layout = TREE_SAMPLE_LAYOUT_DEFAULT);

// Closes what OpenDirectory opened, and sets the handles to -1.
void CloseDirectory(int32_t* server, TreeSampleNetwork* network);

}  // namespace toolharness
