/*
 * Writes three stores to disk, runs a server on each and hands tests contexts connected to them.
 * SetUp fills the stores through the storage layer and closes them before the servers open the
 * same directories, then names the local server, opens its agent and registers the addresses. On
 * connects through those same address constants, so the two must stay in step. Contexts collect in
 * `contexts_`, and TearDown frees them before it closes the servers.
 */
#include "network.h"

#include <memory>

#include "tree/agent.h"
#include "treestore/datadir.h"
#include "treestore/entries.h"
#include "treestore/partitions.h"
#include "treestore/schema.h"
#include "treestore/seed.h"
#include "treestore/status.h"
#include "treestore/store.h"

namespace {

struct Holder {
  const char16_t* name;  // relative name under the organisation
  uint32_t type;         // replica type of the root partition
};

// A store with the sample tree and further server objects holding replicas
// of the root partition; SERVER (the seeded one) stays the master.
void MakeStore(const std::string& path, const char16_t* tree, const char* password,
               uint32_t idBase, std::initializer_list<Holder> holders) {
  using namespace treestore;
  // Declared before `store`, so it is destroyed after the store opened on it.
  std::unique_ptr<DataDir> dir;
  ASSERT_EQ(DataDir::open(path, true, &dir), kOk);
  StoreOptions options;
  options.create = true;
  options.idBase = idBase;
  std::unique_ptr<Store> store;
  ASSERT_EQ(Store::open(*dir, "", options, &store), kOk);
  SeedOptions seed;
  seed.treeName = tree;
  seed.adminPassword = password;
  seed.passwordIterations = 1000;
  SeedResult r;
  ASSERT_EQ(SeedSampleTree(*store, seed, &r), kOk);
  uint32_t serverClass = 0;
  ASSERT_EQ(Schema(*store).findByName(true, u"YCP Server", &serverClass), kOk);
  for (const Holder& h : holders) {
    EntryRecord e;
    e.classId = serverClass;
    e.flags = kEntryPresent;
    e.rdn = std::u16string(u"CN=") + h.name;
    // The insert must come first: the replica record below takes its server ID from `e.id`.
    ASSERT_EQ(Entries(*store).insertChild(r.organisation, &e), kOk);
    ReplicaRecord replica;
    replica.partition = r.partition;
    replica.server = e.id;
    replica.type = h.type;
    // Every holder gets this same number; the lists passed in this fixture have at most one
    // holder, so no two share it.
    replica.number = 2;
    ASSERT_EQ(Partitions(*store).setReplica(replica), kOk);
  }
  store->close();
}

// The handle starts at -1, which SetUp's range checks and TearDown both take as not opened.
int32_t Open(const std::string& path, const char* serverName) {
  TreeServerConfig config{};
  config.dataDir = path.c_str();
  config.serverName = serverName;
  int32_t server = -1;
  EXPECT_EQ(TreeServerOpen(&config, &server, nullptr), DS_OK);
  return server;
}

}  // namespace

void NetTest::SetUp() {
  // A and B are seeded separately with the same tree and holder but different ID bases, so an
  // entry's ID on one server does not serve on the other.
  MakeStore(dir_.path() + "/a", u"TREE1", kTree1Password, 0x10000, {{u"B", 1}});
  MakeStore(dir_.path() + "/b", u"TREE1", kTree1Password, 0x20000, {{u"B", 1}});
  MakeStore(dir_.path() + "/c", u"TREE2", kTree2Password, 0x30000, {});
  a_ = Open(dir_.path() + "/a", "CN=SERVER.O=org.T=TREE1");
  b_ = Open(dir_.path() + "/b", "CN=B.O=org.T=TREE1");
  c_ = Open(dir_.path() + "/c", "CN=SERVER.O=org.T=TREE2");
  ASSERT_GE(a_, 0);
  ASSERT_GE(b_, 0);
  ASSERT_GE(c_, 0);
  ASSERT_EQ(TreeServerSetLocal(a_), DS_OK);
  ASSERT_EQ(DDSOpenLocalAgent(), DS_OK);
  ASSERT_EQ(TreeServerAddAddress(a_, 9, 6, kTcpA.data()), DS_OK);
  ASSERT_EQ(TreeServerAddAddress(b_, 9, 6, kTcpB.data()), DS_OK);
  ASSERT_EQ(TreeServerAddAddress(c_, 0, 12, kQtxC.data()), DS_OK);
}

void NetTest::TearDown() {
  for (int32_t c : contexts_) TKCFreeContext(c);
  uint32_t state = 0;
  DDSGetLocalAgentInfo(&state, nullptr);
  // The agent may not be open here, for example when SetUp stopped early, so its state is asked
  // first.
  if (state == DDS_AGENT_STATE_OPEN) DDSCloseLocalAgent();
  for (int32_t s : {b_, c_, a_})
    if (s >= 0) TreeServerClose(s);
}

// Leaves the context unconnected; On adds the connection.
int32_t NetTest::Fresh() {
  int32_t c = TKC_NO_CONTEXT;
  EXPECT_EQ(TKCCreateContext(nullptr, &c), DS_OK);
  contexts_.push_back(c);
  EXPECT_EQ(TKCSetContextBaseDN(c, U(u""), nullptr), DS_OK);
  return c;
}

// A handle that is none of the three servers gives back an unconnected context without a failure.
int32_t NetTest::On(int32_t server) {
  int32_t c = Fresh();
  if (server == a_) EXPECT_EQ(TKCConnectToAddress(c, 0, 9, 6, kTcpA.data()), DS_OK);
  if (server == b_) EXPECT_EQ(TKCConnectToAddress(c, 0, 9, 6, kTcpB.data()), DS_OK);
  if (server == c_) EXPECT_EQ(TKCConnectToAddress(c, 0, 0, 12, kQtxC.data()), DS_OK);
  return c;
}
