// The sample network: its layout, the stores' checks, the rings' referrals
// and remote IDs, a clean synchronisation round, and reopening.
#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <ctime>
#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "fixture.h"
#include "registry.h"
#include "sample_copy.h"
#include "store_views.h"
#include "tree/cia.h"
#include "tree/paramstore.h"
#include "tree/agent.h"
#include "tree/dslogin.h"
#include "tree/tkc.h"
#include "treestore/check.h"
#include "treestore/compare.h"
#include "treestore/datadir.h"
#include "treestore/entries.h"
#include "treestore/entry_rules.h"
#include "treestore/partitions.h"
#include "treestore/repair.h"
#include "treestore/schema.h"
#include "treestore/split.h"
#include "treestore/status.h"
#include "treestore/store.h"
#include "treestore/sync.h"
#include "treestore/syntax.h"
#include "treestore/tree_key.h"
#include "treestore/users.h"
#include "treestore/values.h"

namespace {

using treestore::AttributeDef;
using treestore::ClassDef;
using treestore::DataDir;
using treestore::SetCrashPoint;
using treestore::kCrashExitCode;
using treestore::Entries;
using treestore::FindExternalReferenceBreaks;
using treestore::EntryCursor;
using treestore::EntryRecord;
using treestore::EncodeString;
using treestore::EncodeU32;
using treestore::kEntryAlias;
using treestore::kEntryExists;
using treestore::kEntryPresent;
using treestore::kNoSuchValue;
using treestore::kPartitionExternal;
using treestore::kFirstReplicaPartition;
using treestore::kNoSuchAttribute;
using treestore::kNoSuchEntry;
using treestore::kSfClass;
using treestore::kOk;
using treestore::kStatusSynchronized;
using treestore::PartitionRecord;
using treestore::Partitions;
using treestore::PartitionStatus;
using treestore::ReplicaRecord;
using treestore::Schema;
using treestore::Store;
using treestore::StoreOptions;
using treestore::Users;
using treestore::ValueRecord;
using treestore::Values;

const std::u16string kT0 = u"T=" TREE_SAMPLE_T0;
const std::u16string kOrg = u"O=Org." + kT0;

// Each case starts from a copy of one build (sample_copy.h); the cases on
// building itself build anew.
class SampleNetworkTest : public ::testing::Test {
 protected:
  void SetUp() override {
    local_ = dir_.path() + "/a";
    others_ = dir_.path() + "/net";
    ASSERT_EQ(OpenSampleCopy(Config(), &net_), DS_OK);
  }
  void TearDown() override {
    for (auto& [h, s] : stores_) s.reset();
    uint32_t state = 0;
    DDSGetLocalAgentInfo(&state, nullptr);
    if (state == DDS_AGENT_STATE_OPEN) DDSCloseLocalAgent();
    TreeNetworkCloseSample(&net_);
  }

  int Build() {
    const TreeSampleConfig c = Config();
    return TreeNetworkBuildSample(&c, &net_);
  }
  // Closes the network and removes its stores, for a build from nothing.
  void Clear() {
    stores_.clear();
    ASSERT_EQ(TreeNetworkCloseSample(&net_), DS_OK);
    std::filesystem::remove_all(dir_.path());
    std::filesystem::create_directories(dir_.path());
  }
  TreeSampleConfig Config() const {
    TreeSampleConfig c{};
    c.localDir = local_.c_str();
    c.othersDir = others_.c_str();
    c.adminPassword = kAdminPassword;
    c.t1AdminPassword = kT1AdminPassword;
    c.t2AdminPassword = kT2AdminPassword;
    c.userPassword = kUserPassword;
    c.passwordIterations = 1000;
    c.adminName = "admin.org";
    return c;
  }
  std::string Path(int32_t server) const {
    const std::pair<int32_t, const char*> rows[] = {
        {net_.b, "b"}, {net_.c, "c"}, {net_.e, "e"}, {net_.f, "f"}, {net_.g, "g"}};
    for (auto [h, folder] : rows)
      if (h == server) return others_ + "/" + folder;
    return local_;
  }
  // The test's own connection to a server's store.
  Store& S(int32_t server) {
    auto& s = stores_[server];
    if (!s) {
      auto& d = dirs_[server];
      EXPECT_EQ(DataDir::open(Path(server), false, &d), kOk);
      EXPECT_EQ(Store::open(*d, "", StoreOptions{}, &s), kOk);
    }
    return *s;
  }
  std::vector<int32_t> All() const { return {net_.a, net_.b, net_.c, net_.e, net_.f, net_.g}; }

  TempDir dir_;
  std::string local_, others_;
  TreeSampleNetwork net_{-1, -1, -1, -1, -1, -1, 0};
  std::map<int32_t, std::unique_ptr<DataDir>> dirs_;
  std::map<int32_t, std::unique_ptr<Store>> stores_;
};

// A write goes only where the server holds the entry's data in a replica
// that takes writes: C holds A's server object as an external reference and
// "O=Depot" in a read-only replica, A holds "OU=Sales" as a subordinate
// reference. The writer is the local server acting as itself, which may
// write anything the server holds; a refused write leaves the entry as it was.
TEST_F(SampleNetworkTest, AWriteWhereTheServerHoldsNoWritableCopyIsRefused) {
  const std::u16string depot = u"O=Depot." + kT0;
  struct Case {
    const char* what;
    int32_t server;
    std::u16string entry;
    int code;
  } cases[] = {
      {"an external reference", net_.c, u"CN=A." + kOrg, TKC_ERR_ENTRY_NOT_LOCAL},
      {"a read-only replica", net_.c, depot, TKC_ERR_NO_ACCESS},
      {"a subordinate reference", net_.a, u"OU=Sales." + kOrg, TKC_ERR_ENTRY_NOT_LOCAL},
      {"a read/write replica", net_.a, kOrg, DS_OK},
      {"the master replica", net_.a, depot, DS_OK},
  };
  std::vector<int32_t> contexts;
  for (const Case& k : cases) {
    SCOPED_TRACE(k.what);
    uint32_t id = 0, attr = 0;
    ASSERT_EQ(Entries(S(k.server)).resolve(k.entry, &id), kOk);
    ASSERT_EQ(Schema(S(k.server)).findByName(false, u"tulvaneConfig", &attr), kOk);
    stores_[k.server].reset();
    int32_t c = TKC_NO_CONTEXT;
    ASSERT_EQ(TKCCreateContext(nullptr, &c), DS_OK);
    contexts.push_back(c);
    ASSERT_EQ(TKCConnectToReferral(c, 0, nullptr), DS_OK);
    ASSERT_EQ(DDSLoginAsServer(c), DS_OK);
    ASSERT_EQ(ConnectToServer(c, k.server), DS_OK);
    ASSERT_EQ(TKCAuthenticateConnection(c), DS_OK);
    ASSERT_EQ(TKCSetContextEntryID(c, id), DS_OK);
    EXPECT_EQ(Overwrite(c, "written"), k.code);
    ValueRecord v;
    EXPECT_EQ(Values(S(k.server)).firstOf(id, attr, &v), k.code == DS_OK ? kOk : kNoSuchAttribute);
    stores_[k.server].reset();
  }
  for (int32_t c : contexts) TKCFreeContext(c);
}

TEST_F(SampleNetworkTest, EveryStorePassesItsChecks) {
  ASSERT_NO_FATAL_FAILURE(Clear());
  ASSERT_EQ(Build(), DS_OK);
  EXPECT_EQ(net_.built, 1);
  for (int32_t s : All()) {
    SCOPED_TRACE(Path(s));
    const std::vector<std::string> problems = storeviews::CheckFindings(S(s));
    EXPECT_TRUE(problems.empty()) << problems.front();
  }
}

// What the replica repair reads, where a healthy tree keeps it: on B's
// "O=Org" (A holds it too) a legacy server, a clustered one, a server named
// by its address and an alias; a user of "OU=Sales" that A knows as an
// external reference through a group of "O=Depot"; an external reference on
// A of a user no server holds; obituaries on both; A's list of IDs.
TEST_F(SampleNetworkTest, TheRepairFixturesAreWhereAHealthyTreeHoldsThem) {
  const std::u16string sales = u"OU=Sales." + kOrg;
  struct Fixture {
    std::u16string dn;
    const char16_t* cls;
    std::vector<bool> held;  // on A, B, C
    bool externalOnA;
  } fixtures[] = {
      {u"CN=L." + kOrg, u"Legacy Server", {true, true, false}, false},
      {u"CN=Cluster." + kOrg, u"QRV:Cluster Server", {true, true, false}, false},
      {u"CN=10\\.0\\.0\\.9." + kOrg, u"YCP Server", {true, true, false}, false},
      {u"CN=Chief." + kOrg, u"User", {true, true, false}, false},
      {u"CN=Seller." + sales, u"User", {true, true, true}, true},
      {u"CN=Staff.O=Depot." + kT0, u"Group", {true, true, true}, false},
  };
  const int32_t abc[] = {net_.a, net_.b, net_.c};
  for (const Fixture& f : fixtures) {
    for (int i = 0; i < 3; ++i) {
      SCOPED_TRACE(std::string(f.dn.begin(), f.dn.end()) + " on " + char('A' + i));
      Store& here = S(abc[i]);
      uint32_t id = 0, cls = 0;
      ASSERT_EQ(Entries(here).resolve(f.dn, &id), f.held[size_t(i)] ? kOk : kNoSuchEntry);
      if (!f.held[size_t(i)]) continue;
      EntryRecord e;
      ASSERT_EQ(Entries(here).get(id, &e), kOk);
      ASSERT_EQ(Schema(here).findByName(true, f.cls, &cls), kOk);
      EXPECT_EQ(e.classId, cls);
      EXPECT_EQ(e.flags & kEntryPresent, kEntryPresent);
      EXPECT_EQ(e.partition == kPartitionExternal, f.externalOnA && i == 0);
    }
  }
  // The clustered server's volumes, the address as its naming value, the
  // alias naming the administrator and the group its member, on every
  // server holding them, each under that server's IDs.
  for (int i = 0; i < 3; ++i) {
    SCOPED_TRACE(char('A' + i));
    Store& here = S(abc[i]);
    auto first = [&](const std::u16string& dn, const char16_t* attribute) {
      uint32_t id = 0, a = 0;
      ValueRecord v;
      EXPECT_EQ(Schema(here).findByName(false, attribute, &a), kOk);
      if (Entries(here).resolve(dn, &id) == kOk)
        EXPECT_EQ(Values(here).firstOf(id, a, &v), kOk) << std::string(dn.begin(), dn.end());
      return v.data;
    };
    auto idOf = [&](const std::u16string& dn) {
      uint32_t id = 0;
      EXPECT_EQ(Entries(here).resolve(dn, &id), kOk);
      return EncodeU32(id);
    };
    uint32_t volume = 0;
    EXPECT_EQ(Schema(here).findByName(false, u"QRV:Volume", &volume), kOk);
    EXPECT_EQ(first(u"CN=Staff.O=Depot." + kT0, u"Member"), idOf(u"CN=Seller." + sales));
    if (i > 0) {
      // The user's back link where he is held: A, and A's ID of its reference.
      std::vector<uint8_t> link = idOf(u"CN=A." + kOrg);
      uint32_t onA = 0;
      ASSERT_EQ(Entries(S(net_.a)).resolve(u"CN=Seller." + sales, &onA), kOk);
      const std::vector<uint8_t> reference = EncodeU32(onA);
      link.insert(link.end(), reference.begin(), reference.end());
      EXPECT_EQ(first(u"CN=Seller." + sales, u"Back Link"), link);
    }
    if (i == 2) continue;
    EXPECT_EQ(first(u"CN=Cluster." + kOrg, u"QRV:Volumes"), EncodeString(u"CLUSTER_VOL"));
    EXPECT_EQ(first(u"CN=10\\.0\\.0\\.9." + kOrg, u"CN"), EncodeString(u"10.0.0.9"));
    EXPECT_EQ(first(u"CN=Chief." + kOrg, u"Aliased Object Name"), idOf(u"CN=admin." + kOrg));
    uint32_t alias = 0;
    EntryRecord e;
    ASSERT_EQ(Entries(here).resolve(u"CN=Chief." + kOrg, &alias), kOk);
    ASSERT_EQ(Entries(here).get(alias, &e), kOk);
    EXPECT_EQ(e.flags & kEntryAlias, kEntryAlias);
  }

  // The user no server holds: A alone keeps him, as a non-present external
  // reference.
  uint32_t salesOnA = 0;
  ASSERT_EQ(Entries(S(net_.a)).resolve(sales, &salesOnA), kOk);
  EntryRecord gone;
  ASSERT_EQ(Entries(S(net_.a)).findChild(salesOnA, u"CN=Gone", &gone), kOk);
  EXPECT_EQ(gone.partition, kPartitionExternal);
  EXPECT_EQ(gone.flags & kEntryPresent, 0u);
  for (int32_t other : {net_.b, net_.c}) {
    uint32_t there = 0;
    EntryRecord none;
    ASSERT_EQ(Entries(S(other)).resolve(sales, &there), kOk);
    EXPECT_EQ(Entries(S(other)).findChild(there, u"CN=Gone", &none), kNoSuchEntry);
  }

  // The obituaries on A's two external references: every type and flag
  // word the repair reads, none of them present; the back link names B and
  // the move it belongs to.
  Store& a = S(net_.a);
  uint32_t obituary = 0, seller = 0, serverB = 0;
  ASSERT_EQ(Schema(a).findByName(false, u"Obituary", &obituary), kOk);
  ASSERT_EQ(Entries(a).resolve(u"CN=Seller." + sales, &seller), kOk);
  ASSERT_EQ(Entries(a).resolve(u"CN=B." + kOrg, &serverB), kOk);
  auto word = [](const std::vector<uint8_t>& d, size_t at) {
    return uint32_t(d[at]) | uint32_t(d[at + 1]) << 8 | uint32_t(d[at + 2]) << 16 |
           uint32_t(d[at + 3]) << 24;
  };
  std::map<uint32_t, uint32_t> flagsByType;
  std::vector<uint8_t> move, backLink;
  for (uint32_t entry : {gone.id, seller}) {
    ValueRecord v;
    int st;
    for (st = Values(a).firstOf(entry, obituary, &v); st == kOk; st = Values(a).next(v, &v)) {
      ASSERT_EQ(v.data.size(), 32u);
      EXPECT_EQ(v.flags, 0u);
      uint32_t type = word(v.data, 0) & 0xFFFF;
      flagsByType[type] = word(v.data, 0) >> 16;
      if (type == 2) move = v.data;
      if (type == 6) backLink = v.data;
    }
    EXPECT_EQ(st, kNoSuchValue);
  }
  EXPECT_EQ(flagsByType, (std::map<uint32_t, uint32_t>{
                             {2, 0x1}, {4, 0x4}, {5, 0x3}, {6, 0x2}, {10, 0x0}, {12, 0x0}}));
  ASSERT_FALSE(move.empty());
  ASSERT_FALSE(backLink.empty());
  EXPECT_EQ(word(backLink, 16), 2u);
  EXPECT_EQ(word(backLink, 24), serverB);
  EXPECT_EQ(word(backLink, 8), word(move, 8));
  EXPECT_EQ(word(backLink, 12), word(move, 12));

  // A's list of IDs (nickname 14) names entries of its own store.
  uint32_t idList = 0, self = 0, depot = 0;
  ASSERT_EQ(Schema(a).findByNickname(14, &idList), kOk);
  ASSERT_EQ(Entries(a).resolve(u"CN=A." + kOrg, &self), kOk);
  ASSERT_EQ(Entries(a).resolve(u"O=Depot." + kT0, &depot), kOk);
  ValueRecord list;
  ASSERT_EQ(Values(a).firstOf(a.pseudoServerId(), idList, &list), kOk);
  std::vector<uint8_t> expected = EncodeU32(self);
  std::vector<uint8_t> second = EncodeU32(depot);
  expected.insert(expected.end(), second.begin(), second.end());
  EXPECT_EQ(list.data, expected);
}

// Every class definition of every server carries the class mark, as the
// agent makes a class, and the clustered servers' class, planted on each
// server, is defined alike everywhere: a schema read from one tree finds
// nothing to change in another.
TEST_F(SampleNetworkTest, EveryServerDefinesItsClassesAsTheAgentMakesThem) {
  struct Cluster {
    uint32_t flags = 0;
    std::array<uint8_t, 32> oid{};
    std::vector<std::vector<std::u16string>> rules;
    bool operator==(const Cluster&) const = default;
  };
  std::vector<Cluster> clusters;
  for (int32_t s : All()) {
    SCOPED_TRACE(Path(s));
    Schema schema(S(s));
    std::vector<uint32_t> ids;
    ASSERT_EQ(schema.list(true, &ids), kOk);
    ClassDef d;
    for (uint32_t id : ids) {
      ASSERT_EQ(schema.readClass(id, &d), kOk);
      EXPECT_EQ(d.flags & kSfClass, kSfClass) << std::string(d.name.begin(), d.name.end());
    }
    uint32_t id = 0;
    ASSERT_EQ(schema.findByName(true, u"QRV:Cluster Server", &id), kOk);
    ASSERT_EQ(schema.readClass(id, &d), kOk);
    Cluster c{d.flags, d.oid, {}};
    for (const std::vector<uint32_t>& rule : d.rules) {
      std::vector<std::u16string>& names = c.rules.emplace_back();
      for (uint32_t member : rule) {
        ClassDef cls;
        AttributeDef attr;
        if (schema.readClass(member, &cls) == kOk) names.push_back(cls.name);
        else if (schema.readAttribute(member, &attr) == kOk) names.push_back(attr.name);
        else ADD_FAILURE() << "rule member " << member << " is no definition";
      }
    }
    clusters.push_back(c);
  }
  for (const Cluster& c : clusters) EXPECT_TRUE(c == clusters.front());
}

// Every server's schema is at the level the tree's schema update leaves:
// "QELP Manager" holds "Database Volume Name" among its optional attributes,
// where the repair tool's print-manager change puts it.
TEST_F(SampleNetworkTest, EveryServerHoldsThePrintManagerClassAtTheUpdatedLevel) {
  for (int32_t s : All()) {
    SCOPED_TRACE(Path(s));
    Schema schema(S(s));
    uint32_t volume = 0, manager = 0;
    ClassDef d;
    ASSERT_EQ(schema.findByName(false, u"Database Volume Name", &volume), kOk);
    ASSERT_EQ(schema.findByName(true, u"QELP Manager", &manager), kOk);
    ASSERT_EQ(schema.readClass(manager, &d), kOk);
    EXPECT_EQ(std::count(d.rules[treestore::kRuleMandatory].begin(),
                         d.rules[treestore::kRuleMandatory].end(), volume), 0);
    EXPECT_EQ(std::count(d.rules[treestore::kRuleOptional].begin(),
                         d.rules[treestore::kRuleOptional].end(), volume), 1);
  }
}

// The local repair's reference check finds nothing on any server: at the
// agent's interface version (105 by default, the store's back references)
// and at 104 (the setting "q7r.agent.ciaversion"), once the stores carry
// the "Reference" values such an agent kept.
TEST_F(SampleNetworkTest, NoStoreGivesAReferenceFindingAtEitherInterfaceVersion) {
  auto version = [](const char* setting) {
    EXPECT_EQ(TreeParamSet("q7r.agent.ciaversion", setting), 0);
    static int module;
    uint32_t v = 0;
    CIAStructure* table = nullptr;
    EXPECT_EQ(DDSLoginCIA(0x5EF, 85, &module, &v, &table), 0);
    if (table) table->logout(&module);
    TreeParamSet("q7r.agent.ciaversion", nullptr);
    return v;
  };
  const uint32_t current = version(nullptr), older = version("104");
  ASSERT_EQ(current, 105u);
  ASSERT_EQ(older, 104u);
  size_t withoutValues = 0;
  for (int32_t s : All()) {
    SCOPED_TRACE(Path(s));
    std::vector<std::string> found = storeviews::ReferenceFindings(S(s), current);
    EXPECT_TRUE(found.empty()) << found.size() << " findings, first: " << found.front();
    // The version-104 agent's "Reference" values are what that check reads.
    if (!storeviews::ReferenceFindings(S(s), older).empty()) ++withoutValues;
    ASSERT_EQ(treestore::AddReferenceValues(S(s)), kOk);
    for (uint32_t v : {older, current}) {
      found = storeviews::ReferenceFindings(S(s), v);
      EXPECT_TRUE(found.empty()) << v << ": " << found.size() << " findings, first: "
                                 << found.front();
    }
  }
  EXPECT_GE(withoutValues, 5u);  // every store where an entry refers to another
}

// Every server's entries are whole (entry_rules.h) as built, and stay so
// through a round, which leaves every replica's copy the same.
TEST_F(SampleNetworkTest, EveryServerHoldsWholeEntriesAndARoundKeepsTheCopiesTheSame) {
  auto whole = [&](const char* when) {
    for (int32_t s : All()) {
      SCOPED_TRACE(std::string(when) + " " + Path(s));
      EXPECT_EQ(storeviews::RuleBreaks(S(s)), "");
    }
  };
  whole("built");
  stores_.clear();
  ASSERT_EQ(TreeNetworkSyncRound(), DS_OK);
  whole("after a round");
  struct Pair {
    std::u16string root;
    int32_t first, second;
  } pairs[] = {{kT0, net_.a, net_.b}, {kT0, net_.a, net_.c}, {kOrg, net_.b, net_.a},
               {u"OU=Sales." + kOrg, net_.c, net_.b}};
  for (const Pair& p : pairs) {
    SCOPED_TRACE(std::string(p.root.begin(), p.root.end()) + " " + Path(p.first) + " " +
                 Path(p.second));
    PartitionRecord one, two;
    uint32_t a = 0, b = 0;
    ASSERT_EQ(Entries(S(p.first)).resolve(p.root, &a), kOk);
    ASSERT_EQ(Entries(S(p.second)).resolve(p.root, &b), kOk);
    ASSERT_EQ(Partitions(S(p.first)).byRoot(a, &one), kOk);
    ASSERT_EQ(Partitions(S(p.second)).byRoot(b, &two), kOk);
    std::string differences;
    EXPECT_EQ(ComparePartitionCopies(S(p.first), one.id, S(p.second), two.id, &differences), kOk);
    EXPECT_EQ(differences, "");
  }
}

// Every external reference on every server is one the class check of
// external references passes untouched, as built and after a round: A's
// named user of "OU=Sales" keeps his class with the back-linked flag, the
// user no server holds has none.
TEST_F(SampleNetworkTest, EveryExternalReferenceKeepsToTheRulesOfExternalReferences) {
  auto clean = [&](const char* when) {
    for (int32_t s : All()) {
      SCOPED_TRACE(std::string(when) + " " + Path(s));
      std::vector<std::string> breaks{"not run"};
      EXPECT_EQ(FindExternalReferenceBreaks(S(s), &breaks), kOk);
      std::string lines;
      for (const std::string& b : breaks) lines += b + "\n";
      EXPECT_EQ(lines, "");
    }
  };
  clean("built");
  Store& a = S(net_.a);
  const std::u16string sales = u"OU=Sales." + kOrg;
  uint32_t user = 0;
  EntryRecord seller, gone;
  ASSERT_EQ(Schema(a).findByName(true, u"User", &user), kOk);
  ASSERT_EQ(Entries(a).resolve(u"CN=Seller." + sales, &seller.id), kOk);
  ASSERT_EQ(Entries(a).get(seller.id, &seller), kOk);
  EXPECT_EQ(seller.classId, user);
  EXPECT_EQ(seller.flags & 0x20, 0x20u);
  uint32_t salesOnA = 0;
  ASSERT_EQ(Entries(a).resolve(sales, &salesOnA), kOk);
  ASSERT_EQ(Entries(a).findChild(salesOnA, u"CN=Gone", &gone), kOk);
  EXPECT_EQ(gone.classId, 0xFFFFFFFFu);
  EXPECT_EQ(gone.flags & 0x20, 0u);
  stores_.clear();
  ASSERT_EQ(TreeNetworkSyncRound(), DS_OK);
  clean("after a round");
}

struct Holder {
  const char16_t* server;  // object's own value
  uint32_t type;           // 0 master, 1 read/write, 2 read-only, 3 subordinate reference
};
struct PartitionRow {
  std::u16string root;
  std::vector<Holder> ring;
};

// The partitions as laid out, each checked on every server of its ring.
TEST_F(SampleNetworkTest, EachRingIsLaidOutAndEveryValueReachesItsServerUnderItsRemoteId) {
  const PartitionRow rows[] = {
      {kT0, {{u"A", 0}, {u"B", 1}, {u"C", 2}}},
      {kOrg, {{u"B", 0}, {u"A", 1}, {u"C", 3}}},
      {u"OU=Sales." + kOrg, {{u"C", 0}, {u"B", 1}, {u"A", 3}}},
      {u"T=" TREE_SAMPLE_T1, {{u"E", 0}}},
      {u"T=" TREE_SAMPLE_T2, {{u"G", 0}}},
  };
  for (const PartitionRow& row : rows) {
    for (const Holder& holder : row.ring) {
      SCOPED_TRACE(std::string(row.root.begin(), row.root.end()) + " on " +
                   char(holder.server[0]));
      std::string name(1, char(holder.server[0]));
      int32_t server = -1;
      ASSERT_EQ(TreeServerFind(name.c_str(), &server), DS_OK);
      Store& here = S(server);
      uint32_t root = 0;
      ASSERT_EQ(Entries(here).resolve(row.root, &root), kOk);
      PartitionRecord p;
      ASSERT_EQ(Partitions(here).byRoot(root, &p), kOk);
      EXPECT_EQ(p.type, holder.type);
      std::vector<ReplicaRecord> ring;
      ASSERT_EQ(Partitions(here).replicas(p.id, &ring), kOk);
      ASSERT_EQ(ring.size(), row.ring.size());
      for (const ReplicaRecord& r : ring) {
        std::u16string dn;
        ASSERT_EQ(Entries(here).distinguishedName(r.server, &dn), kOk);
        const Holder* want = nullptr;
        for (const Holder& h : row.ring)
          if (dn.rfind(std::u16string(u"CN=") + h.server + u".", 0) == 0) want = &h;
        ASSERT_NE(want, nullptr);
        EXPECT_EQ(r.type, want->type);
        EXPECT_EQ(r.number, uint32_t(want - row.ring.data() + 1));
        // The referral reaches the server of the value, which holds the
        // partition's root under the value's remote ID, as that type.
        int32_t there = dirclient::ServerForReferral(r.referral.data());
        std::string theirs(1, char(want->server[0]));
        int32_t expected = -1;
        ASSERT_EQ(TreeServerFind(theirs.c_str(), &expected), DS_OK);
        ASSERT_EQ(there, expected);
        std::u16string remote;
        ASSERT_EQ(Entries(S(there)).distinguishedName(r.remoteId, &remote), kOk);
        EXPECT_EQ(remote, row.root);
        PartitionRecord theirPartition;
        ASSERT_EQ(Partitions(S(there)).byRoot(r.remoteId, &theirPartition), kOk);
        EXPECT_EQ(theirPartition.type, want->type);
      }
    }
  }
}

// Creation stamps tell entries apart when a sync matches a renamed one: no
// two entries of a partition share one on any server.
TEST_F(SampleNetworkTest, CreationStampsAreOnePerEntryOfAPartition) {
  for (int32_t s : All()) {
    SCOPED_TRACE(Path(s));
    std::map<std::pair<uint32_t, int64_t>, std::u16string> seen;
    EntryCursor all(S(s), EntryCursor::Order::kStorage);
    EntryRecord e;
    int st;
    for (st = all.first(&e); st == kOk; st = all.next(&e)) {
      if (e.partition < kFirstReplicaPartition) continue;
      auto [at, fresh] = seen.emplace(std::pair{e.partition, e.cts.packed()}, e.rdn);
      EXPECT_TRUE(fresh) << std::string(e.rdn.begin(), e.rdn.end()) << " and "
                         << std::string(at->second.begin(), at->second.end());
    }
    EXPECT_EQ(st, kNoSuchEntry);
  }
}

// A network just built stamps nothing ahead of the real clock, which the
// replica check reads: not even where one tree's entries are stamped after
// another's, for the merge (T1 after T0) and the graft (T2 after T1).
TEST_F(SampleNetworkTest, ANewNetworkStampsNothingAheadOfTheClock) {
  for (uint32_t layout : {TREE_SAMPLE_LAYOUT_MERGE, TREE_SAMPLE_LAYOUT_GRAFT}) {
    SCOPED_TRACE(layout);
    Clear();
    TreeSampleConfig c = Config();
    c.layout = layout;
    ASSERT_EQ(TreeNetworkBuildSample(&c, &net_), DS_OK);
    const uint32_t now = uint32_t(time(nullptr));
    std::vector<std::string> dirs{local_};
    for (const auto& d : std::filesystem::directory_iterator(others_))
      if (d.is_directory()) dirs.push_back(d.path().string());
    for (const std::string& path : dirs) {
      SCOPED_TRACE(path);
      std::unique_ptr<DataDir> dir;
      std::unique_ptr<Store> store;
      StoreOptions read;
      read.readOnly = true;
      ASSERT_EQ(DataDir::open(path, false, &dir), kOk);
      ASSERT_EQ(Store::open(*dir, "", read, &store), kOk);
      uint32_t ahead = 0;
      EntryCursor all(*store, EntryCursor::Order::kStorage);
      EntryRecord e;
      int st;
      for (st = all.first(&e); st == kOk; st = all.next(&e))
        ahead += (e.cts.seconds > now) + (e.mts.seconds > now);
      EXPECT_EQ(st, kNoSuchEntry);
      Values values(*store);
      EXPECT_EQ(values.forEachKey([&](uint32_t, uint32_t, int64_t id) {
        ValueRecord v;
        if (int got = values.get(id, &v)) return got;
        ahead += (v.cts.seconds > now) + (v.mts.seconds > now);
        return 0;
      }),
                kOk);
      EXPECT_EQ(ahead, 0u) << "stamps after " << now;
    }
  }
}

// Data reach the replicas that hold it and no other; C knows the server
// objects it needs as external references.
TEST_F(SampleNetworkTest, EntriesAreWhereTheirPartitionsAre) {
  struct Case {
    std::u16string dn;
    std::vector<bool> held;  // on A, B, C
  } cases[] = {
      {u"O=Depot." + kT0, {true, true, true}},
      {u"CN=admin." + kOrg, {true, true, true}},  // on C a reference, as the root names him
      {u"CN=Tulvane Administrator.CN=Tulvane Roles." + kOrg, {true, true, false}},
      {u"CN=D." + kOrg, {true, true, true}},
      {u"CN=B." + kOrg, {true, true, true}},
  };
  for (const Case& k : cases) {
    int i = 0;
    for (int32_t s : {net_.a, net_.b, net_.c}) {
      SCOPED_TRACE(std::string(k.dn.begin(), k.dn.end()) + " on " + char('A' + i));
      uint32_t id = 0;
      EXPECT_EQ(Entries(S(s)).resolve(k.dn, &id), k.held[size_t(i)] ? kOk : kNoSuchEntry);
      ++i;
    }
  }
  // A copy has the master's creation stamp.
  EntryRecord onA, onB;
  uint32_t a = 0, b = 0;
  ASSERT_EQ(Entries(S(net_.a)).resolve(u"CN=admin." + kOrg, &a), kOk);
  ASSERT_EQ(Entries(S(net_.b)).resolve(u"CN=admin." + kOrg, &b), kOk);
  ASSERT_EQ(Entries(S(net_.a)).get(a, &onA), kOk);
  ASSERT_EQ(Entries(S(net_.b)).get(b, &onB), kOk);
  EXPECT_EQ(onA.cts, onB.cts);
  EXPECT_NE(a, b);  // each server has its own ID range
}

// The rights a healthy tree holds: every copy of a tree root lets the
// objects of its tree browse it, the root of "O=Org" holds that as
// inherited, and each organisation with people is managed by its
// administrator, as is the local tree's root; every server's "Top" admits
// both kinds of rights.
TEST_F(SampleNetworkTest, EveryTreeHoldsTheRightsOfAHealthyTree) {
  // The values of the attribute on the entry.
  auto all = [&](Store& store, uint32_t entry, const char16_t* attribute) {
    uint32_t attr = 0;
    EXPECT_EQ(Schema(store).findByName(false, attribute, &attr), kOk);
    std::vector<ValueRecord> values;
    treestore::ValueKey next;
    bool more = true;
    EXPECT_EQ(Values(store).list(entry, attr, treestore::ValueKey{}, 8, 4096, &values, &next,
                                 &more),
              kOk);
    std::vector<std::vector<uint8_t>> out;
    for (const ValueRecord& v : values) out.push_back(v.data);
    std::sort(out.begin(), out.end());
    return out;
  };
  auto only = [&](Store& store, uint32_t entry, const char16_t* attribute) {
    std::vector<std::vector<uint8_t>> values = all(store, entry, attribute);
    return values.size() == 1 ? values[0] : std::vector<uint8_t>{};
  };
  int roots = 0;
  for (int32_t s : All()) {
    SCOPED_TRACE(Path(s));
    ASSERT_NO_FATAL_FAILURE(storeviews::ExpectTopAdmitsRights(S(s)));
    uint32_t root = 0;
    const int st = treestore::HeldTreeRoot(S(s), &root);
    if (st == kNoSuchEntry) continue;
    ASSERT_EQ(st, kOk);
    ++roots;
    // Every object browses the root; the local tree's administrator (on C an
    // external reference) manages it.
    std::vector<std::vector<uint8_t>> expected = {
        treestore::EncodeAcl(root, treestore::kEntryRightsId, treestore::kBrowseEntryRight)};
    uint32_t admin = 0;
    if (s == net_.a || s == net_.b || s == net_.c) {
      ASSERT_EQ(Entries(S(s)).resolve(u"CN=admin." + kOrg, &admin), kOk);
      expected.push_back(
          treestore::EncodeAcl(admin, treestore::kEntryRightsId, treestore::kSupervisorEntryRight));
    }
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(all(S(s), root, u"ACL"), expected);
  }
  EXPECT_EQ(roots, 5);  // A, B and C, E and G
  const std::pair<int32_t, std::u16string> orgs[] = {
      {net_.a, kOrg}, {net_.b, kOrg}, {net_.e, u"O=TOrg.T=" TREE_SAMPLE_T1},
      {net_.g, u"O=GOrg.T=" TREE_SAMPLE_T2}};
  for (const auto& [s, name] : orgs) {
    SCOPED_TRACE(std::string(name.begin(), name.end()));
    uint32_t org = 0, admin = 0;
    ASSERT_EQ(Entries(S(s)).resolve(name, &org), kOk);
    ASSERT_EQ(Entries(S(s)).resolve(u"CN=admin." + name, &admin), kOk);
    EXPECT_EQ(only(S(s), org, u"ACL"), treestore::EncodeAcl(admin, treestore::kEntryRightsId,
                                                            treestore::kSupervisorEntryRight));
  }
  for (int32_t s : {net_.a, net_.b}) {
    uint32_t root = 0, org = 0;
    ASSERT_EQ(Entries(S(s)).resolve(kT0, &root), kOk);
    ASSERT_EQ(Entries(S(s)).resolve(kOrg, &org), kOk);
    EXPECT_EQ(only(S(s), org, u"Inherited ACL"),
              treestore::EncodeAcl(root, treestore::kEntryRightsId, treestore::kBrowseEntryRight));
  }
}

TEST_F(SampleNetworkTest, TheServersAnswerAsTheSampleSetsThemUp) {
  EXPECT_EQ(TreeServerGetLocal(), net_.a);
  uint32_t version = 0, letter = 0;
  ASSERT_EQ(TreeServerGetVersion(net_.e, &version, &letter), DS_OK);
  EXPECT_EQ(version, uint32_t(TREE_SAMPLE_E_VERSION));
  // E answers at its TCP and QTX addresses.
  const std::string tcp("\x21\x4c\x7f\x00\x00\x01", 6);
  EXPECT_EQ(dirclient::ServerForAddress(TKC_ADDRESS_TCP, tcp, false), net_.e);
  EXPECT_EQ(dirclient::ServerForAddress(TKC_ADDRESS_QTX, std::string(TREE_SAMPLE_E_QTX, 12),
                                        false),
            net_.e);
  // F is off; a round over every ring succeeds and records kind 2.
  EXPECT_EQ(TreeNetworkSyncPartition(net_.f, 4), TREE_ERR_UNREACHABLE);
  ASSERT_EQ(DDSOpenLocalAgent(), DS_OK);
  EXPECT_EQ(TreeNetworkSyncRound(), DS_OK);
  uint32_t root = 0;
  ASSERT_EQ(Entries(S(net_.a)).resolve(kT0, &root), kOk);
  PartitionRecord p;
  ASSERT_EQ(Partitions(S(net_.a)).byRoot(root, &p), kOk);
  std::vector<PartitionStatus> status;
  ASSERT_EQ(ReadPartitionStatus(S(net_.a), p.id, &status), kOk);
  ASSERT_EQ(status.size(), 2u);
  for (const PartitionStatus& s : status) {
    EXPECT_EQ(s.kind, kStatusSynchronized);
    EXPECT_EQ(s.error, 0);
  }
}

TEST_F(SampleNetworkTest, ItReopensWhatItBuilt) {
  uint32_t before = 0, after = 0;
  ASSERT_EQ(Entries(S(net_.b)).resolve(u"CN=admin." + kOrg, &before), kOk);
  stores_.clear();
  ASSERT_EQ(TreeNetworkCloseSample(&net_), DS_OK);
  ASSERT_EQ(Build(), DS_OK);
  EXPECT_EQ(net_.built, 0);
  ASSERT_EQ(Entries(S(net_.b)).resolve(u"CN=admin." + kOrg, &after), kOk);
  EXPECT_EQ(before, after);
  int32_t c = -1;
  EXPECT_EQ(TreeServerFind("C", &c), DS_OK);
  EXPECT_EQ(c, net_.c);
}

// A build that ends part way (the process gone once every store committed
// but before A's mark) leaves stores that are no network: the next build
// starts again from nothing and makes a whole one, whose copies agree.
TEST_F(SampleNetworkTest, ABuildThatEndedPartWayIsBuiltAgainWhole) {
  ASSERT_NO_FATAL_FAILURE(Clear());
  pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    SetCrashPoint("network");
    ::_exit(Build() == DS_OK ? 0 : 1);  // not reached when the point fired
  }
  int wstatus = 0;
  ASSERT_EQ(::waitpid(pid, &wstatus, 0), pid);
  ASSERT_TRUE(WIFEXITED(wstatus));
  ASSERT_EQ(WEXITSTATUS(wstatus), kCrashExitCode);
  for (const char* folder : {"a", "net/b"}) {
    std::unique_ptr<DataDir> d;
    std::unique_ptr<Store> s;
    ASSERT_EQ(DataDir::open(dir_.path() + "/" + folder, false, &d), kOk);
    ASSERT_EQ(Store::open(*d, "", StoreOptions{}, &s), kOk);
    uint32_t id = 0;
    EXPECT_EQ(Entries(*s).resolve(kT0, &id), kOk) << folder;
  }

  ASSERT_EQ(Build(), DS_OK);
  EXPECT_EQ(net_.built, 1);
  ASSERT_EQ(TreeNetworkSyncRound(), DS_OK);
  for (const std::u16string& root : {kT0, kOrg}) {
    uint32_t a = 0, b = 0;
    PartitionRecord pa, pb;
    ASSERT_EQ(Entries(S(net_.a)).resolve(root, &a), kOk);
    ASSERT_EQ(Entries(S(net_.b)).resolve(root, &b), kOk);
    ASSERT_EQ(Partitions(S(net_.a)).byRoot(a, &pa), kOk);
    ASSERT_EQ(Partitions(S(net_.b)).byRoot(b, &pb), kOk);
    std::string differences;
    EXPECT_EQ(ComparePartitionCopies(S(net_.a), pa.id, S(net_.b), pb.id, &differences), kOk);
    EXPECT_EQ(differences, "");
  }
  stores_.clear();
  ASSERT_EQ(TreeNetworkCloseSample(&net_), DS_OK);
  ASSERT_EQ(Build(), DS_OK);
  EXPECT_EQ(net_.built, 0);
}

TEST(SampleNetworkArguments, MissingFieldsAreRefused) {
  TempDir dir;
  std::string local = dir.path() + "/a", others = dir.path() + "/net";
  const char* const l = local.c_str();
  const char* const o = others.c_str();
  struct Case {
    const char* what;
    const char* local;
    const char* others;
    const char* password;
    const char* t1;
    const char* t2;
  } cases[] = {
      {"no local directory", nullptr, o, kAdminPassword, kT1AdminPassword, kT2AdminPassword},
      {"empty local directory", "", o, kAdminPassword, kT1AdminPassword, kT2AdminPassword},
      {"no other directory", l, nullptr, kAdminPassword, kT1AdminPassword, kT2AdminPassword},
      {"no password", l, o, nullptr, kT1AdminPassword, kT2AdminPassword},
      {"empty password", l, o, "", kT1AdminPassword, kT2AdminPassword},
      {"no password of T1", l, o, kAdminPassword, nullptr, kT2AdminPassword},
      {"empty password of T2", l, o, kAdminPassword, kT1AdminPassword, ""},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.what);
    TreeSampleConfig c{};
    c.localDir = k.local;
    c.othersDir = k.others;
    c.adminPassword = k.password;
    c.t1AdminPassword = k.t1;
    c.t2AdminPassword = k.t2;
    TreeSampleNetwork n{};
    EXPECT_EQ(TreeNetworkBuildSample(&c, &n), DS_ERR_BAD_ARGUMENT);
  }
  EXPECT_EQ(TreeNetworkBuildSample(nullptr, nullptr), DS_ERR_BAD_ARGUMENT);
}

// A server directory that holds a tree already is no part of a new network.
TEST(SampleNetworkArguments, AnOccupiedServerDirectoryStopsANewBuild) {
  TempDir dir;
  std::string local = dir.path() + "/a", others = dir.path() + "/net";
  int32_t squatter = OpenServer(others + "/c", nullptr, kAdminPassword);
  ASSERT_GE(squatter, 0);
  TreeServerClose(squatter);
  TreeSampleConfig c = SampleTestConfig(local, others);
  TreeSampleNetwork n{};
  EXPECT_EQ(TreeNetworkBuildSample(&c, &n), kEntryExists);
  int32_t none = -1;
  EXPECT_EQ(TreeServerFind("B", &none), DS_ERR_NO_SUCH_ENTRY);
}

}  // namespace

namespace {

using treestore::kOk;

// A login is its tree's: on a server of another tree it gives no access,
// whoever that tree holds. Each tree's administrator logs in there with his
// own password, not with another tree's.
// C knows A's server object only as an external reference, which says
// nothing of who holds it: a resolution by replica type asks another server
// of the tree for the entry's holders and moves to one of "O=Org".
TEST_F(SampleNetworkTest, AnExternalReferenceResolvesThroughTheEntrysHolders) {
  int32_t c = TKC_NO_CONTEXT;
  ASSERT_EQ(TKCCreateContext(nullptr, &c), DS_OK);
  ASSERT_EQ(TKCConnectToReferral(c, 0, nullptr), DS_OK);
  ASSERT_EQ(ConnectToServer(c, net_.c), DS_OK);
  const std::u16string name = u"." + std::u16string(u"CN=A.") + kOrg;
  EXPECT_EQ(TKCResolveName(c, TKC_RESOLVE_READ, U(name)), DS_OK);
  uint16_t server[TKC_NAME_BYTES / 2] = {0};
  ASSERT_EQ(TKCGetServerName(c, server, sizeof server, nullptr, nullptr), DS_OK);
  const std::u16string reached(reinterpret_cast<const char16_t*>(server));
  EXPECT_TRUE(reached == u"CN=A." + kOrg || reached == u"CN=B." + kOrg)
      << std::string(reached.begin(), reached.end());
  // The master of "O=Org" is B.
  EXPECT_EQ(TKCResolveName(c, TKC_RESOLVE_MASTER, U(name)), DS_OK);
  ASSERT_EQ(TKCGetServerName(c, server, sizeof server, nullptr, nullptr), DS_OK);
  EXPECT_EQ(std::u16string(reinterpret_cast<const char16_t*>(server)), u"CN=B." + kOrg);
  EXPECT_EQ(TKCFreeContext(c), DS_OK);
}

TEST_F(SampleNetworkTest, ALoginOnOneTreeGivesNoAccessOnAnother) {
  std::vector<int32_t> made;
  auto context = [&](const char16_t* base) {
    int32_t c = TKC_NO_CONTEXT;
    EXPECT_EQ(TKCCreateContext(nullptr, &c), DS_OK);
    made.push_back(c);
    EXPECT_EQ(TKCSetContextBaseDN(c, U(base), nullptr), DS_OK);
    EXPECT_EQ(TKCConnectToReferral(c, 0, nullptr), DS_OK);
    return c;
  };
  int32_t home = context(u"." TREE_SAMPLE_T0 ".");
  ASSERT_EQ(TKCResolveName(home, TKC_RESOLVE_LOGIN, U(u"admin.Org")), DS_OK);
  ASSERT_EQ(TKCLogin(home, kAdminPassword), DS_OK);
  for (const char16_t* there : {u".O=TOrg.T=" TREE_SAMPLE_T1 ".", u".O=GOrg.T=" TREE_SAMPLE_T2 "."}) {
    SCOPED_TRACE(std::u16string(there).size());
    EXPECT_EQ(TKCResolveName(home, TKC_RESOLVE_READ, U(there)), DS_OK);
    EXPECT_EQ(TKCAuthenticateConnection(home), TKC_ERR_FAILED_AUTHENTICATION);
  }
  // Back home the login holds.
  EXPECT_EQ(TKCResolveName(home, TKC_RESOLVE_READ, U(u"admin.Org")), DS_OK);
  EXPECT_EQ(TKCAuthenticateConnection(home), DS_OK);

  struct Case {
    const char16_t* base;
    const char16_t* admin;
    const char* password;
    int login;
  } cases[] = {
      {u"." TREE_SAMPLE_T1 ".", u"admin.TOrg", kT1AdminPassword, DS_OK},
      {u"." TREE_SAMPLE_T1 ".", u"admin.TOrg", kAdminPassword, TKC_ERR_FAILED_AUTHENTICATION},
      {u"." TREE_SAMPLE_T2 ".", u"admin.GOrg", kT2AdminPassword, DS_OK},
      {u"." TREE_SAMPLE_T2 ".", u"admin.GOrg", kT1AdminPassword, TKC_ERR_FAILED_AUTHENTICATION},
  };
  for (const Case& t : cases) {
    SCOPED_TRACE(t.password);
    int32_t c = context(t.base);
    ASSERT_EQ(TKCResolveName(c, TKC_RESOLVE_LOGIN, U(t.admin)), DS_OK);
    EXPECT_EQ(TKCLogin(c, t.password), t.login);
  }
  for (int32_t c : made) EXPECT_EQ(TKCFreeContext(c), DS_OK);
}

// A name of another tree resolved from A: with every server of that tree off
// (F is off in the sample, E switched off) it cannot be reached, which is
// not the same as a name nobody holds; a tree no server holds, and a name of
// A's own tree that A does not know, stay "no such entry".
TEST_F(SampleNetworkTest, AnotherTreeWhoseServersAreAllOffIsUnreachable) {
  const struct Case {
    const char* what;
    const char16_t* name;
    int off, on;
  } cases[] = {
      {"the other tree", u"." TREE_SAMPLE_T1 ".", TREE_ERR_UNREACHABLE, DS_OK},
      {"a name in it", u".O=TOrg.T=" TREE_SAMPLE_T1 ".", TREE_ERR_UNREACHABLE, DS_OK},
      {"no tree", u".NOSUCHTREE.", DS_ERR_NO_SUCH_ENTRY, DS_ERR_NO_SUCH_ENTRY},
      {"nothing of A's tree", u".O=Nowhere.T=" TREE_SAMPLE_T0 ".", DS_ERR_NO_SUCH_ENTRY,
       DS_ERR_NO_SUCH_ENTRY},
  };
  ASSERT_EQ(TreeServerSetOnline(net_.f, 0), DS_OK);
  for (const int online : {0, 1}) {
    ASSERT_EQ(TreeServerSetOnline(net_.e, online), DS_OK);
    for (const Case& t : cases) {
      SCOPED_TRACE(std::string(t.what) + (online ? ", E on" : ", E off"));
      int32_t c = TKC_NO_CONTEXT;
      ASSERT_EQ(TKCCreateContext(nullptr, &c), DS_OK);
      ASSERT_EQ(TKCSetContextBaseDN(c, U(u""), nullptr), DS_OK);
      ASSERT_EQ(TKCConnectToReferral(c, 0, nullptr), DS_OK);
      EXPECT_EQ(TKCResolveName(c, TKC_RESOLVE_MASTER, U(t.name)), online ? t.on : t.off);
      EXPECT_EQ(TKCFreeContext(c), DS_OK);
    }
  }
}

// C holds "O=Org" only as a subordinate reference: a login there resolves
// the user through the referral and is verified where he is held, and his
// identity then authenticates on C, which asks a holder every time and
// keeps nothing of him.
TEST_F(SampleNetworkTest, ALoginOnAServerHoldingOnlyAReferenceIsVerifiedWhereTheUserIs) {
  const std::u16string c = u"CN=C.O=Org";
  auto onC = [&](int32_t* context) {
    EXPECT_EQ(TKCCreateContext(nullptr, context), DS_OK);
    EXPECT_EQ(TKCSetContextBaseDN(*context, U(u"." TREE_SAMPLE_T0 "."), nullptr), DS_OK);
    return TKCConnectToServerByName(*context, 0, U(c));
  };
  struct Case {
    const char* what;
    const char16_t* user;
    const char* password;
    int login;
  } cases[] = {
      {"the administrator", u"admin.Org", kAdminPassword, DS_OK},
      {"a user", u"user.Org", kUserPassword, DS_OK},
      {"a wrong password", u"admin.Org", kUserPassword, TKC_ERR_FAILED_AUTHENTICATION},
  };
  for (const Case& t : cases) {
    SCOPED_TRACE(t.what);
    int32_t context = TKC_NO_CONTEXT;
    ASSERT_EQ(onC(&context), DS_OK);
    ASSERT_EQ(TKCNameToID(context, TKC_NAMETOID_PLAIN, U(t.user)), DS_OK);
    EXPECT_EQ(TKCLogin(context, t.password), t.login);
    if (t.login == DS_OK) {
      // Back on C, the identity authenticates there.
      ASSERT_EQ(TKCConnectToServerByName(context, 0, U(c)), DS_OK);
      EXPECT_EQ(TKCAuthenticateConnection(context), DS_OK);
      uint16_t name[TKC_NAME_BYTES / 2] = {};
      ASSERT_EQ(TKCGetServerName(context, name, sizeof name, nullptr, nullptr), DS_OK);
      EXPECT_EQ(std::u16string(reinterpret_cast<const char16_t*>(name)),
                u"CN=C.O=Org.T=" TREE_SAMPLE_T0);
    }
    EXPECT_EQ(TKCFreeContext(context), DS_OK);
  }

  // With both holders of "O=Org" off, C cannot tell the credential good.
  int32_t context = TKC_NO_CONTEXT;
  ASSERT_EQ(onC(&context), DS_OK);
  ASSERT_EQ(TKCNameToID(context, TKC_NAMETOID_PLAIN, U(u"admin.Org")), DS_OK);
  ASSERT_EQ(TKCLogin(context, kAdminPassword), DS_OK);
  ASSERT_EQ(TKCConnectToServerByName(context, 0, U(c)), DS_OK);
  ASSERT_EQ(TreeServerSetOnline(net_.a, 0), DS_OK);
  ASSERT_EQ(TreeServerSetOnline(net_.b, 0), DS_OK);
  EXPECT_EQ(TKCAuthenticateConnection(context), TREE_ERR_UNREACHABLE);
  ASSERT_EQ(TreeServerSetOnline(net_.a, 1), DS_OK);
  ASSERT_EQ(TreeServerSetOnline(net_.b, 1), DS_OK);
  EXPECT_EQ(TKCAuthenticateConnection(context), DS_OK);
  EXPECT_EQ(TKCFreeContext(context), DS_OK);

  // Nothing of the user came to C; the administrator, whom the tree root
  // names, C knows as an external reference only.
  uint32_t id = 0;
  EXPECT_EQ(Entries(S(net_.c)).resolve(u"CN=user." + kOrg, &id), kNoSuchEntry);
  EntryRecord admin;
  ASSERT_EQ(Entries(S(net_.c)).resolve(u"CN=admin." + kOrg, &id), kOk);
  ASSERT_EQ(Entries(S(net_.c)).get(id, &admin), kOk);
  EXPECT_EQ(admin.partition, kPartitionExternal);
}

// A user whom a value of a partition C holds names (an alias on "O=Depot")
// is an external reference there: his login at C, by either resolution, is
// verified where he is held, and his identity then authenticates on C.
TEST_F(SampleNetworkTest, ALoginAtAServerHoldingTheUserAsAReferenceIsVerifiedWhereHeIs) {
  ASSERT_EQ(TreeServerDamage(net_.a, TREE_DAMAGE_ALIAS_CLASS, "CN=Staff.O=Depot.T=" TREE_SAMPLE_T0,
                             "CN=user.O=Org.T=" TREE_SAMPLE_T0),
            DS_OK);
  for (int round = 0; round < 2; ++round) ASSERT_EQ(TreeNetworkSyncRound(), DS_OK);
  for (const char16_t* user : {u"CN=admin.", u"CN=user."}) {
    uint32_t id = 0;
    EntryRecord e;
    ASSERT_EQ(Entries(S(net_.c)).resolve(user + kOrg, &id), kOk);
    ASSERT_EQ(Entries(S(net_.c)).get(id, &e), kOk);
    ASSERT_EQ(e.partition, kPartitionExternal);
  }
  stores_.clear();
  const std::u16string c = u"CN=C.O=Org";
  struct Case {
    const char* what;
    const char16_t* user;
    const char* password;
    bool plain;  // resolved by name alone, not as a login resolves
    int login;
  } cases[] = {
      {"the administrator", u"admin.Org", kAdminPassword, false, DS_OK},
      {"the administrator, by name", u"admin.Org", kAdminPassword, true, DS_OK},
      {"a user, by name", u"user.Org", kUserPassword, true, DS_OK},
      {"a wrong password", u"admin.Org", kUserPassword, false, TKC_ERR_FAILED_AUTHENTICATION},
      {"a wrong password, by name", u"user.Org", kAdminPassword, true,
       TKC_ERR_FAILED_AUTHENTICATION},
  };
  for (const Case& t : cases) {
    SCOPED_TRACE(t.what);
    int32_t context = TKC_NO_CONTEXT;
    ASSERT_EQ(TKCCreateContext(nullptr, &context), DS_OK);
    ASSERT_EQ(TKCSetContextBaseDN(context, U(u"." TREE_SAMPLE_T0 "."), nullptr), DS_OK);
    ASSERT_EQ(TKCConnectToServerByName(context, 0, U(c)), DS_OK);
    ASSERT_EQ(t.plain ? TKCNameToID(context, TKC_NAMETOID_PLAIN, U(t.user))
                      : TKCResolveName(context, TKC_RESOLVE_LOGIN, U(t.user)),
              DS_OK);
    EXPECT_EQ(TKCLogin(context, t.password), t.login);
    if (t.login == DS_OK) {
      ASSERT_EQ(TKCConnectToServerByName(context, 0, U(c)), DS_OK);
      EXPECT_EQ(TKCAuthenticateConnection(context), DS_OK);
    }
    EXPECT_EQ(TKCFreeContext(context), DS_OK);
  }
}

}  // namespace
