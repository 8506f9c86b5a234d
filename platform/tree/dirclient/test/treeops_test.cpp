// Tree operations between running servers, driven as the merge tool drives
// them: a graft (verb 89 function 16, then the agent's slot 98), a join
// (function 1, then slot 40) and a rename (slot 67, then verb 70 to every
// other server), each request built with the wire writers and agent slots
// 93 to 97 and each reply read back as the tool reads it; then the stores
// of both sides, the pending operation's DS_ERR_BUSY and its end in a
// synchronisation round. Last, the refusals: a trailing byte, a count past
// the bytes sent, a reply buffer too small; none of them changes a store.
//
// Each tree is seeded on its own store; the seeded schema holds what a graft
// needs (a "Domain" class of nickname 200, a key attribute of nickname 90).
#include <algorithm>
#include <cstring>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <tuple>

#include "fixture.h"
#include "registry.h"
#include "server.h"
#include "tree/agent.h"
#include "tree/cia.h"
#include "tree/clock.h"
#include "tree/names.h"
#include "tree/paramstore.h"
#include "tree/protocol.h"
#include "tree/referral.h"
#include "tree/wire.h"
#include "treestore/check.h"
#include "treestore/datadir.h"
#include "treestore/entries.h"
#include "treestore/names.h"
#include "treestore/partitions.h"
#include "treestore/ring.h"
#include "treestore/schema.h"
#include "treestore/seed.h"
#include "treestore/status.h"
#include "treestore/store.h"
#include "treestore/sync.h"
#include "treestore/syntax.h"
#include "treestore/tree_key.h"
#include "treestore/values.h"
#include "dirclient/treeops.h"
#include "store_views.h"
#include "graft_request.h"
#include "wire_io.h"

namespace {

using treestore::DataDir;
using treestore::DecodeString;
using treestore::Entries;
using treestore::EntryRecord;
using treestore::kEntryPartitionRoot;
using treestore::kEntryPresent;
using treestore::kNoSuchEntry;
using treestore::kOk;
using treestore::PartitionRecord;
using treestore::Partitions;
using treestore::ReplicaRecord;
using treestore::Schema;
using treestore::SeedSchema;
using treestore::SeedOptions;
using treestore::SeedResult;
using treestore::Store;
using treestore::StoreOptions;
using treestore::SyncPartition;
using treestore::TimeStamp;
using treestore::Utf16ToUtf8;
using treestore::ValueRecord;
using treestore::Values;
using wireio::ReplicaWire;
using wireio::Reply;
using wireio::Request;

constexpr char kPassword[] = "tree-Secret";
const std::string kKey("\x01\x02\x03\x04\x05", 5);

std::string Tcp(uint8_t host) { return std::string("\x02\x0c\x0a\x00\x00", 5) + char(host); }

struct TreeLayout {
  const char16_t* tree;
  const char16_t* server;
  const char16_t* org;
  uint32_t idBase;
  bool graftContainer;  // "OU=Graft" below the organisation
  bool orgPartition;    // the organisation roots a partition of its own
  // Other servers of the tree: their objects below the organisation, and
  // read/write replicas of the root in its ring.
  const char16_t* peers[2] = {nullptr, nullptr};
  // The first peer masters the root; the server holds a read/write replica.
  bool peerMasters = false;
};

struct Seeded {
  SeedResult ids;
  uint32_t orgPartition = 0;
  uint32_t container = 0;
};

// A new store in `path` (its folder *dir), its entry IDs from `idBase` on.
void NewStore(const std::string& path, uint32_t idBase, std::unique_ptr<DataDir>* dir,
              std::unique_ptr<Store>* store) {
  ASSERT_EQ(DataDir::open(path, true, dir), kOk);
  StoreOptions options;
  options.create = true;
  options.idBase = idBase;
  ASSERT_EQ(Store::open(**dir, "", options, store), kOk);
}

void MakeTree(const std::string& path, const TreeLayout& layout, Seeded* out) {
  std::unique_ptr<DataDir> dir;
  std::unique_ptr<Store> store;
  NewStore(path, layout.idBase, &dir, &store);
  ASSERT_TRUE(store);
  Store& s = *store;
  SeedOptions seed;
  seed.treeName = layout.tree;
  seed.serverName = layout.server;
  seed.organisation = layout.org;
  seed.adminPassword = kPassword;
  seed.passwordIterations = 1000;
  ASSERT_EQ(SeedSampleTree(s, seed, &out->ids), kOk);
  uint32_t keyAttr;
  ASSERT_EQ(Schema(s).findByNickname(90, &keyAttr), kOk);
  ValueRecord key;
  key.entry = out->ids.server;
  key.attr = keyAttr;
  key.data.assign(kKey.begin(), kKey.end());
  ASSERT_EQ(Values(s).insert(&key), kOk);
  uint32_t number = 2;
  for (const char16_t* peer : layout.peers) {
    if (!peer) continue;
    EntryRecord e;
    ASSERT_EQ(Schema(s).findByName(true, u"YCP Server", &e.classId), kOk);
    e.rdn = u"CN=" + std::u16string(peer);
    e.flags = kEntryPresent;
    ASSERT_EQ(Entries(s).insertChild(out->ids.organisation, &e), kOk);
    ReplicaRecord replica;
    replica.partition = out->ids.partition;
    replica.server = e.id;
    replica.type = layout.peerMasters && number == 2 ? 0 : 1;
    replica.number = number++;
    ASSERT_EQ(Partitions(s).setReplica(replica), kOk);
  }
  if (layout.peerMasters) {
    ReplicaRecord own;
    ASSERT_EQ(Partitions(s).localReplica(out->ids.partition, &own), kOk);
    own.type = 1;
    ASSERT_EQ(Partitions(s).setReplica(own), kOk);
    PartitionRecord p;
    ASSERT_EQ(Partitions(s).get(out->ids.partition, &p), kOk);
    p.type = 1;
    ASSERT_EQ(Partitions(s).update(p), kOk);
  }
  if (layout.graftContainer) {
    uint32_t ou;
    ASSERT_EQ(Schema(s).findByName(true, u"Organizational Unit", &ou), kOk);
    EntryRecord e;
    e.classId = ou;
    e.rdn = u"OU=Graft";
    e.flags = kEntryPresent;
    ASSERT_EQ(Entries(s).insertChild(out->ids.organisation, &e), kOk);
    out->container = e.id;
  }
  if (layout.orgPartition) {
    // The organisation and everything below it move to a partition of
    // their own, mastered by the server.
    Entries entries(s);
    PartitionRecord p;
    p.root = out->ids.organisation;
    ASSERT_EQ(Partitions(s).insert(&p), kOk);
    out->orgPartition = p.id;
    EntryRecord e;
    std::vector<EntryRecord> moved;
    for (int st = entries.firstEntry(&e); st == kOk; st = entries.nextEntry(e.id, &e)) {
      if (e.partition != out->ids.partition || e.id == out->ids.treeRoot) continue;
      std::vector<uint32_t> up;
      ASSERT_EQ(entries.ancestors(e.id, &up), kOk);
      if (e.id == out->ids.organisation ||
          std::find(up.begin(), up.end(), out->ids.organisation) != up.end())
        moved.push_back(e);
    }
    for (EntryRecord& m : moved) {
      m.partition = p.id;
      if (m.id == out->ids.organisation) m.flags |= kEntryPartitionRoot;
      ASSERT_EQ(entries.update(m), kOk);
    }
    ReplicaRecord master{p.id, out->ids.server, 0, 0, 1, out->ids.organisation, {}};
    ASSERT_EQ(Partitions(s).setReplica(master), kOk);
  }
  store->close();
}

std::u16string Name(const TreeLayout& t) {
  return u"CN=" + std::u16string(t.server) + u".O=" + t.org + u".T=" + t.tree;
}

std::string LocalReferral() {
  uint32_t needed = 0;
  DDSGetLocalReferral(0, &needed, nullptr);
  std::string r(needed, '\0');
  EXPECT_EQ(DDSGetLocalReferral(needed, &needed, r.data()), DS_OK);
  return r;
}

std::string AgentTree() {
  char tree[44] = {};
  DDSGetLocalAgentInfo(nullptr, tree);
  return tree;
}

class TreeOpsTest : public ::testing::Test {
 protected:
  void TearDown() override {
    if (cia_) cia_->logout(&module_);
    for (int32_t c : contexts_) TKCFreeContext(c);
    uint32_t state = 0;
    DDSGetLocalAgentInfo(&state, nullptr);
    if (state == DDS_AGENT_STATE_OPEN) DDSCloseLocalAgent();
    for (int32_t s : servers_) TreeServerClose(s);
    TreeReferralReset();
  }

  // A server on a new store of the tree; the first one opened is the local one.
  int32_t Open(const TreeLayout& layout, uint8_t host, Seeded* seeded) {
    std::string path = dir_.path() + "/" + std::to_string(servers_.size());
    MakeTree(path, layout, seeded);
    paths_.push_back(path);
    servers_.push_back(-1);
    return Start(servers_.size() - 1, layout, host);
  }

  // Closes server `i` (the local one with its agent), copies its folder to
  // `copyTo` when one is named, and opens it again under the name its store
  // gives it now (its tree `tree`).
  void Restart(size_t i, TreeLayout layout, uint8_t host, const char16_t* tree,
               const std::string& copyTo = {}) {
    if (i == 0) {
      cia_->logout(&module_);
      cia_ = nullptr;
      ASSERT_EQ(DDSCloseLocalAgent(), DS_OK);
      TreeReferralReset();
    }
    ASSERT_EQ(TreeServerClose(servers_[i]), DS_OK);
    if (!copyTo.empty()) std::filesystem::copy(paths_[i], copyTo);
    layout.tree = tree;
    Start(i, layout, host);
  }

  // The next server: the first peer of server `of`'s tree (`peer`, its
  // layout), on a store of the schema alone that receives the tree's root
  // partition from `of` by one store-level sync before it opens.
  int32_t OpenPeer(size_t of, const TreeLayout& peer, uint8_t host) {
    std::string path = dir_.path() + "/" + std::to_string(servers_.size());
    {
      auto from = Look(of);
      uint32_t id;
      EntryRecord root;
      PartitionRecord p;
      EXPECT_EQ(Entries(*from).resolve(u"T=" + std::u16string(peer.tree), &id), kOk);
      EXPECT_EQ(Entries(*from).get(id, &root), kOk);
      EXPECT_EQ(Partitions(*from).byRoot(id, &p), kOk);
      std::unique_ptr<DataDir> dir;
      std::unique_ptr<Store> s;
      NewStore(path, peer.idBase, &dir, &s);
      if (!s) return -1;
      uint32_t partition;
      EXPECT_EQ(SeedSchema(*s), kOk);
      EXPECT_EQ(treestore::PlantTreeRootReplica(*s, root, &partition), kOk);
      EXPECT_EQ(SyncPartition(*from, p.id, *s, nullptr), kOk);
      EXPECT_EQ(Entries(*s).resolve(Name(peer), &id), kOk);
      EXPECT_EQ(s->setLocalServer(id), kOk);
      s->close();
    }
    paths_.push_back(path);
    servers_.push_back(-1);
    return Start(servers_.size() - 1, peer, host);
  }

  // Opens server `i` on its store (again, after a close).
  int32_t Start(size_t i, const TreeLayout& layout, uint8_t host) {
    std::string name, admin;
    EXPECT_EQ(Utf16ToUtf8(Name(layout), &name), kOk);
    EXPECT_EQ(Utf16ToUtf8(u"admin." + std::u16string(layout.org), &admin), kOk);
    TreeServerConfig config{};
    config.dataDir = paths_[i].c_str();
    config.serverName = name.c_str();
    config.adminName = admin.c_str();
    int32_t h = -1;
    EXPECT_EQ(TreeServerOpen(&config, &h, nullptr), DS_OK);
    servers_[i] = h;
    std::string address = Tcp(host);
    if (i == 0) {
      // The local server's addresses are its referral's.
      EXPECT_EQ(DDSAddReferralAddress(9, 6, address.data()), DS_OK);
      EXPECT_EQ(TreeServerSetLocal(h), DS_OK);
      EXPECT_EQ(DDSOpenLocalAgent(), DS_OK);
      uint32_t version = 0;
      EXPECT_EQ(DDSLoginCIA(7, 85, &module_, &version, &cia_), DS_OK);
      EXPECT_EQ(cia_->beginLock(CIA_LOCK_SHARED, 0, 0), 0);
      replicaAttr_ = cia_->nickNameToID(94);
      keyAttr_ = cia_->nickNameToID(90);
      EXPECT_EQ(cia_->endLock(), 0);
    } else {
      EXPECT_EQ(TreeServerAddAddress(h, 9, 6, address.data()), DS_OK);
    }
    return h;
  }

  // A context on the server (by its address) logged in as its tree's
  // administrator.
  int32_t Admin(uint8_t host, const std::u16string& tree, const char16_t* user = u"admin.org") {
    int32_t c = TKC_NO_CONTEXT;
    EXPECT_EQ(TKCCreateContext(nullptr, &c), DS_OK);
    contexts_.push_back(c);
    EXPECT_EQ(TKCSetContextBaseDN(c, U(u"." + tree + u"."), nullptr), DS_OK);
    std::string address = Tcp(host);
    EXPECT_EQ(TKCConnectToAddress(c, 0, 9, 6, address.data()), DS_OK);
    EXPECT_EQ(TKCResolveName(c, TKC_RESOLVE_LOGIN, U(user)), DS_OK);
    EXPECT_EQ(TKCLogin(c, kPassword), DS_OK);
    return c;
  }

  // A read-only look at a server's store as it is now.
  std::unique_ptr<Store> Look(size_t server) { return LookAt(paths_[server]); }
  std::unique_ptr<Store> LookAt(const std::string& path) {
    looks_.emplace_back();
    EXPECT_EQ(DataDir::open(path, false, &looks_.back()), kOk);
    StoreOptions o;
    o.readOnly = true;
    std::unique_ptr<Store> s;
    EXPECT_EQ(Store::open(*looks_.back(), "", o, &s), kOk);
    return s;
  }

  // The store's own record checks find nothing in the server's store.
  void ExpectSound(size_t server) { storeviews::ExpectSound(*Look(server)); }
  // The entry the server's agent reports as its tree root (its root
  // reference); 0 when it has none.
  uint32_t RootReference(size_t server) {
    auto s = Look(server);
    ValueRecord v;
    uint32_t id = 0;
    if (Values(*s).firstOf(s->pseudoServerId(), treestore::kAttrRootReference, &v) == kOk)
      EXPECT_EQ(treestore::DecodeU32(v.data.data(), v.data.size(), &id), kOk);
    return id;
  }

  // One stored value of an attribute (nickname) of an entry, in wire form
  // through slot 97, and its creation stamp.
  std::string WireValue(uint32_t attr, const std::vector<uint8_t>& data) {
    std::vector<char> buf(1024);
    char* at = buf.data();
    EXPECT_EQ(cia_->beginLock(CIA_LOCK_SHARED, 0, 0), 0);
    EXPECT_EQ(cia_->writePacketValue(136, &at, buf.data() + buf.size(), -1, attr, data.size(),
                                     data.data()),
              0);
    EXPECT_EQ(cia_->endLock(), 0);
    // The data field without its count.
    return std::string(buf.data() + 4, at);
  }

  // The join request of server 0 (`a`, of kJoining) to the tree of server 1
  // (`e`): its organisation a reference below the root, its root's value.
  Request JoinRequest(const Seeded& a, const Seeded& e) {
    std::vector<uint8_t> orgReplica, key;
    TimeStamp orgCts;
    {
      auto s = Look(0);
      ValueRecord v;
      EXPECT_EQ(Values(*s).firstOf(a.ids.organisation, replicaAttr_, &v), kOk);
      orgReplica = v.data;
      EntryRecord org;
      EXPECT_EQ(Entries(*s).get(a.ids.organisation, &org), kOk);
      orgCts = org.cts;
      EXPECT_EQ(Values(*s).firstOf(a.ids.server, keyAttr_, &v), kOk);
      key = v.data;
    }
    std::string referral = LocalReferral();
    ReplicaRecord rootReplica{0, a.ids.server, 1, 1, 1, a.ids.treeRoot,
                              std::vector<uint8_t>(referral.begin(), referral.end())};
    std::vector<uint8_t> rootValue = EncodeReplica(rootReplica);
    Request q;
    q.u32(1).u32(TREE_JOIN_SUBREF).u32(e.ids.treeRoot).text(u"O=src").align();
    q.data(WireValue(replicaAttr_, orgReplica)).align();
    q.stamp(WTimeStamp{orgCts.seconds, orgCts.replica, orgCts.event});
    q.u32(TREE_JOIN_SERVER).text(u"A.src.SRC").align().data(WireValue(keyAttr_, key)).align();
    q.u32(TREE_JOIN_ROOT_REPLICA).data(WireValue(replicaAttr_, rootValue)).align();
    q.u32(TREE_JOIN_END);
    return q;
  }

  // The graft request of server 0 (`g`, of kSource) below server 1's
  // container (`e`'s): its tree as `name`, its root's ring value naming the
  // grafting server as the graft will name it. Without its end word.
  static Request GraftRequest(const Seeded& g, const Seeded& e,
                              const std::u16string& name = u"DC=SRC.OU=Graft.O=org.T=TGT") {
    const std::u16string grafter = u"CN=G.O=src.DC=SRC.OU=Graft.O=org.T=TGT";
    return Request().u32(1).u32(TREE_MERGE_GRAFT).u32(e.container).text(name).align()
        .data(ReplicaWire(0, 1, g.ids.treeRoot, grafter)).align().stamp(WTimeStamp{5, 1, 0})
        .align().text(grafter).align().data(kKey).align().stamp(WTimeStamp{5, 1, 1});
  }

  // What the target's half of a join answered.
  struct JoinReply {
    uint32_t number = 0, type = 0, targetNumber = 0;
    WTimeStamp t1{}, t2{};
    std::string targetKey;
  };
  static JoinReply ReadJoinReply(const std::vector<char>& bytes) {
    Reply reply(bytes);
    JoinReply j;
    EXPECT_EQ(reply.u32(), 0u);
    j.number = reply.u32();
    j.type = reply.u32();
    j.targetNumber = reply.u32();
    j.t1 = reply.stamp();
    reply.align();
    j.t2 = reply.stamp();
    reply.align();
    j.targetKey = reply.data();
    EXPECT_TRUE(reply.atEnd());
    return j;
  }

  // The joining server's half (its agent's join), to the target `target`.
  int JoinTree(const Seeded& a, const Seeded& e, const std::u16string& targetName,
               const JoinReply& j) {
    std::vector<uint16_t> target(targetName.begin(), targetName.end());
    target.push_back(0);
    uint32_t size = 0;
    EXPECT_EQ(TreeNetworkServerReferral(target.data(), 0, &size, nullptr),
              DS_ERR_BUFFER_TOO_SMALL);
    std::vector<char> targetReferral(size);
    EXPECT_EQ(TreeNetworkServerReferral(target.data(), size, &size, targetReferral.data()), DS_OK);
    TIMESTAMP T1{j.t1.seconds, j.t1.replicaNumber, j.t1.event};
    TIMESTAMP T2{j.t2.seconds, j.t2.replicaNumber, j.t2.event};
    return cia_->joinTree(a.ids.organisation, j.number, U(u"TGT"), e.ids.treeRoot, target.data(),
                          0, j.targetKey.size(), j.targetKey.data(), uint16_t(j.type),
                          uint16_t(j.targetNumber), &T1, &T2, targetReferral.data(), 0);
  }

  int Busy(int32_t c) {
    std::vector<char> reply;
    return Send(c, TREE_VERB_TREE_OPERATION, MergeCheck(), 64, &reply);
  }

  static Request MergeCheck() {
    return Request().u32(1).u32(TREE_MERGE_CHECK).text(u"asker").align().u32(900).referral(
        std::string(4, '\0')).align().u32(TREE_MERGE_MIN_TOOL);
  }

  TempDir dir_;
  std::vector<std::string> paths_;
  std::vector<std::unique_ptr<DataDir>> looks_;
  std::vector<int32_t> servers_, contexts_;
  int module_ = 0;
  CIAStructure* cia_ = nullptr;
  uint32_t replicaAttr_ = 0, keyAttr_ = 0;  // of the local store
};

const TreeLayout kSource{u"SRC", u"G", u"src", 0x20000, false, false};
const TreeLayout kTarget{u"TGT", u"E", u"org", 0x10000, true, false};

TEST_F(TreeOpsTest, GraftPutsTheTreeBelowTheContainerAndTurnsItsReferenceOn) {
  Seeded g, e;
  int32_t gs = Open(kSource, 7, &g);
  int32_t es = Open(kTarget, 5, &e);
  ASSERT_FALSE(HasFatalFailure());
  int32_t ce = Admin(5, u"TGT");
  const std::u16string containerName = u"OU=Graft.O=org.T=TGT";
  const std::u16string grafted = u"DC=SRC.OU=Graft.O=org.T=TGT";

  // The request is written while the root stands where it will be.
  Request q;
  {
    std::string request;
    graftrequest::Write(cia_, *Look(0), {g.ids.treeRoot, g.ids.server, containerName, e.container,
                                         u"DC=SRC"}, &request);
    ASSERT_FALSE(HasFatalFailure());
    q.bytes(request);
  }
  {
    // The aborted move left the root where it was.
    auto s = Look(0);
    EntryRecord root;
    ASSERT_EQ(Entries(*s).get(g.ids.treeRoot, &root), kOk);
    EXPECT_EQ(root.parent, s->topId());
    EXPECT_EQ(root.rdn, u"T=SRC");
    EXPECT_EQ(AgentTree(), "SRC");
  }
  EXPECT_EQ(RootReference(0), g.ids.treeRoot);

  // A reply buffer too small: the size, and the target unchanged.
  std::vector<char> bytes;
  uint32_t needed = 0;
  ASSERT_EQ(Send(ce, TREE_VERB_TREE_OPERATION, q, 16, &bytes, &needed), DS_ERR_BUFFER_TOO_SMALL);
  EXPECT_GT(needed, 16u);
  {
    auto s = Look(1);
    uint32_t id;
    EXPECT_EQ(Entries(*s).resolve(grafted, &id), kNoSuchEntry);
  }
  ASSERT_EQ(Send(ce, TREE_VERB_TREE_OPERATION, q, needed, &bytes), DS_OK);
  Reply reply(bytes);
  EXPECT_EQ(reply.u32(), 0u);
  uint32_t subNumber = reply.u32();
  uint32_t reference = reply.u32();
  EXPECT_EQ(reply.text(), Name(kTarget));
  reply.align();
  EXPECT_EQ(reply.data(), kKey);
  reply.align();
  reply.stamp();
  EXPECT_EQ(reply.text(), containerName);
  reply.align();
  EXPECT_TRUE(reply.atEnd());
  EXPECT_EQ(subNumber, 2u);  // after the grafting server's 1

  {
    auto s = Look(1);
    uint32_t id;
    ASSERT_EQ(Entries(*s).resolve(grafted, &id), kOk);
    EXPECT_EQ(id, reference);
    auto ring = storeviews::Ring(*s, grafted);
    ASSERT_EQ(ring.size(), 2u);
    EXPECT_EQ(ring[u"CN=G.O=src.DC=SRC.OU=Graft.O=org.T=TGT"].type, 0u);
    EXPECT_EQ(ring[Name(kTarget)].type, 3u);
    EXPECT_EQ(ring[Name(kTarget)].state, 1u);
  }
  // Meanwhile the container's partition is busy.
  EXPECT_EQ(Busy(ce), DS_ERR_BUSY);

  // The local half: the names of the reply made local, then the agent's graft.
  uint32_t target = 0, parent = 0;
  {
    ASSERT_EQ(cia_->beginLock(CIA_LOCK_EXCLUSIVE, 0, 0), 0);
    ASSERT_EQ(cia_->beginTransaction(), 0);
    const char* at = bytes.data() + 12;
    const char* end = bytes.data() + bytes.size();
    ASSERT_EQ(cia_->readTemplateName(49, &at, end, &target), 0);
    std::u16string container = containerName;
    std::vector<char> name(600);
    char* w = name.data();
    std::vector<uint16_t> units(container.begin(), container.end());
    units.push_back(0);
    ASSERT_EQ(WPutString(&w, name.data() + name.size(), units.data()), DS_OK);
    const char* r = name.data();
    ASSERT_EQ(cia_->readTemplateName(49, &r, w, &parent), 0);
    ASSERT_EQ(cia_->endTransaction(), 0);
    ASSERT_EQ(cia_->endLock(), 0);
  }
  ASSERT_EQ(cia_->graftTree(g.ids.partition, reference, target, "CN=E.O=org.T=TGT", parent), 0);
  EXPECT_EQ(AgentTree(), "TGT");
  EXPECT_EQ(dirclient::FindServer(gs)->name(), u"CN=G.O=src.DC=SRC.OU=Graft.O=org.T=TGT");
  {
    auto s = Look(0);
    EntryRecord root;
    ASSERT_EQ(Entries(*s).get(g.ids.treeRoot, &root), kOk);
    EXPECT_EQ(root.parent, parent);
    EXPECT_EQ(root.rdn, u"DC=SRC");
    // The container, not replicated here, is held as an external reference
    // of the reserved class (not a name without a class).
    EntryRecord above;
    ASSERT_EQ(Entries(*s).get(parent, &above), kOk);
    EXPECT_EQ(above.partition, treestore::kPartitionExternal);
    EXPECT_EQ(above.classId, treestore::kClassVirtualRoot);
    // No longer a tree root, it holds no tree key.
    treestore::TreeKey key;
    EXPECT_EQ(treestore::ReadTreeKey(*s, g.ids.treeRoot, &key), treestore::kNoSuchAttribute);
    auto ring = storeviews::Ring(*s, grafted);
    EXPECT_EQ(ring[Name(kTarget)].state, 1u);
    EXPECT_EQ(ring[Name(kTarget)].number, subNumber);
    EXPECT_EQ(ring[Name(kTarget)].remoteId, reference);
    uint32_t targetRoot = 0;
    ASSERT_EQ(Entries(*s).resolve(u"T=TGT", &targetRoot), kOk);
    EXPECT_EQ(RootReference(0), targetRoot);
  }
  // The database reopened: the agent and the local server serve the
  // grafted tree.
  ASSERT_EQ(cia_->closeDatabase(), 0);
  ASSERT_EQ(cia_->reopenDatabase(), 0);
  EXPECT_EQ(AgentTree(), "TGT");
  EXPECT_EQ(dirclient::FindServer(gs)->name(), u"CN=G.O=src.DC=SRC.OU=Graft.O=org.T=TGT");
  EXPECT_EQ(Busy(ce), DS_ERR_BUSY);

  // A round turns the reference on, on both servers, and ends the graft.
  TreeNetworkSyncRound();
  for (size_t server : {0u, 1u}) {
    SCOPED_TRACE(server);
    auto s = Look(server);
    auto ring = storeviews::Ring(*s, grafted);
    EXPECT_EQ(ring[Name(kTarget)].state, 0u);
  }
  {
    auto s = Look(1);
    PartitionRecord p;
    ASSERT_EQ(Partitions(*s).byRoot(reference, &p), kOk);
    EXPECT_EQ(p.state, 0u);
    EXPECT_EQ(p.type, 3u);
  }
  EXPECT_EQ(Busy(ce), DS_OK);
  ExpectSound(0);
  ExpectSound(1);
  (void)es;
}

const TreeLayout kJoining{u"SRC", u"A", u"src", 0x20000, false, true};

TEST_F(TreeOpsTest, JoinMakesTheServerOneOfTheOtherTree) {
  Seeded a, e;
  int32_t as = Open(kJoining, 7, &a);
  Open(kTarget, 5, &e);
  ASSERT_FALSE(HasFatalFailure());
  int32_t ce = Admin(5, u"TGT");

  // The server's own login is its tree's: the other tree refuses it.
  auto serverLogin = [&]() {
    int32_t c = TKC_NO_CONTEXT;
    EXPECT_EQ(TKCCreateContext(nullptr, &c), DS_OK);
    contexts_.push_back(c);
    EXPECT_EQ(TKCConnectToReferral(c, 0, nullptr), DS_OK);
    if (int rc = DDSLoginAsServer(c)) return rc;
    std::string address = Tcp(5);
    EXPECT_EQ(TKCConnectToAddress(c, 0, 9, 6, address.data()), DS_OK);
    return TKCAuthenticateConnection(c);
  };
  EXPECT_EQ(serverLogin(), TKC_ERR_FAILED_AUTHENTICATION);

  std::string referral = LocalReferral();
  Request q = JoinRequest(a, e);
  std::vector<char> bytes;
  uint32_t needed = 0;
  ASSERT_EQ(Send(ce, TREE_VERB_TREE_OPERATION, q, 8, &bytes, &needed), DS_ERR_BUFFER_TOO_SMALL);
  EXPECT_EQ(needed, 36u + uint32_t(kKey.size()));
  ASSERT_EQ(Send(ce, TREE_VERB_TREE_OPERATION, q, needed, &bytes), DS_OK);
  JoinReply j = ReadJoinReply(bytes);
  const uint32_t number = j.number;
  const WTimeStamp t1 = j.t1;
  EXPECT_EQ(number, 2u);
  EXPECT_EQ(j.type, 0u);
  EXPECT_EQ(j.targetNumber, 1u);
  EXPECT_EQ(j.targetKey, kKey);
  {
    auto s = Look(1);
    EntryRecord root;
    ASSERT_EQ(Entries(*s).get(e.ids.treeRoot, &root), kOk);
    EXPECT_EQ(t1.seconds, root.cts.seconds);
    auto ring = storeviews::Ring(*s, u"T=TGT");
    ASSERT_EQ(ring.count(u"CN=A.O=src.T=TGT"), 1u);
    // In the join's state, which no store takes for an added replica.
    EXPECT_EQ(ring[u"CN=A.O=src.T=TGT"].state, 64u);
    EXPECT_EQ(ring[u"CN=A.O=src.T=TGT"].number, number);
    auto sub = storeviews::Ring(*s, u"O=src.T=TGT");
    EXPECT_EQ(sub[u"CN=A.O=src.T=TGT"].type, 0u);
    EXPECT_EQ(sub[u"CN=A.O=src.T=TGT"].state, 1u);
    EXPECT_EQ(sub[Name(kTarget)].type, 3u);
    // Its copy of the joining server's key is as old as the reference: the
    // joining server's own copy wins wherever the two meet.
    uint32_t joiner, keyAttr;
    ASSERT_EQ(Entries(*s).resolve(u"CN=A.O=src.T=TGT", &joiner), kOk);
    ASSERT_EQ(Schema(*s).findByNickname(90, &keyAttr), kOk);
    ValueRecord key;
    ASSERT_EQ(Values(*s).firstOf(joiner, keyAttr, &key), kOk);
    EntryRecord org;
    ASSERT_EQ(Entries(*Look(0)).get(a.ids.organisation, &org), kOk);
    EXPECT_EQ(key.cts, org.cts);
  }
  EXPECT_EQ(Busy(ce), DS_ERR_BUSY);

  ASSERT_EQ(JoinTree(a, e, Name(kTarget), j), 0);

  // Its agent and its server object are the other tree's now. Its replica
  // of the root waits for the first sync to bring the tree's key: until
  // then the target lends it, so the server's own login and its
  // administrator's work at once.
  EXPECT_EQ(AgentTree(), "TGT");
  EXPECT_EQ(dirclient::FindServer(as)->name(), u"CN=A.O=src.T=TGT");
  EXPECT_EQ(serverLogin(), DS_OK);
  Admin(7, u"TGT", u"admin.src");
  {
    auto s = Look(0);
    auto ring = storeviews::Ring(*s, u"T=TGT");
    ASSERT_EQ(ring.size(), 2u);
    EXPECT_EQ(ring[u"CN=A.O=src.T=TGT"].number, number);
    EXPECT_EQ(ring[u"CN=A.O=src.T=TGT"].state, 64u);
    // Its ring value carries the local referral.
    const auto& mine = ring[u"CN=A.O=src.T=TGT"].referral;
    EXPECT_EQ(std::string(mine.begin(), mine.end()), referral);
    EXPECT_EQ(ring[Name(kTarget)].remoteId, e.ids.treeRoot);
  }
  // A round turns its replica of the root on, on both servers, and fills it
  // from the target: the target's entries (the target server's object
  // among them, which the join knew by reference) are the root partition's.
  TreeNetworkSyncRound();
  for (size_t server : {0u, 1u}) {
    SCOPED_TRACE(server);
    auto s = Look(server);
    EXPECT_EQ(storeviews::Ring(*s, u"T=TGT")[u"CN=A.O=src.T=TGT"].state, 0u);
  }
  EXPECT_EQ(storeviews::Ring(*Look(1), u"O=src.T=TGT")[u"CN=A.O=src.T=TGT"].state, 0u);
  {
    auto s = Look(0);
    for (const std::u16string& name : {std::u16string(u"O=org.T=TGT"), Name(kTarget)}) {
      SCOPED_TRACE(std::string(name.begin(), name.end()));
      uint32_t id;
      ASSERT_EQ(Entries(*s).resolve(name, &id), kOk);
      EntryRecord got;
      ASSERT_EQ(Entries(*s).get(id, &got), kOk);
      EXPECT_EQ(got.partition, a.ids.partition);
    }
  }
  EXPECT_EQ(Busy(ce), DS_OK);
  EXPECT_EQ(serverLogin(), DS_OK);
  storeviews::ExpectSameCopies(*Look(0), *Look(1), u"T=TGT");
  ExpectSound(0);
  ExpectSound(1);
}

// The joined tree held by the join's target (a read/write replica of its
// root) and by the root's master, which makes nothing of the join but what
// syncs bring it.
const TreeLayout kHeldTarget{u"TGT", u"E", u"org", 0x10000, true, false, {u"B", nullptr}, true};
const TreeLayout kRootMaster{u"TGT", u"B", u"org", 0x30000, false, false};

// One server of a join restarts after a step of it (`after`: 0 after the
// target's half and a round, 1 after the joining server's half, 2 after the
// round that ends the join): the joining server with its agent, the
// target, or the master of the joined root, whose store holds the join's
// root value and none of its references. The join then ends, or (after the
// target's half only) is aborted, leaving the stores as they were; every
// store consistent, every copy of the joined root the same.
struct JoinRestart {
  const char* name;
  size_t restarted;  // 0 the joining server, 1 the target, 2 the root's master
  int after;
  bool abort;
};

void PrintTo(const JoinRestart& k, std::ostream* os) { *os << k.name; }

class JoinRestartTest : public TreeOpsTest, public ::testing::WithParamInterface<JoinRestart> {};

TEST_P(JoinRestartTest, AJoinCompletesOrAbortsAfterARestartAtEachStep) {
  const JoinRestart k = GetParam();
  Seeded a, e;
  Open(kJoining, 7, &a);
  Open(kHeldTarget, 5, &e);
  OpenPeer(1, kRootMaster, 6);
  ASSERT_FALSE(HasFatalFailure());
  uint32_t rootPartition = 0;
  {
    PartitionRecord p;
    ASSERT_EQ(Partitions(*Look(1)).byRoot(e.ids.treeRoot, &p), kOk);
    rootPartition = p.id;
  }
  const std::u16string joiner = u"CN=A.O=src.T=TGT";
  const TreeLayout* layouts[3] = {&kJoining, &kHeldTarget, &kRootMaster};
  const uint8_t hosts[3] = {7, 5, 6};
  bool joined = false;  // the joining server's store names it of the target's tree
  auto restart = [&]() {
    const size_t i = k.restarted;
    Restart(i, *layouts[i], hosts[i], i == 0 && joined ? u"TGT" : layouts[i]->tree);
  };
  // What the stores held before the join, for the abort to be held against.
  std::string before[3];
  if (k.abort)
    for (size_t i : {0u, 1u, 2u}) {
      before[i] = dir_.path() + "/before" + std::to_string(i);
      Restart(i, *layouts[i], hosts[i], layouts[i]->tree, before[i]);
    }
  ASSERT_FALSE(HasFatalFailure());

  std::vector<char> bytes;
  ASSERT_EQ(Send(Admin(5, u"TGT"), TREE_VERB_TREE_OPERATION, JoinRequest(a, e), 256, &bytes),
            DS_OK);
  JoinReply j = ReadJoinReply(bytes);
  // The round brings the join's root value to the root's master; the
  // joining server, not yet of the tree, is left alone.
  EXPECT_EQ(TreeNetworkSyncRound(), DS_OK);
  EXPECT_EQ(storeviews::Ring(*Look(2), u"T=TGT")[joiner].state, 64u);
  if (k.after == 0) restart();
  ASSERT_FALSE(HasFatalFailure());
  // A join is taken up again as a join: still busy, the joining server's
  // half answered, the abort undoing the target's half until that half.
  EXPECT_EQ(Busy(Admin(5, u"TGT")), DS_ERR_BUSY);
  if (k.abort) {
    ASSERT_EQ(TreeNetworkAbortTreeOperation(servers_[1], rootPartition), DS_OK);
    EXPECT_EQ(Busy(Admin(5, u"TGT")), DS_OK);
    EXPECT_EQ(TreeNetworkSyncRound(), DS_OK);
    auto s = Look(1);
    EXPECT_EQ(storeviews::Ring(*s, u"T=TGT").count(joiner), 0u);
    EXPECT_EQ(storeviews::Ring(*Look(2), u"T=TGT").count(joiner), 0u);
    // The names the removed value holds stay as external references.
    for (const std::u16string& name : {std::u16string(u"O=src.T=TGT"), joiner}) {
      uint32_t id;
      EntryRecord kept;
      ASSERT_EQ(Entries(*s).resolve(name, &id), kOk);
      ASSERT_EQ(Entries(*s).get(id, &kept), kOk);
      EXPECT_EQ(kept.partition, treestore::kPartitionExternal);
    }
    EXPECT_EQ(AgentTree(), "SRC");
    const std::u16string roots[3] = {u"T=SRC", u"T=TGT", u"T=TGT"};
    for (size_t i : {0u, 1u, 2u}) {
      SCOPED_TRACE(i);
      storeviews::ExpectSameCopies(*LookAt(before[i]), *Look(i), roots[i], true);
      ExpectSound(i);
    }
    storeviews::ExpectSameCopies(*Look(2), *Look(1), u"T=TGT");
    return;
  }
  ASSERT_EQ(JoinTree(a, e, Name(kHeldTarget), j), 0);
  joined = true;
  if (k.after == 1) restart();
  ASSERT_FALSE(HasFatalFailure());
  EXPECT_EQ(TreeNetworkAbortTreeOperation(servers_[1], rootPartition), DS_ERR_NO_SUCH_ENTRY);
  EXPECT_EQ(TreeNetworkSyncRound(), DS_OK);
  if (k.after == 2) restart();
  ASSERT_FALSE(HasFatalFailure());
  EXPECT_EQ(Busy(Admin(5, u"TGT")), DS_OK);
  EXPECT_EQ(TreeNetworkSyncRound(), DS_OK);
  EXPECT_EQ(AgentTree(), "TGT");
  const std::u16string names[3] = {joiner, Name(kHeldTarget), Name(kRootMaster)};
  for (size_t server : {0u, 1u, 2u}) {
    SCOPED_TRACE(server);
    auto s = Look(server);
    auto ring = storeviews::Ring(*s, u"T=TGT");
    EXPECT_EQ(ring.size(), 3u);
    for (const auto& [name, value] : ring) EXPECT_EQ(value.state, 0u);
    PartitionRecord p;
    uint32_t root;
    ASSERT_EQ(Entries(*s).resolve(u"T=TGT", &root), kOk);
    ASSERT_EQ(Partitions(*s).byRoot(root, &p), kOk);
    EXPECT_EQ(p.state, 0u);
    EXPECT_EQ(p.type, ring[names[server]].type);
    ExpectSound(server);
  }
  EXPECT_EQ(storeviews::Ring(*Look(1), u"O=src.T=TGT")[joiner].state, 0u);
  storeviews::ExpectSameCopies(*Look(0), *Look(1), u"T=TGT");
  storeviews::ExpectSameCopies(*Look(2), *Look(1), u"T=TGT");
}

INSTANTIATE_TEST_SUITE_P(
    Steps, JoinRestartTest,
    ::testing::Values(JoinRestart{"JoiningAfterTheTargetsHalf", 0, 0, false},
                      JoinRestart{"JoiningAfterTheTargetsHalfAborted", 0, 0, true},
                      JoinRestart{"JoiningAfterItsHalf", 0, 1, false},
                      JoinRestart{"JoiningAfterTheRound", 0, 2, false},
                      JoinRestart{"TargetAfterItsHalf", 1, 0, false},
                      JoinRestart{"TargetAfterItsHalfAborted", 1, 0, true},
                      JoinRestart{"TargetAfterTheJoiningHalf", 1, 1, false},
                      JoinRestart{"TargetAfterTheRound", 1, 2, false},
                      JoinRestart{"RootMasterAfterTheTargetsHalf", 2, 0, false},
                      JoinRestart{"RootMasterAfterTheTargetsHalfAborted", 2, 0, true},
                      JoinRestart{"RootMasterAfterTheJoiningHalf", 2, 1, false},
                      JoinRestart{"RootMasterAfterTheRound", 2, 2, false}),
    [](const ::testing::TestParamInfo<JoinRestart>& info) { return std::string(info.param.name); });

// One tree of three servers, each store naming the others in its root's ring.
const TreeLayout kRing[3] = {{u"OLD", u"A", u"org", 0x10000, false, false, {u"B", u"C"}},
                             {u"OLD", u"B", u"org", 0x20000, false, false, {u"A", u"C"}},
                             {u"OLD", u"C", u"org", 0x30000, false, false, {u"A", u"B"}}};

TEST_F(TreeOpsTest, RenameReachesEveryServer) {
  Seeded s[3];
  int32_t h[3];
  for (int i = 0; i < 3; ++i) h[i] = Open(kRing[i], uint8_t(1 + i), &s[i]);
  ASSERT_FALSE(HasFatalFailure());
  // B speaks every form; C only the oldest.
  ASSERT_EQ(TreeServerSetVersion(h[2], 500, 0), DS_OK);
  int32_t cb = Admin(2, u"OLD"), cc = Admin(3, u"OLD");

  // Refused renames change nothing.
  struct Bad {
    const char* what;
    std::function<int()> call;
    int code;
  } bad[] = {
      {"no lock", [&] { return cia_->renameTree(s[0].ids.treeRoot, U(u"NEW"), 1); },
       CIA_ERR_LOCK_NOT_HELD},
      {"a dotted name", [&] { return cia_->renameTree(s[0].ids.treeRoot, U(u"N.W"), 1); },
       DS_ERR_INVALID},
      // 17 characters, but 34 bytes in the agent's local form.
      {"a name over 32 bytes",
       [&] { return cia_->renameTree(s[0].ids.treeRoot, U(std::u16string(17, u'\u00C4')), 1); },
       DS_ERR_INVALID},
      {"not the root", [&] { return cia_->renameTree(s[0].ids.organisation, U(u"NEW"), 1); },
       DS_ERR_INVALID},
      {"third argument", [&] { return cia_->renameTree(s[0].ids.treeRoot, U(u"NEW"), 0); },
       DS_ERR_BAD_ARGUMENT},
  };
  for (const Bad& b : bad) {
    SCOPED_TRACE(b.what);
    bool locked = std::string(b.what) != "no lock";
    if (locked) ASSERT_EQ(cia_->beginLock(CIA_LOCK_EXCLUSIVE, 0, 0), 0);
    EXPECT_EQ(b.call(), b.code);
    if (locked) ASSERT_EQ(cia_->endLock(), 0);
    EXPECT_EQ(AgentTree(), "OLD");
  }

  // Renamed in a transaction that is aborted: the name comes back.
  for (bool commit : {false, true}) {
    SCOPED_TRACE(commit);
    ASSERT_EQ(cia_->beginLock(CIA_LOCK_EXCLUSIVE, 0, 0), 0);
    ASSERT_EQ(cia_->beginTransaction(), 0);
    ASSERT_EQ(cia_->renameTree(s[0].ids.treeRoot, U(u"NEW"), 1), 0);
    EXPECT_EQ(AgentTree(), "NEW");
    ASSERT_EQ(commit ? cia_->endTransaction() : cia_->abortTransaction(0), 0);
    ASSERT_EQ(cia_->endLock(), 0);
    EXPECT_EQ(AgentTree(), commit ? "NEW" : "OLD");
    EXPECT_EQ(dirclient::FindServer(h[0])->treeName(), commit ? u"NEW" : u"OLD");
  }
  ASSERT_EQ(cia_->renewIdentity(), 0);
  EXPECT_EQ(AgentTree(), "NEW");

  // Then verb 70 to the others as the tool sends it: the referral form
  // first, the older forms to a server that answers TREE_ERR_BAD_API.
  std::string referral = LocalReferral();
  auto tell = [&](int32_t c) {
    std::vector<char> none;
    std::vector<int> answers;
    int rc = Send(c, TREE_VERB_TREE_NAME, Request().u32(2).u32(2).referral(referral), 0, &none);
    answers.push_back(rc);
    for (uint32_t form : {1u, 0u}) {
      if (rc != TREE_ERR_BAD_API) break;
      rc = Send(c, TREE_VERB_TREE_NAME, Request().u32(form).u32(0).data(std::string("NEW", 4)), 0,
                &none);
      answers.push_back(rc);
    }
    return answers;
  };
  EXPECT_EQ(tell(cb), std::vector<int>{DS_OK});
  EXPECT_EQ(tell(cc), (std::vector<int>{TREE_ERR_BAD_API, TREE_ERR_BAD_API, DS_OK}));
  for (int i = 0; i < 3; ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(dirclient::FindServer(h[i])->treeName(), u"NEW");
    auto look = Look(size_t(i));
    EntryRecord root;
    ASSERT_EQ(Entries(*look).get(s[i].ids.treeRoot, &root), kOk);
    EXPECT_EQ(root.rdn, u"T=NEW");
    uint32_t t;
    ASSERT_EQ(Schema(*look).findByName(false, u"T", &t), kOk);
    ValueRecord v;
    ASSERT_EQ(Values(*look).firstOf(root.id, t, &v), kOk);
    std::u16string name;
    ASSERT_EQ(DecodeString(v.data.data(), v.data.size(), &name), kOk);
    EXPECT_EQ(name, u"NEW");
    look.reset();
    ExpectSound(size_t(i));
  }
}

// Refusals: each request is refused with its code and changes nothing on
// the target (no entry made, no name changed, nothing left pending).
TEST_F(TreeOpsTest, MalformedRequestsAreRefusedAndChangeNothing) {
  Seeded g, e;
  Open(kSource, 7, &g);
  int32_t es = Open(kTarget, 5, &e);
  ASSERT_FALSE(HasFatalFailure());
  int32_t ce = Admin(5, u"TGT");
  auto graft = [&](const std::u16string& name) { return GraftRequest(g, e, name); };
  auto join = [&]() {
    return Request().u32(1).u32(TREE_JOIN_SUBREF).u32(e.ids.treeRoot).text(u"O=src").align()
        .data(ReplicaWire(0, 1, g.ids.organisation, u"CN=G.O=src.T=SRC")).align()
        .stamp(WTimeStamp{5, 1, 0}).u32(TREE_JOIN_SERVER).text(u"G.src.SRC").align()
        .data(kKey).align();
  };
  const std::u16string name = u"DC=SRC.OU=Graft.O=org.T=TGT";
  struct Case {
    const char* what;
    uint32_t verb;
    Request request;
    int code;
  } cases[] = {
      {"verb 89 of another version", 89, Request().u32(2).u32(TREE_MERGE_CHECK), TREE_ERR_BAD_API},
      {"an unknown function", 89, Request().u32(1).u32(3), DS_ERR_INVALID},
      {"compatibility, a trailing byte", 89, MergeCheck().raw(0), DS_ERR_INVALID},
      {"compatibility, a name count past the bytes", 89,
       Request().u32(1).u32(TREE_MERGE_CHECK).bytes(std::string("\xC8\0\0\0a\0", 6)),
       DS_ERR_INVALID},
      {"graft, a trailing byte", 89, graft(name).u32(TREE_GRAFT_END).raw(0), DS_ERR_INVALID},
      {"graft, another end word", 89, graft(name).u32(31), DS_ERR_INVALID},
      {"graft, a value count past the bytes", 89,
       Request().u32(1).u32(TREE_MERGE_GRAFT).u32(e.container).text(name).align()
           .bytes(std::string("\xFF\0\0\0\0\0\0\0", 8)),
       DS_ERR_INVALID},
      {"graft below another parent", 89,
       graft(u"DC=SRC.O=org.T=TGT").u32(TREE_GRAFT_END), DS_ERR_INVALID},
      {"join without its root replica", 89, join().u32(TREE_JOIN_END), DS_ERR_INVALID},
      {"join, a trailing byte", 89,
       join().u32(TREE_JOIN_ROOT_REPLICA).data(ReplicaWire(0x10001, 1, 9, u"CN=G.O=src.T=SRC"))
           .align().u32(TREE_JOIN_END).raw(0),
       DS_ERR_INVALID},
      {"join, a record of an unknown kind", 89, join().u32(3), DS_ERR_INVALID},
      {"join, a value count past the bytes", 89,
       Request().u32(1).u32(TREE_JOIN_SUBREF).u32(e.ids.treeRoot).text(u"O=src").align()
           .bytes(std::string("\x40\0\0\0\0\0\0\0", 8)),
       DS_ERR_INVALID},
      {"name change of an unknown form", 70, Request().u32(3).u32(0), TREE_ERR_BAD_API},
      {"name change, a trailing byte", 70,
       Request().u32(0).u32(0).data(std::string("NEW", 4)).raw(0), DS_ERR_INVALID},
      {"name change, no terminator", 70, Request().u32(0).u32(0).data("NEW"), DS_ERR_INVALID},
      {"name change, a dotted name", 70, Request().u32(0).u32(0).data(std::string("N.W", 4)),
       DS_ERR_INVALID},
      {"name change, a name over 32 bytes", 70,
       Request().u32(0).u32(0).data(std::string(34, 'N') + '\0'), DS_ERR_INVALID},
      {"name change, a count past the bytes", 70,
       Request().u32(1).u32(0).bytes(std::string("\x10\0\0\0NEW\0", 8)), DS_ERR_INVALID},
      {"name change, a referral past the bytes", 70,
       Request().u32(2).u32(2).bytes(std::string("\x01\0\0\0\x09\0\0\0\x40\0\0\0", 12)),
       DS_ERR_INVALID},
  };
  for (const Case& t : cases) {
    SCOPED_TRACE(t.what);
    std::vector<char> reply;
    EXPECT_EQ(Send(ce, t.verb, t.request, 4096, &reply), t.code);
    auto s = Look(1);
    uint32_t id;
    EXPECT_EQ(Entries(*s).resolve(name, &id), kNoSuchEntry);
    EXPECT_EQ(Entries(*s).resolve(u"O=src.T=TGT", &id), kNoSuchEntry);
    EXPECT_EQ(Entries(*s).resolve(u"T=TGT", &id), kOk);
    EXPECT_EQ(dirclient::FindServer(es)->treeName(), u"TGT");
    EXPECT_EQ(Busy(ce), DS_OK);
  }
  // The public identity may ask, not change.
  int32_t pub = TKC_NO_CONTEXT;
  ASSERT_EQ(TKCCreateContext(nullptr, &pub), DS_OK);
  contexts_.push_back(pub);
  std::string address = Tcp(5);
  ASSERT_EQ(TKCConnectToAddress(pub, 0, 9, 6, address.data()), DS_OK);
  ASSERT_EQ(TKCLoginAsPublic(pub), DS_OK);
  std::vector<char> none;
  EXPECT_EQ(Send(pub, 70, Request().u32(0).u32(0).data(std::string("NEW", 4)), 0, &none),
            TKC_ERR_NO_ACCESS);
  EXPECT_EQ(Send(pub, 89, graft(name).u32(TREE_GRAFT_END), 4096, &none), TKC_ERR_NO_ACCESS);
  EXPECT_EQ(Busy(pub), DS_OK);
  EXPECT_EQ(dirclient::FindServer(es)->treeName(), u"TGT");

  // A compatibility answer too big for the buffer: its size, then the answer.
  std::vector<char> reply;
  uint32_t needed = 0;
  EXPECT_EQ(Send(ce, 89, MergeCheck(), 4, &reply, &needed), DS_ERR_BUFFER_TOO_SMALL);
  EXPECT_EQ(needed, 8u);
  ASSERT_EQ(Send(ce, 89, MergeCheck(), 8, &reply), DS_OK);
  Reply r(reply);
  EXPECT_EQ(r.u32(), TREE_MERGE_CHECK);
  EXPECT_EQ(r.u32(), 0u);
  // An asking version below the minimum is answered, as incompatible.
  ASSERT_EQ(Send(ce, 89,
                 Request().u32(1).u32(TREE_MERGE_CHECK).text(u"asker").align().u32(499)
                     .referral(std::string(4, '\0')).align().u32(TREE_MERGE_MIN_TOOL),
                 8, &reply),
            DS_OK);
  Reply old(reply);
  EXPECT_EQ(old.u32(), TREE_MERGE_CHECK);
  EXPECT_EQ(old.u32(), uint32_t(TREE_ERR_BAD_API));
}

}  // namespace

namespace {

// A graft whose grafting server never does its half keeps the target's
// partitions busy until the operation is aborted, which undoes the target's
// half.
TEST_F(TreeOpsTest, AnAbortedGraftFreesTheTargetsPartitions) {
  Seeded g, e;
  Open(kSource, 7, &g);
  int32_t es = Open(kTarget, 5, &e);
  ASSERT_FALSE(HasFatalFailure());
  int32_t ce = Admin(5, u"TGT");
  std::vector<char> reply;
  ASSERT_EQ(Send(ce, TREE_VERB_TREE_OPERATION, GraftRequest(g, e).u32(TREE_GRAFT_END), 4096,
                 &reply),
            DS_OK);
  EXPECT_EQ(Busy(ce), DS_ERR_BUSY);
  // Rounds do not finish it: the grafting server has not grafted.
  TreeNetworkSyncRound();
  EXPECT_EQ(Busy(ce), DS_ERR_BUSY);
  auto s = Look(1);
  ASSERT_EQ(TreeNetworkAbortTreeOperation(es, g.ids.partition + 100), DS_ERR_NO_SUCH_ENTRY);
  EntryRecord container;
  ASSERT_EQ(Entries(*s).get(e.container, &container), kOk);
  // The client's abort, on the partition's root, ends it.
  PartitionRecord part;
  ASSERT_EQ(Partitions(*s).get(container.partition, &part), kOk);
  ASSERT_EQ(TKCSetContextEntryID(ce, part.root), DS_OK);
  ASSERT_EQ(TKCAbortPartitionOperation(ce, 0), DS_OK);
  EXPECT_EQ(Busy(ce), DS_OK);
  EXPECT_EQ(TreeNetworkAbortTreeOperation(es, container.partition), DS_ERR_NO_SUCH_ENTRY);
  EXPECT_EQ(TKCAbortPartitionOperation(ce, 0), TREE_ERR_NOTHING_TO_ABORT);
  // The reference it made went with it.
  uint32_t id;
  EXPECT_EQ(Entries(*s).resolve(u"DC=SRC.OU=Graft.O=org.T=TGT", &id), kNoSuchEntry);
  ExpectSound(1);
}

// A join or graft whose other half never comes (its server crashed or gave
// up) holds the target's partitions for TREE_PENDING_OPERATION_SECONDS of
// the clock, counted from the target's half or from the target's open that
// took it up again, and the first round after that undoes the target's
// half. A half claimed by the local agent is not ended meanwhile; the
// agent's join after the end changes nothing.
struct PendingLimit {
  const char* name;
  bool graft;
  bool restartTarget;
  bool claimed;
};

void PrintTo(const PendingLimit& k, std::ostream* os) { *os << k.name; }

class PendingLimitTest : public TreeOpsTest, public ::testing::WithParamInterface<PendingLimit> {
 protected:
  void SetUp() override { ASSERT_EQ(TreeParamSet("q7r.clock.virtual", "1"), DS_OK); }
  void TearDown() override {
    TreeOpsTest::TearDown();
    TreeParamSet("q7r.clock.virtual", nullptr);
  }
  // The clock moved on by `ms`, then one round.
  static void RoundAfter(uint32_t ms) {
    ASSERT_EQ(TreeClockAdvance(ms), DS_OK);
    TreeNetworkSyncRound();
  }
};

TEST_P(PendingLimitTest, AnUnfollowedHalfEndsAfterTheLimit) {
  const PendingLimit k = GetParam();
  Seeded src, e;
  Open(k.graft ? kSource : kJoining, 7, &src);
  Open(kTarget, 5, &e);
  ASSERT_FALSE(HasFatalFailure());
  const std::u16string joiner = u"CN=A.O=src.T=TGT";
  const uint32_t rootBefore = RootReference(0);
  std::vector<char> bytes;
  if (k.graft) {
    ASSERT_EQ(Send(Admin(5, u"TGT"), TREE_VERB_TREE_OPERATION,
                   GraftRequest(src, e).u32(TREE_GRAFT_END), 4096, &bytes),
              DS_OK);
  } else {
    ASSERT_EQ(Send(Admin(5, u"TGT"), TREE_VERB_TREE_OPERATION, JoinRequest(src, e), 256, &bytes),
              DS_OK);
  }
  if (k.restartTarget) Restart(1, kTarget, 5, u"TGT");
  ASSERT_FALSE(HasFatalFailure());
  const std::u16string targetName = Name(kTarget);
  const uint16_t* target = U(targetName);
  const uint32_t function = k.graft ? TREE_MERGE_GRAFT : TREE_MERGE_JOIN;
  if (k.claimed) ASSERT_EQ(TreeNetworkTreeOperationClaim(target, function, 1), DS_OK);

  const uint32_t limitMs = TREE_PENDING_OPERATION_SECONDS * 1000;
  RoundAfter(limitMs - 1000);
  EXPECT_EQ(Busy(Admin(5, u"TGT")), DS_ERR_BUSY);
  RoundAfter(1000);
  if (k.claimed) {
    // The joining server is doing its half: neither the limit nor an abort
    // ends it; given back, the next round does.
    EXPECT_EQ(Busy(Admin(5, u"TGT")), DS_ERR_BUSY);
    PartitionRecord p;
    ASSERT_EQ(Partitions(*Look(1)).byRoot(e.ids.treeRoot, &p), kOk);
    EXPECT_EQ(TreeNetworkAbortTreeOperation(servers_[1], p.id), DS_ERR_NO_SUCH_ENTRY);
    ASSERT_EQ(TreeNetworkTreeOperationClaim(target, function, 0), DS_OK);
    EXPECT_EQ(TreeNetworkTreeOperationClaim(target, function, 0), DS_ERR_NO_SUCH_ENTRY);
    RoundAfter(0);
  }
  EXPECT_EQ(Busy(Admin(5, u"TGT")), DS_OK);
  auto s = Look(1);
  uint32_t id;
  if (k.graft) {
    EXPECT_EQ(Entries(*s).resolve(u"DC=SRC.OU=Graft.O=org.T=TGT", &id), kNoSuchEntry);
  } else {
    EXPECT_EQ(storeviews::Ring(*s, u"T=TGT").count(joiner), 0u);
    ASSERT_EQ(Entries(*s).resolve(u"O=src.T=TGT", &id), kOk);
    EntryRecord kept;
    ASSERT_EQ(Entries(*s).get(id, &kept), kOk);
    EXPECT_EQ(kept.partition, treestore::kPartitionExternal);
    // The agent's join comes too late: refused, the local tree as it was.
    EXPECT_EQ(JoinTree(src, e, Name(kTarget), ReadJoinReply(bytes)), DS_ERR_NO_SUCH_ENTRY);
    EXPECT_EQ(AgentTree(), "SRC");
    EXPECT_EQ(RootReference(0), rootBefore);
  }
  ExpectSound(1);
}

INSTANTIATE_TEST_SUITE_P(
    Kinds, PendingLimitTest,
    ::testing::Values(PendingLimit{"Join", false, false, false},
                      PendingLimit{"JoinTakenUpAtTheTargetsOpen", false, true, false},
                      PendingLimit{"JoinClaimed", false, false, true},
                      PendingLimit{"Graft", true, false, false},
                      PendingLimit{"GraftTakenUpAtTheTargetsOpen", true, true, false}),
    [](const ::testing::TestParamInfo<PendingLimit>& info) { return std::string(info.param.name); });

}  // namespace
