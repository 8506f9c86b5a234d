// The repair tool started inside a benchmark program from its own sources.
#pragma once

#include <atomic>

#include "kel/kel.h"
#include "tool.h"

namespace benchtool {

// The language manager with the tool's built-in texts registered, then the
// tool's state on the agent module. false when any of it fails; the
// language manager lives for the program.
bool StartRepairTool();

// The tool started (StartRepairTool), and `block` made the worker block of
// a request for `request` that asks no questions, replying on `progress`
// over `connection`, its tool session open in English. false when any of
// it fails.
bool StartRepairToolWithBlock(mendkit::THLSData* block, int connection, const char* request,
                              const char* progress, uint32_t advancedOptions);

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
