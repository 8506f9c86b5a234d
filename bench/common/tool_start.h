// The repair tool started inside a benchmark program from its own sources.
#pragma once

namespace benchtool {

// The language manager with the tool's built-in texts registered, then the
// tool's state on the agent module. false when any of it fails; the
// language manager lives for the program.
bool StartRepairTool();

}  // namespace benchtool
