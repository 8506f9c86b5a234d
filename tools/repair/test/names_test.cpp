// Entry names for messages: fixed texts for unreadable entries, dotted names
// leaf first up to the tree's top.
#include <gtest/gtest.h>

#include <string>

#include "agentaccess/discipline.h"
#include "agentaccess/helpers.h"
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

// A name as the reports print it, with the tree's name last, names the same
// entry as the name relative to the tree, and the tree's name alone, typed
// or not, names its root; another tree's name does not.
TEST_F(Names, ANameEndingInTheTreesNameIsTheSameEntry) {
  ClrLock();
  std::string tree;  // ASCII in the test's world
  for (const unsigned short* u = GetAgentTree(); *u != 0; ++u) tree += char(*u);
  uint32_t admin = 0, partition = 0;
  ASSERT_EQ(mendkit::mnlGetIDFromDN("CN=admin.O=org", &admin), 0);
  ASSERT_EQ(mendkit::mnlGetPartitionIDFromDN("O=org", &partition), 0);
  for (const std::string& name :
       {"CN=admin.O=org.T=" + tree, "admin.org." + tree, "CN=admin.O=org.t=" + tree}) {
    uint32_t id = 0;
    EXPECT_EQ(mendkit::mnlGetIDFromDN(name.c_str(), &id), 0) << name;
    EXPECT_EQ(id, admin) << name;
  }
  for (const std::string& name : {"org." + tree, "O=org.T=" + tree}) {
    uint32_t id = 0;
    EXPECT_EQ(mendkit::mnlGetPartitionIDFromDN(name.c_str(), &id), 0) << name;
    EXPECT_EQ(id, partition) << name;
  }
  // The tree root, as the reports print it or plain.
  uint32_t root = 0;
  ASSERT_EQ(mendkit::mnlGetPartitionIDFromDN(tree.c_str(), &root), 0);
  for (const std::string& name : {"T=" + tree, "t=" + tree, ".T=" + tree}) {
    uint32_t id = 0;
    EXPECT_EQ(mendkit::mnlGetPartitionIDFromDN(name.c_str(), &id), 0) << name;
    EXPECT_EQ(id, root) << name;
  }
  for (const char* name : {"CN=admin.O=org.T=OTHER_TREE", "CN=admin.O=org\\.TULVANE_TREE",
                           "T=OTHER_TREE"}) {
    uint32_t id = 0;
    EXPECT_NE(mendkit::mnlGetIDFromDN(name, &id), 0) << name;
  }
  ASSERT_EQ(SetLock(), 0);
}

}  // namespace
}  // namespace mendtest
