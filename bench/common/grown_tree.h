// The stand-in server's sample tree "BENCH" grown to a size, for the
// benchmarks of the repair tool's local passes: task entries (each made
// whole, with one "Description" text) below its role collection, in the
// tree's one partition. Built from the repair tool's own objects (tulvane_tool_bench,
// linking benchseed).
#pragma once

#include <string>

#include "tool_start.h"

namespace benchtool {

// Seeds the tree in a new scratch folder named from `prefix`, grows it to
// about `entries` entries in a child process (so that the caller's peak
// memory stays the measured code's), then opens it as the local server
// with the local agent. false when any of it fails.
bool OpenGrownTree(const char* prefix, long entries, SampleTree* out);
// The data directory's database file.
std::string DataFile(const SampleTree& tree);

}  // namespace benchtool
