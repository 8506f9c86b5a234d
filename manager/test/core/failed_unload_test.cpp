// A plug-in that cannot be unloaded (it has no Destroy): its record and its
// module stay, unloading all tries it again, and it is never started twice.
// A program of its own, because the plug-in stays loaded to the end.
#include <gtest/gtest.h>

#include "harness.h"

namespace mgrtest {
namespace {

constexpr int32_t kNoSymbol = -5987;  // libpmx: the symbol is not in the module
constexpr int32_t kLoadFailed = static_cast<int32_t>(0xEB4ED00D);

bool Pings() {
  return Call("kastrin.test.stubborntool.ping").text("pong") == "stubborntool";
}
bool Registered() {
  return Tools("istvtoolregistered", {{"TVR:tvToolName", "stubborntool"}}).text("TVR:Registered") ==
         "true";
}

TEST(FailedUnload, KeepsTheRecordAndNeverStartsThePluginTwice) {
  TakeJournal();
  ASSERT_EQ(Tools("loadtvtool", {{"TVR:tvTool", "libstubborntool"}}).code(), 0);
  EXPECT_EQ(TakeJournal(), (std::vector<std::string>{"stubborntool:init"}));

  EXPECT_EQ(Tools("unloadtvtool", {{"TVR:tvTool", "stubborntool"}}).code(), kNoSymbol);
  EXPECT_TRUE(Registered());
  EXPECT_TRUE(Pings());
  EXPECT_EQ(Tools("unloadalltvtools").code(), kNoSymbol);
  EXPECT_TRUE(Registered());  // unloading all keeps what it could not unload
  EXPECT_TRUE(Pings());

  // Loading it again would start a running plug-in a second time.
  EXPECT_EQ(Tools("loadtvtool", {{"TVR:tvTool", "stubborntool"}}).code(), kLoadFailed);
  EXPECT_EQ(Tools("loadalltvtools").code(), kLoadFailed);
  EXPECT_TRUE(TakeJournal().empty());
  EXPECT_TRUE(Pings());
}

}  // namespace
}  // namespace mgrtest
