// The repair tool started inside a benchmark program from its own sources.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <string>

#include "kel/kel.h"
#include "tool.h"

namespace benchtool {

// The language manager with the tool's built-in texts registered, then the
// tool's state on the agent module. false when any of it fails; the
// language manager lives for the program.
bool StartRepairTool();

// The stand-in server's sample directory (tree "BENCH") in a new scratch
// folder, grown while its store is closed, then open as the local agent's.
struct SampleTree {
  std::string root;  // the scratch folder
  std::string data;  // its data directory
  int32_t server = 0;
};
// `prefix` names the folder; `grow` gets the data directory and answers
// true when it grew the store. false when any step fails.
bool OpenSampleTree(const char* prefix, const std::function<bool(const std::string&)>& grow,
                    SampleTree* tree);
// Closes the agent and the server and removes the folder.
void CloseSampleTree(SampleTree* tree);

// A worker block of a request that asks no questions, its module session
// open; false when the session does not open.
bool OpenToolBlock(mendkit::THLSData* block, int connection, const char* progressMethod,
                   const char* requestMethod);

// Takes the replies published under `method` as a client's mailbox would,
// and counts those that carry parameters. Subscribed for its lifetime.
class ReplySink : public KelObject {
 public:
  explicit ReplySink(const char* method);
  ~ReplySink() override;
  unsigned long isBridge() const override { return 0; }
  void eventHandler(KelEvent& event) override;
  std::atomic<long> count{0};
};

}  // namespace benchtool
