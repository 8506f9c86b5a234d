// The sample network grown by many partitions, for the benchmarks of the
// repair tool's ring-wide operations: `partitions` containers below
// "O=Depot" (the root partition: A master, B read/write, C read-only), each
// split off as a partition of its own on all three servers and synchronised.
// The repair tool is started and logged in to the agent; the caller logs
// out (mnlReleaseCIALock), closes the network and removes the folder.
// Built from the repair tool's own objects (tulvane_tool_bench).
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "dirclient/servers.h"

namespace benchtool {

struct ManyPartitions {
  std::string folder;          // the scratch folder of the stores
  TreeSampleNetwork net{};
  std::vector<uint32_t> roots;  // the partition roots on A (records above 3)
};

// false (the failing step told on stderr) when the network cannot be built.
bool BuildManyPartitions(long partitions, ManyPartitions* out);
// A benchmark program's start: "--partitions=N" (200 without it) and the
// benchmark library's flags read from the command line, then the build.
bool StartManyPartitions(int* argc, char** argv, ManyPartitions* out);
// Logs out, closes the network and removes its folder.
void CloseManyPartitions(ManyPartitions* network);

}  // namespace benchtool
