// The process-wide world of a host test program: one tool host and one
// recording mailbox on the tool's progress methods, started before the
// first case and stopped after the last (a gtest environment). The program
// keeps the two pointers it is given.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "host.h"
#include "mailbox.h"

namespace toolharness {

class HostEnvironment : public ::testing::Environment {
public:
  HostEnvironment(std::vector<std::string> progressMethods, ToolHost **host,
                  Mailbox **mail)
      : methods_(std::move(progressMethods)), host_(host), mail_(mail) {}

  void SetUp() override {
    std::string error;
    std::unique_ptr<ToolHost> host = ToolHost::Start(&error);
    ASSERT_NE(host, nullptr) << error;
    *host_ = host.release();
    *mail_ = new Mailbox(methods_);
  }
  void TearDown() override {
    delete *host_;
    delete *mail_;
    *host_ = nullptr;
    *mail_ = nullptr;
  }

private:
  std::vector<std::string> methods_;
  ToolHost **host_;
  Mailbox **mail_;
};

} // namespace toolharness
