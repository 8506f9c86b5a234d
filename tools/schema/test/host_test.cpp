// The built plug-in loaded by the toolbox manager module, its texts served
// by the language manager module from the table it registers, and a
// logged-in client connection: the immediate answer and the whole stream.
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

const std::string kPrefix = "kastrin.tulvane.orthane.";
const std::string kEnd = "M:*** END ***\r\n END";
const std::string kFatal = "Fatal Error, Operation could not be compldeted";

toolharness::ToolHost* g_host = nullptr;
toolharness::Mailbox* g_mail = nullptr;

[[maybe_unused]] auto* env = ::testing::AddGlobalTestEnvironment(
    new toolharness::HostEnvironment({kPrefix + "resetLocalSchemaProgress",
                                      kPrefix + "prepGlobalSchemaUpdateProgress",
                                      kPrefix + "requestSchemaFromTreeProgress"},
                                     &g_host, &g_mail));

class SchemaHost : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_NE(g_host, nullptr);
    ASSERT_EQ(g_host->LoadTool("schemakit"), 0);
    connection_ = g_host->Connect();
    ASSERT_GE(connection_, 0);
    g_mail->Take(-1);
  }
  // Unloading waits for the tool's workers, so no run outlives its test.
  void TearDown() override { EXPECT_EQ(g_host->UnloadTool("schemakit"), 0); }

  int64_t Send(const std::string& method, const std::vector<Child>& children, int32_t connection) {
    return toolharness::ToolHost::Code(g_host->Request(kPrefix + method, children, connection));
  }

  int32_t connection_ = -1;
};

TEST_F(SchemaHost, RequestWithoutConnectionIsRefusedAtOnce) {
  EXPECT_EQ(Send("resetLocalSchema", {}, -1), -347156474);
  EXPECT_TRUE(g_mail->Take(-1).empty());
}

TEST_F(SchemaHost, ResetOnTheMasterOfRootEndsWithItsStatusAndEnd) {
  // Started: the handler writes nothing into the reply.
  ASSERT_EQ(Send("resetLocalSchema", {}, connection_), INT64_MAX);
  Lines lines = g_mail->WaitForEnd(connection_);
  ASSERT_EQ(lines.size(), 6u);
  EXPECT_EQ(lines[0], "M:Reset local schema");
  EXPECT_EQ(lines[1].rfind("M:Operation performed by user: ", 0), 0u) << lines[1];
  EXPECT_EQ(lines[2], "M:This option is for servers without the master of root.");
  EXPECT_EQ(lines[3], "M:Operation failed, Error: -667");
  EXPECT_EQ(lines[4], "S:-667:" + kFatal);
  EXPECT_EQ(lines[5], kEnd);
}

}  // namespace
