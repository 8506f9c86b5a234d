// Tree and partition operations on the sample network, with its own
// servers: G's tree grafted under E's "OU=Graft" container, a rename of the
// local tree that reaches every server of it, and the partition operations
// on the sample's rings. A fresh sample per test, since each changes a tree
// for good.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "fixture.h"
#include "sample_copy.h"
#include "registry.h"
#include "server.h"
#include "tree/agent.h"
#include "tree/cia.h"
#include "tree/dslogin.h"
#include "tree/protocol.h"
#include "tree/unitext.h"
#include "tree/referral.h"
#include "tree/tkc.h"
#include "tree/wire.h"
#include "treestore/check.h"
#include "treestore/compare.h"
#include "treestore/datadir.h"
#include "treestore/entries.h"
#include "treestore/partitions.h"
#include "treestore/schema.h"
#include "treestore/status.h"
#include "treestore/store.h"
#include "treestore/tree_key.h"
#include "treestore/values.h"
#include "dirclient/treeops.h"
#include "store_views.h"
#include "graft_request.h"
#include "verbs.h"
#include "wire_io.h"

namespace {

using treestore::DataDir;
using treestore::Entries;
using treestore::EntryRecord;
using treestore::kNoSuchEntry;
using treestore::kOk;
using treestore::PartitionRecord;
using treestore::Partitions;
using treestore::Schema;
using treestore::Store;
using treestore::StoreOptions;
using treestore::ValueRecord;
using treestore::Values;
using wireio::Reply;
using wireio::Request;
using treestore::ReplicaRecord;
using treestore::TreeKey;

const std::u16string kT1 = u"T=" TREE_SAMPLE_T1;
const std::u16string kContainer = u"OU=Graft.O=TOrg." + kT1;
const std::u16string kGrafted = u"DC=" TREE_SAMPLE_T2 u"." + kContainer;
const std::u16string kE = u"CN=E.O=TOrg." + kT1;
const std::u16string kG = u"CN=G.O=GOrg.T=" TREE_SAMPLE_T2;
const std::u16string kGAfter = u"CN=G.O=GOrg." + kGrafted;

class SampleTreeOpsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    local_ = dir_.path() + "/a";
    others_ = dir_.path() + "/net";
    ASSERT_EQ(OpenSampleCopy(Config(), &net_), DS_OK);
  }
  void TearDown() override { Close(); }

  TreeSampleConfig Config() const { return SampleTestConfig(local_, others_); }
  int Build() {
    TreeSampleConfig c = Config();
    return TreeNetworkBuildSample(&c, &net_);
  }
  void Close() {
    if (cia_) cia_->logout(&module_);
    cia_ = nullptr;
    for (int32_t c : contexts_) TKCFreeContext(c);
    contexts_.clear();
    looks_.clear();
    uint32_t state = 0;
    DDSGetLocalAgentInfo(&state, nullptr);
    if (state == DDS_AGENT_STATE_OPEN) DDSCloseLocalAgent();
    TreeNetworkCloseSample(&net_);
  }
  // The network closed and opened again on the same folders, as a restart
  // of the process leaves it.
  void Restart() {
    Close();
    ASSERT_EQ(Build(), DS_OK);
    ASSERT_EQ(net_.built, 0);
  }

  // The network closed and a fresh one in its place.
  void Rebuild() {
    Close();
    std::filesystem::remove_all(dir_.path());
    std::filesystem::create_directories(dir_.path());
    ASSERT_EQ(OpenSampleCopy(Config(), &net_), DS_OK);
  }

  // Makes the server the local one, its agent open and logged in.
  void Local(int32_t server) {
    uint32_t state = 0;
    DDSGetLocalAgentInfo(&state, nullptr);
    if (state == DDS_AGENT_STATE_OPEN) ASSERT_EQ(DDSCloseLocalAgent(), DS_OK);
    ASSERT_EQ(TreeServerSetLocal(server), DS_OK);
    ASSERT_EQ(DDSOpenLocalAgent(), DS_OK);
    uint32_t version = 0;
    ASSERT_EQ(DDSLoginCIA(7, 85, &module_, &version, &cia_), DS_OK);
  }

  std::string Path(int32_t server) const {
    const std::pair<int32_t, const char*> rows[] = {
        {net_.b, "b"}, {net_.c, "c"}, {net_.e, "e"}, {net_.f, "f"}, {net_.g, "g"}};
    for (auto [h, folder] : rows)
      if (h == server) return others_ + "/" + folder;
    return local_;
  }

  // A read-only look at a server's store as it is now.
  std::unique_ptr<Store> Look(int32_t server) {
    looks_.emplace_back();
    EXPECT_EQ(DataDir::open(Path(server), false, &looks_.back()), kOk);
    StoreOptions o;
    o.readOnly = true;
    std::unique_ptr<Store> s;
    EXPECT_EQ(Store::open(*looks_.back(), "", o, &s), kOk);
    return s;
  }

  uint32_t Id(int32_t server, const std::u16string& name) {
    auto s = Look(server);
    uint32_t id = 0;
    EXPECT_EQ(Entries(*s).resolve(name, &id), kOk) << std::string(name.begin(), name.end());
    return id;
  }

  // A new context on a server, by its name, based at the tree, the user's
  // login name resolved there: ready for his login.
  int32_t AtLogin(const char* server, const std::u16string& tree, const char16_t* user) {
    int32_t c = TKC_NO_CONTEXT;
    EXPECT_EQ(TKCCreateContext(nullptr, &c), DS_OK);
    contexts_.push_back(c);
    EXPECT_EQ(TKCSetContextBaseDN(c, U(u"." + tree + u"."), nullptr), DS_OK);
    EXPECT_EQ(ConnectTo(c, server), DS_OK);
    EXPECT_EQ(TKCResolveName(c, TKC_RESOLVE_LOGIN, U(user)), DS_OK);
    return c;
  }

  // A context on a server, by its name, logged in as its tree's administrator.
  int32_t Admin(const char* server, const std::u16string& tree, const char16_t* admin) {
    const int32_t c = AtLogin(server, tree, admin);
    // Each tree's administrator has his own password; E's tree is T1.
    EXPECT_EQ(TKCLogin(c, std::strcmp(server, "E") == 0 ? kT1AdminPassword : kAdminPassword),
              DS_OK);
    return c;
  }

  // A context on a server of the local tree logged in as the local server,
  // which every server of the tree knows (C holds no copy of the
  // administrator's entry, only the server objects).
  int32_t AsServer(const char* server) {
    int32_t c = TKC_NO_CONTEXT;
    EXPECT_EQ(TKCCreateContext(nullptr, &c), DS_OK);
    contexts_.push_back(c);
    EXPECT_EQ(TKCConnectToReferral(c, 0, nullptr), DS_OK);
    EXPECT_EQ(DDSLoginAsServer(c), DS_OK);
    EXPECT_EQ(ConnectTo(c, server), DS_OK);
    EXPECT_EQ(TKCAuthenticateConnection(c), DS_OK);
    return c;
  }

  int ConnectTo(int32_t c, const char* server) {
    int32_t h = -1;
    EXPECT_EQ(TreeServerFind(server, &h), DS_OK);
    return ConnectToServer(c, h);
  }


  void ExpectSound(int32_t server) { storeviews::ExpectSound(*Look(server)); }

  TempDir dir_;
  std::string local_, others_;
  TreeSampleNetwork net_{-1, -1, -1, -1, -1, -1, 0};
  std::vector<std::unique_ptr<DataDir>> looks_;
  std::vector<int32_t> contexts_;
  int module_ = 0;
  CIAStructure* cia_ = nullptr;
};

// A graft of G's tree under E's container: the target's half on E (verb 89
// from E's administrator), then G's half by its agent, the local one.
class SampleGraftTest : public SampleTreeOpsTest {
 protected:
  // The target's half: the reply's bytes.
  void TargetHalf(std::vector<char>* bytes) {
    Local(net_.g);
    ASSERT_FALSE(HasFatalFailure());
    const uint32_t gRoot = Id(net_.g, u"T=" TREE_SAMPLE_T2), gServer = Id(net_.g, kG);
    const uint32_t container = Id(net_.e, kContainer);
    // The request, written while G's root stands where it will be.
    std::string request;
    graftrequest::Write(cia_, *Look(net_.g),
                        {gRoot, gServer, kContainer, container, u"DC=" TREE_SAMPLE_T2}, &request);
    ASSERT_FALSE(HasFatalFailure());
    int32_t ce = Admin("E", kT1, u"admin.TOrg");
    ASSERT_EQ(Send(ce, TREE_VERB_TREE_OPERATION, Request().bytes(request), 4096, bytes), DS_OK);
  }

  // G's half, from the target's reply: the reply's names made local, then
  // the agent's graft.
  void GrafterHalf(const std::vector<char>& bytes) {
    Local(net_.g);
    ASSERT_FALSE(HasFatalFailure());
    PartitionRecord gPartition;
    {
      auto s = Look(net_.g);
      ASSERT_EQ(Partitions(*s).byRoot(Id(net_.g, u"T=" TREE_SAMPLE_T2), &gPartition), kOk);
    }
    Reply reply(bytes);
    reply.u32();
    reply.u32();  // the reference's replica number
    const uint32_t reference = reply.u32();
    uint32_t target = 0, parent = 0;
    ASSERT_EQ(cia_->beginLock(CIA_LOCK_EXCLUSIVE, 0, 0), 0);
    ASSERT_EQ(cia_->beginTransaction(), 0);
    const char* at = bytes.data() + 12;
    ASSERT_EQ(cia_->readTemplateName(49, &at, bytes.data() + bytes.size(), &target), 0);
    std::vector<char> name(600);
    char* w = name.data();
    std::vector<uint16_t> units(kContainer.begin(), kContainer.end());
    units.push_back(0);
    ASSERT_EQ(WPutString(&w, name.data() + name.size(), units.data()), DS_OK);
    const char* r = name.data();
    ASSERT_EQ(cia_->readTemplateName(49, &r, w, &parent), 0);
    ASSERT_EQ(cia_->endTransaction(), 0);
    ASSERT_EQ(cia_->endLock(), 0);
    std::string eName(kE.begin(), kE.end());
    ASSERT_EQ(cia_->graftTree(gPartition.id, reference, target, eName.c_str(), parent), 0);
  }

  // Both halves, then a round that carries the graft to the tree.
  void Graft() {
    std::vector<char> bytes;
    TargetHalf(&bytes);
    ASSERT_FALSE(HasFatalFailure());
    GrafterHalf(bytes);
    ASSERT_FALSE(HasFatalFailure());
    ASSERT_EQ(TreeNetworkSyncRound(), DS_OK);
  }

  // G's root stands under the container on G and on E, the reference on
  // in both rings and records; both stores pass their record checks.
  void ExpectGrafted() {
    for (int32_t server : {net_.g, net_.e}) {
      SCOPED_TRACE(Path(server));
      auto s = Look(server);
      auto ring = storeviews::Ring(*s, kGrafted);
      ASSERT_EQ(ring.count(kE), 1u);
      EXPECT_EQ(ring[kE].type, 3u);
      EXPECT_EQ(ring[kE].state, 0u);
      EXPECT_EQ(ring[kGAfter].type, 0u);
      EXPECT_EQ(ring[kGAfter].state, 0u);
      uint32_t root = 0;
      ASSERT_EQ(Entries(*s).resolve(kGrafted, &root), kOk);
      EntryRecord e;
      ASSERT_EQ(Entries(*s).get(root, &e), kOk);
      uint32_t up = 0;
      ASSERT_EQ(Entries(*s).resolve(kContainer, &up), kOk);
      EXPECT_EQ(e.parent, up);
      PartitionRecord p;
      ASSERT_EQ(Partitions(*s).byRoot(root, &p), kOk);
      EXPECT_EQ(p.type, server == net_.e ? 3u : 0u);
      EXPECT_EQ(p.state, 0u);
    }
    ExpectSound(net_.g);
    ExpectSound(net_.e);
  }
};

TEST_F(SampleGraftTest, GraftPutsGsTreeUnderEsContainerWithItsReferenceOn) {
  std::vector<char> bytes;
  TargetHalf(&bytes);
  ASSERT_FALSE(HasFatalFailure());
  Reply reply(bytes);
  EXPECT_EQ(reply.u32(), 0u);
  reply.u32();  // the reference's replica number
  const uint32_t reference = reply.u32();
  EXPECT_EQ(reply.text(), kE);
  EXPECT_EQ(reference, Id(net_.e, kGrafted));
  GrafterHalf(bytes);
  ASSERT_FALSE(HasFatalFailure());
  EXPECT_EQ(dirclient::FindServer(net_.g)->name(), kGAfter);

  // After a round the reference is on, on both servers; G's root stands
  // under the container on both.
  ASSERT_EQ(TreeNetworkSyncRound(), DS_OK);
  ExpectGrafted();
}

// G holds no replica of T1's root, where T1's key lives: E, which holds it,
// lends it to G, a server of its tree, and G checks T1's logins with it (G's
// administrator's, now in T1), also after a restart; the credential G makes
// as itself passes on E; G's tree's old credential no longer passes.
// The key stays in G's memory: with E off at the restart G makes no
// credential, and once E is back it does.
TEST_F(SampleGraftTest, AGraftedServerChecksTheLoginsOfItsNewTree) {
  // A login (made where the server sends it) whose credential is then
  // presented to G: the login's code, else the authentication's on G.
  int32_t c = TKC_NO_CONTEXT;
  auto loginOnG = [&](const char* at, const std::u16string& tree, const char16_t* admin,
                      const char* password) {
    c = AtLogin(at, tree, admin);
    int st = TKCLogin(c, password);
    if (st == DS_OK) {
      EXPECT_EQ(ConnectTo(c, "G"), DS_OK);
      st = TKCAuthenticateConnection(c);
    }
    return st;
  };
  ASSERT_EQ(loginOnG("G", u"T=" TREE_SAMPLE_T2, u"admin.GOrg", kT2AdminPassword), DS_OK);
  const int32_t old = c;
  Graft();
  ASSERT_FALSE(HasFatalFailure());

  const char16_t* const gAdmin = u"admin.GOrg.DC=" TREE_SAMPLE_T2 u".OU=Graft.O=TOrg";
  EXPECT_EQ(loginOnG("G", kT1, gAdmin, kT2AdminPassword), DS_OK);
  EXPECT_EQ(loginOnG("G", kT1, gAdmin, "wrong"), TKC_ERR_FAILED_AUTHENTICATION);
  // G's own credential, made with the key G was lent, is T1's: E takes it.
  AsServer("E");
  EXPECT_FALSE(HasFailure());
  ASSERT_EQ(ConnectTo(old, "G"), DS_OK);
  EXPECT_EQ(TKCAuthenticateConnection(old), TKC_ERR_FAILED_AUTHENTICATION);

  Restart();
  ASSERT_FALSE(HasFatalFailure());
  EXPECT_EQ(loginOnG("G", kT1, gAdmin, kT2AdminPassword), DS_OK);

  Close();
  ASSERT_EQ(Build(), DS_OK);
  ASSERT_EQ(TreeServerSetOnline(net_.e, 0), DS_OK);
  EXPECT_EQ(loginOnG("G", kT1, gAdmin, kT2AdminPassword), TKC_ERR_FAILED_AUTHENTICATION);
  ASSERT_EQ(TreeServerSetOnline(net_.e, 1), DS_OK);
  EXPECT_EQ(loginOnG("G", kT1, gAdmin, kT2AdminPassword), DS_OK);
}

// The server a context is connected to.
std::u16string ServerOf(int32_t c) {
  uint16_t name[TKC_NAME_BYTES / 2] = {};
  EXPECT_EQ(TKCGetServerName(c, name, sizeof name, nullptr, nullptr), DS_OK);
  return std::u16string(name, name + std::char_traits<char16_t>::length(
                                         reinterpret_cast<const char16_t*>(name)));
}

// E holds G's root only as a subordinate reference, and the entries below
// it at most as external references: a resolve that asks for a readable
// or the master replica goes on from E to G, and so does a plain one of a
// name E does not know at all. E's own container stays on E. F, a server
// of T1 that knows none of G's names, is on: E itself must say where
// they are held.
TEST_F(SampleGraftTest, NamesBelowTheGraftedRootResolveThroughEToG) {
  Graft();
  ASSERT_FALSE(HasFatalFailure());
  ASSERT_EQ(TreeServerSetOnline(net_.f, 1), DS_OK);
  const std::u16string gOrg = u"O=GOrg." + kGrafted, gAdmin = u"CN=admin." + gOrg;
  struct Case {
    std::u16string name;
    uint32_t replica;  // 0: a plain resolve
    int32_t server;
  } cases[] = {{kGrafted, TKC_RESOLVE_READ, net_.g},   {kGrafted, TKC_RESOLVE_MASTER, net_.g},
               {gOrg, TKC_RESOLVE_READ, net_.g},       {gOrg, TKC_RESOLVE_MASTER, net_.g},
               {gAdmin, TKC_RESOLVE_READ, net_.g},     {gAdmin, 0, net_.g},
               {kContainer, TKC_RESOLVE_READ, net_.e}, {kContainer, TKC_RESOLVE_MASTER, net_.e}};
  for (const Case& k : cases) {
    SCOPED_TRACE(std::string(k.name.begin(), k.name.end()) + " replica " +
                 std::to_string(k.replica));
    int32_t c = TKC_NO_CONTEXT;
    ASSERT_EQ(TKCCreateContext(nullptr, &c), DS_OK);
    contexts_.push_back(c);
    ASSERT_EQ(ConnectTo(c, "E"), DS_OK);
    const std::u16string full = u"." + k.name + u".";
    const uint32_t constraint[16] = {1, TKC_CONSTRAINT_REPLICA, k.replica};
    const TKCNameRecord name{1, DotDelims, U(full)};
    ASSERT_EQ(k.replica ? TKCResolveNameWithConstraint(c, constraint, &name)
                        : TKCResolveName(c, 0, U(full)),
              DS_OK);
    EXPECT_EQ(ServerOf(c), dirclient::FindServer(k.server)->name());
    uint32_t entry = 0;
    ASSERT_EQ(TKCContextEntryID(c, &entry), DS_OK);
    EXPECT_EQ(entry, Id(k.server, k.name));
  }
}

// A credential of either half of the tree passes on the other: the T1
// administrator's made at E is checked on G, which knows T1's names only
// as external references and asks the holders of the partition above its
// own (E); G's administrator's made at G is checked on E, which asks the
// holders of its subordinate reference's partition (G). Such an identity
// reads as anyone does where it is not held. With E off, G cannot check a
// T1 credential and takes none.
TEST_F(SampleGraftTest, CredentialsOfEitherTreeHalfPassOnTheOther) {
  Graft();
  ASSERT_FALSE(HasFatalFailure());
  const char16_t* const gAdmin = u"admin.GOrg.DC=" TREE_SAMPLE_T2 u".OU=Graft.O=TOrg";
  // A login where the user is held, then his credential on `to`.
  auto crossed = [&](const char* at, const char16_t* who, const char* password, const char* to,
                     int32_t* context) {
    const int32_t c = AtLogin(at, kT1, who);
    EXPECT_EQ(TKCLogin(c, password), DS_OK);
    EXPECT_EQ(ConnectTo(c, to), DS_OK);
    if (context) *context = c;
    return TKCAuthenticateConnection(c);
  };
  int32_t onE = TKC_NO_CONTEXT;
  EXPECT_EQ(crossed("G", gAdmin, kT2AdminPassword, "E", &onE), DS_OK);
  int32_t onG = TKC_NO_CONTEXT;
  EXPECT_EQ(crossed("E", u"admin.TOrg", kT1AdminPassword, "G", &onG), DS_OK);
  // On E, G's administrator reads E's container but may not change it.
  ASSERT_EQ(TKCNameToID(onE, TKC_NAMETOID_PLAIN, U(u"OU=Graft.O=TOrg")), DS_OK);
  const std::u16string attribute = u"Description", text = u"from G";
  TKCValueRecord change{};
  change.operation = TKC_MODIFY_OVERWRITE;
  change.syntax = TKC_SYNTAX_STRING;
  change.attribute = U(attribute);
  change.length = uint32_t((text.size() + 1) * 2);
  change.value = text.c_str();
  EXPECT_EQ(TKCModifyEntry(onE, 1, &change), TKC_ERR_NO_ACCESS);

  ASSERT_EQ(TreeServerSetOnline(net_.e, 0), DS_OK);
  ASSERT_EQ(ConnectTo(onG, "G"), DS_OK);
  EXPECT_EQ(TKCAuthenticateConnection(onG), TREE_ERR_UNREACHABLE);
}

// Rings that send a credential back and forth: E's ring of the partition
// of "O=TOrg" planted to say E holds only a subordinate reference and G a
// replica, while G's root's ring names E as holding the partition above.
// A name no server holds, presented to G, goes up to E, which does not send
// it back down: G answers that it cannot check it, and takes it not.
TEST_F(SampleGraftTest, ACredentialIsNotSentRoundRingsThatPointAtEachOther) {
  Graft();
  ASSERT_FALSE(HasFatalFailure());
  ASSERT_EQ(dirclient::FindServer(net_.e)->withStore(true, [&](Store& s) {
    uint32_t org = 0, g = 0;
    EntryRecord e;
    ReplicaRecord mine;
    std::vector<ReplicaRecord> ring;
    Partitions partitions(s);
    int st = Entries(s).resolve(u"O=TOrg." + kT1, &org);
    if (st == kOk) st = Entries(s).resolve(kGAfter, &g);
    if (st == kOk) st = Entries(s).get(org, &e);
    if (st == kOk) st = partitions.localReplica(e.partition, &mine);
    if (st == kOk) st = partitions.replicas(e.partition, &ring);
    if (st != kOk) return st;
    mine.type = treestore::kReplicaSubordinate;
    ReplicaRecord planted;
    planted.partition = e.partition;
    planted.server = g;
    planted.type = treestore::kReplicaReadOnly;
    for (const ReplicaRecord& r : ring) planted.number = std::max(planted.number, r.number + 1);
    st = partitions.setReplica(mine);
    return st == kOk ? partitions.setReplica(planted) : st;
  }), kOk);

  dirclient::Bytes reply;
  ASSERT_EQ(dirclient::Send(net_.g, dirclient::kConnect, {}, &reply), DS_OK);
  uint32_t connection = 0;
  dirclient::Reader in(reply);
  ASSERT_EQ(in.u32(&connection), DS_OK);
  const std::string credential(32, 'x');
  EXPECT_EQ(dirclient::Send(net_.g, dirclient::kAuthenticate,
                            dirclient::Writer()
                                .u32(connection)
                                .text(u"CN=nobody.O=TOrg." + kT1)
                                .data(credential.data(), credential.size())
                                .take(),
                            &reply, connection),
            TREE_ERR_UNREACHABLE);
}

// A graft pending at a restart: what its halves did is in the stores (E's
// reference stays new until the last step), so the network opened again
// takes it up. Restarted after E's half, it ends once G has done its half,
// or an abort undoes E's half (G's tree stays its own); restarted after both
// halves, it is past undoing and the next round ends it.
TEST_F(SampleGraftTest, AGraftCompletesOrAbortsAfterARestartAtEachStep) {
  struct Point {
    const char* what;
    bool bothHalves;  // G's half done before the restart
    bool abort;
  };
  const Point points[] = {{"after E's half, run on", false, false},
                          {"after E's half, aborted", false, true},
                          {"after both halves", true, false}};
  bool fresh = true;  // the network SetUp built
  for (const Point& at : points) {
    SCOPED_TRACE(at.what);
    if (!fresh) Rebuild();
    ASSERT_FALSE(HasFatalFailure());
    fresh = false;
    std::vector<char> bytes;
    TargetHalf(&bytes);
    ASSERT_FALSE(HasFatalFailure());
    if (at.bothHalves) GrafterHalf(bytes);
    ASSERT_FALSE(HasFatalFailure());
    Restart();
    ASSERT_FALSE(HasFatalFailure());
    int32_t ce = Admin("E", kT1, u"admin.TOrg");
    ASSERT_EQ(TKCSetContextEntryID(ce, Id(net_.e, kGrafted)), DS_OK);
    if (at.abort) {
      EXPECT_EQ(TKCAbortPartitionOperation(ce, 0), DS_OK);
      // The reference the context named went with it.
      EXPECT_EQ(TKCAbortPartitionOperation(ce, 0), DS_ERR_NO_SUCH_ENTRY);
      ASSERT_EQ(TreeNetworkSyncRound(), DS_OK);
      uint32_t id = 0;
      EXPECT_EQ(Entries(*Look(net_.e)).resolve(kGrafted, &id), kNoSuchEntry);
      EXPECT_EQ(dirclient::FindServer(net_.g)->name(), kG);
      ExpectSound(net_.e);
      ExpectSound(net_.g);
      continue;
    }
    if (!at.bothHalves) {
      // A round before G's half leaves it pending.
      ASSERT_EQ(TreeNetworkSyncRound(), DS_OK);
      EXPECT_EQ(storeviews::Ring(*Look(net_.e), kGrafted)[kE].state, 1u);
      GrafterHalf(bytes);
      ASSERT_FALSE(HasFatalFailure());
    }
    EXPECT_EQ(TKCAbortPartitionOperation(ce, 0), TREE_ERR_NOTHING_TO_ABORT);
    ASSERT_EQ(TreeNetworkSyncRound(), DS_OK);
    ExpectGrafted();
  }
}

// The local tree renamed by the agent (slots 67 and 72), then verb 70 to
// every other server of the tree: the name reaches A, B and C.
// A server's referral as the network gives it.
std::string NetworkReferralOf(int32_t server) {
  const std::u16string name = dirclient::FindServer(server)->name();
  std::vector<uint16_t> units(name.begin(), name.end());
  units.push_back(0);
  std::string referral(512, '\0');
  uint32_t size = 0;
  EXPECT_EQ(TreeNetworkServerReferral(units.data(), uint32_t(referral.size()), &size,
                                      referral.data()),
            DS_OK);
  referral.resize(size);
  return referral;
}

TEST_F(SampleTreeOpsTest, RenameReachesEveryServerOfTheTree) {
  Local(net_.a);
  ASSERT_FALSE(HasFatalFailure());
  const std::u16string oldRoot = u"T=" TREE_SAMPLE_T0;
  const uint32_t root = Id(net_.a, oldRoot);
  // A's referral, as its ring values carry it (the test process has no
  // local referral of its own).
  const std::string referral = NetworkReferralOf(net_.a);
  // The contexts to the others are made before the rename, under the
  // tree's old name.
  const std::pair<const char*, int32_t> others[] = {{"B", Admin("B", oldRoot, u"admin.Org")},
                                                    {"C", AsServer("C")}};
  ASSERT_FALSE(HasFailure());
  ASSERT_EQ(cia_->beginLock(CIA_LOCK_EXCLUSIVE, 0, 0), 0);
  ASSERT_EQ(cia_->beginTransaction(), 0);
  ASSERT_EQ(cia_->renameTree(root, U(u"RENAMED"), 1), 0);
  ASSERT_EQ(cia_->endTransaction(), 0);
  ASSERT_EQ(cia_->endLock(), 0);
  ASSERT_EQ(cia_->renewIdentity(), 0);

  for (auto [other, c] : others) {
    SCOPED_TRACE(other);
    std::vector<char> none;
    EXPECT_EQ(Send(c, TREE_VERB_TREE_NAME, Request().u32(2).u32(2).referral(referral), 0, &none),
              DS_OK);
  }
  for (int32_t server : {net_.a, net_.b, net_.c}) {
    SCOPED_TRACE(Path(server));
    EXPECT_EQ(dirclient::FindServer(server)->treeName(), u"RENAMED");
    auto s = Look(server);
    uint32_t id = 0;
    EXPECT_EQ(Entries(*s).resolve(u"T=RENAMED", &id), kOk);
    EXPECT_EQ(id, server == net_.a ? root : id);
    EXPECT_EQ(Entries(*s).resolve(oldRoot, &id), kNoSuchEntry);
    s.reset();
    ExpectSound(server);
  }
  // The renamed servers still sync with one another.
  EXPECT_EQ(TreeNetworkSyncRound(), DS_OK);
}

// A referral of one address at which no server of the network answers.
std::string NowhereReferral() {
  std::string r;
  for (uint32_t word : {1u, 9u, 4u}) r.append(reinterpret_cast<const char*>(&word), 4);
  return r + std::string("\x0A\x00\x00\x63", 4);
}

// What a rename owes the servers of the tree, with rounds between its
// steps: a round before the local change keeps every debt; after it, each
// server is told and leaves the record once it has the name, while one that
// is off or has no server at its address stays; a second rename that does
// not happen takes back only its own debts; after a third and a restart the
// server that was off ends with the last name.
TEST_F(SampleTreeOpsTest, AnOwedTreeNameIsKeptUntilEachServerHasIt) {
  Local(net_.a);
  ASSERT_FALSE(HasFatalFailure());
  const std::u16string oldRoot = u"T=" TREE_SAMPLE_T0;
  const uint32_t root = Id(net_.a, oldRoot);
  const std::string onB = NetworkReferralOf(net_.b);
  const std::string onC = NetworkReferralOf(net_.c);
  const std::string nowhere = NowhereReferral();
  const void* const all[] = {onB.data(), onC.data(), nowhere.data()};
  auto owed = [&] {
    std::vector<char> bytes;
    const int st = Look(net_.a)->owed("tree name", &bytes);
    EXPECT_TRUE(st == kOk || st == treestore::kNoSuchValue) << st;
    return std::string(bytes.begin(), bytes.end());
  };
  auto holds = [](const std::string& record, const std::string& referral) {
    return record.find(referral) != std::string::npos;
  };
  auto rename = [&](const char16_t* name) {
    ASSERT_EQ(cia_->beginLock(CIA_LOCK_EXCLUSIVE, 0, 0), 0);
    ASSERT_EQ(cia_->beginTransaction(), 0);
    ASSERT_EQ(cia_->renameTree(root, U(name), 1), 0);
    ASSERT_EQ(cia_->endTransaction(), 0);
    ASSERT_EQ(cia_->endLock(), 0);
    ASSERT_EQ(cia_->renewIdentity(), 0);
  };
  auto tree = [](int32_t server) { return dirclient::FindServer(server)->treeName(); };

  ASSERT_EQ(TreeServerOweTreeName(U(u"RENAMED1"), all, 3), DS_OK);
  const std::string first = owed();
  TreeNetworkSyncRound();
  EXPECT_EQ(owed(), first);
  EXPECT_EQ(tree(net_.b), u"" TREE_SAMPLE_T0);

  ASSERT_EQ(TreeServerSetOnline(net_.c, 0), DS_OK);
  rename(u"RENAMED1");
  ASSERT_FALSE(HasFatalFailure());
  TreeNetworkSyncRound();
  EXPECT_EQ(tree(net_.b), u"RENAMED1");
  const std::string left = owed();
  EXPECT_FALSE(holds(left, onB));
  EXPECT_TRUE(holds(left, onC));
  EXPECT_TRUE(holds(left, nowhere));

  ASSERT_EQ(TreeServerOweTreeName(U(u"RENAMED2"), all, 3), DS_OK);
  EXPECT_NE(owed(), left);
  TreeNetworkSyncRound();
  ASSERT_EQ(TreeServerTakeBackTreeName(U(u"RENAMED2"), all, 3), DS_OK);
  EXPECT_EQ(owed(), left);

  ASSERT_EQ(TreeServerOweTreeName(U(u"RENAMED3"), all, 3), DS_OK);
  rename(u"RENAMED3");
  ASSERT_FALSE(HasFatalFailure());
  Restart();
  Local(net_.a);
  ASSERT_FALSE(HasFatalFailure());
  EXPECT_EQ(tree(net_.c), u"" TREE_SAMPLE_T0);
  TreeNetworkSyncRound();
  EXPECT_EQ(tree(net_.b), u"RENAMED3");
  EXPECT_EQ(tree(net_.c), u"RENAMED3");
  const std::string last = owed();
  EXPECT_FALSE(holds(last, onB));
  EXPECT_FALSE(holds(last, onC));
  EXPECT_TRUE(holds(last, nowhere));
  for (int32_t server : {net_.a, net_.b, net_.c}) ExpectSound(server);
}

// Renames that a server misses fold into one debt per server, from the
// name it last answered to the newest: twenty renames with C off and no
// server at one address leave at most two debts each (the last change
// until the next edit of the record), and C, on again, takes the last name.
// The local server is never owed: a debt to its own address would outlive a
// restart on other ports.
TEST_F(SampleTreeOpsTest, TheDebtsOfOneServerFoldIntoOne) {
  Local(net_.a);
  ASSERT_FALSE(HasFatalFailure());
  const uint32_t root = Id(net_.a, u"T=" TREE_SAMPLE_T0);
  const std::string onA = NetworkReferralOf(net_.a);
  const std::string onB = NetworkReferralOf(net_.b);
  const std::string onC = NetworkReferralOf(net_.c);
  const std::string nowhere = NowhereReferral();
  const void* const all[] = {onA.data(), onB.data(), onC.data(), nowhere.data()};
  auto owed = [&] {
    std::vector<char> bytes;
    const int st = Look(net_.a)->owed("tree name", &bytes);
    EXPECT_TRUE(st == kOk || st == treestore::kNoSuchValue) << st;
    return std::string(bytes.begin(), bytes.end());
  };
  auto count = [](const std::string& record, const std::string& referral) {
    int n = 0;
    for (size_t at = record.find(referral); at != std::string::npos;
         at = record.find(referral, at + 1)) {
      ++n;
    }
    return n;
  };
  ASSERT_EQ(TreeServerSetOnline(net_.c, 0), DS_OK);
  std::u16string name;
  for (int i = 1; i <= 20; ++i) {
    name = u"RENAMED" + std::u16string(1, char16_t(u'A' + i));
    ASSERT_EQ(TreeServerOweTreeName(U(name.c_str()), all, 4), DS_OK);
    ASSERT_EQ(cia_->beginLock(CIA_LOCK_EXCLUSIVE, 0, 0), 0);
    ASSERT_EQ(cia_->beginTransaction(), 0);
    ASSERT_EQ(cia_->renameTree(root, U(name.c_str()), 1), 0);
    ASSERT_EQ(cia_->endTransaction(), 0);
    ASSERT_EQ(cia_->endLock(), 0);
    ASSERT_EQ(cia_->renewIdentity(), 0);
  }
  const std::string record = owed();
  EXPECT_EQ(count(record, onA), 0);
  EXPECT_GE(count(record, onC), 1);
  EXPECT_LE(count(record, onC), 2);
  EXPECT_GE(count(record, nowhere), 1);
  EXPECT_LE(count(record, nowhere), 2);
  ASSERT_EQ(TreeServerSetOnline(net_.c, 1), DS_OK);
  TreeNetworkSyncRound();
  EXPECT_EQ(dirclient::FindServer(net_.b)->treeName(), name);
  EXPECT_EQ(dirclient::FindServer(net_.c)->treeName(), name);
  EXPECT_EQ(count(owed(), onB), 0);
  EXPECT_EQ(count(owed(), onC), 0);
  EXPECT_EQ(count(owed(), nowhere), 1);
  for (int32_t server : {net_.a, net_.b, net_.c}) ExpectSound(server);
}

// Two trees become one by a join only: a rename to the name of another live
// tree is refused (it would take that tree's logins), to a free name it goes.
TEST_F(SampleTreeOpsTest, ARenameMayNotTakeTheNameOfAnotherLiveTree) {
  int32_t c = Admin("E", kT1, u"admin.TOrg");
  ASSERT_FALSE(HasFailure());
  std::vector<char> none;
  for (const char* taken : {TREE_SAMPLE_T0, "tulvane_tree", TREE_SAMPLE_T2}) {
    SCOPED_TRACE(taken);
    EXPECT_EQ(Send(c, TREE_VERB_TREE_NAME,
                   Request().u32(0).u32(0).data(std::string(taken, std::strlen(taken) + 1)), 0,
                   &none),
              TREE_ERR_ENTRY_EXISTS);
    EXPECT_EQ(dirclient::FindServer(net_.e)->treeName(), u"" TREE_SAMPLE_T1);
  }
  EXPECT_EQ(Send(c, TREE_VERB_TREE_NAME,
                 Request().u32(0).u32(0).data(std::string("FRESH", 6)), 0, &none),
            DS_OK);
  EXPECT_EQ(dirclient::FindServer(net_.e)->treeName(), u"FRESH");
}

// After a join the joined server's tree-mates follow it into the other
// tree's name (verb 70, form 2 naming the joined server); a server of
// another tree named so is not followed.
TEST_F(SampleTreeOpsTest, AServerFollowsATreeMateIntoAnotherTreesName) {
  Local(net_.a);
  ASSERT_FALSE(HasFatalFailure());
  const std::string onA = NetworkReferralOf(net_.a);
  const std::string onE = NetworkReferralOf(net_.e);
  int32_t b = Admin("B", u"T=" TREE_SAMPLE_T0, u"admin.Org");
  ASSERT_FALSE(HasFailure());
  std::vector<char> none;
  EXPECT_EQ(Send(b, TREE_VERB_TREE_NAME, Request().u32(2).u32(2).referral(onE), 0, &none),
            TREE_ERR_ENTRY_EXISTS);
  EXPECT_EQ(dirclient::FindServer(net_.b)->treeName(), u"" TREE_SAMPLE_T0);

  // A takes T1's name as its agent's join gives it.
  const uint32_t root = Id(net_.a, u"T=" TREE_SAMPLE_T0);
  ASSERT_EQ(cia_->beginLock(CIA_LOCK_EXCLUSIVE, 0, 0), 0);
  ASSERT_EQ(cia_->beginTransaction(), 0);
  ASSERT_EQ(cia_->renameTree(root, U(u"" TREE_SAMPLE_T1), 1), 0);
  ASSERT_EQ(cia_->endTransaction(), 0);
  ASSERT_EQ(cia_->endLock(), 0);
  EXPECT_EQ(Send(b, TREE_VERB_TREE_NAME, Request().u32(2).u32(2).referral(onA), 0, &none),
            DS_OK);
  EXPECT_EQ(dirclient::FindServer(net_.b)->treeName(), u"" TREE_SAMPLE_T1);
}

// The tree's key stays with its root in the store: through renames and a
// restart of the network it is the same, and a credential made before them
// still authenticates.
TEST_F(SampleTreeOpsTest, TheTreesKeySurvivesARenameAndARestart) {
  auto key = [&](const std::u16string& root) {
    auto s = Look(net_.e);
    uint32_t id = 0;
    EXPECT_EQ(Entries(*s).resolve(root, &id), kOk);
    TreeKey k;
    EXPECT_EQ(ReadTreeKey(*s, id, &k), kOk);
    return std::make_pair(k.id, k.secret);
  };
  auto rename = [&](int32_t c, const char* name) {
    std::vector<char> none;
    return Send(c, TREE_VERB_TREE_NAME,
                Request().u32(0).u32(0).data(std::string(name, std::strlen(name) + 1)), 0, &none);
  };
  const auto before = key(kT1);
  int32_t early = Admin("E", kT1, u"admin.TOrg");
  ASSERT_FALSE(HasFailure());
  ASSERT_EQ(rename(early, "FRESH"), DS_OK);
  EXPECT_EQ(key(u"T=FRESH"), before);
  int32_t renamed = Admin("E", u"T=FRESH", u"admin.TOrg");
  ASSERT_FALSE(HasFailure());
  ASSERT_EQ(rename(renamed, TREE_SAMPLE_T1), DS_OK);
  EXPECT_EQ(key(kT1), before);
  ASSERT_EQ(ConnectTo(early, "E"), DS_OK);
  EXPECT_EQ(TKCAuthenticateConnection(early), DS_OK);

  ASSERT_EQ(TreeNetworkCloseSample(&net_), DS_OK);
  ASSERT_EQ(Build(), DS_OK);
  EXPECT_EQ(key(kT1), before);
  ASSERT_EQ(ConnectTo(early, "E"), DS_OK);
  EXPECT_EQ(TKCAuthenticateConnection(early), DS_OK);
}

// Partition operations on the sample's rings, each sent to the partition's
// master: -654 to a second operation meanwhile, then the outcome on every
// server of the ring once the rounds are done; or, aborted after one round
// with a holder off, the ring as it was.
const std::u16string kT0 = u"T=" TREE_SAMPLE_T0;
const std::u16string kSales = u"OU=Sales.O=Org." + kT0;
const std::u16string kDepot = u"O=Depot." + kT0;
std::u16string Server(char16_t letter) { return std::u16string(u"CN=") + letter + u".O=Org." + kT0; }

class SamplePartitionOpsTest : public SampleTreeOpsTest {
 protected:
  int32_t Handle(char letter) {
    int32_t h = -1;
    EXPECT_EQ(TreeServerFind(std::string(1, letter).c_str(), &h), DS_OK);
    return h;
  }
  // A context on the master, at the partition's root.
  int32_t Master(char letter, const std::u16string& root) {
    int32_t c = Admin(std::string(1, letter).c_str(), kT0, u"admin.Org");
    EXPECT_EQ(TKCSetContextEntryID(c, Id(Handle(letter), root)), DS_OK);
    return c;
  }
  int Replica(int32_t c, uint32_t verb, uint32_t root, uint32_t type, const std::u16string& server) {
    Request q;
    q.u32(0).u32(0).u32(root).u32(type).text(server);
    std::vector<char> none;
    return Send(c, verb, q, 0, &none);
  }
  // The ring of the partition as server `letter` holds it: server -> type.
  std::map<std::u16string, uint32_t> Types(char letter, const std::u16string& root) {
    std::map<std::u16string, uint32_t> out;
    auto s = Look(Handle(letter));
    for (auto& [name, r] : storeviews::Ring(*s, root)) out[name] = r.type;
    return out;
  }
  std::map<std::u16string, uint32_t> States(char letter, const std::u16string& root) {
    std::map<std::u16string, uint32_t> out;
    auto s = Look(Handle(letter));
    for (auto& [name, r] : storeviews::Ring(*s, root)) out[name] = r.state;
    return out;
  }
  int RecordType(char letter, const std::u16string& root) {
    auto s = Look(Handle(letter));
    uint32_t id = 0;
    if (Entries(*s).resolve(root, &id)) return -1;
    PartitionRecord p;
    return Partitions(*s).byRoot(id, &p) == kOk ? int(p.type) : -1;
  }
  // Asked of B, which holds every partition of the local tree.
  bool UnderWay(const std::u16string& root, int32_t server = -1) {
    uint32_t kind = 0, steps = 0;
    return TreeNetworkOperationState(server < 0 ? net_.b : server, U(root), &kind, &steps) ==
           DS_OK;
  }
  void Rounds(const std::u16string& root) {
    for (int i = 0; i < 4 && UnderWay(root); ++i) ASSERT_EQ(TreeNetworkSyncRound(), DS_OK);
    ASSERT_FALSE(UnderWay(root));
  }
};

// A subordinate reference's ring is copied from the master, never synced:
// the master's next change to the ring must still be newer than the copy,
// or the copy keeps its values whatever the master does in that second.
TEST_F(SamplePartitionOpsTest, TheMastersNextRingChangeIsNewerThanTheCopiedRing) {
  struct Copy {
    char master, copy;
    std::u16string root;
  };
  for (const Copy& c : {Copy{'B', 'C', u"O=Org." + kT0}, Copy{'C', 'A', kSales}}) {
    SCOPED_TRACE(c.copy);
    auto copy = Look(Handle(c.copy));
    uint32_t root = 0, attr = 0;
    ASSERT_EQ(Entries(*copy).resolve(c.root, &root), kOk);
    ASSERT_EQ(Schema(*copy).findByName(false, u"Replica", &attr), kOk);
    uint64_t latest = 0;
    ValueRecord v;
    int st = Values(*copy).firstOf(root, attr, &v);
    for (; st == kOk; st = Values(*copy).next(v, &v)) latest = std::max(latest, v.mts.order());
    ASSERT_GT(latest, 0u);
    auto master = Look(Handle(c.master));
    uint32_t id = 0;
    PartitionRecord p;
    ASSERT_EQ(Entries(*master).resolve(c.root, &id), kOk);
    ASSERT_EQ(Partitions(*master).byRoot(id, &p), kOk);
    // Its next stamp comes after the last it issued or saw.
    EXPECT_GE(p.lastIssued.order(), latest);
  }
}

TEST_F(SamplePartitionOpsTest, AnAddedReplicaTurnsOnOnTheServerThatHadAReference) {
  const std::u16string org = u"O=Org." + kT0;
  uint32_t root = Id(net_.b, org);
  int32_t c = Master('B', org);
  ASSERT_EQ(Replica(c, 25, root, 2, Server(u'C')), DS_OK);
  EXPECT_EQ(Replica(c, 25, root, 2, Server(u'C')), DS_ERR_BUSY);
  Rounds(org);
  for (char at : {'A', 'B', 'C'}) {
    SCOPED_TRACE(at);
    EXPECT_EQ(Types(at, org)[Server(u'C')], 2u);
    EXPECT_EQ(States(at, org)[Server(u'C')], 0u);
  }
  EXPECT_EQ(RecordType('C', org), 2);
  // C's copy is filled: it holds the administrator now.
  auto s = Look(net_.c);
  uint32_t id = 0;
  EXPECT_EQ(Entries(*s).resolve(u"CN=admin." + org, &id), kOk);
}

TEST_F(SamplePartitionOpsTest, ASplitChildIsAPartitionRootEverywhere) {
  int32_t c = Master('A', kT0);
  ASSERT_EQ(TKCSplitPartition(c, Id(net_.a, kDepot)), DS_OK);
  EXPECT_EQ(TKCSplitPartition(c, Id(net_.a, kDepot)), DS_ERR_BUSY);
  Rounds(kT0);
  const std::pair<char, int> holders[] = {{'A', 0}, {'B', 1}, {'C', 2}};
  for (auto [at, type] : holders) {
    SCOPED_TRACE(at);
    EXPECT_EQ(RecordType(at, kDepot), type);
    EXPECT_EQ(Types(at, kDepot).size(), 3u);
  }
}

TEST_F(SamplePartitionOpsTest, ARemovedReplicaLeavesEveryRing) {
  int32_t c = Master('A', kT0);
  ASSERT_EQ(TKCRemoveReplica(c, 0, U(Server(u'C'))), DS_OK);
  EXPECT_EQ(TKCSplitPartition(c, Id(net_.a, kDepot)), DS_ERR_BUSY);
  Rounds(kT0);
  ASSERT_EQ(TreeNetworkSyncRound(), DS_OK);
  for (char at : {'A', 'B'}) {
    SCOPED_TRACE(at);
    auto ring = Types(at, kT0);
    EXPECT_EQ(ring.count(Server(u'C')), 0u);
    EXPECT_EQ(ring.size(), 2u);
  }
  EXPECT_EQ(RecordType('C', kT0), -1);
}

// A server that lets the root partition go keeps the tree's key, so it
// still checks logins; the subordinate references it held below the root
// leave those partitions' rings, so their next operations can complete.
TEST_F(SamplePartitionOpsTest, WithoutARootReplicaAServerKeepsItsLoginsAndLosesItsReferences) {
  const std::u16string org = u"O=Org." + kT0;
  int32_t c = Master('A', kT0);
  auto rounds = [&] {
    for (int i = 0; i < 4 && UnderWay(kT0, net_.a); ++i) ASSERT_EQ(TreeNetworkSyncRound(), DS_OK);
    ASSERT_FALSE(UnderWay(kT0, net_.a));
  };
  ASSERT_EQ(TKCRemoveReplica(c, 0, U(Server(u'B'))), DS_OK);
  rounds();
  ASSERT_EQ(RecordType('B', kT0), -1);
  int32_t onB = Admin("B", kT0, u"admin.Org");
  ASSERT_FALSE(HasFailure());
  EXPECT_EQ(TKCAuthenticateConnection(onB), DS_OK);

  ASSERT_EQ(Types('A', org).count(Server(u'C')), 1u);
  ASSERT_EQ(TKCRemoveReplica(c, 0, U(Server(u'C'))), DS_OK);
  rounds();
  for (char at : {'A', 'B'}) {
    SCOPED_TRACE(at);
    EXPECT_EQ(Types(at, org).count(Server(u'C')), 0u);
  }
  // B's replica of "O=Org" then becomes a master of it through every copy.
  int32_t onOrg = Master('B', org);
  ASSERT_EQ(Replica(onOrg, 31, Id(net_.b, org), 0, Server(u'A')), DS_OK);
  Rounds(org);
  for (char at : {'A', 'B'}) {
    SCOPED_TRACE(at);
    EXPECT_EQ(States(at, org)[Server(u'A')], 0u);
    EXPECT_EQ(Types(at, org)[Server(u'A')], 0u);
  }
  // What B knew of the tree's key went with the restart: the root's
  // holders lend it again, and B checks the tree's logins as before.
  Restart();
  ASSERT_FALSE(HasFatalFailure());
  ASSERT_EQ(RecordType('B', kT0), -1);
  int32_t again = Admin("B", kT0, u"admin.Org");
  ASSERT_FALSE(HasFailure());
  EXPECT_EQ(TKCAuthenticateConnection(again), DS_OK);
}

TEST_F(SamplePartitionOpsTest, ANewMasterDemotesTheOldOne) {
  uint32_t root = Id(net_.a, kT0);
  int32_t c = Master('A', kT0);
  ASSERT_EQ(Replica(c, 31, root, 0, Server(u'B')), DS_OK);
  EXPECT_EQ(TKCRemoveReplica(c, 0, U(Server(u'C'))), DS_ERR_BUSY);
  Rounds(kT0);
  for (char at : {'A', 'B', 'C'}) {
    SCOPED_TRACE(at);
    auto ring = Types(at, kT0);
    EXPECT_EQ(ring[Server(u'A')], 1u);
    EXPECT_EQ(ring[Server(u'B')], 0u);
    EXPECT_EQ(ring[Server(u'C')], 2u);
  }
  EXPECT_EQ(RecordType('A', kT0), 1);
  EXPECT_EQ(RecordType('B', kT0), 0);
}

TEST_F(SamplePartitionOpsTest, AnAbortPutsTheRingBack) {
  uint32_t root = Id(net_.a, kT0);
  auto before = Types('A', kT0);
  int32_t c = Master('A', kT0);
  ASSERT_EQ(Replica(c, 31, root, 0, Server(u'C')), DS_OK);
  ASSERT_EQ(TreeServerSetOnline(net_.c, 0), DS_OK);
  TreeNetworkSyncRound();
  ASSERT_EQ(TreeServerSetOnline(net_.c, 1), DS_OK);
  ASSERT_TRUE(UnderWay(kT0));
  EXPECT_EQ(TKCAbortPartitionOperation(c, 0), DS_OK);
  EXPECT_FALSE(UnderWay(kT0));
  EXPECT_EQ(TKCAbortPartitionOperation(c, 0), TREE_ERR_NOTHING_TO_ABORT);
  ASSERT_EQ(TreeNetworkSyncRound(), DS_OK);
  for (char at : {'A', 'B', 'C'}) {
    SCOPED_TRACE(at);
    EXPECT_EQ(Types(at, kT0), before);
  }
  EXPECT_EQ(RecordType('A', kT0), 0);
  EXPECT_EQ(RecordType('C', kT0), 2);
}

// A step that writes the local server's store raises the partition change
// event first; while a handler refuses it the step waits, round after round,
// and it completes once the handler is gone.
std::atomic<int> partitionRefusals{0};
int32_t RefusePartition(uint32_t, uint64_t, void*, uint32_t) {
  ++partitionRefusals;
  return DDS_ERR_CHANGE_REFUSED;
}

TEST_F(SamplePartitionOpsTest, AnAddOnTheLocalServerWaitsOutAVeto) {
  Local(net_.a);
  ASSERT_FALSE(HasFatalFailure());
  const std::u16string org = u"O=Org." + kT0;
  uint32_t root = Id(net_.b, org);
  int32_t c = Master('B', org);
  // A's replica goes first, so that it can be added back.
  ASSERT_EQ(TKCRemoveReplica(c, 0, U(Server(u'A'))), DS_OK);
  Rounds(org);
  ASSERT_EQ(RecordType('A', org), -1);

  uint32_t type = 0;
  for (const DDSChangeEventRow& row : DDS_CHANGE_EVENTS)
    if (row.kind == DDS_CHANGE_PARTITION) type = row.type;
  ASSERT_NE(type, 0u);
  partitionRefusals = 0;
  ASSERT_EQ(DDSRegisterForEvent(nullptr, 0, type, 0, RefusePartition), DS_OK);
  ASSERT_EQ(Replica(c, 25, root, 1, Server(u'A')), DS_OK);
  for (int round = 0; round < 3; ++round) {
    SCOPED_TRACE(round);
    // The round's sync to A finds no copy there yet.
    TreeNetworkSyncRound();
    EXPECT_TRUE(UnderWay(org));
    EXPECT_EQ(RecordType('A', org), -1);
    EXPECT_EQ(States('B', org)[Server(u'A')], 1u);
  }
  EXPECT_GE(partitionRefusals.load(), 3);
  ASSERT_EQ(DDSUnRegisterForEvent(0, type, RefusePartition), DS_OK);
  Rounds(org);
  for (char at : {'A', 'B'}) {
    SCOPED_TRACE(at);
    EXPECT_EQ(Types(at, org)[Server(u'A')], 1u);
    EXPECT_EQ(States(at, org)[Server(u'A')], 0u);
  }
  EXPECT_EQ(RecordType('A', org), 1);
  ExpectSound(net_.a);
}

// Operations that survive a restart: each is started, stepped by a number
// of rounds (a server held off, where one would let it finish at once), and
// the network is closed and opened again on the same folders. Whatever it
// had done by then is in the stores: the operation is taken up again and
// either runs to its end or is aborted, and then every server of the
// partition holds it as the master's ring says, each data copy the same as
// the master's. An operation whose first step never ran was never anything
// but a request: after the restart it is gone and nothing changed.
class RestartedOpsTest : public SamplePartitionOpsTest,
                         public ::testing::WithParamInterface<const char*> {
 protected:
  // Every server of the local tree holds the partitions of `roots` as the
  // ring on its master says, every value on; the data copies are the
  // master's and the stores pass their record checks.
  void ExpectConsistent(const std::vector<std::u16string>& roots) {
    for (const std::u16string& root : roots) {
      SCOPED_TRACE(std::string(root.begin(), root.end()));
      char master = 0;
      for (char at : {'A', 'B', 'C'}) {
        if (RecordType(at, root) != 0) continue;
        EXPECT_EQ(master, 0) << "a second master " << at;
        master = at;
      }
      ASSERT_NE(master, 0);
      auto m = Look(Handle(master));
      std::map<std::u16string, ReplicaRecord> ring = storeviews::Ring(*m, root);
      uint32_t mRoot = 0;
      PartitionRecord mp;
      ASSERT_EQ(Entries(*m).resolve(root, &mRoot), kOk);
      ASSERT_EQ(Partitions(*m).byRoot(mRoot, &mp), kOk);
      for (char at : {'A', 'B', 'C'}) {
        SCOPED_TRACE(at);
        auto it = ring.find(Server(at));
        EXPECT_EQ(RecordType(at, root), it == ring.end() ? -1 : int(it->second.type));
        if (it == ring.end()) continue;
        EXPECT_EQ(it->second.state, 0u);
        if (it->second.type == 3 || at == master) continue;
        auto x = Look(Handle(at));
        uint32_t xRoot = 0;
        PartitionRecord xp;
        ASSERT_EQ(Entries(*x).resolve(root, &xRoot), kOk);
        ASSERT_EQ(Partitions(*x).byRoot(xRoot, &xp), kOk);
        std::string differences;
        EXPECT_EQ(treestore::ComparePartitionCopies(*m, mp.id, *x, xp.id, &differences), kOk);
        EXPECT_EQ(differences, "");
      }
    }
    for (char at : {'A', 'B', 'C'}) ExpectSound(Handle(at));
  }
};

// One operation of the table per case (GetParam() names it), so that the
// shards share them out.
TEST_P(RestartedOpsTest, AnOperationCompletesOrAbortsAfterARestartAtEachStep) {
  const std::u16string org = u"O=Org." + kT0;
  struct Op {
    const char* what;
    char master;
    std::u16string root;
    char held;  // kept off while the rounds run, so that the steps stop halfway
    std::function<int(int32_t)> start;
    // The partitions the operation touches; and what the stores say once it
    // ended (`done`) or was undone.
    std::vector<std::u16string> partitions;
    std::function<void(bool done)> check;
  };
  const Op ops[] = {
      {"split", 'A', kT0, 'C',
       [this](int32_t c) { return TKCSplitPartition(c, Id(net_.a, kDepot)); },
       {kT0},
       [this](bool done) {
         for (char at : {'A', 'B', 'C'}) {
           SCOPED_TRACE(at);
           EXPECT_EQ(RecordType(at, kDepot), done ? int(Types(at, kT0)[Server(at)]) : -1);
         }
         if (done) ExpectConsistent({kDepot});
       }},
      {"remove", 'A', kT0, 'C',
       [](int32_t c) { return TKCRemoveReplica(c, 0, U(Server(u'C'))); },
       {kT0},
       [this](bool done) {
         EXPECT_EQ(Types('A', kT0).count(Server(u'C')), done ? 0u : 1u);
         EXPECT_EQ(RecordType('C', kT0), done ? -1 : 2);
       }},
      {"new master", 'A', kT0, 'C',
       [this](int32_t c) { return Replica(c, 31, Id(net_.a, kT0), 0, Server(u'B')); },
       {kT0},
       [this](bool done) {
         for (char at : {'A', 'B', 'C'}) {
           SCOPED_TRACE(at);
           auto ring = Types(at, kT0);
           EXPECT_EQ(ring[Server(u'A')], done ? 1u : 0u);
           EXPECT_EQ(ring[Server(u'B')], done ? 0u : 1u);
         }
       }},
      {"add", 'B', org, 0,
       [this, org](int32_t c) { return Replica(c, 25, Id(net_.b, org), 2, Server(u'C')); },
       {org},
       [this, org](bool done) {
         EXPECT_EQ(Types('B', org)[Server(u'C')], done ? 2u : 3u);
       }},
  };
  // The restart before any round, and after the first step: then the
  // operation runs on or is aborted.
  enum End { kRunOn, kAbort };
  const std::pair<int, End> points[] = {{0, kRunOn}, {1, kRunOn}, {1, kAbort}};
  bool fresh = true;  // the network SetUp built
  for (const Op& op : ops) {
    if (std::string(op.what) != GetParam()) continue;
    for (auto [steps, end] : points) {
      SCOPED_TRACE(std::string(op.what) + " after " + std::to_string(steps) + " round(s), " +
                   (end == kRunOn ? "run on" : "aborted"));
      if (!fresh) Rebuild();
      ASSERT_FALSE(HasFatalFailure());
      fresh = false;
      int32_t c = Master(op.master, op.root);
      ASSERT_EQ(op.start(c), DS_OK);
      if (op.held) ASSERT_EQ(TreeServerSetOnline(Handle(op.held), 0), DS_OK);
      for (int i = 0; i < steps; ++i) TreeNetworkSyncRound();
      ASSERT_TRUE(UnderWay(op.root));
      Restart();
      ASSERT_FALSE(HasFatalFailure());
      // Only a step leaves anything for a restart to find.
      ASSERT_EQ(UnderWay(op.root), steps > 0);
      bool done = false;
      if (steps > 0 && end == kAbort) {
        c = Master(op.master, op.root);
        EXPECT_EQ(TKCAbortPartitionOperation(c, 0), DS_OK);
        EXPECT_FALSE(UnderWay(op.root));
      } else if (steps > 0) {
        Rounds(op.root);
        done = true;
      }
      ASSERT_EQ(TreeNetworkSyncRound(), DS_OK);
      ASSERT_EQ(TreeNetworkSyncRound(), DS_OK);
      op.check(done);
      ExpectConsistent(op.partitions);
    }
  }
  EXPECT_FALSE(fresh) << "no operation " << GetParam();
}

INSTANTIATE_TEST_SUITE_P(Operations, RestartedOpsTest,
                         ::testing::Values("split", "remove", "new master", "add"),
                         [](const ::testing::TestParamInfo<const char*>& info) {
                           std::string name = info.param;
                           for (char& ch : name)
                             if (ch == ' ') ch = '_';
                           return name;
                         });

}  // namespace
