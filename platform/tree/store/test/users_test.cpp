#include <gtest/gtest.h>

#include <algorithm>

#include "fixture.h"
#include "treestore/check.h"
#include "treestore/schema.h"
#include "treestore/seed.h"
#include "treestore/syntax.h"
#include "treestore/users.h"
#include "treestore/values.h"

namespace treestore::test {
namespace {

constexpr uint32_t kFastIterations = 1000;  // the minimum; keeps the tests quick

class SeedTest : public StoreTest {
 protected:
  void SetUp() override {
    StoreTest::SetUp();
    SeedOptions o;
    o.adminPassword = "s3cret-admin";
    o.userPassword = "user-pass";
    o.passwordIterations = kFastIterations;
    ASSERT_EQ(SeedSampleTree(*store_, o, &seeded_), kOk);
  }
  uint32_t Attr(const char16_t* name) {
    uint32_t id = 0;
    EXPECT_EQ(Schema(*store_).findByName(false, name, &id), kOk);
    return id;
  }
  // Entry IDs named by an entry's typed-name values of one attribute.
  std::vector<uint32_t> Named(uint32_t entry, const char16_t* attr) {
    std::vector<uint32_t> out;
    ValueRecord v;
    Values values(*store_);
    for (int st = values.firstOf(entry, Attr(attr), &v); st == kOk; st = values.next(v, &v)) {
      uint32_t a, b, id;
      EXPECT_EQ(DecodeTypedName(v.data.data(), v.data.size(), &a, &b, &id), kOk);
      out.push_back(id);
    }
    return out;
  }
  SeedResult seeded_;
};

TEST_F(SeedTest, AdministratorLogsInAndWrongPasswordsDoNot) {
  Users users(*store_);
  uint32_t id = 0;
  ASSERT_EQ(users.login(u"CN=admin.O=org.T=TULVANE_TREE", "s3cret-admin", &id), kOk);
  EXPECT_EQ(id, seeded_.admin);
  struct Case {
    const char16_t* dn;
    const char* password;
  } refused[] = {
      {u"CN=admin.O=org.T=TULVANE_TREE", "s3cret-Admin"},
      {u"CN=admin.O=org.T=TULVANE_TREE", ""},
      {u"CN=user.O=org.T=TULVANE_TREE", "s3cret-admin"},
      {u"CN=nobody.O=org.T=TULVANE_TREE", "s3cret-admin"},  // unknown names fail alike
      {u"CN=SERVER.O=org.T=TULVANE_TREE", "anything"},      // no password at all
  };
  for (const Case& c : refused)
    EXPECT_EQ(users.login(c.dn, c.password, &id), kFailedAuthentication) << c.password;
  EXPECT_EQ(users.login(u"user.org.TULVANE_TREE", "user-pass", &id), kOk);

  // The password is only stored hashed.
  ValueRecord v;
  ASSERT_EQ(Values(*store_).firstOf(seeded_.admin, Attr(kPasswordHashAttribute), &v), kOk);
  std::string stored(v.data.begin(), v.data.end());
  EXPECT_EQ(stored.find("s3cret"), std::string::npos);
  // A new password replaces the old one.
  ASSERT_EQ(users.setPassword(seeded_.admin, "changed", kFastIterations), kOk);
  EXPECT_EQ(users.verifyPassword(seeded_.admin, "s3cret-admin"), kFailedAuthentication);
  EXPECT_EQ(users.verifyPassword(seeded_.admin, "changed"), kOk);
}

TEST_F(SeedTest, TreeHoldsRolesGroupsAndServer) {
  Entries entries(*store_);
  uint32_t id = 0;
  ASSERT_EQ(entries.resolve(u"CN=SERVER.O=org.T=TULVANE_TREE", &id), kOk);
  EXPECT_EQ(id, seeded_.server);

  // The pseudo-server entry names the tree root; partition 4 is rooted there.
  ValueRecord root;
  ASSERT_EQ(Values(*store_).firstOf(store_->pseudoServerId(), kAttrRootReference, &root), kOk);
  uint32_t rootId = 0;
  ASSERT_EQ(DecodeU32(root.data.data(), root.data.size(), &rootId), kOk);
  EXPECT_EQ(rootId, seeded_.treeRoot);

  // Every role task is in the administrator role; the operator role holds two.
  EXPECT_EQ(Named(seeded_.adminRole, u"rbsContent").size(), std::size(kRoleTasks));
  EXPECT_EQ(Named(seeded_.operatorRole, u"rbsContent").size(), 2u);
  EXPECT_EQ(Named(seeded_.adminRole, u"rbsMember"), std::vector<uint32_t>{seeded_.admin});
  EXPECT_EQ(Named(seeded_.operatorRole, u"rbsMember"), std::vector<uint32_t>{seeded_.group});
  EXPECT_EQ(Named(seeded_.adminRole, u"rbsTrusteeOf"),
            std::vector<uint32_t>{seeded_.organisation});
  EXPECT_EQ(Named(seeded_.admin, u"rbsAssignedRoles2"), std::vector<uint32_t>{seeded_.adminRole});
  EXPECT_EQ(Named(seeded_.group, u"rbsAssignedRoles2"),
            std::vector<uint32_t>{seeded_.operatorRole});

  // The group is named by the user's membership and by the operator role.
  std::vector<ReferenceRecord> refs;
  ASSERT_EQ(entries.referencesTo(seeded_.group, &refs), kOk);
  std::vector<std::pair<uint32_t, uint32_t>> from;
  for (const auto& r : refs) from.emplace_back(r.source, r.attr);
  std::sort(from.begin(), from.end());
  std::vector<std::pair<uint32_t, uint32_t>> want = {
      {seeded_.user, Attr(u"Group Membership")}, {seeded_.operatorRole, Attr(u"rbsMember")}};
  std::sort(want.begin(), want.end());
  EXPECT_EQ(from, want);

  int found = -1;
  EXPECT_EQ(CheckStore(*store_, nullptr, &found), kOk);
  EXPECT_EQ(found, 0);
}

// The seeded classes that the schema tools find by nickname.
TEST_F(SeedTest, SeededClassesCarryTheirNicknames) {
  ASSERT_EQ(SeedSchema(*store_), kOk);
  Schema schema(*store_);
  struct Case {
    const char16_t* name;
    int32_t nickname;
  } cases[] = {{u"Top", 143}, {u"Unknown", 144}, {u"Partition", 135}, {u"Domain", 200}};
  for (const Case& c : cases) {
    uint32_t byName = 0, byNickname = 0;
    ASSERT_EQ(schema.findByName(true, c.name, &byName), kOk);
    ASSERT_EQ(schema.findByNickname(c.nickname, &byNickname), kOk) << c.nickname;
    EXPECT_EQ(byName, byNickname) << c.nickname;
  }
}

TEST_F(SeedTest, SeedingTwiceOrWithoutPasswordChangesNothing) {
  SeedOptions o;
  o.adminPassword = "x";
  o.passwordIterations = kFastIterations;
  EXPECT_EQ(SeedSampleTree(*store_, o, nullptr), kEntryExists);
  SeedOptions noPassword;
  noPassword.treeName = u"OTHER";
  EXPECT_EQ(SeedSampleTree(*store_, noPassword, nullptr), kInvalidParameter);
  uint32_t id;
  EXPECT_EQ(Entries(*store_).resolve(u"T=OTHER", &id), kNoSuchEntry);
  EXPECT_EQ(SeedSchema(*store_), kOk);  // idempotent
}

TEST(Passwords, HashRecordsAreSaltedAndDamageIsReported) {
  std::vector<uint8_t> a, b;
  ASSERT_EQ(HashPassword("pw", kFastIterations, &a), kOk);
  ASSERT_EQ(HashPassword("pw", kFastIterations, &b), kOk);
  EXPECT_NE(a, b);  // a fresh salt each time
  EXPECT_EQ(VerifyPasswordRecord("pw", a.data(), a.size()), kOk);
  EXPECT_EQ(VerifyPasswordRecord("pW", a.data(), a.size()), kFailedAuthentication);
  EXPECT_EQ(HashPassword("", kFastIterations, &a), kInvalidParameter);
  EXPECT_EQ(HashPassword("pw", 10, &a), kInvalidParameter);

  auto with = [&](size_t at, uint8_t v) {
    std::vector<uint8_t> r = b;
    r[at] = v;
    return r;
  };
  struct Case {
    const char* what;
    std::vector<uint8_t> rec;
  } damaged[] = {
      {"bad magic", with(0, 'X')},
      {"iteration count too small", with(5, 0)},
      {"iteration count too large", with(7, 0xFF)},
      {"salt longer than record", with(8, 200)},
      {"cut short", std::vector<uint8_t>(b.begin(), b.end() - 1)},
      {"empty", {}},
  };
  for (const Case& c : damaged)
    EXPECT_EQ(VerifyPasswordRecord("pw", c.rec.data(), c.rec.size()), kInconsistent) << c.what;
}

}  // namespace
}  // namespace treestore::test
