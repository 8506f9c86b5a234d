// The tree's key on the tree root: drawn with the tree, kept through a
// restart, added to a set of the format before it, hidden from clients.
#include <gtest/gtest.h>

#include "db.h"
#include "fixture.h"
#include "tables.h"
#include "treestore/schema.h"
#include "treestore/seed.h"
#include "treestore/tree_key.h"
#include "treestore/users.h"
#include "treestore/values.h"

namespace treestore::test {
namespace {

class TreeKeyTest : public StoreTest {
 protected:
  void Seed() {
    SeedOptions o;
    o.adminPassword = "x-admin-secret";
    o.passwordIterations = 1000;
    ASSERT_EQ(SeedSampleTree(*store_, o, &seeded_), kOk);
  }
  // The root's key as ID and secret bytes; empty when it has none.
  std::pair<std::string, std::string> Key() {
    TreeKey k;
    if (ReadTreeKey(*store_, seeded_.treeRoot, &k) != kOk) return {};
    return {std::string(k.id.begin(), k.id.end()), std::string(k.secret.begin(), k.secret.end())};
  }
  int64_t Format() {
    detail::Stmt q(store_->db(), "SELECT value FROM meta WHERE key='format'");
    EXPECT_EQ(q.step(), 1);
    return q.i64(0);
  }
  // The set as the format before kept it: no key on the root.
  void BackToFormat5() {
    Values values(*store_);
    for (const char16_t* name : {kTreeIdAttribute, kTreeSecretAttribute}) {
      uint32_t attr;
      ASSERT_EQ(Schema(*store_).findByName(false, name, &attr), kOk);
      ASSERT_EQ(values.purgeAttribute(seeded_.treeRoot, attr), kOk);
    }
    ASSERT_EQ(store_->db().execScript("UPDATE meta SET value=5 WHERE key='format';"), kOk);
  }
  SeedResult seeded_;
};

TEST_F(TreeKeyTest, ANewTreeHasAKeyThatStaysThroughARestart) {
  Seed();
  const auto key = Key();
  ASSERT_EQ(key.first.size(), 16u);
  ASSERT_EQ(key.second.size(), 32u);
  Reopen();
  EXPECT_EQ(Key(), key);
}

TEST_F(TreeKeyTest, ASetOfTheFormatBeforeGetsAKeyWhenOpened) {
  Seed();
  const auto before = Key();
  BackToFormat5();
  ASSERT_EQ(Key(), (std::pair<std::string, std::string>{}));
  Reopen();
  EXPECT_EQ(Format(), detail::kFormatVersion);
  const auto drawn = Key();
  EXPECT_EQ(drawn.first.size(), 16u);
  EXPECT_NE(drawn, before);
  // Drawn once: a set of the format before that has a key keeps it.
  ASSERT_EQ(store_->db().execScript("UPDATE meta SET value=5 WHERE key='format';"), kOk);
  Reopen();
  EXPECT_EQ(Key(), drawn);
}

// A set that holds no tree root gets the definitions and no key.
TEST_F(TreeKeyTest, ASetWithoutATreeGetsTheDefinitionsOnly) {
  ASSERT_EQ(store_->db().execScript("UPDATE meta SET value=5 WHERE key='format';"), kOk);
  Reopen();
  EXPECT_EQ(Format(), detail::kFormatVersion);
  uint32_t attr, root;
  EXPECT_EQ(Schema(*store_).findByName(false, kTreeSecretAttribute, &attr), kOk);
  EXPECT_EQ(HeldTreeRoot(*store_, &root), kNoSuchEntry);
}

TEST(TreeKeyNames, ThePasswordHashAndTheKeyAreHidden) {
  const std::pair<const char16_t*, bool> cases[] = {
      {kPasswordHashAttribute, true}, {u"tree secret", true}, {u"TREE ID", true},
      {u"T", false},                  {u"Tree", false},       {u"Tree Secrets", false},
  };
  for (auto [name, hidden] : cases)
    EXPECT_EQ(IsHiddenAttribute(name), hidden) << std::string(name, name + std::char_traits<char16_t>::length(name));
}

}  // namespace
}  // namespace treestore::test
