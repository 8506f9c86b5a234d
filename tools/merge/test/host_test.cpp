// The built plug-in loaded by the toolbox manager module, its texts served
// by the language manager module from the table it registers, and a
// logged-in client connection: the immediate answers and the whole stream.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "host.h"
#include "host_environment.h"
#include "mailbox.h"

namespace {

using toolharness::Child;
using Lines = std::vector<std::string>;

const std::string kPrefix = "kastrin.tulvane.graftor.";

toolharness::ToolHost* g_host = nullptr;
toolharness::Mailbox* g_mail = nullptr;

[[maybe_unused]] auto* env = ::testing::AddGlobalTestEnvironment(
    new toolharness::HostEnvironment({kPrefix + "PrepareForRenameTreeProgress"}, &g_host, &g_mail));

class MergeHost : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_NE(g_host, nullptr);
    ASSERT_EQ(g_host->LoadTool("graftkit"), 0);
    connection_ = g_host->Connect();
    ASSERT_GE(connection_, 0);
    g_mail->Take(-1);
  }
  // Unloading waits for the tool's workers, so no run outlives its test.
  void TearDown() override { EXPECT_EQ(g_host->UnloadTool("graftkit"), 0); }

  int64_t Send(const std::string& method, const std::vector<Child>& children, int32_t connection) {
    return toolharness::ToolHost::Code(g_host->Request(kPrefix + method, children, connection));
  }

  int32_t connection_ = -1;
};

TEST_F(MergeHost, MissingItemsAreRefusedAtOnce) {
  EXPECT_EQ(Send("PrepareForRenameTree", {}, connection_), -702);
  EXPECT_EQ(Send("PrepareForRenameTree", {{"GRAFTOR:newTreeName", "NEW"}}, -1), -702);
  EXPECT_TRUE(g_mail->Take(-1).empty());
}

TEST_F(MergeHost, RenameCheckRunsUnderTheClientsLoginAndEndsOnce) {
  ASSERT_EQ(Send("PrepareForRenameTree", {{"GRAFTOR:newTreeName", "NEWTREE"}}, connection_), 0);
  Lines lines = g_mail->WaitForEnd(connection_);
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_EQ(lines[0].rfind("M:Operation performed by user: ", 0), 0u) << lines[0];
  EXPECT_EQ(lines[1], "M:ERROR: Operation or update failed with Error: -714.");
  EXPECT_EQ(lines[2], "S:-714:*** END *** END");
}

TEST_F(MergeHost, CancelWithNothingRunningIsRefused) {
  EXPECT_EQ(Send("cancelOperation", {}, connection_), static_cast<int32_t>(0xEB4ED01E));
}

}  // namespace
