// The agent's test settings: read at its open, they change what slots 34,
// 69 and 60 and the tree root partition's type answer, and plant a failed
// value write or read, and nothing else.
#include <gtest/gtest.h>

#include <iterator>
#include <string>
#include <vector>

#include "fixture.h"
#include "tree/agent.h"
#include "tree/codes.h"
#include "tree/paramstore.h"
#include "treestore/status.h"
#include "treestore/types.h"

namespace treeagent::test {
namespace {

const char* const kSettings[] = {"q7r.test.agent.version",        "q7r.test.agent.nicknames",
                                 "q7r.test.agent.schema683",       "q7r.test.agent.roottype",
                                 "q7r.test.agent.valuewritefail", "q7r.test.agent.unreadable",
                                 "q7r.test.agent.identityfail",
                                 "q7r.test.agent.definitionwritefail",
                                 "q7r.test.agent.externalfail"};

class TestSettingsTest : public CiaTest {
 protected:
  void TearDown() override {
    for (const char* s : kSettings) TreeParamSet(s, nullptr);
    CiaTest::TearDown();
  }
  struct Answers {
    unsigned version;
    int nicknames;
    int schemaChanged[3];  // three calls of slot 60 in a row
    unsigned rootType, deeperType;
  };
  Answers Read() {
    Answers a{};
    a.version = cia_->agentVersion();
    Exclusive();
    a.nicknames = cia_->nickNameCount();
    for (int& r : a.schemaChanged) r = cia_->schemaChanged();
    Rec four, deeper;
    EXPECT_EQ(part().use(&four, 4), 0);
    a.rootType = part().type(&four);
    // A read/write replica below the root, made at the first read.
    if (deeper_ == 0) {
      EXPECT_EQ(store().insertPartition(a_, 1, 0, 0, 0, &deeper), 0);
      deeper_ = part().id(&deeper);
    }
    EXPECT_EQ(part().use(&deeper, deeper_), 0);
    a.deeperType = part().type(&deeper);
    part().free(&four);
    part().free(&deeper);
    Unlock();
    return a;
  }
  unsigned deeper_ = 0;
};

TEST_F(TestSettingsTest, TheyTakeEffectAtTheNextOpen) {
  const Answers plain = Read();
  EXPECT_GE(plain.nicknames, 0);
  EXPECT_NE(plain.nicknames, 248);
  EXPECT_NE(plain.version, 8520u);
  EXPECT_EQ(plain.schemaChanged[0], 0);
  EXPECT_EQ(plain.rootType, 0u);
  EXPECT_EQ(plain.deeperType, 1u);

  const char* const values[] = {"8520", "248", "1", "2"};
  for (size_t i = 0; i < std::size(values); ++i) ASSERT_EQ(TreeParamSet(kSettings[i], values[i]), 0);
  // Not before the agent opens again.
  EXPECT_EQ(cia_->agentVersion(), plain.version);
  Restart();
  const Answers set = Read();
  EXPECT_EQ(set.version, 8520u);
  EXPECT_EQ(set.nicknames, 248);
  // -683 once, then as usual.
  EXPECT_EQ(set.schemaChanged[0], CIA_ERR_INVALID_API_VERSION);
  EXPECT_EQ(set.schemaChanged[1], 0);
  EXPECT_EQ(set.schemaChanged[2], 0);
  // The tree root's partition reports the type; another partition its own.
  EXPECT_EQ(set.rootType, 2u);
  EXPECT_EQ(set.deeperType, 1u);

  // Each open reads them again: unset, the agent answers as before.
  for (const char* s : kSettings) ASSERT_EQ(TreeParamSet(s, nullptr), 0);
  Restart();
  const Answers again = Read();
  EXPECT_EQ(again.version, plain.version);
  EXPECT_EQ(again.nicknames, plain.nicknames);
  EXPECT_EQ(again.schemaChanged[0], 0);
  EXPECT_EQ(again.rootType, 0u);
}

TEST_F(TestSettingsTest, ValuesThatAreNoNumbersAreLeftOut) {
  const Answers plain = Read();
  const char* const bad[][4] = {
      {"85x", "-1", "once", "256"},
      {"", "", "", ""},
      {"99999999999", "4294967296", "-683", "-1"},
  };
  for (const auto& row : bad) {
    for (size_t i = 0; i < std::size(row); ++i) ASSERT_EQ(TreeParamSet(kSettings[i], row[i]), 0);
    Restart();
    const Answers got = Read();
    EXPECT_EQ(got.version, plain.version) << row[0];
    EXPECT_EQ(got.nicknames, plain.nicknames) << row[1];
    EXPECT_EQ(got.schemaChanged[0], 0) << row[2];
    EXPECT_EQ(got.rootType, 0u) << row[3];
  }
}

// Every call of slot 60 counts, a refused one too; slots not counted say 0.
TEST_F(TestSettingsTest, SchemaChangedCallsAreCounted) {
  ASSERT_EQ(TreeParamSet("q7r.test.agent.schema683", "1"), 0);
  Restart();
  const uint64_t before = DDSTestSlotCalls(60);
  Exclusive();
  EXPECT_EQ(cia_->schemaChanged(), CIA_ERR_INVALID_API_VERSION);
  EXPECT_EQ(cia_->schemaChanged(), 0);
  Unlock();
  EXPECT_EQ(DDSTestSlotCalls(60), before + 2);
  EXPECT_EQ(DDSTestSlotCalls(34), 0u);
}

// Slot 72 fails the set number of times after the open, then answers as it
// does without the setting (here: no local server), and again after the
// next open once the setting is gone.
TEST_F(TestSettingsTest, IdentityRenewalFailsAsOftenAsSet) {
  const int plain = cia_->renewIdentity();
  ASSERT_NE(plain, treestore::kDibIoFailure);
  ASSERT_EQ(TreeParamSet("q7r.test.agent.identityfail", "2"), 0);
  EXPECT_EQ(cia_->renewIdentity(), plain);  // not before the agent opens again
  Restart();
  EXPECT_EQ(cia_->renewIdentity(), treestore::kDibIoFailure);
  EXPECT_EQ(cia_->renewIdentity(), treestore::kDibIoFailure);
  EXPECT_EQ(cia_->renewIdentity(), plain);
  ASSERT_EQ(TreeParamSet("q7r.test.agent.identityfail", nullptr), 0);
  Restart();
  EXPECT_EQ(cia_->renewIdentity(), plain);
}

// The value write of the set number fails and writes nothing, the others
// write; the values of the unreadable entry cannot be found, another's can.
TEST_F(TestSettingsTest, PlantedValueFailures) {
  ASSERT_EQ(TreeParamSet("q7r.test.agent.valuewritefail", "2"), 0);
  ASSERT_EQ(TreeParamSet("q7r.test.agent.unreadable", std::to_string(b_).c_str()), 0);
  Restart();
  Exclusive();
  Rec e, v;
  ASSERT_EQ(entry().use(&e, a_), 0);
  ASSERT_EQ(entry().getAttributeOf(&e, &v, description_), 0);
  const std::vector<uint8_t> texts[] = {Bytes16(u"first"), Bytes16(u"second"), Bytes16(u"third")};
  EXPECT_EQ(value().setData(&v, texts[0].size(), texts[0].data()), 0);
  EXPECT_EQ(value().setData(&v, texts[1].size(), texts[1].data()), treestore::kDibIoFailure);
  EXPECT_EQ(Strings(a_, description_), (std::vector<std::u16string>{u"first", u"two"}));
  EXPECT_EQ(value().setData(&v, texts[2].size(), texts[2].data()), 0);
  EXPECT_EQ(Strings(a_, description_), (std::vector<std::u16string>{u"third", u"two"}));
  ASSERT_EQ(entry().use(&e, b_), 0);
  EXPECT_EQ(entry().getAttributeOf(&e, &v, description_), treestore::kDibIoFailure);
  EXPECT_EQ(entry().getAttribute(&e, &v), treestore::kDibIoFailure);
  entry().free(&e);
  value().free(&v);
  Unlock();
}

// The definition write of the set number fails and writes nothing, whether
// it creates or rewrites; the others write.
TEST_F(TestSettingsTest, PlantedDefinitionWriteFailure) {
  ASSERT_EQ(TreeParamSet("q7r.test.agent.definitionwritefail", "2"), 0);
  Restart();
  Exclusive();
  const std::u16string names[] = {u"Tst First", u"Tst Second"};
  auto create = [&](const std::u16string& name, int mode, unsigned upper) {
    unsigned id = 0;
    return cia_->createAttributeDefinition(reinterpret_cast<const unsigned short*>(name.c_str()),
                                           mode, 0, treestore::kSynCIString, 0, upper, nullptr,
                                           -1, nullptr, &id);
  };
  auto upper = [&](const std::u16string& name) {
    uint64_t h = 0;
    if (schema().useName(&h, false, reinterpret_cast<const unsigned short*>(name.c_str())))
      return -1L;
    const long u = long(schema().upper(h));
    schema().unuse(&h);
    return u;
  };
  EXPECT_EQ(create(names[0], 0, 10), 0);
  EXPECT_EQ(create(names[0], 9, 20), treestore::kDibIoFailure);
  EXPECT_EQ(upper(names[0]), 10);
  EXPECT_EQ(create(names[1], 0, 30), 0);
  EXPECT_EQ(create(names[0], 9, 40), 0);
  EXPECT_EQ(upper(names[0]), 40);
  EXPECT_EQ(upper(names[1]), 30);
  Unlock();
}

// Slot 21's call of the set number fails and changes nothing; the calls
// before and after it make their entries external references.
TEST_F(TestSettingsTest, PlantedExternalReferenceFailure) {
  ASSERT_EQ(TreeParamSet("q7r.test.agent.externalfail", "2"), 0);
  Restart();
  Exclusive();
  auto partition = [&](uint32_t id) {
    Rec e;
    EXPECT_EQ(entry().use(&e, id), 0);
    const unsigned p = entry().partitionID(&e);
    entry().free(&e);
    return p;
  };
  const unsigned held = partition(b_);
  ASSERT_NE(held, 2u);
  EXPECT_EQ(cia_->makeExternalReference(a_, 0), 0);
  EXPECT_EQ(cia_->makeExternalReference(b_, 0), treestore::kDibIoFailure);
  EXPECT_EQ(partition(b_), held);
  EXPECT_EQ(cia_->makeExternalReference(b_, 0), 0);
  EXPECT_EQ(partition(a_), 2u);
  EXPECT_EQ(partition(b_), 2u);
  Unlock();
}

}  // namespace
}  // namespace treeagent::test
