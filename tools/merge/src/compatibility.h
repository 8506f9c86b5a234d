// The question both the merge and the graft checks put to the target
// server before anything is changed: may its tree take ours in (the tree
// operation verb 89, function 8)? This server's part of the request, the
// request's bytes, the reply's result, and the report of a refusal.
//
// Thread-safety: the operation's worker only. read() needs the agent's
// shared lock, which the caller holds for as long as it sees fit.
#pragma once

#include <cstdint>

#include "tool.h"
#include "tree/tkc.h"

namespace graftkit {

class CompatibilityAsker {
 public:
  CompatibilityAsker() = default;
  ~CompatibilityAsker();
  CompatibilityAsker(const CompatibilityAsker&) = delete;
  CompatibilityAsker& operator=(const CompatibilityAsker&) = delete;

  // This server's typed full name and its referral, by the agent.
  int read();
  // The request into `buffer` of `size` bytes, asking for a tree of
  // `sourceVersion`: 0 with its length, or the writer's error
  // (DS_ERR_BUFFER_TOO_SMALL when it does not fit).
  int put(uint32_t sourceVersion, char* buffer, uint32_t size, uint32_t* length) const;

 private:
  uint16_t name_[TKC_NAME_BYTES / 2] = {0};
  char* referral_ = nullptr;
};

// The target's result from its reply: 0 with *result (0: compatible),
// TREE_ERR_BAD_API for a reply to another function, or the reader's error
// for a reply cut short.
int ReadCompatibilityReply(const char* reply, uint32_t length, int* result);

// The final alert of two incompatible trees: both versions and this tool's,
// with the target's result.
void ReportIncompatible(publishMsg* channel, uint32_t target, uint32_t source, int result);

}  // namespace graftkit
