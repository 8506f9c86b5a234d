// Partition operations between running servers: a replica added, its type
// changed, removed, a partition split, each over synchronisation rounds;
// DS_ERR_BUSY while one is under way; an abort puts the partition back.
//
// The tree "OPS" is held by A (the local server, master), B (read/write)
// and C (read-only), as the ring test builds it. The tests read the stores
// through connections of their own while the servers are idle.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <map>
#include <set>
#include <memory>
#include <string>
#include <tuple>

#include "fixture.h"
#include "contexts.h"
#include "registry.h"
#include "ring_fixture.h"
#include "server.h"
#include "tree/agent.h"
#include "tree/cia.h"
#include "treestore/datadir.h"
#include "treestore/entries.h"
#include "treestore/partitions.h"
#include "treestore/schema.h"
#include "treestore/seed.h"
#include "treestore/status.h"
#include "treestore/ring.h"
#include "treestore/store.h"
#include "treestore/sync.h"
#include "treestore/syntax.h"
#include "treestore/values.h"
#include "verbs.h"

namespace {

using treestore::DataDir;
using treestore::EncodeString;
using treestore::Entries;
using treestore::EntryRecord;
using treestore::kEntryPartitionRoot;
using treestore::kEntryPresent;
using treestore::kNicknameReplica;
using treestore::kNoSuchAttribute;
using treestore::kNoSuchEntry;
using treestore::kOk;
using treestore::kPartitionExternal;
using treestore::kValuePresent;
using treestore::PartitionRecord;
using treestore::Partitions;
using treestore::ReplicaRecord;
using treestore::Schema;
using treestore::SeedResult;
using treestore::Store;
using treestore::StoreOptions;
using treestore::TimeStamp;
using treestore::ValueRecord;
using treestore::Values;

const char* const kNarrowServer[3] = {"CN=A.O=org.T=OPS", "CN=B.O=org.T=OPS", "CN=C.O=org.T=OPS"};
const std::u16string kServer[3] = {u"CN=A.O=org.T=OPS", u"CN=B.O=org.T=OPS", u"CN=C.O=org.T=OPS"};
const std::u16string kRoot = u"T=OPS";
const std::string kAddress[3] = {std::string("\x02\x0c\x0a\x00\x01\x01", 6),
                                 std::string("\x02\x0c\x0a\x00\x01\x02", 6),
                                 std::string("\x02\x0c\x0a\x00\x01\x03", 6)};
constexpr char kPassword[] = "ops-Secret";

struct Held {
  uint32_t type = 0, state = 0, remoteId = 0;
};

class OpsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::unique_ptr<Store> stores[3];
    for (int i = 0; i < 3; ++i) {
      ASSERT_EQ(DataDir::open(Path(i), true, &dirs_[i]), kOk);
      StoreOptions o;
      o.create = true;
      o.idBase = 0x10000u * uint32_t(i + 1);
      ASSERT_EQ(Store::open(*dirs_[i], "", o, &stores[i]), kOk);
    }
    // A container for the split, held by the whole ring.
    ringtest::SeedRingStores(stores, u"OPS", kPassword, nullptr,
                             [](Store& a, const SeedResult& r) {
                               EntryRecord unit;
                               ASSERT_EQ(Schema(a).findByName(true, u"Organizational Unit",
                                                              &unit.classId),
                                         kOk);
                               unit.rdn = u"OU=Sales";
                               unit.flags = kEntryPresent;
                               ASSERT_EQ(Entries(a).insertChild(r.organisation, &unit), kOk);
                               EntryRecord person;
                               ASSERT_EQ(Schema(a).findByName(true, u"User", &person.classId),
                                         kOk);
                               person.rdn = u"CN=seller";
                               person.flags = kEntryPresent;
                               ASSERT_EQ(Entries(a).insertChild(unit.id, &person), kOk);
                             });
    if (HasFatalFailure()) return;
    for (auto& s : stores) s.reset();
    for (int i = 0; i < 3; ++i) {
      TreeServerConfig config{};
      std::string path = Path(i);
      config.dataDir = path.c_str();
      config.serverName = kNarrowServer[i];
      config.adminName = "admin.org";
      ASSERT_EQ(TreeServerOpen(&config, &servers_[i], nullptr), DS_OK);
      ASSERT_EQ(TreeServerAddAddress(servers_[i], 9, 6, kAddress[i].data()), DS_OK);
    }
    ASSERT_EQ(TreeServerSetLocal(servers_[0]), DS_OK);
    ASSERT_EQ(DDSOpenLocalAgent(), DS_OK);
  }
  void TearDown() override {
    for (int32_t c : contexts_) TKCFreeContext(c);
    uint32_t state = 0;
    DDSGetLocalAgentInfo(&state, nullptr);
    if (state == DDS_AGENT_STATE_OPEN) DDSCloseLocalAgent();
    for (int i : {2, 1, 0})
      if (servers_[i] >= 0) TreeServerClose(servers_[i]);
  }

  std::string Path(int i) const { return dir_.path() + "/" + char('a' + i); }

  // Runs f on a connection of the test's own to server i's store.
  template <typename F>
  void OnStore(int i, F&& f) {
    std::unique_ptr<Store> s;
    StoreOptions o;
    ASSERT_EQ(Store::open(*dirs_[i], "", o, &s), kOk);
    f(*s);
  }
  uint32_t Id(int i, const std::u16string& dn) {
    uint32_t id = 0;
    OnStore(i, [&](Store& s) { EXPECT_EQ(Entries(s).resolve(dn, &id), kOk) << i; });
    return id;
  }
  // Server i's copy of the ring of the partition rooted at `root`: each
  // server's type, state and remote ID by its full name.
  std::map<std::u16string, Held> Ring(int i, const std::u16string& root = kRoot) {
    std::map<std::u16string, Held> out;
    OnStore(i, [&](Store& s) {
      uint32_t id = 0;
      ASSERT_EQ(Entries(s).resolve(root, &id), kOk);
      PartitionRecord p;
      ASSERT_EQ(Partitions(s).byRoot(id, &p), kOk) << i;
      std::vector<ReplicaRecord> ring;
      ASSERT_EQ(Partitions(s).replicas(p.id, &ring), kOk);
      for (const ReplicaRecord& r : ring) {
        std::u16string name;
        ASSERT_EQ(Entries(s).distinguishedName(r.server, &name), kOk);
        out[name] = Held{r.type, r.state, r.remoteId};
      }
    });
    return out;
  }
  // The type of server i's own partition record of the root, or -1 when it
  // holds none.
  int RecordType(int i, const std::u16string& root = kRoot) {
    int type = -1;
    OnStore(i, [&](Store& s) {
      uint32_t id = 0;
      if (Entries(s).resolve(root, &id)) return;
      PartitionRecord p;
      if (Partitions(s).byRoot(id, &p) == kOk) type = int(p.type);
    });
    return type;
  }
  // A context on server i, logged in as the administrator and resolved to
  // the tree root.
  int32_t Admin(int i) {
    int32_t c = TKC_NO_CONTEXT;
    EXPECT_EQ(TKCCreateContext(nullptr, &c), DS_OK);
    contexts_.push_back(c);
    EXPECT_EQ(TKCSetContextBaseDN(c, U(u".OPS."), nullptr), DS_OK);
    EXPECT_EQ(TKCConnectToAddress(c, 0, 9, 6, kAddress[i].data()), DS_OK);
    EXPECT_EQ(TKCResolveName(c, TKC_RESOLVE_READ, U(u"admin.org")), DS_OK);
    EXPECT_EQ(TKCLogin(c, kPassword), DS_OK);
    EXPECT_EQ(TKCSetContextEntryID(c, Id(i, kRoot)), DS_OK);
    return c;
  }
  // Verb 25 or 31 as the callers lay it out: 0, 0, root ID, type, the
  // server's name as a wire string.
  static std::string ReplicaRequest(uint32_t root, uint32_t type, const std::u16string& server) {
    dirclient::Writer w;
    w.u32(0).u32(0).u32(root).u32(type).text(server);
    dirclient::Bytes b = w.take();
    return std::string(b.begin(), b.end());
  }
  int Replica(int32_t c, uint32_t verb, uint32_t type, const std::u16string& server) {
    std::string request = ReplicaRequest(Id(0, kRoot), type, server);
    return TKCRequest(c, verb, uint32_t(request.size()), request.data(), 0, nullptr, nullptr);
  }
  static bool Same(const std::map<std::u16string, Held>& a,
                   const std::map<std::u16string, Held>& b) {
    if (a.size() != b.size()) return false;
    for (auto& [name, held] : a) {
      auto it = b.find(name);
      if (it == b.end() || it->second.type != held.type || it->second.state != held.state)
        return false;
    }
    return true;
  }
  bool UnderWay() {
    uint32_t kind = 0, steps = 0;
    return TreeNetworkOperationState(servers_[0], U(kRoot), &kind, &steps) == DS_OK;
  }

  TempDir dir_;
  std::unique_ptr<DataDir> dirs_[3];
  int32_t servers_[3] = {-1, -1, -1};
  std::vector<int32_t> contexts_;
};

TEST_F(OpsTest, ANewMasterDemotesTheOldOneInEveryRingCopy) {
  int32_t c = Admin(0);
  // The name as agent slot 96 writes it: untyped.
  ASSERT_EQ(Replica(c, 31, 0, u"B.org.OPS"), DS_OK);
  EXPECT_TRUE(UnderWay());
  // Meanwhile the partition takes no other operation, on any server.
  EXPECT_EQ(Replica(c, 31, 2, kServer[1]), DS_ERR_BUSY);
  EXPECT_EQ(TKCRemoveReplica(c, 0, U(kServer[2])), DS_ERR_BUSY);
  EXPECT_EQ(Ring(0)[kServer[0]].type, 0u);

  EXPECT_EQ(TreeNetworkSyncRound(), DS_OK);
  EXPECT_EQ(TreeNetworkSyncRound(), DS_OK);
  EXPECT_FALSE(UnderWay());
  for (int i = 0; i < 3; ++i) {
    SCOPED_TRACE(i);
    std::map<std::u16string, Held> ring = Ring(i);
    EXPECT_EQ(ring[kServer[0]].type, 1u);
    EXPECT_EQ(ring[kServer[1]].type, 0u);
    EXPECT_EQ(ring[kServer[2]].type, 2u);
  }
  EXPECT_EQ(RecordType(0), 1);
  EXPECT_EQ(RecordType(1), 0);
  // A is no master any more: it takes no operation of the partition.
  EXPECT_EQ(Replica(c, 31, 2, kServer[2]), TREE_ERR_ILLEGAL_REPLICA_TYPE);
}

// C removed, then added back as each type a new replica may have: new
// after one round, on after the next, with C's copy filled by the syncs.
TEST_F(OpsTest, ARemovedReplicaLeavesEveryRingAndAnAddedOneTurnsOn) {
  int32_t c = Admin(0);
  for (uint32_t type : {1u, 4u, 5u}) {
    SCOPED_TRACE(type);
    ASSERT_EQ(TKCRemoveReplica(c, 0, U(kServer[2])), DS_OK);
    EXPECT_EQ(TreeNetworkSyncRound(), DS_OK);
    EXPECT_FALSE(UnderWay());
    for (int i = 0; i < 2; ++i) {
      std::map<std::u16string, Held> ring = Ring(i);
      EXPECT_EQ(ring.count(kServer[2]), 0u) << i;
      EXPECT_EQ(ring.size(), 2u) << i;
    }
    // C keeps the root's name only.
    EXPECT_EQ(RecordType(2), -1);
    EXPECT_EQ(TreeNetworkSyncRound(), DS_OK);
    EXPECT_EQ(Ring(1).count(kServer[2]), 0u);

    ASSERT_EQ(Replica(c, 25, type, kServer[2]), DS_OK);
    EXPECT_EQ(TreeNetworkSyncRound(), DS_OK);
    EXPECT_TRUE(UnderWay());
    EXPECT_EQ(Ring(0)[kServer[2]].state, 1u);
    EXPECT_NE(Id(2, u"CN=seller.OU=Sales.O=org.T=OPS"), 0u);
    EXPECT_EQ(TreeNetworkSyncRound(), DS_OK);
    EXPECT_FALSE(UnderWay());
    for (int i = 0; i < 3; ++i) {
      SCOPED_TRACE(i);
      std::map<std::u16string, Held> ring = Ring(i);
      EXPECT_EQ(ring[kServer[2]].type, type);
      EXPECT_EQ(ring[kServer[2]].state, 0u);
      EXPECT_EQ(ring[kServer[2]].remoteId, Id(2, kRoot));
    }
    EXPECT_EQ(RecordType(2), int(type));
  }
}

TEST_F(OpsTest, ASplitChildIsAPartitionRootOnEveryServerOfTheRing) {
  const std::u16string sales = u"OU=Sales.O=org.T=OPS";
  int32_t c = Admin(0);
  ASSERT_EQ(TKCSplitPartition(c, Id(0, sales)), DS_OK);
  EXPECT_EQ(TKCSplitPartition(c, Id(0, sales)), DS_ERR_BUSY);
  // C is off for the first round: the split waits for it.
  ASSERT_EQ(TreeServerSetOnline(servers_[2], 0), DS_OK);
  TreeNetworkSyncRound();
  EXPECT_TRUE(UnderWay());
  EXPECT_EQ(RecordType(2, sales), -1);
  ASSERT_EQ(TreeServerSetOnline(servers_[2], 1), DS_OK);
  EXPECT_EQ(TreeNetworkSyncRound(), DS_OK);
  EXPECT_FALSE(UnderWay());
  for (int i = 0; i < 3; ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(RecordType(i, sales), i == 0 ? 0 : i);
    OnStore(i, [&](Store& s) {
      uint32_t unit = 0, person = 0;
      ASSERT_EQ(Entries(s).resolve(sales, &unit), kOk);
      ASSERT_EQ(Entries(s).resolve(u"CN=seller." + sales, &person), kOk);
      EntryRecord u, p;
      ASSERT_EQ(Entries(s).get(unit, &u), kOk);
      ASSERT_EQ(Entries(s).get(person, &p), kOk);
      EXPECT_TRUE(u.flags & kEntryPartitionRoot);
      EXPECT_EQ(p.partition, u.partition);
    });
    // Each value names its server's own ID of the new root; C's, out of
    // reach when A and B split, came with the master's last step.
    std::map<std::u16string, Held> ring = Ring(i, sales);
    EXPECT_EQ(ring.size(), 3u);
    for (int j = 0; j < 3; ++j) EXPECT_EQ(ring[kServer[j]].remoteId, Id(j, sales)) << j;
  }
  // The entry roots a partition now: no second split.
  EXPECT_EQ(TKCSplitPartition(c, Id(0, sales)), TREE_ERR_PARTITION_EXISTS);
}

TEST_F(OpsTest, AnAbortPutsThePartitionBackAsItWas) {
  const std::u16string sales = u"OU=Sales.O=org.T=OPS";
  // Each runs one round with a server of the ring off, so it is half done.
  struct Case {
    const char* what;
    std::function<int(int32_t)> start;
    int off;
  } cases[] = {
      {"type change", [&](int32_t c) { return Replica(c, 31, 0, kServer[2]); }, 2},
      {"removal", [&](int32_t c) { return TKCRemoveReplica(c, 0, U(kServer[1])); }, 1},
      {"split", [&](int32_t c) { return TKCSplitPartition(c, Id(0, sales)); }, 2},
  };
  std::map<std::u16string, Held> before = Ring(0);
  for (const Case& k : cases) {
    SCOPED_TRACE(k.what);
    int32_t c = Admin(0);
    ASSERT_EQ(k.start(c), DS_OK);
    ASSERT_EQ(TreeServerSetOnline(servers_[k.off], 0), DS_OK);
    TreeNetworkSyncRound();
    ASSERT_EQ(TreeServerSetOnline(servers_[k.off], 1), DS_OK);
    ASSERT_TRUE(UnderWay());
    EXPECT_TRUE(!Same(Ring(0), before) || RecordType(0, sales) != -1);
    // Any server of the ring ends it: the one that was not off.
    int32_t other = Admin(3 - k.off);
    EXPECT_EQ(TKCAbortPartitionOperation(other, 0), DS_OK);
    EXPECT_FALSE(UnderWay());
    EXPECT_EQ(TKCAbortPartitionOperation(other, 0), TREE_ERR_NOTHING_TO_ABORT);
    EXPECT_TRUE(Same(Ring(0), before));
    EXPECT_EQ(RecordType(0), 0);
    EXPECT_EQ(RecordType(0, sales), -1);
    EXPECT_EQ(RecordType(1, sales), -1);
    // The next rounds carry the master's ring as it was.
    EXPECT_EQ(TreeNetworkSyncRound(), DS_OK);
    EXPECT_EQ(Ring(2)[kServer[2]].type, 2u);
    EXPECT_EQ(Ring(1)[kServer[0]].type, 0u);
  }
}

TEST_F(OpsTest, RefusedRequestsChangeNothing) {
  int32_t c = Admin(0);
  uint32_t root = Id(0, kRoot);
  std::string good = ReplicaRequest(root, 1, kServer[2]);
  std::string overlong = good;
  uint32_t length = 0;
  std::memcpy(&length, overlong.data() + 16, 4);
  length += 2;
  std::memcpy(overlong.data() + 16, &length, 4);
  std::string unterminated = good.substr(0, good.size() - 2);
  std::memcpy(unterminated.data() + 16, &(length = uint32_t(unterminated.size() - 20)), 4);
  std::string version = good;
  version[0] = 1;
  struct Case {
    const char* what;
    uint32_t verb;
    std::string request;
    int expected;
  } cases[] = {
      {"trailing byte", 25, good + std::string(1, '\0'), DS_ERR_INVALID},
      {"trailing byte, type change", 31, ReplicaRequest(root, 0, kServer[1]) + "x", DS_ERR_INVALID},
      {"overlong count", 25, overlong, DS_ERR_INVALID},
      {"name without its end", 25, unterminated, DS_ERR_INVALID},
      {"short", 25, good.substr(0, 12), DS_ERR_INVALID},
      {"version", 25, version, DS_ERR_INVALID},
      {"add a subordinate reference", 25, ReplicaRequest(root, 3, kServer[2]), TREE_ERR_ILLEGAL_REPLICA_TYPE},
      {"add a type above sparse read", 25, ReplicaRequest(root, 6, kServer[2]), TREE_ERR_ILLEGAL_REPLICA_TYPE},
      {"add a second master", 25, ReplicaRequest(root, 0, kServer[2]), TREE_ERR_ILLEGAL_REPLICA_TYPE},
      {"add a holder again", 25, ReplicaRequest(root, 1, kServer[2]), TREE_ERR_REPLICA_EXISTS},
      {"demote the master alone", 31, ReplicaRequest(root, 1, kServer[0]), TREE_ERR_CRUCIAL_REPLICA},
      {"no partition root", 25, ReplicaRequest(Id(0, u"O=org.T=OPS"), 1, kServer[2]),
       TREE_ERR_NOT_PARTITION_ROOT},
      {"unknown server", 31, ReplicaRequest(root, 1, u"CN=Z.O=org.T=OPS"), DS_ERR_NO_SUCH_ENTRY},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.what);
    EXPECT_EQ(TKCRequest(c, k.verb, uint32_t(k.request.size()), k.request.data(), 0, nullptr,
                         nullptr),
              k.expected);
    EXPECT_FALSE(UnderWay());
  }
  EXPECT_EQ(TKCRemoveReplica(c, 0, U(kServer[0])), TREE_ERR_CRUCIAL_REPLICA);
  EXPECT_EQ(TKCRemoveReplica(c, 1, U(kServer[1])), DS_ERR_INVALID);
  EXPECT_EQ(TKCAbortPartitionOperation(c, 0), TREE_ERR_NOTHING_TO_ABORT);
  EXPECT_FALSE(UnderWay());
  EXPECT_EQ(TreeNetworkSyncRound(), DS_OK);
  std::map<std::u16string, Held> ring = Ring(0);
  EXPECT_EQ(ring.size(), 3u);
  EXPECT_EQ(ring[kServer[0]].type, 0u);
  EXPECT_EQ(ring[kServer[1]].type, 1u);
  EXPECT_EQ(ring[kServer[2]].type, 2u);
}

// The client calls' requests, handed to the master's handler with a byte
// too many, cut short or with a name longer than the bytes: refused, and no
// operation starts.
TEST_F(OpsTest, MalformedOperationRequestsChangeNothing) {
  using dirclient::Writer;
  int32_t c = Admin(0);
  uint32_t connection = dirclient::FindContext(c)->connection;
  std::shared_ptr<dirclient::DirServer> master = dirclient::FindServer(servers_[0]);
  ASSERT_TRUE(master);
  uint32_t root = Id(0, kRoot), sales = Id(0, u"OU=Sales.O=org.T=OPS");
  dirclient::Bytes remove = Writer().u32(connection).u32(root).u32(0).text(kServer[2]).take();
  dirclient::Bytes overlong = remove;
  overlong[12] = char(overlong[12] + 2);  // the name's byte count
  struct Case {
    const char* what;
    uint32_t request;
    dirclient::Bytes bytes;
  } cases[] = {
      {"remove, trailing byte", dirclient::kRemoveReplica, remove},
      {"remove, overlong count", dirclient::kRemoveReplica, overlong},
      {"remove, cut short", dirclient::kRemoveReplica,
       dirclient::Bytes(remove.begin(), remove.end() - 3)},
      {"split, trailing byte", dirclient::kSplitPartition,
       Writer().u32(connection).u32(sales).u32(0).take()},
      {"split, cut short", dirclient::kSplitPartition, Writer().u32(connection).take()},
      {"abort, trailing byte", dirclient::kAbortOperation,
       Writer().u32(connection).u32(root).u32(0).u32(0).take()},
  };
  cases[0].bytes.push_back(0);
  for (const Case& k : cases) {
    SCOPED_TRACE(k.what);
    dirclient::Bytes reply;
    ASSERT_EQ(master->handle(k.request, k.bytes, &reply), DS_OK);
    dirclient::Reader in(reply);
    uint32_t status = 0;
    ASSERT_EQ(in.u32(&status), DS_OK);
    EXPECT_EQ(int32_t(status), DS_ERR_INVALID);
    EXPECT_FALSE(UnderWay());
  }
  // The same requests well formed do start (and end) one.
  dirclient::Bytes reply;
  ASSERT_EQ(master->handle(dirclient::kRemoveReplica, remove, &reply), DS_OK);
  EXPECT_TRUE(UnderWay());
  ASSERT_EQ(master->handle(dirclient::kAbortOperation,
                           Writer().u32(connection).u32(root).u32(0).take(), &reply),
            DS_OK);
  EXPECT_FALSE(UnderWay());
  EXPECT_EQ(Ring(0).size(), 3u);
}

TEST_F(OpsTest, AHeldPartitionIsBusyUntilAborted) {
  ASSERT_EQ(TreeNetworkHoldPartition(servers_[0], U(kRoot)), DS_OK);
  EXPECT_EQ(TreeNetworkHoldPartition(servers_[1], U(kRoot)), DS_ERR_BUSY);
  int32_t c = Admin(0);
  EXPECT_EQ(Replica(c, 31, 0, kServer[1]), DS_ERR_BUSY);
  EXPECT_EQ(TreeNetworkSyncRound(), DS_OK);
  EXPECT_TRUE(UnderWay());
  EXPECT_EQ(TreeNetworkAbortOperation(servers_[2], U(kRoot)), DS_OK);
  EXPECT_EQ(Replica(c, 31, 0, kServer[1]), DS_OK);
}

// The agent's slots of partition operations, called by a module logged in
// to the local agent (A).
class OpsSlotTest : public OpsTest {
 protected:
  void SetUp() override {
    OpsTest::SetUp();
    ASSERT_EQ(DDSLoginCIA(0x5184, 85, &module_, &version_, &cia_), DS_OK);
  }
  void TearDown() override {
    if (cia_) cia_->logout(&module_);
    OpsTest::TearDown();
  }
  uint32_t PartitionOf(int i, const std::u16string& root) {
    uint32_t id = Id(i, root), partition = 0;
    OnStore(i, [&](Store& s) {
      PartitionRecord p;
      ASSERT_EQ(Partitions(s).byRoot(id, &p), kOk);
      partition = p.id;
    });
    return partition;
  }
  // Slot 66 code 48 with A's ring of the partition, each value changed by f
  // (a value f marks removed is passed without its present flag).
  int ReplaceRing(uint32_t partition, const std::function<void(ReplicaRecord&, bool&)>& f) {
    std::vector<ReplicaRecord> ring;
    uint32_t attr = 0;
    OnStore(0, [&](Store& s) {
      ASSERT_EQ(Partitions(s).replicas(partition, &ring), kOk);
      ASSERT_EQ(Schema(s).findByNickname(kNicknameReplica, &attr), kOk);
    });
    std::vector<std::vector<uint8_t>> data;
    std::vector<CIAValueRecord> records(ring.size());
    for (size_t k = 0; k < ring.size(); ++k) {
      bool present = true;
      f(ring[k], present);
      data.push_back(EncodeReplica(ring[k]));
      records[k] = CIAValueRecord{};
      records[k].attrID = attr;
      records[k].flags = present ? kValuePresent : 0;
      records[k].size = data[k].size();
      records[k].data = data[k].data();
    }
    EXPECT_EQ(cia_->beginLock(CIA_LOCK_EXCLUSIVE, 0, 0), 0);
    EXPECT_EQ(cia_->beginTransaction(), 0);
    int st = cia_->valueRecordOperation(48, partition, uint32_t(records.size()), records.data(), 0);
    EXPECT_EQ(cia_->endTransaction(), 0);
    EXPECT_EQ(cia_->endLock(), 0);
    return st;
  }
  uint32_t Self(int i) {
    uint32_t id = 0;
    EXPECT_EQ(TreeServerGetEntryID(servers_[i], &id), DS_OK);
    return id;
  }

  int module_ = 0;  // its address is the module handle
  uint32_t version_ = 0;
  CIAStructure* cia_ = nullptr;
};

TEST_F(OpsSlotTest, BusyListHoldsThePartitionUntilAborted) {
  uint32_t root = Id(0, kRoot);
  EXPECT_EQ(cia_->addPartitionToBusyList(root), DS_OK);
  EXPECT_EQ(cia_->addPartitionToBusyList(root), DS_ERR_BUSY);
  EXPECT_EQ(cia_->partitionOperation(6, PartitionOf(0, kRoot), -1, 400), DS_ERR_BUSY);
  EXPECT_EQ(TKCAbortPartitionOperation(Admin(0), 0), DS_OK);
  EXPECT_EQ(cia_->partitionOperation(6, PartitionOf(0, kRoot), -1, 400), DS_OK);
  EXPECT_EQ(cia_->addPartitionToBusyList(Id(0, u"O=org.T=OPS")), TREE_ERR_NOT_PARTITION_ROOT);
  EXPECT_EQ(cia_->addPartitionToBusyList(0x7ffffff0), DS_ERR_NO_SUCH_ENTRY);
}

TEST_F(OpsSlotTest, ReadyCheckNamesWhatStandsInTheWay) {
  uint32_t partition = PartitionOf(0, kRoot);
  EXPECT_EQ(cia_->partitionOperation(6, partition, -1, 400), DS_OK);
  ASSERT_EQ(TreeServerSetVersion(servers_[1], 399, 0), DS_OK);
  EXPECT_EQ(cia_->partitionOperation(6, partition, -1, 400), -666);
  ASSERT_EQ(TreeServerSetVersion(servers_[1], 400, 0), DS_OK);
  // C's replica turns off (state 1) through slot 66 code 48.
  uint32_t c = Id(0, kServer[2]);
  ASSERT_EQ(ReplaceRing(partition, [&](ReplicaRecord& r, bool&) {
              if (r.server == c) r.state = 1;
            }),
            DS_OK);
  EXPECT_EQ(Ring(0)[kServer[2]].state, 1u);
  EXPECT_EQ(cia_->partitionOperation(6, partition, -1, 400), -673);
  EXPECT_EQ(cia_->partitionOperation(6, 999, -1, 400), treestore::kNoSuchPartition);
  EXPECT_EQ(cia_->partitionOperation(5, partition, -1, 400), CIA_ERR_NOT_SUPPORTED);
}

TEST_F(OpsSlotTest, ReplacingTheRingKeepsWhatIsListedPresent) {
  uint32_t partition = PartitionOf(0, kRoot);
  uint32_t b = Id(0, kServer[1]);
  // B leaves (its value not present), C becomes read/write.
  ASSERT_EQ(ReplaceRing(partition, [&](ReplicaRecord& r, bool& present) {
              if (r.server == b) present = false;
              if (r.type == 2) r.type = 1;
            }),
            DS_OK);
  std::map<std::u16string, Held> ring = Ring(0);
  EXPECT_EQ(ring.size(), 2u);
  EXPECT_EQ(ring.count(kServer[1]), 0u);
  EXPECT_EQ(ring[kServer[2]].type, 1u);
  // A record that is no Replica value, or too short, changes nothing.
  std::vector<uint8_t> shortValue(8, 0);
  CIAValueRecord bad{};
  bad.attrID = 1;
  bad.flags = kValuePresent;
  bad.size = shortValue.size();
  bad.data = shortValue.data();
  ASSERT_EQ(cia_->beginLock(CIA_LOCK_EXCLUSIVE, 0, 0), 0);
  EXPECT_EQ(cia_->valueRecordOperation(48, partition, 1, &bad, 0), DS_ERR_INVALID);
  EXPECT_EQ(cia_->endLock(), 0);
  EXPECT_TRUE(Same(Ring(0), ring));
  // Without the exclusive lock nothing is written.
  EXPECT_EQ(cia_->valueRecordOperation(48, partition, 1, &bad, 0), CIA_ERR_LOCK_NOT_HELD);
}

TEST_F(OpsSlotTest, ExternalReferencesAndReleasedRootsBelowAReplica) {
  const std::u16string sales = u"OU=Sales.O=org.T=OPS";
  ASSERT_EQ(TKCSplitPartition(Admin(0), Id(0, sales)), DS_OK);
  ASSERT_EQ(TreeNetworkSyncRound(), DS_OK);
  uint32_t partition = PartitionOf(0, sales);
  ASSERT_EQ(cia_->beginLock(CIA_LOCK_EXCLUSIVE, 0, 0), 0);
  // A replica holding data stays.
  EXPECT_EQ(cia_->releasePartitionRoot(partition), DS_OK);
  EXPECT_EQ(cia_->endLock(), 0);
  EXPECT_EQ(RecordType(0, sales), 0);
  // As a subordinate reference (A's value type 3) it goes.
  uint32_t a = Self(0);
  ASSERT_EQ(ReplaceRing(partition, [&](ReplicaRecord& r, bool&) {
              if (r.server == a) r.type = 3;
            }),
            DS_OK);
  ASSERT_EQ(cia_->beginLock(CIA_LOCK_EXCLUSIVE, 0, 0), 0);
  EXPECT_EQ(cia_->releasePartitionRoot(partition), DS_OK);
  EXPECT_EQ(cia_->releasePartitionRoot(partition), treestore::kNoSuchPartition);
  // The user below keeps its name and what an external reference may hold.
  uint32_t seller = Id(0, u"CN=seller." + sales);
  EXPECT_EQ(cia_->makeExternalReference(seller, 0), DS_OK);
  EXPECT_EQ(cia_->makeExternalReference(seller, 0), DS_OK);
  EXPECT_EQ(cia_->makeExternalReference(Id(0, u"O=org.T=OPS"), 1), DS_ERR_BAD_ARGUMENT);
  EXPECT_EQ(cia_->endLock(), 0);
  EXPECT_EQ(RecordType(0, sales), -1);
  OnStore(0, [&](Store& s) {
    std::set<uint32_t> allowed;
    for (int32_t nickname : {148, 147, 104, 176, 90, 194, 94}) {
      uint32_t attr;
      if (Schema(s).findByNickname(nickname, &attr) == kOk) allowed.insert(attr);
    }
    for (uint32_t id : {Id(0, sales), seller}) {
      EntryRecord e;
      ASSERT_EQ(Entries(s).get(id, &e), kOk);
      EXPECT_EQ(e.partition, kPartitionExternal);
      EXPECT_FALSE(e.flags & kEntryPartitionRoot);
      // A class is kept only with the back-linked flag.
      EXPECT_EQ(e.classId != 0xFFFFFFFFu, (e.flags & 0x20) != 0);
      ValueRecord v;
      if (id != seller) {
        EXPECT_EQ(Values(s).first(id, &v), kNoSuchAttribute);  // the released root's name only
        continue;
      }
      int st = Values(s).first(id, &v);
      for (; st == kOk; st = Values(s).nextAttribute(v, &v))
        EXPECT_TRUE(allowed.count(v.attr) || (v.flags & 0x1)) << v.attr;
    }
  });
  // Outside the exclusive lock the slot writes nothing.
  EXPECT_EQ(cia_->makeExternalReference(Id(0, u"O=org.T=OPS"), 0), CIA_ERR_LOCK_NOT_HELD);
}

TEST_F(OpsSlotTest, FlatCleanerDropsRemovalsEveryPartnerHasHad) {
  uint32_t now = 0, word = 0;
  ASSERT_EQ(TreeServerGetTime(servers_[0], &now, &word), DS_OK);
  const std::u16string org = u"O=org.T=OPS";
  int64_t old = 0, recent = 0;
  uint32_t gone = 0;
  OnStore(0, [&](Store& s) {
    uint32_t attr = 0;
    ASSERT_EQ(Schema(s).findByName(false, u"Description", &attr), kOk);
    for (auto [text, mts, id] : {std::tuple{u"old", now - 100, &old},
                                 std::tuple{u"recent", now + 1000, &recent}}) {
      ValueRecord v;
      v.entry = Id(0, org);
      v.attr = attr;
      v.data = EncodeString(text);
      ASSERT_EQ(Values(s).insert(&v), kOk);
      ASSERT_EQ(Values(s).setFlags(v.id, v.flags & ~kValuePresent), kOk);
      ASSERT_EQ(Values(s).setMts(v.id, TimeStamp{mts, 1, 0}), kOk);
      *id = v.id;
    }
    EntryRecord e;
    ASSERT_EQ(Schema(s).findByName(true, u"User", &e.classId), kOk);
    e.rdn = u"CN=removed";
    e.flags = 0;
    e.mts = TimeStamp{now - 100, 1, 0};
    ASSERT_EQ(Entries(s).insertChild(Id(0, org), &e), kOk);
    gone = e.id;
  });
  auto held = [&](int64_t value) {
    bool there = false;
    OnStore(0, [&](Store& s) {
      ValueRecord v;
      there = Values(s).get(value, &v) == kOk;
    });
    return there;
  };
  auto entryHeld = [&] {
    bool there = false;
    OnStore(0, [&](Store& s) {
      EntryRecord e;
      there = Entries(s).get(gone, &e) == kOk;
    });
    return there;
  };
  // C has had no sync from A: everything stays.
  ASSERT_EQ(TreeServerSetOnline(servers_[2], 0), DS_OK);
  TreeNetworkSyncRound();
  EXPECT_EQ(cia_->forceFlatCleaner(), DS_OK);
  EXPECT_TRUE(held(old));
  EXPECT_TRUE(entryHeld());
  ASSERT_EQ(TreeServerSetOnline(servers_[2], 1), DS_OK);
  ASSERT_EQ(TreeNetworkSyncRound(), DS_OK);
  EXPECT_EQ(cia_->forceFlatCleaner(), DS_OK);
  EXPECT_FALSE(held(old));
  EXPECT_FALSE(entryHeld());
  // A removal after the partners' last sync stays until they have it.
  EXPECT_TRUE(held(recent));
}

// The merge tool opens both before its last steps; they run only when
// asked, so they are always open.
TEST_F(OpsSlotTest, BackLinkActionsAndJanitorAreAlwaysOpen) {
  EXPECT_EQ(cia_->openBackLinks(), DS_OK);
  EXPECT_EQ(cia_->openJanitor(), DS_OK);
}

TEST_F(OpsSlotTest, BackLinkProcessingDropsExternalReferencesNothingNames) {
  // The administrator is a member of the sample group; the seller is named
  // by nothing.
  uint32_t admin = Id(0, u"CN=admin.O=org.T=OPS");
  uint32_t seller = Id(0, u"CN=seller.OU=Sales.O=org.T=OPS");
  ASSERT_EQ(cia_->beginLock(CIA_LOCK_EXCLUSIVE, 0, 0), 0);
  ASSERT_EQ(cia_->makeExternalReference(admin, 0), DS_OK);
  ASSERT_EQ(cia_->makeExternalReference(seller, 0), DS_OK);
  // Under the caller's own lock too.
  EXPECT_EQ(cia_->forceBackLinks(), DS_OK);
  EXPECT_EQ(cia_->endLock(), 0);
  OnStore(0, [&](Store& s) {
    EntryRecord e;
    EXPECT_EQ(Entries(s).get(admin, &e), kOk);
    EXPECT_EQ(Entries(s).get(seller, &e), kNoSuchEntry);
    EXPECT_EQ(Entries(s).resolve(u"OU=Sales.O=org.T=OPS", &e.id), kOk);
  });
}

}  // namespace
