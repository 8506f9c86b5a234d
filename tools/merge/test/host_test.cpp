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
#include "tree/codes.h"
#include "tree/referral.h"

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
    // The local server's referral holds its portal's address, as a server's
    // start gives it one: the tool reaches the local server through it.
    static const char16_t kPortal[] = u"https://127.0.0.1:8443/";
    const int added = DDSAddReferralAddress(DDS_ADDRESS_TYPE_URL, sizeof kPortal, kPortal);
    ASSERT_TRUE(added == 0 || added == DS_ERR_ALREADY_EXISTS) << added;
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
  ASSERT_EQ(lines.size(), 5u) << ::testing::PrintToString(lines);
  EXPECT_EQ(lines[0].rfind("M:Operation performed by user: ", 0), 0u) << lines[0];
  EXPECT_EQ(lines[1], "M:Checking whether the tree can be renamed ...");
  EXPECT_EQ(lines[3], "M:The tree is ready to be renamed.");
  EXPECT_EQ(lines[4], "M:*** END *** END");
}

TEST_F(MergeHost, CancelWithNothingRunningIsRefused) {
  EXPECT_EQ(Send("cancelOperation", {}, connection_), static_cast<int32_t>(0xEB4ED01E));
}

}  // namespace
