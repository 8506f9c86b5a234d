// The partition operations on the sample network: A local, B and C holding
// replicas of its partitions. Each case opens a network of its own (the
// operations change every server's store) and reads the servers' stores
// through connections of its own while the servers are idle.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "access.h"
#include "agentaccess/discipline.h"
#include "agentaccess/namebase.h"
#include "agentaccess/ring.h"
#include "dirclient/servers.h"
#include "fixture.h"
#include "mendkit/mendkit.h"
#include "partitionops.h"
#include "tool.h"
#include "tree/agent.h"
#include "tree/dslogin.h"
#include "tree/dsutil.h"
#include "tree/protocol.h"
#include "tree/tkc.h"
#include "treestore/compare.h"
#include "treestore/datadir.h"
#include "treestore/entries.h"
#include "treestore/entry_rules.h"
#include "treestore/partitions.h"
#include "treestore/ring.h"
#include "treestore/schema.h"
#include "treestore/store.h"
#include "treestore/syntax.h"
#include "treestore/types.h"
#include "treestore/values.h"
#include "tree/paramstore.h"

namespace mendtest {
namespace {

using mendkit::REPLICANODE;
using treestore::DataDir;
using treestore::Entries;
using treestore::EntryRecord;
using treestore::PartitionRecord;
using treestore::Partitions;
using treestore::ReplicaRecord;
using treestore::Schema;
using treestore::Store;
using treestore::StoreOptions;
using treestore::ValueRecord;
using treestore::Values;

#define T0 u"T=TULVANE_TREE"
constexpr char16_t kRoot[] = T0;
constexpr char16_t kOrg[] = u"O=Org." T0;
constexpr char16_t kSales[] = u"OU=Sales.O=Org." T0;
constexpr char16_t kDepot[] = u"O=Depot." T0;

const uint16_t* U(const std::u16string& s) { return reinterpret_cast<const uint16_t*>(s.c_str()); }

std::string Utf8(const std::u16string& s) {
  std::string out;
  for (char16_t c : s) out += static_cast<char>(c);
  return out;
}

// One server's store, opened for the test alone.
struct StoreView {
  std::unique_ptr<DataDir> dir;
  std::unique_ptr<Store> store;
  uint32_t Root(const std::u16string& name) {
    uint32_t id = 0;
    EXPECT_EQ(Entries(*store).resolve(name, &id), 0) << Utf8(name);
    return id;
  }
  PartitionRecord Partition(const std::u16string& root) {
    PartitionRecord p;
    EXPECT_EQ(Partitions(*store).byRoot(Root(root), &p), 0) << Utf8(root);
    return p;
  }
  // The ring's values as (server's full name, type).
  std::map<std::u16string, uint32_t> Ring(const std::u16string& root) {
    std::vector<ReplicaRecord> ring;
    EXPECT_EQ(Partitions(*store).replicas(Partition(root).id, &ring), 0);
    std::map<std::u16string, uint32_t> out;
    for (const ReplicaRecord& r : ring) {
      std::u16string name;
      EXPECT_EQ(Entries(*store).distinguishedName(r.server, &name), 0);
      out[name] = r.type & 0xFF;
    }
    return out;
  }
};

struct Environment : ::testing::Environment {
  void SetUp() override {
    toolharness::UnitWorldSetup setup{"mendkit", mendkitGetBuiltInMsgTable(), "",
                                      ProgressMethods(), {}};
    setup.network = true;
    toolharness::StartUnitWorld(setup);
    toolharness::UnitLangMgr().AddMessage("common", "en", 219, "No such entry");
  }
  void TearDown() override { toolharness::StopUnitWorld(); }
};
[[maybe_unused]] auto* env = ::testing::AddGlobalTestEnvironment(new Environment);

class PartitionOps : public WorkerBlockTest {
 protected:
  void SetUp() override {
    ASSERT_NO_FATAL_FAILURE(toolharness::RestoreUnitWorld());
    uint32_t entry = 0;
    ASSERT_EQ(TreeLoginContext(U(u".TULVANE_TREE."), U(u"admin.Org"),
                               toolharness::UnitPassword().c_str(), &login_, &entry),
              0);
    Manager().loggedIn = {kClient, kOther};
    Manager().loginContext = login_;
    Manager().userName = u"CN=admin.O=Org.T=TULVANE_TREE";
    ToolTest::SetUp();
  }
  void TearDown() override {
    ToolTest::TearDown();
    if (login_ != TKC_NO_CONTEXT) TKCFreeContext(login_);
  }

  const TreeSampleNetwork& Net() { return toolharness::UnitNetwork(); }

  std::vector<std::string> Run(const std::string& method, const toolharness::Children& children) {
    EXPECT_EQ(Code(Request("kastrin.tulvane.mendrel." + method, children)), 0);
    std::vector<std::string> lines = mail().WaitForEnd(kClient);
    WaitForWorkers();
    return lines;
  }

  StoreView Open(int32_t server) {
    const std::pair<int32_t, const char*> rows[] = {{Net().b, "b"}, {Net().c, "c"}};
    std::string path = toolharness::UnitDataDir();
    for (auto [handle, folder] : rows)
      if (handle == server) path = toolharness::UnitRoot() + "/network/" + folder;
    StoreView view;
    EXPECT_EQ(DataDir::open(path, false, &view.dir), 0);
    EXPECT_EQ(Store::open(*view.dir, "", StoreOptions{}, &view.store), 0);
    return view;
  }

  // The servers' copies of the partition, compared two by two.
  void ExpectSameCopies(const std::u16string& root, std::vector<int32_t> servers) {
    std::vector<StoreView> views;
    for (int32_t s : servers) views.push_back(Open(s));
    for (size_t i = 1; i < views.size(); ++i) {
      std::string differences;
      EXPECT_EQ(treestore::ComparePartitionCopies(*views[0].store, views[0].Partition(root).id,
                                                  *views[i].store, views[i].Partition(root).id,
                                                  &differences),
                0);
      EXPECT_EQ(differences, "") << "server " << servers[i];
    }
  }

  // The ring of the partition as each server's own store holds it: the
  // server's full name, then type, state and replica number of its value.
  std::map<int32_t, std::map<std::u16string, std::string>> Rings(const std::u16string& root,
                                                                  std::vector<int32_t> servers) {
    std::map<int32_t, std::map<std::u16string, std::string>> out;
    for (int32_t server : servers) {
      StoreView view = Open(server);
      std::vector<ReplicaRecord> ring;
      EXPECT_EQ(Partitions(*view.store).replicas(view.Partition(root).id, &ring), 0) << server;
      for (const ReplicaRecord& r : ring) {
        std::u16string name;
        EXPECT_EQ(Entries(*view.store).distinguishedName(r.server, &name), 0);
        out[server][name] = std::to_string(r.type) + "/" + std::to_string(r.state) + "/" +
                            std::to_string(r.number);
      }
    }
    return out;
  }

  // Every server's ring of the partition is the first one's; that one's.
  std::map<std::u16string, std::string> ExpectRingsAgree(const std::u16string& root,
                                                         std::vector<int32_t> servers) {
    auto rings = Rings(root, servers);
    for (int32_t server : servers)
      EXPECT_EQ(rings[server], rings[servers.front()])
          << Utf8(root) << ": server " << server << " and server " << servers.front();
    return rings[servers.front()];
  }

  // Overwrites the entry's "Description" on the server, as that server.
  void Describe(int32_t server, const std::u16string& entry, const std::u16string& text) {
    EXPECT_EQ(OverwriteDescription(entry, text,
                                   server == Net().b ? u"CN=B.O=Org." T0 : u"CN=A.O=Org." T0),
              0);
  }

  static std::string M(int n) { return MessageLine(n); }
  static std::string M(int n, const std::string& arg) { return MessageLine(n, arg); }
  static bool Has(const std::vector<std::string>& lines, const std::string& line) {
    return std::find(lines.begin(), lines.end(), line) != lines.end();
  }
  static bool HasPrefix(const std::vector<std::string>& lines, int n) {
    const std::string head = Prefix(n);
    return std::any_of(lines.begin(), lines.end(),
                       [&](const std::string& l) { return l.rfind(head, 0) == 0; });
  }
  static int Count(const std::vector<std::string>& lines, int n) {
    const std::string head = Prefix(n);
    return static_cast<int>(std::count_if(lines.begin(), lines.end(), [&](const std::string& l) {
      return l.rfind(head, 0) == 0;
    }));
  }
  static bool IsStatus(const std::string& line, int code) {
    return line.rfind("S:" + std::to_string(code) + ":", 0) == 0;
  }
  static const std::string& Status(const std::vector<std::string>& lines) {
    static const std::string kNone;
    return lines.size() >= 2 ? lines[lines.size() - 2] : kNone;
  }

  // Whether the server's log holds a request of the verb of that size.
  static bool Logged(int32_t server, uint32_t verb, uint32_t size) {
    std::vector<TreeServerLogItem> items(4096);
    uint32_t count = 0;
    EXPECT_EQ(TreeServerGetLog(server, 0, 4096, items.data(), &count), 0);
    for (uint32_t i = 0; i < count; ++i)
      if (items[i].verb == verb && items[i].size == size) return true;
    return false;
  }

  // A context on `server`, logged in as the administrator, at the tree root.
  int32_t AdminAt(const std::u16string& server) {
    int32_t c = TKC_NO_CONTEXT;
    EXPECT_EQ(TKCCreateContext(nullptr, &c), 0);
    EXPECT_EQ(TKCSetContextBaseDN(c, U(u".TULVANE_TREE."), nullptr), 0);
    EXPECT_EQ(TKCConnectToServerByName(c, 0, U(server)), 0);
    EXPECT_EQ(TKCResolveName(c, TKC_RESOLVE_READ, U(u"admin.Org")), 0);
    EXPECT_EQ(TKCLogin(c, toolharness::UnitPassword().c_str()), 0);
    EXPECT_EQ(TKCResolveName(c, TKC_RESOLVE_MASTER, U(u"." T0)), 0);
    return c;
  }
  // Verb 31 to A, the root's master: B becomes it; two rounds carry it out.
  // A's replica of the root may then be destroyed (the master's may not).
  void MakeBTheRootsMaster() {
    uint32_t root = 0;
    {
      StoreView a = Open(Net().a);
      root = a.Root(kRoot);
    }
    const std::u16string b = u"CN=B.O=Org." T0;
    // 0, 0, the root's ID, the new type (the master), the server's name as
    // a wire string: its size in bytes, then its units and terminator.
    std::vector<uint8_t> request;
    auto put = [&](uint32_t w, int bytes) {
      for (int i = 0; i < bytes; ++i) request.push_back(static_cast<uint8_t>(w >> (8 * i)));
    };
    for (uint32_t w : {0u, 0u, root, 0u, static_cast<uint32_t>((b.size() + 1) * 2)}) put(w, 4);
    for (char16_t u : b) put(u, 2);
    put(0, 2);
    const int32_t c = AdminAt(u".CN=A.O=Org." T0);
    ASSERT_EQ(TKCRequest(c, 31, static_cast<uint32_t>(request.size()), request.data(), 0, nullptr,
                         nullptr),
              0);
    TKCFreeContext(c);
    for (int round = 0; round < 2; ++round) ASSERT_EQ(TreeNetworkSyncRound(), 0);
    StoreView bView = Open(Net().b);
    ASSERT_EQ(bView.Ring(kRoot)[b], 0u);
  }

  // The errors the replica check of every replica counted (none reported).
  long ReplicaCheckErrors() {
    mendkit::ResetTotalErrors();
    const std::vector<std::string> lines = Run("repairEveryReplica", {{"MENDREL:Xclude", ""}});
    EXPECT_TRUE(IsStatus(Status(lines), 0)) << ::testing::PrintToString(lines);
    EXPECT_EQ(std::count_if(lines.begin(), lines.end(),
                            [](const std::string& l) { return l.rfind("M:ERROR", 0) == 0; }),
              0)
        << ::testing::PrintToString(lines);
    return mendkit::TotalErrors();
  }

  // The server's store against the copy TreeServerKeepStore kept: the
  // differences, "" when there are none.
  static std::string ChangedSinceKept(int32_t server) {
    char text[4096] = {};
    uint32_t count = 0;
    EXPECT_EQ(TreeServerCompareKept(server, text, sizeof text, &count), 0) << server;
    return count == 0 ? std::string() : std::to_string(count) + " differences:\n" + text;
  }

  int32_t login_ = TKC_NO_CONTEXT;
};

// The name a request carries: relative to the tree, the tree alone for its root.
std::string Dotted(const std::u16string& name) {
  if (name == kRoot) return "TULVANE_TREE";
  return Utf8(name.substr(0, name.size() - std::u16string(u"." T0).size()));
}

// After divergent writes on A and B, the send from each leaves the three
// copies of the root partition equal, without a synchronisation round.
TEST_F(PartitionOps, SendAllFromEachWriterLeavesTheCopiesEqual) {
  ASSERT_NO_FATAL_FAILURE(Describe(Net().b, kDepot, u"written on B"));
  ASSERT_NO_FATAL_FAILURE(Describe(Net().a, u"CN=Staff.O=Depot." T0, u"written on A"));
  for (const char* server : {"CN=B.O=Org", "CN=A.O=Org"}) {
    std::vector<std::string> lines =
        Run("sendAllObjectsToRing", {{"MENDREL:partitionDN", Dotted(kRoot)},
                                     {"MENDREL:serverDN", server},
                                     {"MENDREL:Xclude", ""}});
    EXPECT_TRUE(Has(lines, M(298))) << server;
    EXPECT_TRUE(IsStatus(Status(lines), 0)) << Status(lines);
  }
  // Verb 78 with its three words went to each sender.
  EXPECT_TRUE(Logged(Net().b, TREE_VERB_SYNC_UP_TO, 12));
  EXPECT_TRUE(Logged(Net().a, TREE_VERB_SYNC_UP_TO, 12));
  ExpectSameCopies(kRoot, {Net().a, Net().b, Net().c});
}

// The master sends this server the whole partition: A's copy of "O=Org"
// then equals B's.
TEST_F(PartitionOps, ReceiveAllFromTheMaster) {
  ASSERT_NO_FATAL_FAILURE(Describe(Net().b, u"CN=user.O=Org." T0, u"written on the master"));
  std::vector<std::string> lines =
      Run("receiveAllObjectsFromMaster",
          {{"MENDREL:partitionDN", Dotted(kOrg)}, {"MENDREL:serverDN", "CN=A.O=Org"}});
  EXPECT_TRUE(Has(lines, M(300)));
  EXPECT_FALSE(HasPrefix(lines, 245));
  EXPECT_TRUE(IsStatus(Status(lines), 0)) << Status(lines);
  // Verb 78 with its four words went to the master.
  EXPECT_TRUE(Logged(Net().b, TREE_VERB_SYNC_UP_TO, 16));
  ExpectSameCopies(kOrg, {Net().b, Net().a});
}

// The master holds an "Object Class" value naming no class of its own (its
// own damage, which no server takes). The receive applies everything else
// the master sends and says that the operation failed, naming the code, not
// that it could not be scheduled; the round that carries the value to C
// fails once, naming it, and later rounds end well while the master keeps it.
TEST_F(PartitionOps, AValueTheReceiverRefusesFailsOnlyTheRunThatCarriesIt) {
  const std::u16string user = u"CN=user.O=Org." T0;
  {
    StoreView b = Open(Net().b);
    ValueRecord bad;
    bad.entry = b.Root(user);
    ASSERT_EQ(Schema(*b.store).findByNickname(treestore::kNicknameObjectClass, &bad.attr), 0);
    bad.flags = treestore::kValuePresent;
    bad.data = treestore::EncodeU32(0x7FFFFFF0u);  // no entry of B's
    ASSERT_EQ(Values(*b.store).insert(&bad), 0);
  }
  ASSERT_NO_FATAL_FAILURE(Describe(Net().b, user, u"written on the master"));
  std::vector<std::string> lines =
      Run("receiveAllObjectsFromMaster",
          {{"MENDREL:partitionDN", Dotted(kOrg)}, {"MENDREL:serverDN", "CN=A.O=Org"}});
  EXPECT_FALSE(HasPrefix(lines, 245));
  EXPECT_TRUE(Has(lines, M(1421, "-604"))) << Status(lines);
  EXPECT_TRUE(IsStatus(Status(lines), -604)) << Status(lines);
  {
    StoreView a = Open(Net().a);
    uint32_t description = 0;
    ASSERT_EQ(Schema(*a.store).findByName(false, u"Description", &description), 0);
    std::vector<std::vector<uint8_t>> present;
    ValueRecord v;
    for (int st = Values(*a.store).firstOf(a.Root(user), description, &v); st == 0;
         st = Values(*a.store).next(v, &v))
      if (v.flags & treestore::kValuePresent) present.push_back(v.data);
    EXPECT_EQ(present, std::vector<std::vector<uint8_t>>{
                           treestore::EncodeString(u"written on the master")});
  }
  TreeNetworkSyncRound();  // carries the value to C, which refuses it too
  EXPECT_EQ(TreeNetworkSyncRound(), 0);
  EXPECT_EQ(TreeNetworkSyncRound(), 0);
}

// Asked of the master for the master itself: a ring partner holding the
// partition is asked instead, and 266 names it (not 300, which says the
// master was asked); with none to ask (B and C off), 299 and -656, not 245.
TEST_F(PartitionOps, ReceiveNamingTheMaster) {
  const toolharness::Children params = {
      {"MENDREL:partitionDN", Dotted(kRoot)}, {"MENDREL:serverDN", "CN=A.O=Org"}};
  std::vector<std::string> lines = Run("receiveAllObjectsFromMaster", params);
  EXPECT_TRUE(Has(lines, M(266, "CN=B.O=Org.T=TULVANE_TREE"))) << Joined(lines);
  EXPECT_FALSE(Has(lines, M(300))) << Joined(lines);
  EXPECT_TRUE(IsStatus(Status(lines), 0)) << Status(lines);
  for (int32_t server : {Net().b, Net().c}) ASSERT_EQ(TreeServerSetOnline(server, 0), 0);
  lines = Run("receiveAllObjectsFromMaster", params);
  for (int32_t server : {Net().b, Net().c}) ASSERT_EQ(TreeServerSetOnline(server, 1), 0);
  ASSERT_GE(lines.size(), 6u);
  EXPECT_EQ(lines[0], M(165));
  EXPECT_EQ(lines[lines.size() - 3], M(299));
  EXPECT_FALSE(HasPrefix(lines, 245));
  EXPECT_TRUE(IsStatus(Status(lines), -656)) << Status(lines);
}

// A's read/write replica of "O=Org" becomes the master; B's master is
// demoted; after a round every ring (read in each server's own store) and
// every record agree, C's (a subordinate reference) too.
TEST_F(PartitionOps, DesignateOnAReadWriteReplica) {
  std::vector<std::string> lines =
      Run("designateNewMaster", {{"MENDREL:partitionDN", Dotted(kOrg)}, {"MENDREL:Xclude", ""}});
  EXPECT_TRUE(Has(lines, M(301, "Org.TULVANE_TREE"))) << ::testing::PrintToString(lines);
  EXPECT_TRUE(Has(lines, M(305)));
  EXPECT_TRUE(Has(lines, M(307, "CN=B")));
  EXPECT_FALSE(HasPrefix(lines, 254));
  EXPECT_TRUE(IsStatus(Status(lines), 0)) << Status(lines);
  ASSERT_EQ(TreeNetworkSyncRound(), 0);
  ExpectRingsAgree(kOrg, {Net().a, Net().b, Net().c});
  for (int32_t server : {Net().a, Net().b, Net().c}) {
    StoreView view = Open(server);
    std::map<std::u16string, uint32_t> ring = view.Ring(kOrg);
    EXPECT_EQ(ring[u"CN=A.O=Org." T0], 0u) << server;
    EXPECT_EQ(ring[u"CN=B.O=Org." T0], 1u) << server;
    EXPECT_EQ(std::count_if(ring.begin(), ring.end(), [](auto& v) { return v.second == 0; }), 1)
        << server;
    const uint32_t own = server == Net().a ? 0u : server == Net().b ? 1u : 3u;
    EXPECT_EQ(view.Partition(kOrg).type, own) << server;
  }
}

// C taken out of a ring on A: the removal is a change of the ring like any
// other, so the rounds carry it to B, and no round of B's brings C's value
// back. C itself is no longer a partner of A or B: it keeps its own copy,
// and its syncs to them are refused as an outsider's (-672).
class RemoveServer : public PartitionOps, public ::testing::WithParamInterface<const char16_t*> {};

INSTANTIATE_TEST_SUITE_P(Rings, RemoveServer, ::testing::Values(kOrg, kRoot));

TEST_P(RemoveServer, ReachesEveryOtherServerOfTheRing) {
  const std::u16string root = GetParam();
  const std::u16string c = u"CN=C.O=Org." T0;
  std::map<std::u16string, std::string> before = ExpectRingsAgree(root, {Net().a, Net().b, Net().c});
  ASSERT_EQ(before.count(c), 1u);
  std::vector<std::string> lines =
      Run("removeServerFromRing", {{"MENDREL:partitionDN", Dotted(root)},
                                   {"MENDREL:serverDN", "CN=C.O=Org"},
                                   {"MENDREL:Xclude", ""}});
  EXPECT_TRUE(Has(lines, M(319))) << ::testing::PrintToString(lines);
  EXPECT_TRUE(IsStatus(Status(lines), 0)) << Status(lines);
  for (int round = 0; round < 2; ++round) {
    const int st = TreeNetworkSyncRound();
    EXPECT_TRUE(st == 0 || st == TKC_ERR_NO_ACCESS) << st;
  }
  std::map<std::u16string, std::string> after = ExpectRingsAgree(root, {Net().a, Net().b});
  std::map<std::u16string, std::string> expected = before;
  expected.erase(c);
  EXPECT_EQ(after, expected);
  EXPECT_EQ(Rings(root, {Net().c})[Net().c], before);
  // C is out already: a second removal finds no value of it to take out and
  // says so, as for a server the ring never held, and changes nothing.
  lines = Run("removeServerFromRing", {{"MENDREL:partitionDN", Dotted(root)},
                                       {"MENDREL:serverDN", "CN=C.O=Org"},
                                       {"MENDREL:Xclude", ""}});
  EXPECT_FALSE(Has(lines, M(319))) << ::testing::PrintToString(lines);
  EXPECT_TRUE(IsStatus(Status(lines), -603)) << Status(lines);
  EXPECT_EQ(ExpectRingsAgree(root, {Net().a, Net().b}), expected);
  // A's and B's syncs of the partition go through: neither sends to C now.
  for (int32_t server : {Net().a, Net().b}) {
    uint32_t partition = 0;
    {
      StoreView view = Open(server);
      partition = view.Partition(root).id;
    }
    EXPECT_EQ(TreeNetworkSyncPartition(server, partition), 0) << server;
  }
}

// A sparse replica cannot become the master: 303 alone, and the run ends
// with -641 (a client reads a run's result from its status).
TEST_F(PartitionOps, DesignateOnASparseReplica) {
  uint32_t partition = 0;
  ASSERT_EQ(mendkit::mnlAcquireCIALock(), 0);
  ASSERT_EQ(SetLockExclusive(), 0);
  {
    NBEntryH root;
    NBPartitionH record;
    uint32_t id = 0;
    {
      StoreView a = Open(Net().a);
      id = a.Root(kOrg);
    }
    EXPECT_EQ(root.use(id), 0);
    partition = root.partitionID();
    EXPECT_EQ(record.use(partition), 0);
    EXPECT_EQ(record.type(4), 0);
  }
  ClrLock();
  mendkit::mnlReleaseCIALock();
  std::vector<std::string> lines =
      Run("designateNewMaster", {{"MENDREL:partitionDN", Dotted(kOrg)}, {"MENDREL:Xclude", ""}});
  ASSERT_GE(lines.size(), 3u);
  EXPECT_EQ(lines[lines.size() - 3], M(303));
  EXPECT_EQ(Count(lines, 303), 1);
  EXPECT_FALSE(HasPrefix(lines, 305));
  EXPECT_TRUE(IsStatus(Status(lines), DS_ERR_INVALID)) << Status(lines);
}

// A subordinate reference cannot become the master: 302, 303, then 254,
// and the run ends with the code 254 names (-667). Named by its ID or by its root's name (this
// server's subordinate reference, not the replica another server holds).
TEST_F(PartitionOps, DesignateOnASubordinateReference) {
  char id[16];
  {
    StoreView a = Open(Net().a);
    std::snprintf(id, sizeof id, "%x", a.Partition(kSales).id);
  }
  for (const auto& target : std::vector<std::pair<std::string, std::string>>{
           {"MENDREL:partitionID", id}, {"MENDREL:partitionDN", Dotted(kSales)}}) {
    SCOPED_TRACE(target.first);
    std::vector<std::string> lines = Run("designateNewMaster", {target, {"MENDREL:Xclude", ""}});
    ASSERT_GE(lines.size(), 5u) << ::testing::PrintToString(lines);
    EXPECT_EQ(lines[lines.size() - 5], M(302));
    EXPECT_EQ(lines[lines.size() - 4], M(303));
    EXPECT_EQ(lines[lines.size() - 3], M(254, "-667"));
    EXPECT_TRUE(IsStatus(Status(lines), TREE_ERR_NOT_MASTER)) << Status(lines);
    StoreView a = Open(Net().a);
    EXPECT_EQ(a.Ring(kSales)[u"CN=A.O=Org." T0], 3u);
  }
}

// The bindery's future stamps are taken back, then the master re-stamps
// every present entry and value of the partition (verb 63, flag 2) and
// sends it to its ring.
TEST_F(PartitionOps, DeclareNewEpochWithEveryValue) {
  ASSERT_EQ(TreeServerDamage(Net().a, TREE_DAMAGE_FUTURE_BINDERY, "T=TULVANE_TREE", nullptr), 0);
  std::map<uint32_t, uint64_t> entries;
  std::map<int64_t, uint64_t> values;
  {
    StoreView a = Open(Net().a);
    const uint32_t p = a.Partition(kRoot).id;
    uint32_t vector = 0, status = 0;
    Schema(*a.store).findByNickname(treestore::kNicknameSyncVector, &vector);
    Schema(*a.store).findByName(false, u"Partition Status", &status);
    ASSERT_EQ(Entries(*a.store).forEachInPartition(p, [&](const EntryRecord& e) {
      if (e.flags & treestore::kEntryPresent) entries[e.id] = e.mts.order();
      return 0;
    }), 0);
    ASSERT_EQ(Values(*a.store).forEachInPartition(p, [&](const ValueRecord& v) {
      if ((v.flags & treestore::kValuePresent) && v.attr != vector && v.attr != status &&
          entries.count(v.entry))
        values[v.id] = v.mts.order();
      return 0;
    }), 0);
  }
  ASSERT_FALSE(entries.empty());
  ASSERT_FALSE(values.empty());
  ASSERT_EQ(TreeNetworkClearSyncLog(), 0);
  ASSERT_EQ(TreeServerClearLog(Net().a), 0);
  std::vector<std::string> lines =
      Run("declareNewEpoch", {{"MENDREL:partitionDN", Dotted(kRoot)},
                              {"MENDREL:AllValues", ""},
                              {"MENDREL:Xclude", ""}});
  EXPECT_TRUE(Has(lines, M(1374, "T=TULVANE_TREE"))) << ::testing::PrintToString(lines);
  EXPECT_GE(Count(lines, 1527), 1);
  EXPECT_TRUE(Has(lines, M(246)));
  EXPECT_TRUE(IsStatus(Status(lines), 0)) << Status(lines);
  EXPECT_TRUE(Logged(Net().a, TREE_VERB_REPAIR_TIME_STAMPS, 12));
  std::vector<TreeSyncLogItem> log(64);
  uint32_t count = 0;
  ASSERT_EQ(TreeNetworkGetSyncLog(0, 64, log.data(), &count), 0);
  EXPECT_TRUE(std::any_of(log.begin(), log.begin() + count, [](const TreeSyncLogItem& i) {
    return i.verb == TREE_VERB_REPAIR_TIME_STAMPS && i.code == 2;
  }));
  {
    StoreView a = Open(Net().a);
    for (auto [id, before] : entries) {
      EntryRecord e;
      ASSERT_EQ(Entries(*a.store).get(id, &e), 0);
      EXPECT_GT(e.mts.order(), before) << id;
    }
    const uint32_t p = a.Partition(kRoot).id;
    ASSERT_EQ(Values(*a.store).forEachInPartition(p, [&](const ValueRecord& v) {
      auto it = values.find(v.id);
      if (it != values.end()) EXPECT_GT(v.mts.order(), it->second) << v.id;
      return 0;
    }), 0);
  }
  ASSERT_EQ(TreeNetworkSyncRound(), 0);
  ExpectSameCopies(kRoot, {Net().a, Net().b, Net().c});
  ExpectRingsAgree(kRoot, {Net().a, Net().b, Net().c});
  // No entry is older than its values: the check after the epoch finds nothing.
  EXPECT_EQ(ReplicaCheckErrors(), 0);
}

// The destroy sequence, with and without DelSubRef, on a partition whose
// parent A holds (O=Org) and on the tree root's.
struct DestroyCase {
  const char16_t* root;
  bool delSubRef;
  std::vector<int> shown;
  std::vector<int> notShown;
  bool recordBecomesSubRef;
  int subordinateRoots;  // partition roots below that A holds as references
};

class Destroy : public PartitionOps, public ::testing::WithParamInterface<DestroyCase> {};

INSTANTIATE_TEST_SUITE_P(
    Cases, Destroy,
    ::testing::Values(DestroyCase{kOrg, false, {155, 251, 260}, {261, 262, 1556}, true, 1},
                      DestroyCase{kRoot, false, {155, 251, 261, 262}, {1556}, false, 0},
                      DestroyCase{kRoot, true, {155, 1555, 261, 262, 1556, 1554}, {}, false, 0}));

TEST_P(Destroy, LeavesExternalReferencesBelowTheRoot) {
  const DestroyCase& c = GetParam();
  if (c.root == kRoot) ASSERT_NO_FATAL_FAILURE(MakeBTheRootsMaster());
  std::vector<uint32_t> below;
  uint32_t before = 0;
  {
    StoreView a = Open(Net().a);
    const PartitionRecord p = a.Partition(c.root);
    before = p.type;
    ASSERT_EQ(Entries(*a.store).forEachInPartition(p.id, [&](const EntryRecord& e) {
      if (e.id != p.root) below.push_back(e.id);
      return 0;
    }), 0);
  }
  ASSERT_FALSE(below.empty());
  toolharness::Children children = {{"MENDREL:partitionDN", Dotted(c.root)}};
  if (c.delSubRef) children.push_back({"MENDREL:DelSubRef", ""});
  std::vector<std::string> lines = Run("destroySelectedReplica", children);
  for (int n : c.shown) EXPECT_TRUE(HasPrefix(lines, n)) << n;
  for (int n : c.notShown) EXPECT_FALSE(HasPrefix(lines, n)) << n;
  EXPECT_EQ(Count(lines, 250), static_cast<int>(below.size()) + c.subordinateRoots);
  EXPECT_TRUE(IsStatus(Status(lines), 0)) << Status(lines);

  StoreView a = Open(Net().a);
  Schema schema(*a.store);
  std::vector<uint32_t> kept;
  for (const char16_t* name : {u"Reference", u"Obituary", u"Status", u"DS Revision",
                               u"Public Key", u"GUID", u"Replica"}) {
    uint32_t id = 0;
    if (schema.findByName(false, name, &id) == 0) kept.push_back(id);
  }
  uint32_t rootID = a.Root(c.root);
  EntryRecord root;
  ASSERT_EQ(Entries(*a.store).get(rootID, &root), 0);
  const bool rootExternal = c.delSubRef || c.root == kRoot;
  EXPECT_EQ(root.partition == 2, rootExternal);
  if (!rootExternal) {
    PartitionRecord p;
    ASSERT_EQ(Partitions(*a.store).get(root.partition, &p), 0);
    EXPECT_EQ(p.type, c.recordBecomesSubRef ? 3u : before);
    EXPECT_EQ(a.Ring(c.root)[u"CN=A.O=Org." T0], c.recordBecomesSubRef ? 3u : before);
  }
  // What the entries below the root kept as external references.
  if (rootExternal) below.push_back(rootID);
  for (uint32_t id : below) {
    EntryRecord e;
    ASSERT_EQ(Entries(*a.store).get(id, &e), 0);
    if (e.partition != 2) {
      // A partition root below keeps its own replica.
      EXPECT_NE(e.id, rootID);
      continue;
    }
    if (e.classId != 0xFFFFFFFFu) EXPECT_NE(e.flags & 0x20u, 0u) << Utf8(e.rdn);
    uint32_t naming = 0;
    schema.findByName(false, e.rdn.substr(0, e.rdn.find(u'=')), &naming);
    std::vector<ValueRecord> held;
    treestore::ValueKey after;
    bool more = true;
    treestore::ValueKey next;
    ASSERT_EQ(Values(*a.store).list(e.id, 0, after, 1024, SIZE_MAX, &held, &next, &more), 0);
    for (const ValueRecord& v : held) {
      if (!(v.flags & treestore::kValuePresent)) continue;
      EXPECT_TRUE(v.attr == naming || std::count(kept.begin(), kept.end(), v.attr))
          << Utf8(e.rdn) << " attribute " << v.attr;
    }
  }
}

// A destroy that succeeds leaves A settled: the tree root's replica (B the
// master) goes with its record, so no record of A has an external reference
// for its root and no round fills one again. With DelSubRef a root below a
// replica A holds ("OU=Sales", "O=Org") must stay: the destroy is refused
// with the reason (260, -656) and the way out (264, without DelSubRef)
// before it warns or asks, and changes nothing. After three rounds a
// further round leaves A's store as it was, and the replica check and the
// local repair find nothing, twice.
struct SettleCase {
  const char16_t* root;
  bool delSubRef;
  bool refused;
};

class DestroySettles : public PartitionOps, public ::testing::WithParamInterface<SettleCase> {
 protected:
  // The total the local repair ends with (-1 when it said none).
  long LocalRepairErrors() {
    mail().AnswerYes();
    const std::vector<std::string> lines =
        Run("repairLocalDatabase", {{"MENDREL:Xclude", ""}, {"MENDREL:SkipDisk", ""}});
    EXPECT_TRUE(IsStatus(Status(lines), 0)) << ::testing::PrintToString(lines);
    const std::string total = Prefix(487);
    long errors = -1;
    for (const std::string& l : lines)
      if (l.rfind(total, 0) == 0) errors = std::stol(l.substr(total.size()));
    EXPECT_EQ(errors, 0) << ::testing::PrintToString(lines);
    return errors;
  }
};

INSTANTIATE_TEST_SUITE_P(Cases, DestroySettles,
                         ::testing::Values(SettleCase{kRoot, false, false},
                                           SettleCase{kSales, true, true},
                                           SettleCase{kOrg, true, true}));

TEST_P(DestroySettles, NoRoundRefillsItAndBothChecksFindNothingTwice) {
  const SettleCase& c = GetParam();
  if (c.root == kRoot) ASSERT_NO_FATAL_FAILURE(MakeBTheRootsMaster());
  toolharness::Children children = {{"MENDREL:partitionDN", Dotted(c.root)}};
  if (c.delSubRef) children.push_back({"MENDREL:DelSubRef", ""});
  ASSERT_EQ(TreeServerKeepStore(Net().a), 0);
  const std::vector<std::string> lines = Run("destroySelectedReplica", children);
  if (c.refused) {
    EXPECT_TRUE(HasPrefix(lines, 260)) << ::testing::PrintToString(lines);
    EXPECT_TRUE(HasPrefix(lines, 264)) << ::testing::PrintToString(lines);
    EXPECT_TRUE(Has(lines, M(254, "-656"))) << ::testing::PrintToString(lines);
    // 251's prefix is 1555's too.
    for (int n : {250, 251, 261, 262}) EXPECT_EQ(Count(lines, n), 0) << n;
    EXPECT_EQ(std::count(lines.begin(), lines.end(), "Q:" + Text(1552)), 0);
    EXPECT_TRUE(IsStatus(Status(lines), -656)) << Status(lines);
    EXPECT_EQ(ChangedSinceKept(Net().a), "");
  } else {
    ASSERT_TRUE(IsStatus(Status(lines), 0)) << ::testing::PrintToString(lines);
  }
  for (int round = 0; round < 3; ++round) TreeNetworkSyncRound();
  {
    StoreView a = Open(Net().a);
    EntryRecord root;
    ASSERT_EQ(Entries(*a.store).get(a.Root(c.root), &root), 0);
    EXPECT_EQ(root.partition == 2, !c.refused);
    PartitionRecord p;
    for (int st = Partitions(*a.store).first(&p); st == 0; st = Partitions(*a.store).next(p.id, &p)) {
      if (p.id < treestore::kFirstReplicaPartition) continue;
      EntryRecord r;
      ASSERT_EQ(Entries(*a.store).get(p.root, &r), 0) << p.id;
      EXPECT_EQ(r.partition, p.id) << "record " << p.id << " of " << Utf8(r.rdn);
    }
  }
  ASSERT_EQ(TreeServerKeepStore(Net().a), 0);
  TreeNetworkSyncRound();
  EXPECT_EQ(ChangedSinceKept(Net().a), "");
  for (int run = 0; run < 2; ++run) {
    SCOPED_TRACE(run);
    EXPECT_EQ(ReplicaCheckErrors(), 0);
    EXPECT_EQ(LocalRepairErrors(), 0);
  }
}

// The master's replica is refused with -656 before anything changes or is
// warned of, and the reply says why: A holds the tree root's master, and that of "O=Org"
// once designated there. Every store is as it was kept, on A, B and C.
struct MasterCase {
  const char16_t* root;
  bool designateFirst;
  bool delSubRef;
  const char* rdn;
};

class DestroyOfTheMaster : public PartitionOps, public ::testing::WithParamInterface<MasterCase> {};

INSTANTIATE_TEST_SUITE_P(Cases, DestroyOfTheMaster,
                         ::testing::Values(MasterCase{kRoot, false, false, "T=TULVANE_TREE"},
                                           MasterCase{kRoot, false, true, "T=TULVANE_TREE"},
                                           MasterCase{kOrg, true, false, "O=Org"},
                                           MasterCase{kOrg, true, true, "O=Org"}));

TEST_P(DestroyOfTheMaster, IsRefusedAndChangesNothing) {
  const MasterCase& c = GetParam();
  if (c.designateFirst) {
    std::vector<std::string> designated =
        Run("designateNewMaster", {{"MENDREL:partitionDN", Dotted(c.root)}, {"MENDREL:Xclude", ""}});
    ASSERT_TRUE(Has(designated, M(305))) << ::testing::PrintToString(designated);
    for (int round = 0; round < 2; ++round) ASSERT_EQ(TreeNetworkSyncRound(), 0);
  }
  const int32_t servers[] = {Net().a, Net().b, Net().c};
  for (int32_t server : servers) ASSERT_EQ(TreeServerKeepStore(server), 0);
  toolharness::Children children = {{"MENDREL:partitionDN", Dotted(c.root)}};
  if (c.delSubRef) children.push_back({"MENDREL:DelSubRef", ""});
  std::vector<std::string> lines = Run("destroySelectedReplica", children);
  SCOPED_TRACE(::testing::PrintToString(lines));
  EXPECT_TRUE(Has(lines, M(310, c.rdn)));
  EXPECT_TRUE(Has(lines, M(254, "-656")));
  for (int n : {250, 251, 255, 257, 258, 260, 261, 262, 263, 264, 1556, 1554})
    EXPECT_EQ(Count(lines, n), 0) << n;
  EXPECT_TRUE(IsStatus(Status(lines), -656)) << Status(lines);
  for (int32_t server : servers) EXPECT_EQ(ChangedSinceKept(server), "") << server;
}

// A's replica of "O=Org" destroyed: A's own ring value, now a subordinate
// reference, is a change of A's like any other, so the rounds carry it to
// B and C although A sends none of the partition's data any more. Every
// ring then lists A as a subordinate reference (its state and number kept)
// and is otherwise as before; each record still follows its own value, and
// further rounds leave the rings as they are.
TEST_F(PartitionOps, DestroyReachesEveryRing) {
  const std::u16string a = u"CN=A.O=Org." T0;
  const std::map<std::u16string, std::string> before =
      ExpectRingsAgree(kOrg, {Net().a, Net().b, Net().c});
  ASSERT_EQ(before.count(a), 1u);
  ASSERT_EQ(before.at(a).rfind("1/", 0), 0u) << before.at(a);
  std::vector<std::string> lines = Run("destroySelectedReplica", {{"MENDREL:partitionDN", Dotted(kOrg)}});
  ASSERT_TRUE(IsStatus(Status(lines), 0)) << ::testing::PrintToString(lines);
  std::map<std::u16string, std::string> expected = before;
  expected[a] = "3" + before.at(a).substr(1);
  for (int rounds = 2; rounds <= 3; ++rounds) {
    ASSERT_EQ(TreeNetworkSyncRound(), 0);
    if (rounds == 2) ASSERT_EQ(TreeNetworkSyncRound(), 0);
    EXPECT_EQ(ExpectRingsAgree(kOrg, {Net().a, Net().b, Net().c}), expected)
        << "after " << rounds << " rounds";
    for (int32_t server : {Net().a, Net().b, Net().c}) {
      StoreView view = Open(server);
      const uint32_t own = server == Net().b ? 0u : 3u;
      EXPECT_EQ(view.Partition(kOrg).type, own) << server;
    }
  }
}

// A test setting of the agent for one scope: set, and the agent opened
// again to read it; unset, and opened again, at the end.
class AgentSetting {
 public:
  AgentSetting(const char* name, const char* value) : name_(name) { Reopen(value); }
  ~AgentSetting() { Reopen(nullptr); }

 private:
  void Reopen(const char* value) {
    EXPECT_EQ(TreeParamSet(name_, value), 0);
    EXPECT_EQ(DDSCloseLocalAgent(), 0);
    EXPECT_EQ(DDSOpenLocalAgent(), 0);
  }
  const char* name_;
};

// The conversion failing at its second entry (slot 21 answers -786) undoes
// the ring change with it: A's store is as it was kept. A rerun then
// destroys the replica whole.
TEST_F(PartitionOps, DestroyFailingPartWayChangesNothing) {
  ASSERT_EQ(TreeServerKeepStore(Net().a), 0);
  const toolharness::Children children = {{"MENDREL:partitionDN", Dotted(kOrg)}};
  std::vector<std::string> lines;
  {
    AgentSetting failing("q7r.test.agent.externalfail", "2");
    lines = Run("destroySelectedReplica", children);
  }
  EXPECT_EQ(Count(lines, 250), 2) << ::testing::PrintToString(lines);
  EXPECT_TRUE(Has(lines, M(254, "-786"))) << ::testing::PrintToString(lines);
  EXPECT_TRUE(IsStatus(Status(lines), -786)) << Status(lines);
  EXPECT_EQ(ChangedSinceKept(Net().a), "");

  lines = Run("destroySelectedReplica", children);
  EXPECT_TRUE(IsStatus(Status(lines), 0)) << Status(lines);
  StoreView a = Open(Net().a);
  const PartitionRecord p = a.Partition(kOrg);
  EXPECT_EQ(p.type, 3u);
  EXPECT_EQ(a.Ring(kOrg)[u"CN=A.O=Org." T0], 3u);
  int held = 0;
  ASSERT_EQ(Entries(*a.store).forEachInPartition(p.id, [&](const EntryRecord& e) {
    if (e.id != p.root) ++held;
    return 0;
  }), 0);
  EXPECT_EQ(held, 0);
}

// Only an Unknown entry without subordinates is marked not present.
TEST_F(PartitionOps, DeleteUnknownLeafObjects) {
  ASSERT_EQ(TreeServerDamage(Net().a, TREE_DAMAGE_UNKNOWN_CLASS, "CN=user.O=Org.T=TULVANE_TREE",
                             nullptr),
            0);
  ASSERT_EQ(TreeServerDamage(Net().a, TREE_DAMAGE_UNKNOWN_CLASS, "O=Depot.T=TULVANE_TREE", nullptr),
            0);
  std::vector<std::string> lines = Run("deleteUnknownLeafObjects", {{"MENDREL:Xclude", ""}});
  EXPECT_TRUE(Has(lines, M(175)));
  ASSERT_EQ(Count(lines, 176), 1) << ::testing::PrintToString(lines);
  EXPECT_TRUE(IsStatus(Status(lines), 0)) << Status(lines);
  StoreView a = Open(Net().a);
  EntryRecord user, depot;
  ASSERT_EQ(Entries(*a.store).get(a.Root(u"CN=user.O=Org." T0), &user), 0);
  ASSERT_EQ(Entries(*a.store).get(a.Root(kDepot), &depot), 0);
  EXPECT_EQ(user.flags & treestore::kEntryPresent, 0u);
  EXPECT_NE(depot.flags & treestore::kEntryPresent, 0u);
  // The leaf's line names it by its dotted name.
  const std::string name = ", CN=user.O=Org.T=TULVANE_TREE";
  EXPECT_TRUE(std::any_of(lines.begin(), lines.end(), [&](const std::string& l) {
    return l.rfind("M:Object ID: ", 0) == 0 && l.size() > name.size() &&
           l.compare(l.size() - name.size(), name.size(), name) == 0;
  })) << ::testing::PrintToString(lines);
}

// The entry resolves to a server whose replica serves the mode, or -352.
TEST_F(PartitionOps, GlobalResolveEntryByReplicaType) {
  uint32_t user = 0;
  {
    StoreView a = Open(Net().a);
    user = a.Root(u"CN=user.O=Org." T0);
  }
  ASSERT_EQ(mendkit::mnlAcquireCIALock(), 0);
  int32_t c = TKC_NO_CONTEXT;
  ASSERT_EQ(TKCCreateContext(toolharness::UnitModule(), &c), 0);
  EXPECT_EQ(TKCSetContextBaseDN(c, nullptr, nullptr), 0);
  EXPECT_EQ(TKCConnectToReferral(c, 0, nullptr), 0);
  EXPECT_EQ(TKCAuthenticateConnection(c), 0);
  EXPECT_EQ(mendkit::GlobalResolveEntry(c, TKC_RESOLVE_READ, user), 0);
  uint32_t flags = 0, type = 9;
  EXPECT_EQ(mendkit::DCGetEntryReplicaType(c, &flags, &type), 0);
  EXPECT_LE(type, 1u);
  // Slot 80 reads 0x40 as the master; A holds a read/write replica.
  EXPECT_EQ(mendkit::GlobalResolveEntry(c, TKC_RESOLVE_WALK, user), -352);
  TKCFreeContext(c);
  mendkit::mnlReleaseCIALock();
}

}  // namespace
}  // namespace mendtest

namespace mendtest {
namespace {

// A parent partition that A no longer holds (the tree root's, destroyed
// here once B became its master): its ring is read from a server holding
// it; one that cannot be read (B and C, its other holders, off) counts as a
// readable replica: 231, and the record becomes a subordinate reference
// with flag 1.
TEST_F(PartitionOps, DestroyBelowAParentHeldElsewhere) {
  uint32_t org = 0;
  {
    StoreView a = Open(Net().a);
    org = a.Partition(kOrg).id;
  }
  ASSERT_NO_FATAL_FAILURE(MakeBTheRootsMaster());
  std::vector<std::string> first =
      Run("destroySelectedReplica", {{"MENDREL:partitionDN", "TULVANE_TREE"}});
  ASSERT_TRUE(IsStatus(Status(first), 0)) << Status(first);
  for (int32_t server : {Net().b, Net().c}) ASSERT_EQ(TreeServerSetOnline(server, 0), 0);
  ASSERT_NO_FATAL_FAILURE(OpenBlock());
  ASSERT_EQ(mendkit::mnlAcquireCIALock(), 0);
  bool treeRoot = true;
  int st = mendkit::ChangeReplicaRingToSubRef(org, &treeRoot);
  mendkit::mnlReleaseCIALock();
  CloseBlock();
  for (int32_t server : {Net().b, Net().c}) ASSERT_EQ(TreeServerSetOnline(server, 1), 0);
  std::vector<std::string> lines = mail().Take(kClient);
  EXPECT_EQ(st, 0);
  EXPECT_FALSE(treeRoot);
  ASSERT_EQ(lines.size(), 1u) << ::testing::PrintToString(lines);
  EXPECT_TRUE(HasPrefix(lines, 231)) << lines[0];
  StoreView a = Open(Net().a);
  PartitionRecord p;
  ASSERT_EQ(Partitions(*a.store).get(org, &p), 0);
  EXPECT_EQ(p.type, 3u);
  EXPECT_EQ(p.flags & 0x1u, 0x1u);
}

// The abort of a partition's operation goes to the master on the client's
// own login.
TEST_F(PartitionOps, CancelPartitionOperationAbortsOnTheMaster) {
  uint32_t org = 0;
  {
    StoreView a = Open(Net().a);
    org = a.Partition(kOrg).id;
  }
  const std::u16string root = kOrg;
  ASSERT_EQ(TreeNetworkHoldPartition(Net().b, U(root)), 0);
  uint32_t kind = 0, steps = 0;
  ASSERT_EQ(TreeNetworkOperationState(Net().b, U(root), &kind, &steps), 0);
  EXPECT_EQ(kind, static_cast<uint32_t>(TREE_OP_HOLD));
  ASSERT_NO_FATAL_FAILURE(OpenBlock());
  block_.clientContext = login_;
  ASSERT_EQ(mendkit::mnlAcquireCIALock(), 0);
  mendkit::CancelPartitionOperation(org);
  mendkit::mnlReleaseCIALock();
  CloseBlock();
  EXPECT_EQ(TreeNetworkOperationState(Net().b, U(root), &kind, &steps), DS_ERR_NO_SUCH_ENTRY);
}

}  // namespace
}  // namespace mendtest

namespace mendtest {
namespace {

// Designate where nothing is to be promoted: this server already the
// master, or without a value in the ring. The values written back as they
// are change nothing: no store differs from its kept copy, also after the
// rounds.
TEST_F(PartitionOps, DesignateWhenAlreadyTheMaster) {
  std::map<std::u16string, uint32_t> before;
  {
    StoreView a = Open(Net().a);
    before = a.Ring(kRoot);
  }
  // Kept once the first rounds have brought the copies together.
  for (int round = 0; round < 2; ++round) ASSERT_EQ(TreeNetworkSyncRound(), 0);
  const int32_t servers[] = {Net().a, Net().b, Net().c};
  for (int32_t server : servers) ASSERT_EQ(TreeServerKeepStore(server), 0);
  std::vector<std::string> lines =
      Run("designateNewMaster", {{"MENDREL:partitionDN", Dotted(kRoot)}, {"MENDREL:Xclude", ""}});
  SCOPED_TRACE(::testing::PrintToString(lines));
  EXPECT_TRUE(HasPrefix(lines, 301));
  EXPECT_EQ(Count(lines, 304), 1);
  for (int n : {305, 306, 307, 125, 308, 309, 254}) EXPECT_EQ(Count(lines, n), 0) << n;
  EXPECT_TRUE(IsStatus(Status(lines), 0)) << Status(lines);
  {
    StoreView a = Open(Net().a);
    EXPECT_EQ(a.Ring(kRoot), before);
    EXPECT_EQ(a.Partition(kRoot).type, 0u);
  }
  for (int round = 0; round < 2; ++round) ASSERT_EQ(TreeNetworkSyncRound(), 0);
  for (int32_t server : servers) EXPECT_EQ(ChangedSinceKept(server), "") << server;
}

// A's copy of a legacy server's addresses made 61 days old, B's copy as the
// sync left it: the replica check takes A's own old copy out, and that stays
// on A, so the rounds leave B's copy present.
TEST_F(PartitionOps, AnOldAddressHereLeavesTheOtherServersCopyPresent) {
  const std::u16string legacy = u"CN=L.O=Org." T0;
  // The presence of each of the server's addresses on a server, in order.
  auto presence = [&](int32_t server) {
    StoreView view = Open(server);
    uint32_t attr = 0;
    EXPECT_EQ(Schema(*view.store).findByName(false, u"Network Address", &attr), 0);
    std::vector<bool> out;
    ValueRecord v;
    int st = Values(*view.store).firstOf(view.Root(legacy), attr, &v);
    while (st == 0) {
      out.push_back((v.flags & treestore::kValuePresent) != 0);
      ValueRecord n;
      st = Values(*view.store).next(v, &n);
      v = n;
    }
    return out;
  };
  const std::vector<bool> onB = presence(Net().b);
  ASSERT_FALSE(onB.empty());
  ASSERT_EQ(TreeServerDamage(Net().a, TREE_DAMAGE_OLD_ADDRESS, "CN=L.O=Org.T=TULVANE_TREE", nullptr),
            0);
  std::vector<std::string> lines =
      Run("repairSelectedReplica", {{"MENDREL:partitionDN", Dotted(kOrg)}, {"MENDREL:Xclude", ""}});
  EXPECT_TRUE(HasPrefix(lines, 1226)) << ::testing::PrintToString(lines);
  for (bool present : presence(Net().a)) EXPECT_FALSE(present);
  for (int round = 0; round < 2; ++round) TreeNetworkSyncRound();
  EXPECT_EQ(presence(Net().b), onB);
}

// Without a present value of this server in the ring (the row itself then
// finds no replica here to name): nothing is promoted, no master demoted.
TEST_F(PartitionOps, DesignateWithoutAValueOfThisServer) {
  ASSERT_EQ(TreeServerDamage(Net().a, TREE_DAMAGE_RING_NO_OWN_VALUE, "O=Org.T=TULVANE_TREE",
                             nullptr),
            0);
  uint32_t root = 0;
  {
    StoreView a = Open(Net().a);
    root = a.Root(kOrg);
  }
  ASSERT_NO_FATAL_FAILURE(OpenBlock());
  ASSERT_EQ(mendkit::mnlAcquireCIALock(), 0);
  const int st = mendkit::DesignateNewMstrForPartition(root);
  mendkit::mnlReleaseCIALock();
  CloseBlock();
  const std::vector<std::string> lines = mail().Take(kClient);
  EXPECT_EQ(st, DS_ERR_NO_SUCH_ENTRY);
  EXPECT_EQ(lines, (std::vector<std::string>{M(301, "Org.TULVANE_TREE"), M(125), M(308), M(309)}));
  StoreView a = Open(Net().a);
  EXPECT_EQ(a.Ring(kOrg)[u"CN=B.O=Org." T0], 0u);
  EXPECT_EQ(a.Partition(kOrg).type, 1u);
}

// Every way a designation is not made, run as a client asks for it: its
// messages say so and the run's status is the code of what stopped it, never
// 0, since a client reads a run's result from its status alone.
class UnmadeDesignations;

struct UnmadeDesignation {
  const char* name;
  const char16_t* root;
  // Brings the network to the state in which the designation cannot be made.
  void (*plant)(UnmadeDesignations& test);
  int message;  // the message that says why
  int code;
};

class UnmadeDesignations : public PartitionOps,
                           public ::testing::WithParamInterface<UnmadeDesignation> {
 public:
  using PartitionOps::Run;
};

const UnmadeDesignation kUnmadeDesignations[] = {
    // A, the master of the root, takes itself out of the ring first.
    {"RemovedItselfFromTheRing", kRoot,
     [](UnmadeDesignations& t) {
       std::vector<std::string> removed =
           t.Run("removeServerFromRing", {{"MENDREL:partitionID", "4"},
                                          {"MENDREL:serverDN", "CN=A.O=Org"},
                                          {"MENDREL:Xclude", ""}});
       ASSERT_TRUE(std::any_of(removed.begin(), removed.end(),
                               [](const std::string& l) { return l.rfind("S:0:", 0) == 0; }))
           << ::testing::PrintToString(removed);
     },
     125, DS_ERR_NO_SUCH_ENTRY},
    {"NoValueOfThisServer", kOrg,
     [](UnmadeDesignations&) {
       ASSERT_EQ(TreeServerDamage(toolharness::UnitNetwork().a, TREE_DAMAGE_RING_NO_OWN_VALUE,
                                  "O=Org.T=TULVANE_TREE", nullptr),
                 0);
     },
     125, DS_ERR_NO_SUCH_ENTRY},
    {"SubordinateReference", kSales, [](UnmadeDesignations&) {}, 302, TREE_ERR_NOT_MASTER},
};

INSTANTIATE_TEST_SUITE_P(Designate, UnmadeDesignations, ::testing::ValuesIn(kUnmadeDesignations),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_P(UnmadeDesignations, EndWithTheCodeOfWhatStoppedThem) {
  const UnmadeDesignation& row = GetParam();
  ASSERT_NO_FATAL_FAILURE(row.plant(*this));
  std::vector<std::string> lines = Run(
      "designateNewMaster", {{"MENDREL:partitionDN", Dotted(row.root)}, {"MENDREL:Xclude", ""}});
  SCOPED_TRACE(::testing::PrintToString(lines));
  EXPECT_TRUE(HasPrefix(lines, row.message));
  EXPECT_FALSE(HasPrefix(lines, 305));
  EXPECT_TRUE(IsStatus(Status(lines), row.code)) << Status(lines);
}

// What the parent's ring, read from another server, says of this server's
// value: the messages in order and what the destroy sequence keeps.
TEST_F(PartitionOps, ParentRingHoldingReadsThisServersValue) {
  auto node = [](uint32_t status, uint32_t typeWord, REPLICANODE* next) {
    auto* n = static_cast<REPLICANODE*>(DMAlloc(mendkit::kReplicaValueOffset + 16));
    n->next = next;
    n->status = status;
    WriteReplica({status == mendkit::kOwnReplica ? 5u : 9u, typeWord, 1, 2},
                 mendkit::ReplicaValue(n));
    return n;
  };
  constexpr uint32_t kOwn = mendkit::kOwnReplica, kOther = mendkit::kOtherReplica;
  struct Case {
    const char* what;
    REPLICANODE* ring;
    std::vector<int> messages;
    uint32_t flagValue;
    bool holdsSubRef;
  } cases[] = {
      {"a subordinate reference", node(kOther, 0, node(kOwn, 0x20003, nullptr)), {255, 256}, 0,
       true},
      {"a read/write replica", node(kOwn, 1, node(kOther, 0, nullptr)), {235}, 1, false},
      {"a read-only replica in another state", node(kOwn, 0x10002, nullptr), {235}, 1, false},
      {"no value of this server", node(kOther, 0, node(kOther, 3, nullptr)), {256}, 0, false},
      {"an empty ring", nullptr, {256}, 0, false},
  };
  ASSERT_NO_FATAL_FAILURE(OpenBlock());
  for (const Case& c : cases) {
    const mendkit::ParentHolding holding = mendkit::ParentRingHolding(c.ring);
    mendkit::FreeList(c.ring);
    std::vector<std::string> expected;
    for (int n : c.messages) expected.push_back(M(n));
    EXPECT_EQ(mail().Take(kClient), expected) << c.what;
    EXPECT_EQ(holding.flagValue, c.flagValue) << c.what;
    EXPECT_EQ(holding.holdsSubRef, c.holdsSubRef) << c.what;
  }
  CloseBlock();
}

// "O=Org" destroyed on A below a root partition whose master is B and
// whose replica on A was destroyed before: A resolves the root through
// another server, reads the ring from B, finds its own read/write value
// there (235) and the record becomes a subordinate reference with flag 1.
// (255 and 256 are ParentRingHoldingReadsThisServersValue's.)
using DestroyBelowARemoteParent = PartitionOps;

TEST_F(DestroyBelowARemoteParent, ReadsThisServersValueInTheParentsRing) {
  ASSERT_NO_FATAL_FAILURE(MakeBTheRootsMaster());
  std::vector<std::string> first =
      Run("destroySelectedReplica", {{"MENDREL:partitionDN", "TULVANE_TREE"}});
  ASSERT_TRUE(IsStatus(Status(first), 0)) << Status(first);
  uint32_t org = 0;
  {
    StoreView a = Open(Net().a);
    org = a.Partition(kOrg).id;
    EntryRecord root;
    ASSERT_EQ(Entries(*a.store).get(a.Root(kRoot), &root), 0);
    ASSERT_EQ(root.partition, 2u);
    ASSERT_EQ(Open(Net().b).Ring(kRoot)[u"CN=A.O=Org." T0], 1u);
  }
  // The sequence's first step, as the row runs it (the row's own check of
  // the client's login answers -669 once A's root is an external reference).
  ASSERT_NO_FATAL_FAILURE(OpenBlock());
  ASSERT_EQ(mendkit::mnlAcquireCIALock(), 0);
  bool treeRoot = true;
  const int st = mendkit::ChangeReplicaRingToSubRef(org, &treeRoot);
  mendkit::mnlReleaseCIALock();
  CloseBlock();
  const std::vector<std::string> lines = mail().Take(kClient);
  SCOPED_TRACE(::testing::PrintToString(lines));
  EXPECT_EQ(st, 0);
  EXPECT_FALSE(treeRoot);
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_EQ(lines[0], M(232, "CN=B.O=Org.T=TULVANE_TREE"));
  EXPECT_TRUE(HasPrefix({lines[1]}, 233));
  EXPECT_EQ(lines[2], M(235));
  StoreView a = Open(Net().a);
  const PartitionRecord p = a.Partition(kOrg);
  EXPECT_EQ(p.type, 3u);
  EXPECT_EQ(p.flags & 0x1u, 0x1u);
  EXPECT_EQ(a.Ring(kOrg)[u"CN=A.O=Org." T0], 3u);
}

}  // namespace
}  // namespace mendtest
