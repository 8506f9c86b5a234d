// The SOAP address in the server's referral: what is added for the portal
// URLs, and that only those addresses are taken away again.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "referral.h"
#include "tree/codes.h"
#include "tree/referral.h"
#include "tree/wire.h"

namespace {

using Urls = std::vector<std::string>;

std::u16string Wide(const std::string& text) { return std::u16string(text.begin(), text.end()); }

void Add(uint32_t type, const std::string& text) {
  std::u16string wide = Wide(text);
  ASSERT_EQ(DDSAddReferralAddress(type, (wide.size() + 1) * 2, wide.c_str()), DS_OK) << text;
}

// The referral's addresses in order; those of other types marked with it.
Urls Referral() {
  std::vector<char> buffer(1 << 16);
  uint32_t needed = 0;
  EXPECT_EQ(DDSGetLocalReferral(buffer.size(), &needed, buffer.data()), DS_OK);
  const char* cursor = buffer.data();
  const char* limit = cursor + needed;
  uint32_t count = 0;
  WGetInt32(&cursor, limit, &count);
  Urls urls;
  for (uint32_t i = 0; i < count; ++i) {
    uint32_t type = 0, length = 0;
    const char* data = nullptr;
    WGetAlign32(&cursor, limit, buffer.data());
    WGetInt32(&cursor, limit, &type);
    WGetData(&cursor, limit, &length, &data);
    std::string url = type == DDS_ADDRESS_TYPE_URL ? "" : "type " + std::to_string(type) + ": ";
    for (uint32_t at = 0; at + 2 < length; at += 2) url.push_back(data[at]);
    urls.push_back(url);
  }
  return urls;
}

class ReferralTest : public ::testing::Test {
 protected:
  void SetUp() override {
    TreeReferralReset();
    ASSERT_EQ(Pmx_MemTagStats(nullptr, &untaggedBefore_, &bytes_), PMX_OK);
  }
  void TearDown() override {
    // The module is not started here, so its buffers are libpmx's untagged ones.
    uint64_t blocks = 0;
    ASSERT_EQ(Pmx_MemTagStats(nullptr, &blocks, &bytes_), PMX_OK);
    EXPECT_EQ(blocks, untaggedBefore_) << "every buffer is given back";
    TreeReferralReset();
  }

  uint64_t untaggedBefore_ = 0;
  uint64_t bytes_ = 0;
};

TEST_F(ReferralTest, SoapAddressForEachPortal) {
  struct Case {
    const char* name;
    Urls before;      // URL addresses, in order
    Urls added;       // what _HttpAddTulvaneReferral appends
  } cases[] = {
      {"http and https portals",
       {"http://srv.example:8028/portal", "https://srv.example:8029/portal/"},
       {"http://srv.example:8028/SOAP", "https://srv.example:8029/SOAP"}},
      // The second portal gives an address that is there already; the walk
      // goes on to the third.
      {"more path after the portal",
       {"http://h:1/portal/index.html", "http://h:1/portal", "https://h:2/portal?x=1"},
       {"http://h:1/SOAP", "https://h:2/SOAP"}},
      // The gateway serves "/SOAP" at the root, whatever precedes "/portal".
      {"portal below a path", {"https://h:2/apps/portal"}, {"https://h:2/SOAP"}},
      {"no portal, or not http",
       {"ftp://h/portal", "http://h:1/index", "mailto:x/portal", "see http://h:1/portal"},
       {}},
      {"portal only in the query or fragment",
       {"http://h:1/login?next=/portal", "http://h:1/a#/portal", "http://portal.h:1"},
       {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TreeReferralReset();
    for (const std::string& url : c.before) Add(DDS_ADDRESS_TYPE_URL, url);
    _HttpAddTulvaneReferral();
    Urls expected = c.before;
    expected.insert(expected.end(), c.added.begin(), c.added.end());
    EXPECT_EQ(Referral(), expected);
    _HttpRemoveTulvaneReferral();
    EXPECT_EQ(Referral(), c.before);
  }
}

TEST_F(ReferralTest, OnlyTheHostsAddressesAreReplacedOrRemoved) {
  Add(7, "http://h:1/portal");  // not a URL address: skipped
  Add(DDS_ADDRESS_TYPE_URL, "http://h:1/SOAP");  // left by an earlier run
  Add(DDS_ADDRESS_TYPE_URL, "http://h:1/soapbox");
  Add(DDS_ADDRESS_TYPE_URL, "http://other:9/soap");
  Add(DDS_ADDRESS_TYPE_URL, "http://h:1/portal");
  _HttpAddTulvaneReferral();
  const Urls foreign = {"type 7: http://h:1/portal", "http://h:1/soapbox", "http://other:9/soap",
                        "http://h:1/portal"};
  Urls expected = foreign;
  expected.push_back("http://h:1/SOAP");
  EXPECT_EQ(Referral(), expected);
  _HttpRemoveTulvaneReferral();
  EXPECT_EQ(Referral(), foreign);
}

TEST_F(ReferralTest, LongUrlsAndLargeReferrals) {
  // More than 4096 bytes of referral ahead of the portal: read after the
  // server asked for a larger buffer.
  for (int i = 0; i < 40; ++i) Add(DDS_ADDRESS_TYPE_URL, "http://filler" + std::to_string(i) + "/" +
                                                             std::string(80, 'x'));
  // An authority of more than 256 units: the URL buffer grows and keeps it.
  const std::string host = "https://" + std::string(300, 'h') + ":8029";
  Add(DDS_ADDRESS_TYPE_URL, host + "/portal");
  _HttpAddTulvaneReferral();
  Urls urls = Referral();
  ASSERT_EQ(urls.size(), 42u);
  EXPECT_EQ(urls.back(), host + "/SOAP");
  _HttpRemoveTulvaneReferral();
  EXPECT_EQ(Referral().size(), 41u);
}

TEST_F(ReferralTest, UrlBufferGrowsAndKeepsItsText) {
  ubuf_s buffer;
  std::u16string part(200, u'a');
  ASSERT_EQ(buffer.addstr(reinterpret_cast<const uint16_t*>(part.c_str())), 0);
  ASSERT_EQ(buffer.addstr(reinterpret_cast<const uint16_t*>(part.c_str())), 0);
  EXPECT_EQ(buffer.length(), 400u);
  EXPECT_GT(buffer.maxsize(), 800u);
  EXPECT_EQ(std::u16string(reinterpret_cast<const char16_t*>(buffer.data())), part + part);
  buffer.usedlen(0);
  EXPECT_EQ(buffer.data()[0], 0);
}

}  // namespace
