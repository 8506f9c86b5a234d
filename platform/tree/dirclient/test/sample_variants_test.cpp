// The sample network's variants: the root's master on B, and the schema
// fixtures written while the network is built.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "fixture.h"
#include "sample_copy.h"
#include "tree/agent.h"
#include "treestore/check.h"
#include "treestore/datadir.h"
#include "treestore/entries.h"
#include "treestore/partitions.h"
#include "treestore/schema.h"
#include "treestore/status.h"
#include "treestore/store.h"
#include "treestore/types.h"

namespace {

using treestore::AttributeDef;
using treestore::ClassDef;
using treestore::DataDir;
using treestore::Entries;
using treestore::kNoNickname;
using treestore::kNoSuchEntry;
using treestore::kOk;
using treestore::kRuleContainment;
using treestore::kSfAuxiliary;
using treestore::kSfContainer;
using treestore::kSynCIString;
using treestore::PartitionRecord;
using treestore::Partitions;
using treestore::Problem;
using treestore::ReplicaRecord;
using treestore::Schema;
using treestore::Store;
using treestore::StoreOptions;

// Owns one sample network for the length of a test: Build writes it to a temporary directory, S
// opens the test's own connections to single servers' stores, and the destructor takes everything
// down, so a test that stops at a failed ASSERT still leaves nothing open for the next one.
class SampleVariant {
 public:
  ~SampleVariant() {
    // The test's own connections go first, so none is still open on a store when the agent and the
    // network close. The directory goes last, as dir_ is the first member declared.
    stores_.clear();
    uint32_t state = 0;
    DDSGetLocalAgentInfo(&state, nullptr);
    if (state == DDS_AGENT_STATE_OPEN) DDSCloseLocalAgent();
    TreeNetworkCloseSample(&net_);
  }
  int Build(uint32_t layout, uint32_t fixture) {
    local_ = dir_.path() + "/a";
    others_ = dir_.path() + "/net";
    TreeSampleConfig c = SampleTestConfig(local_, others_, layout);
    c.schemaFixture = fixture;
    return TreeNetworkBuildSample(&c, &net_);
  }
  // The test's own connection to a server's store ("a", "b", "c", "e").
  Store& S(const std::string& folder) {
    // Each call opens a further connection, even for a folder already opened. Growing the vector
    // moves the Opened elements, so o is good only within this call; the returned Store lives on
    // the heap and stays put until the destructor clears stores_.
    Opened& o = stores_.emplace_back();
    // The local server's folder stands apart from the others: "a" opens <dir>/a, while "b" opens
    // <dir>/net/b.
    EXPECT_EQ(DataDir::open(folder == "a" ? local_ : others_ + "/" + folder, false, &o.dir), kOk);
    EXPECT_EQ(Store::open(*o.dir, "", StoreOptions{}, &o.store), kOk);
    return *o.store;
  }

 private:
  // The store is opened on the directory, so dir is declared first: members are destroyed in
  // reverse order and the store goes before it.
  struct Opened {
    std::unique_ptr<DataDir> dir;
    std::unique_ptr<Store> store;
  };
  TempDir dir_;
  std::string local_, others_;
  // Has a defined value before Build runs, because the destructor hands it to
  // TreeNetworkCloseSample whether or not the build succeeded.
  TreeSampleNetwork net_{-1, -1, -1, -1, -1, -1, 0};
  std::vector<Opened> stores_;
};

// With the root on B, every copy of the root's ring and every partition
// record says so, and the stores stay sound.
TEST(SampleRootOnB, BHoldsTheRootsMasterAndAReadWriteReplica) {
  SampleVariant net;
  ASSERT_EQ(net.Build(TREE_SAMPLE_LAYOUT_ROOT_ON_B, TREE_SAMPLE_SCHEMA_PLAIN), DS_OK);
  // The replica type each server must record for itself: 0 is the master, here on B, and 1 the
  // read/write replica on A.
  const struct {
    const char* server;
    uint32_t type;
  } holders[] = {{"a", 1}, {"b", 0}, {"c", 2}};
  for (const auto& here : holders) {
    SCOPED_TRACE(here.server);
    Store& s = net.S(here.server);
    uint32_t root = 0;
    // The root's ID is looked up afresh in each store, not carried over from the one before.
    ASSERT_EQ(Entries(s).resolve(u"T=" TREE_SAMPLE_T0, &root), kOk);
    PartitionRecord p;
    ASSERT_EQ(Partitions(s).byRoot(root, &p), kOk);
    EXPECT_EQ(p.type, here.type);
    std::vector<ReplicaRecord> ring;
    ASSERT_EQ(Partitions(s).replicas(p.id, &ring), kOk);
    // Checked before the walk, since the loop below would pass over a missing replica without a
    // word.
    ASSERT_EQ(ring.size(), 3u);
    for (const ReplicaRecord& r : ring) {
      std::u16string dn;
      ASSERT_EQ(Entries(s).distinguishedName(r.server, &dn), kOk);
      // rfind from position 0 can match only at the start, so this is a prefix test:
      // "CN=A.O=org..." gives 1, "CN=B.O=org..." gives 0 and the remaining server 2. The dot keeps
      // a longer name that begins with A or B from matching. All three stores must tell the same
      // ring.
      const uint32_t want = dn.rfind(u"CN=A.", 0) == 0 ? 1 : dn.rfind(u"CN=B.", 0) == 0 ? 0 : 2;
      EXPECT_EQ(r.type, want) << std::string(dn.begin(), dn.end());
    }
    // Starts at -1 so that a check which never wrote its count can't pass for one that found no
    // problems.
    int found = -1;
    EXPECT_EQ(CheckStore(
                  s, [](const Problem&) { return 0; }, &found),
              kOk);
    EXPECT_EQ(found, 0);
  }
}

// One expected lookup: isClass picks between class and attribute definitions, and present says
// whether the name must be found or must be missing from that server's store.
struct Definition {
  const char* server;
  bool isClass;
  const char16_t* name;
  bool present;
};

// Each fixture leaves its mark on its own store and no other.
TEST(SampleSchemaFixtures, EachWritesItsDefinitionsWhereTheyBelong) {
  // Each fixture lists names its own store must hold and a name another store must lack. The plain
  // case expects mostly absences, so it also asks for Domain, which shows that the lookup itself
  // works.
  const struct Case {
    const char* what;
    uint32_t fixture;
    std::vector<Definition> definitions;
  } cases[] = {
      {"plain",
       TREE_SAMPLE_SCHEMA_PLAIN,
       {{"a", false, u"importNote", false},
        {"e", false, u"importNote", false},
        {"a", false, u"userCertificate", false},
        {"a", true, u"Region", false},
        {"a", true, u"Domain", true}}},
      {"old level",
       TREE_SAMPLE_SCHEMA_OLD_LEVEL,
       {{"a", false, u"userCertificate", true},
        {"a", false, u"houseIdentifier", true},
        {"a", true, u"QELP Manager", true},
        {"a", true, u"LDAP Server", true},
        {"b", false, u"userCertificate", false}}},
      {"containment",
       TREE_SAMPLE_SCHEMA_CONTAINMENT,
       {{"a", true, u"Region", true},
        {"a", true, u"Leaf", true},
        {"a", true, u"Loner", true},
        {"b", true, u"Region", false}}},
      {"import",
       TREE_SAMPLE_SCHEMA_IMPORT,
       {{"e", false, u"importNote", true},
        {"e", false, u"importCount", true},
        {"e", true, u"importItem", true},
        {"a", false, u"importNote", false},
        {"a", true, u"importItem", false}}},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.what);
    // Declared inside the loop, so one case's network is closed before the next is built.
    SampleVariant net;
    ASSERT_EQ(net.Build(TREE_SAMPLE_LAYOUT_DEFAULT, k.fixture), DS_OK);
    for (const Definition& d : k.definitions) {
      // Four characters of the name are enough for the trace, "impo" for importNote. A name added
      // to the table must have at least four; Leaf has just that.
      SCOPED_TRACE(std::string(d.server) + " " + std::string(d.name, d.name + 4));
      uint32_t id = 0;
      EXPECT_EQ(Schema(net.S(d.server)).findByName(d.isClass, d.name, &id),
                d.present ? kOk : kNoSuchEntry);
    }
  }
}

// What the fixtures say of their definitions, read back.
// One network at a time: each block closes its own.
TEST(SampleSchemaFixtures, DefinitionsCarryTheirFlagsLimitsAndRules) {
  uint32_t id = 0;
  {
    SampleVariant old;
    ASSERT_EQ(old.Build(TREE_SAMPLE_LAYOUT_DEFAULT, TREE_SAMPLE_SCHEMA_OLD_LEVEL), DS_OK);
    // Reads through a store that old owns, so it is declared after old and goes before it.
    Schema a(old.S("a"));
    ClassDef domain, top;
    ASSERT_EQ(a.findByName(true, u"domain", &id), kOk);
    ASSERT_EQ(a.readClass(id, &domain), kOk);
    // Compared whole: an extra flag on the class fails here just as a missing container flag does.
    EXPECT_EQ(domain.flags, kSfContainer);
    EXPECT_EQ(domain.nickname, kNoNickname);
    ASSERT_EQ(a.findByNickname(143, &id), kOk);
    ASSERT_EQ(a.readClass(id, &top), kOk);
    EXPECT_EQ(top.name, u"Top");
  }
  {
    SampleVariant containment;
    ASSERT_EQ(containment.Build(TREE_SAMPLE_LAYOUT_DEFAULT, TREE_SAMPLE_SCHEMA_CONTAINMENT), DS_OK);
    Schema c(containment.S("a"));
    uint32_t division = 0, loner = 0;
    ClassDef leaf, lonerDef, mixin, region;
    // Containment rules hold class IDs, not nicknames, so nickname 134 is first turned into this
    // store's ID for it.
    ASSERT_EQ(c.findByNickname(134, &division), kOk);
    ASSERT_EQ(c.findByName(true, u"Leaf", &id), kOk);
    ASSERT_EQ(c.readClass(id, &leaf), kOk);
    EXPECT_EQ(leaf.rules[kRuleContainment], std::vector<uint32_t>{division});
    // Region takes no nickname the built-in table gives another class.
    ASSERT_EQ(c.findByName(true, u"Region", &id), kOk);
    ASSERT_EQ(c.readClass(id, &region), kOk);
    EXPECT_EQ(region.nickname, kNoNickname);
    ASSERT_EQ(c.findByName(true, u"Loner", &loner), kOk);
    ASSERT_EQ(c.readClass(loner, &lonerDef), kOk);
    // Loner's rule lists its own ID and nothing else, which is why that ID is kept apart from the
    // reused id.
    EXPECT_EQ(lonerDef.rules[kRuleContainment], std::vector<uint32_t>{loner});
    ASSERT_EQ(c.findByName(true, u"Mixin", &id), kOk);
    ASSERT_EQ(c.readClass(id, &mixin), kOk);
    EXPECT_EQ(mixin.flags, kSfAuxiliary);
  }
  SampleVariant import;
  ASSERT_EQ(import.Build(TREE_SAMPLE_LAYOUT_DEFAULT, TREE_SAMPLE_SCHEMA_IMPORT), DS_OK);
  Schema e(import.S("e"));
  AttributeDef note;
  ASSERT_EQ(e.findByName(false, u"importNote", &id), kOk);
  ASSERT_EQ(e.readAttribute(id, &note), kOk);
  // The cast gives both sides of the comparison the same unsigned type.
  EXPECT_EQ(note.syntax, uint32_t(kSynCIString));
  EXPECT_EQ(note.lower, 5u);
  EXPECT_EQ(note.upper, 30u);
}

TEST(SampleSchemaFixtures, AnUnknownFixtureBuildsNothing) {
  SampleVariant net;
  EXPECT_EQ(net.Build(TREE_SAMPLE_LAYOUT_DEFAULT, 99), DS_ERR_BAD_ARGUMENT);
  int32_t none = -1;
  // The refused build must leave no server registered. The destructor still runs over the network
  // that was never built.
  EXPECT_EQ(TreeServerFind("B", &none), DS_ERR_NO_SUCH_ENTRY);
}

}  // namespace
