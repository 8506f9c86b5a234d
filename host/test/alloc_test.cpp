// The referral and online configuration entry points with allocations
// failing, one at a time: each answers (or gives up quietly), gives back what
// it took from the host's memory tag, and lets no exception out.
#include <gtest/gtest.h>

#include <string>

#include "dirclient/servers.h"
#include "failing_alloc.h"
#include "layout.h"
#include "online_config.h"
#include "referral.h"
#include "tree/codes.h"
#include "tree/referral.h"

namespace {

// The module is not started here, so it has no memory tag and its buffers
// are libpmx's untagged ones.
uint64_t UntaggedBlocks() {
  uint64_t blocks = 0, bytes = 0;
  Pmx_MemTagStats(nullptr, &blocks, &bytes);
  return blocks;
}

uint32_t ReferralSize() {
  char buffer[4096];
  uint32_t needed = 0;
  EXPECT_EQ(DDSGetLocalReferral(sizeof buffer, &needed, buffer), DS_OK);
  return needed;
}

class HostAlloc : public ::testing::Test {
 protected:
  void SetUp() override { before_ = UntaggedBlocks(); }
  void TearDown() override { EXPECT_EQ(UntaggedBlocks(), before_) << "every buffer is given back"; }
  uint64_t before_ = 0;
};

TEST_F(HostAlloc, ReferralCalls) {
  TreeReferralReset();
  for (const char16_t* url : {u"http://srv.example:8028/portal", u"https://srv.example:8029/portal/"}) {
    std::u16string text(url);
    ASSERT_EQ(DDSAddReferralAddress(DDS_ADDRESS_TYPE_URL, (text.size() + 1) * 2, text.c_str()),
              DS_OK);
  }
  const uint32_t portals = ReferralSize();
  tvtest::ForEachAllocationFailure([] { _HttpAddTulvaneReferral(); },
                                   [] { _HttpRemoveTulvaneReferral(); });
  EXPECT_EQ(ReferralSize(), portals);
  _HttpAddTulvaneReferral();
  const uint32_t withSoap = ReferralSize();
  EXPECT_GT(withSoap, portals);
  tvtest::ForEachAllocationFailure([] { _HttpRemoveTulvaneReferral(); },
                                   [] { _HttpAddTulvaneReferral(); });
  EXPECT_EQ(ReferralSize(), withSoap);
  _HttpRemoveTulvaneReferral();
  EXPECT_EQ(ReferralSize(), portals);
  TreeReferralReset();
}

TEST_F(HostAlloc, OnlineConfiguration) {
  InstallLayout layout;
  std::string dib = layout.root() + "/dib";
  TreeServerConfig config{};
  config.dataDir = dib.c_str();
  config.create = 1;
  config.seedAdminPassword = "alloc-test-Admin1";
  config.passwordIterations = 1000;
  int32_t server = -1;
  ASSERT_EQ(TreeServerOpen(&config, &server, nullptr), DS_OK);
  ASSERT_EQ(TreeServerSetLocal(server), DS_OK);
  layout.WriteConfig("<cfg a=\"1\"/>");
  // Only the host is judged here: the stand-in directory may keep a store
  // transaction open after a failure inside it, and answer later runs with
  // that, so the runs' codes are not.
  uint64_t failures = tvtest::ForEachAllocationFailure([] { tulvaneConfigure(); }, [] {});
  EXPECT_GT(failures, 0u);
  TreeServerClose(server);
}

}  // namespace
