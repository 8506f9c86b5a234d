// Entry names for messages: fixed texts for unreadable entries, dotted names
// leaf first up to the tree's top.
#include <gtest/gtest.h>

#include <string>

#include "agentaccess/discipline.h"
#include "fixture.h"
#include "handlers.h"
#include "names.h"

namespace mendtest {
namespace {

class Names : public ToolTest {
 protected:
  void SetUp() override {
    ToolTest::SetUp();
    ASSERT_EQ(mendkit::mnlAcquireCIALock(), 0);
    ASSERT_EQ(SetLock(), 0);
  }
  void TearDown() override {
    ClrLock();
    mendkit::mnlReleaseCIALock();
    ToolTest::TearDown();
  }
  static std::u16string S(const uint16_t* text) {
    return std::u16string(reinterpret_cast<const char16_t*>(text));
  }
};

TEST_F(Names, FixedTextsAndDottedNames) {
  uint16_t buffer[mendkit::kDNUnits];
  EXPECT_EQ(S(mendkit::EntryIdDN(mendkit::kNoID, buffer)), u"Invalid ID");
  EXPECT_EQ(S(mendkit::EntryIdRDN(mendkit::kNoID, buffer)), u"Invalid ID");
  EXPECT_EQ(S(mendkit::EntryIdDN(0x7FFFFFF0, buffer)), u"Could not read name");
  EXPECT_EQ(S(mendkit::EntryIdRDN(0x7FFFFFF0, buffer)), u"Could not read name");
  ClrLock();
  uint32_t admin = 0;
  ASSERT_EQ(mendkit::mnlGetIDFromDN(".CN=admin.O=org", &admin), 0);
  ASSERT_EQ(SetLock(), 0);
  std::u16string dn = S(mendkit::EntryIdDN(admin, buffer));
  EXPECT_EQ(dn.rfind(u"CN=admin.O=org", 0), 0u) << std::string(dn.begin(), dn.end());
  EXPECT_EQ(S(mendkit::EntryIdRDN(admin, buffer)), u"CN=admin");
}

}  // namespace
}  // namespace mendtest
