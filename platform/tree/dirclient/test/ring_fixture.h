// The ring network of the synchronisation tests: the tree "RING" held by A
// (the local server, master), B (read/write) and C (read-only). A's store is
// seeded and B's and C's receive it by one store-level sync before the
// servers open; each names "admin.org" its administrator, and "user.org" is a
// plain user. Tests change and read the stores through connections of
// their own (S, dropped with Drop) while the servers are idle.
#pragma once
#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <memory>
#include <string>

#include "fixture.h"
#include "tree/agent.h"
#include "tree/cia.h"
#include "treestore/compare.h"
#include "treestore/datadir.h"
#include "treestore/entries.h"
#include "treestore/partitions.h"
#include "treestore/schema.h"
#include "treestore/seed.h"
#include "treestore/status.h"
#include "treestore/store.h"
#include "treestore/sync.h"
#include "treestore/syntax.h"
#include "treestore/values.h"

namespace ringtest {

using treestore::DataDir;
using treestore::EncodeString;
using treestore::Entries;
using treestore::EntryRecord;
using treestore::kEntryPresent;
using treestore::kOk;
using treestore::Partitions;
using treestore::PartitionStatus;
using treestore::ReplicaRecord;
using treestore::Schema;
using treestore::SeedOptions;
using treestore::SeedResult;
using treestore::Store;
using treestore::StoreOptions;
using treestore::SyncReport;
using treestore::ValueRecord;
using treestore::Values;

inline const char* const kNames[3] = {"CN=A.O=org.T=RING", "CN=B.O=org.T=RING", "CN=C.O=org.T=RING"};
inline const std::u16string kOrg = u"O=org.T=RING";

// The stores of a ring of three servers: A's (stores[0]) seeded with the
// tree `tree` and its organisation "O=org", master of the root; B's and C's
// empty replicas of that root (read/write, read-only), named in A's ring.
// `more` adds to A what B and C then receive with the root partition, by one
// store-level sync; each of B's and C's stores names its own server object.
inline void SeedRingStores(std::unique_ptr<Store> (&stores)[3], const std::u16string& tree,
                           const char* adminPassword, const char* userPassword,
                           const std::function<void(Store&, const SeedResult&)>& more = nullptr) {
  Store& a = *stores[0];
  SeedOptions seed;
  seed.treeName = tree;
  seed.serverName = u"A";
  seed.adminPassword = adminPassword;
  if (userPassword) seed.userPassword = userPassword;
  seed.passwordIterations = 1000;
  SeedResult r;
  ASSERT_EQ(SeedSampleTree(a, seed, &r), kOk);
  EntryRecord root;
  ASSERT_EQ(Entries(a).get(r.treeRoot, &root), kOk);
  for (int i = 1; i < 3; ++i) {
    Store& s = *stores[i];
    ASSERT_EQ(SeedSchema(s), kOk);
    // An empty replica: the tree root of A's creation stamp, rooting a partition.
    uint32_t replicaPartition = 0;
    ASSERT_EQ(PlantTreeRootReplica(s, root, &replicaPartition), kOk);
    EntryRecord server;
    ASSERT_EQ(Schema(a).findByName(true, u"YCP Server", &server.classId), kOk);
    server.rdn = i == 1 ? u"CN=B" : u"CN=C";
    server.flags = kEntryPresent;
    ASSERT_EQ(Entries(a).insertChild(r.organisation, &server), kOk);
    ReplicaRecord ring{r.partition, server.id, uint32_t(i), 0, uint32_t(i + 1), 0, {}};
    ASSERT_EQ(Partitions(a).setReplica(ring), kOk);
  }
  if (more) {
    more(a, r);
    if (::testing::Test::HasFatalFailure()) return;
  }
  for (int i = 1; i < 3; ++i) {
    SyncReport report;
    ASSERT_EQ(SyncPartition(a, r.partition, *stores[i], &report), kOk);
    uint32_t self = 0;
    std::u16string name = (i == 1 ? u"CN=B.O=org.T=" : u"CN=C.O=org.T=") + tree;
    ASSERT_EQ(Entries(*stores[i]).resolve(name, &self), kOk);
    ASSERT_EQ(stores[i]->setLocalServer(self), kOk);
  }
}

class RingTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The stores are seeded once per process and copied for each case: a
    // seed takes far longer under the sanitizers, and every case still
    // starts from the same untouched stores.
    static TempDir seeded;  // removed when the process ends
    static bool made = false;
    if (!made) {
      Seed(seeded.path());
      if (HasFatalFailure()) return;
      made = true;
    }
    for (int i = 0; i < 3; ++i) {
      std::error_code ec;
      std::filesystem::copy(seeded.path() + "/" + char('a' + i), Path(i),
                            std::filesystem::copy_options::recursive, ec);
      ASSERT_FALSE(ec) << ec.message();
      ASSERT_EQ(DataDir::open(Path(i), false, &dirs_[i]), kOk);
    }
    for (int i = 0; i < 3; ++i) {
      TreeServerConfig config{};
      std::string path = Path(i);
      config.dataDir = path.c_str();
      config.serverName = kNames[i];
      config.adminName = "admin.org";
      ASSERT_EQ(TreeServerOpen(&config, &servers_[i], nullptr), DS_OK);
    }
    ASSERT_EQ(TreeServerSetLocal(servers_[0]), DS_OK);
    ASSERT_EQ(DDSOpenLocalAgent(), DS_OK);
    ASSERT_EQ(TreeNetworkClearSyncLog(), DS_OK);
  }
  void TearDown() override {
    for (auto& s : stores_) s.reset();
    uint32_t state = 0;
    DDSGetLocalAgentInfo(&state, nullptr);
    if (state == DDS_AGENT_STATE_OPEN) DDSCloseLocalAgent();
    for (int i : {2, 1, 0})
      if (servers_[i] >= 0) TreeServerClose(servers_[i]);
  }

  // Seeds the three stores in the folders a, b and c below `root`.
  static void Seed(const std::string& root) {
    std::unique_ptr<DataDir> dirs[3];
    std::unique_ptr<Store> stores[3];
    for (int i = 0; i < 3; ++i) {
      ASSERT_EQ(DataDir::open(root + "/" + char('a' + i), true, &dirs[i]), kOk);
      StoreOptions o;
      o.create = true;
      o.idBase = 0x10000u * uint32_t(i + 1);
      ASSERT_EQ(Store::open(*dirs[i], "", o, &stores[i]), kOk);
    }
    SeedRingStores(stores, u"RING", "ring-Secret", "ring-User");
  }

  std::string Path(int i) const { return dir_.path() + "/" + char('a' + i); }
  // The test's own connection to server i's store (kept until Drop).
  Store& S(int i) {
    if (!stores_[i]) {
      StoreOptions o;
      EXPECT_EQ(Store::open(*dirs_[i], "", o, &stores_[i]), kOk);
    }
    return *stores_[i];
  }
  void Drop() {
    for (auto& s : stores_) s.reset();
  }
  uint32_t Id(int i, const std::u16string& dn) {
    uint32_t id = 0;
    EXPECT_EQ(Entries(S(i)).resolve(dn, &id), kOk) << i;
    return id;
  }
  uint32_t Partition(int i) {
    EntryRecord e;
    EXPECT_EQ(Entries(S(i)).get(Id(i, u"T=RING"), &e), kOk);
    return e.partition;
  }
  uint32_t Attr(int i, const char16_t* name) {
    uint32_t id = 0;
    EXPECT_EQ(Schema(S(i)).findByName(false, name, &id), kOk);
    return id;
  }
  void AddDescription(int i, const std::u16string& text) {
    ValueRecord v;
    v.entry = Id(i, kOrg);
    v.attr = Attr(i, u"Description");
    v.data = EncodeString(text);
    ASSERT_EQ(Values(S(i)).insert(&v), kOk);
  }
  std::vector<ValueRecord> Descriptions(int i) {
    std::vector<ValueRecord> out;
    ValueRecord v;
    int st = Values(S(i)).firstOf(Id(i, kOrg), Attr(i, u"Description"), &v);
    for (; st == kOk; st = Values(S(i)).next(v, &v)) out.push_back(v);
    return out;
  }
  // Server i's "Partition Status" for the partner named `partner`.
  bool StatusFor(int i, const std::u16string& partner, PartitionStatus* out) {
    std::vector<PartitionStatus> all;
    EXPECT_EQ(ReadPartitionStatus(S(i), Partition(i), &all), kOk);
    for (const PartitionStatus& s : all)
      if (s.server == partner) {
        *out = s;
        return true;
      }
    return false;
  }
  // The value of server `to` matches server `from`'s, stamps included.
  void ExpectSameDescriptions(int from, int to) {
    std::vector<ValueRecord> a = Descriptions(from), b = Descriptions(to);
    ASSERT_EQ(a.size(), b.size()) << from << " -> " << to;
    for (size_t k = 0; k < a.size(); ++k) {
      EXPECT_EQ(a[k].cts, b[k].cts);
      EXPECT_EQ(a[k].mts, b[k].mts);
      EXPECT_EQ(a[k].data, b[k].data);
    }
  }

  // What differs between servers i's and j's copies of the root partition.
  std::string Differences(int i, int j) {
    std::string out;
    EXPECT_EQ(ComparePartitionCopies(S(i), Partition(i), S(j), Partition(j), &out), kOk);
    return out;
  }

  TempDir dir_;
  std::unique_ptr<DataDir> dirs_[3];
  std::unique_ptr<Store> stores_[3];
  int32_t servers_[3] = {-1, -1, -1};
};

inline const std::u16string kB = u"CN=B.O=org.T=RING", kC = u"CN=C.O=org.T=RING";

// A context on A (the local server) with the toolbox's flags and the ring's
// base name, logged in as `user` (null: not logged in); it goes into *owned.
inline int32_t RingContext(std::vector<int32_t>* owned, const char16_t* user = nullptr,
                           const char* password = nullptr) {
  int32_t c = TKC_NO_CONTEXT;
  EXPECT_EQ(TKCCreateContext(nullptr, &c), DS_OK);
  owned->push_back(c);
  EXPECT_EQ(TKCSetContextFlags(c, TKC_FLAGS_TOOLBOX, 0), DS_OK);
  EXPECT_EQ(TKCSetContextBaseDN(c, U(u".RING."), nullptr), DS_OK);
  EXPECT_EQ(TKCConnectToReferral(c, 0, nullptr), DS_OK);
  if (user) {
    EXPECT_EQ(TKCResolveName(c, TKC_RESOLVE_LOGIN, U(user)), DS_OK);
    EXPECT_EQ(TKCLogin(c, password), DS_OK);
  }
  return c;
}

class ScheduleTest : public RingTest {
 protected:
  void SetUp() override {
    RingTest::SetUp();
    ASSERT_EQ(DDSLoginCIA(0x5183, 85, &module_, &version_, &cia_), DS_OK);
  }
  void TearDown() override {
    if (cia_) cia_->logout(&module_);
    RingTest::TearDown();
  }
  std::vector<TreeSyncLogItem> Log() {
    TreeSyncLogItem items[16];
    uint32_t count = 0;
    EXPECT_EQ(TreeNetworkGetSyncLog(0, 16, items, &count), DS_OK);
    return std::vector<TreeSyncLogItem>(items, items + count);
  }

  int module_ = 0;  // its address is the module handle
  uint32_t version_ = 0;
  CIAStructure* cia_ = nullptr;
};

}  // namespace ringtest
