// What a graft of G's tree below E's container reads of the sample network's
// graft layout: G the local server with its own administrator, T1's root
// led by F with E at the version the graft asks for, schemas that let G's
// organisation stand below a domain, the values naming G's root, the second
// server of G's ring, the children a test plants under the container, and
// E's answer to the graft's request (function 16 of verb 89).
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "fixture.h"
#include "graft_request.h"
#include "sample_copy.h"
#include "store_views.h"
#include "tree/agent.h"
#include "tree/cia.h"
#include "tree/protocol.h"
#include "tree/unitext.h"
#include "treestore/datadir.h"
#include "treestore/entries.h"
#include "treestore/partitions.h"
#include "treestore/schema.h"
#include "treestore/status.h"
#include "treestore/store.h"
#include "wire_io.h"

namespace {

using treestore::AttributeDef;
using treestore::ClassDef;
using treestore::DataDir;
using treestore::EntryCursor;
using treestore::EntryRecord;
using treestore::kOk;
using treestore::kRuleContainment;
using treestore::kRuleCount;
using treestore::ReferenceRecord;
using treestore::Schema;
using treestore::Store;
using treestore::StoreOptions;
using wireio::Reply;
using wireio::Request;
using wireio::Send;

const std::u16string kSrcTreeRoot = u"T=" TREE_SAMPLE_T1;
const std::u16string kGTreeRoot = u"T=" TREE_SAMPLE_T2;
const std::u16string kGraftContainer = u"OU=Graft.O=TOrg." + kSrcTreeRoot;
const std::u16string kServerE = u"CN=E.O=TOrg." + kSrcTreeRoot;
const std::u16string kServerF = u"CN=F.O=TOrg." + kSrcTreeRoot;
const std::u16string kServerG = u"CN=G.O=GOrg." + kGTreeRoot;
const std::u16string kServerH = u"CN=H.O=GOrg." + kGTreeRoot;
const char kGraftContainerName[] = "OU=Graft.O=TOrg.T=" TREE_SAMPLE_T1;

std::u16string ConnectedServer(int32_t c) {
  uint16_t name[TKC_NAME_BYTES / 2] = {};
  EXPECT_EQ(TKCGetServerName(c, name, sizeof name, nullptr, nullptr), DS_OK);
  return Text(name);
}

class GraftNetworkTest : public ::testing::Test {
 protected:
  void SetUp() override {
    local_ = dir_.path() + "/g";
    others_ = dir_.path() + "/net";
    ASSERT_EQ(OpenSampleCopy(SampleTestConfig(local_, others_, TREE_SAMPLE_LAYOUT_GRAFT), &net_),
              DS_OK);
  }
  void TearDown() override {
    if (cia_) cia_->logout(&module_);
    for (int32_t c : contexts_) TKCFreeContext(c);
    looks_.clear();
    CloseSampleAndAgent(&net_);
  }

  // The local agent open and logged in.
  void Agent() {
    ASSERT_EQ(DDSOpenLocalAgent(), DS_OK);
    uint32_t version = 0;
    ASSERT_EQ(DDSLoginCIA(7, 85, &module_, &version, &cia_), DS_OK);
  }

  std::string Path(int32_t server) const {
    const std::pair<int32_t, const char*> rows[] = {
        {net_.a, "a"}, {net_.b, "b"}, {net_.c, "c"}, {net_.e, "e"}, {net_.f, "f"}};
    for (auto [h, folder] : rows)
      if (h == server) return others_ + "/" + folder;
    return local_;
  }

  // A read-only look at a server's store as it is now.
  Store& Look(int32_t server) {
    Opened& o = looks_.emplace_back();
    EXPECT_EQ(DataDir::open(Path(server), false, &o.dir), kOk);
    StoreOptions options;
    options.readOnly = true;
    EXPECT_EQ(Store::open(*o.dir, "", options, &o.store), kOk);
    return *o.store;
  }

  uint32_t Id(int32_t server, const std::u16string& name) {
    uint32_t id = 0;
    EXPECT_EQ(treestore::Entries(Look(server)).resolve(name, &id), kOk)
        << std::string(name.begin(), name.end());
    return id;
  }

  // A context of the test's own, based at the tree, on the local server.
  int32_t Context(const std::u16string& tree) {
    int32_t c = TKC_NO_CONTEXT;
    EXPECT_EQ(TKCCreateContext(nullptr, &c), DS_OK);
    contexts_.push_back(c);
    EXPECT_EQ(TKCSetContextBaseDN(c, U(u"." + tree + u"."), nullptr), DS_OK);
    EXPECT_EQ(TKCConnectToReferral(c, 0, nullptr), DS_OK);
    return c;
  }

  TempDir dir_;
  std::string local_, others_;
  TreeSampleNetwork net_{-1, -1, -1, -1, -1, -1, 0};
  struct Opened {
    std::unique_ptr<DataDir> dir;
    std::unique_ptr<Store> store;
  };
  std::vector<Opened> looks_;
  std::vector<int32_t> contexts_;
  int module_ = 0;
  CIAStructure* cia_ = nullptr;
};

// G serves the local directory, its administrator logs in with his own
// password (also while the directory is closed, as the one its
// configuration names), and A is one more server of the network.
TEST_F(GraftNetworkTest, GIsTheLocalServerWithItsOwnAdministrator) {
  EXPECT_EQ(TreeServerGetLocal(), net_.g);
  Agent();
  ASSERT_FALSE(HasFatalFailure());
  const std::u16string base = u"." TREE_SAMPLE_T2 u".";
  struct Case {
    const char* what;
    const char* password;
    bool open;
    bool passes;
  } cases[] = {{"his own password", kT2AdminPassword, true, true},
               {"another tree's administrator's password", kAdminPassword, true, false},
               {"the directory closed", kT2AdminPassword, false, true}};
  for (const Case& k : cases) {
    SCOPED_TRACE(k.what);
    if (!k.open) ASSERT_EQ(DDSCloseLocalAgent(), DS_OK);
    int32_t c = TKC_NO_CONTEXT;
    uint32_t entry = 0;
    const int st = TreeLoginContext(U(base), U(u"admin.GOrg"), k.password, &c, &entry);
    EXPECT_EQ(st == DS_OK, k.passes) << st;
    if (st == DS_OK) contexts_.push_back(c);
  }
  ASSERT_EQ(DDSOpenLocalAgent(), DS_OK);

  int32_t a = -1;
  ASSERT_EQ(TreeServerFind("A", &a), DS_OK);
  EXPECT_EQ(a, net_.a);
  EXPECT_NE(a, TreeServerGetLocal());
  int32_t c = Context(u"" TREE_SAMPLE_T0);
  EXPECT_EQ(TKCResolveName(c, TKC_RESOLVE_LOGIN, U(u"admin.Org")), DS_OK);
  EXPECT_EQ(TKCLogin(c, kAdminPassword), DS_OK);
}

// A login to T1 reaches F, the master of its root; resolving the graft's
// container with the graft's version constraint moves the context to E.
TEST_F(GraftNetworkTest, ATargetLoginReachesFAndTheVersionConstraintMovesToE) {
  uint32_t version = 0, letter = 0;
  ASSERT_EQ(TreeServerGetVersion(net_.f, &version, &letter), DS_OK);
  EXPECT_EQ(version, uint32_t(TREE_SERVER_VERSION));
  ASSERT_EQ(TreeServerGetVersion(net_.e, &version, &letter), DS_OK);
  EXPECT_EQ(version, uint32_t(TREE_SAMPLE_E_VERSION));

  int32_t c = Context(u"" TREE_SAMPLE_T1);
  ASSERT_EQ(TKCResolveName(c, TKC_RESOLVE_MASTER, U(u"admin.TOrg")), DS_OK);
  ASSERT_EQ(TKCLogin(c, kT1AdminPassword), DS_OK);
  ASSERT_EQ(TKCResolveName(c, TKC_RESOLVE_MASTER, U(u"." TREE_SAMPLE_T1 u".")), DS_OK);
  EXPECT_EQ(ConnectedServer(c), kServerF);
  const uint32_t constraint[16] = {1, TKC_CONSTRAINT_VERSION, TREE_SAMPLE_E_VERSION};
  const std::u16string container = u".OU=Graft.O=TOrg." TREE_SAMPLE_T1 u".";
  TKCNameRecord name{1, DotDelims, U(container)};
  ASSERT_EQ(TKCAuthenticateConnection(c), DS_OK);
  ASSERT_EQ(TKCResolveNameWithConstraint(c, constraint, &name), DS_OK);
  EXPECT_EQ(ConnectedServer(c), kServerE);
  // Authenticated on F, the context is so on E too: E answers the merge's
  // compatibility request.
  std::vector<char> reply;
  EXPECT_EQ(Send(c, TREE_VERB_TREE_OPERATION,
                 Request().u32(1).u32(TREE_MERGE_CHECK).text(u"G").align().u32(900).referral(
                     std::string(4, '\0')).align().u32(TREE_MERGE_MIN_TOOL),
                 1024, &reply),
            DS_OK);

  // Both copies of the root's ring: F the master, E read/write, both on;
  // a round finds nothing to refuse.
  EXPECT_EQ(TreeNetworkSyncRound(), DS_OK);
  for (int32_t server : {net_.e, net_.f}) {
    SCOPED_TRACE(Path(server));
    auto ring = storeviews::Ring(Look(server), kSrcTreeRoot);
    ASSERT_EQ(ring.size(), 2u);
    EXPECT_EQ(ring[kServerF].type, 0u);
    EXPECT_EQ(ring[kServerE].type, 1u);
    EXPECT_EQ(ring[kServerF].state, 0u);
    EXPECT_EQ(ring[kServerE].state, 0u);
    storeviews::ExpectSound(Look(server));
  }
}

// Every definition of a store by name, its rules by the names they list,
// as a comparison of two trees' schemas sees them.
std::map<std::u16string, std::string> SchemaDefinitions(Store& s) {
  Schema schema(s);
  std::map<std::u16string, std::string> out;
  auto nameOf = [&](uint32_t id) {
    for (bool isClass : {true, false}) {
      ClassDef c;
      AttributeDef a;
      if (isClass ? schema.readClass(id, &c) == kOk : schema.readAttribute(id, &a) == kOk)
        return isClass ? c.name : a.name;
    }
    return std::u16string(u"?");
  };
  for (bool isClass : {true, false}) {
    std::vector<uint32_t> ids;
    EXPECT_EQ(schema.list(isClass, &ids), kOk);
    for (uint32_t id : ids) {
      std::string text;
      std::u16string name;
      if (isClass) {
        ClassDef c;
        EXPECT_EQ(schema.readClass(id, &c), kOk);
        name = c.name;
        text = "class " + std::to_string(c.flags) + " " + std::to_string(c.nickname);
        for (int rule = 0; rule < kRuleCount; ++rule) {
          std::set<std::u16string> names;
          for (uint32_t member : c.rules[rule]) names.insert(nameOf(member));
          text += " |";
          for (const std::u16string& n : names) text += " " + std::string(n.begin(), n.end());
        }
        text += " " + std::string(c.oid.begin(), c.oid.end());
      } else {
        AttributeDef a;
        EXPECT_EQ(schema.readAttribute(id, &a), kOk);
        name = a.name;
        for (uint32_t v : {a.flags, a.syntax, a.lower, a.upper, uint32_t(a.nickname)})
          text += std::to_string(v) + " ";
        text += std::string(a.oid.begin(), a.oid.end());
      }
      out[name] = text;
    }
  }
  return out;
}

// G's organisation may stand below a domain (the agent's containment check
// says so), in G's store and in both of T1's, whose schemas stay equal to
// G's; T0's keeps the rule it had.
TEST_F(GraftNetworkTest, AnOrganizationMayStandBelowADomainAndTheSchemasStayEqual) {
  auto containment = [&](int32_t server) {
    Schema schema(Look(server));
    uint32_t organization = 0, domain = 0;
    EXPECT_EQ(schema.findByName(true, u"Organization", &organization), kOk);
    EXPECT_EQ(schema.findByName(true, u"Domain", &domain), kOk);
    ClassDef c;
    EXPECT_EQ(schema.readClass(organization, &c), kOk);
    const auto& rule = c.rules[kRuleContainment];
    return std::find(rule.begin(), rule.end(), domain) != rule.end();
  };
  EXPECT_FALSE(containment(net_.a));
  const auto g = SchemaDefinitions(Look(net_.g));
  for (int32_t server : {net_.g, net_.e, net_.f}) {
    SCOPED_TRACE(Path(server));
    EXPECT_TRUE(containment(server));
    EXPECT_EQ(SchemaDefinitions(Look(server)), g);
  }

  Agent();
  ASSERT_FALSE(HasFatalFailure());
  Schema schema(Look(net_.g));
  uint32_t organization = 0, domain = 0, root = 0;
  ASSERT_EQ(schema.findByName(true, u"Organization", &organization), kOk);
  ASSERT_EQ(schema.findByName(true, u"Domain", &domain), kOk);
  ASSERT_EQ(schema.findByName(true, u"Tree Root", &root), kOk);
  ASSERT_EQ(cia_->beginLock(CIA_LOCK_SHARED, 0, 0), 0);
  EXPECT_EQ(cia_->checkContainment(organization, domain), 0);
  EXPECT_EQ(cia_->checkContainment(organization, root), 0);
  EXPECT_EQ(cia_->checkContainment(root, domain), -611);
  EXPECT_EQ(cia_->endLock(), 0);
}

// The definitions a server answers to verbs 15 (classes, with their
// templates) and 12 (attributes) at API level 0, all portions, as the
// schema comparison of two trees reads them; the iteration words left out.
std::string SchemaOnTheWire(int32_t c) {
  std::string out;
  for (auto [verb, info] : {std::pair<uint32_t, uint32_t>{TREE_VERB_READ_CLASS_DEFS, 4},
                            {TREE_VERB_READ_ATTRIBUTE_DEFS, 1}}) {
    uint32_t handle = TREE_NO_ITERATION;
    do {
      std::vector<char> bytes;
      const int st = Send(c, verb, Request().u32(0).u32(handle).u32(info).boolean(1).align().u32(0),
                          1u << 20, &bytes);
      EXPECT_EQ(st, DS_OK) << verb;
      if (st != DS_OK || bytes.size() < 4) return out;
      std::memcpy(&handle, bytes.data(), 4);
      out.append(bytes.begin() + 4, bytes.end());
    } while (handle != TREE_NO_ITERATION);
  }
  return out;
}

// Over the wire too, G's schema reads as E's and F's (the two trees'
// schemas compare equal), and T0's, which keeps the old rule, does not.
TEST_F(GraftNetworkTest, TheTreesSchemasReadAlikeOverTheWire) {
  const struct Tree {
    const char* server;
    std::u16string tree, admin;
    const char* password;
  } trees[] = {{"G", u"" TREE_SAMPLE_T2, u"admin.GOrg", kT2AdminPassword},
               {"E", u"" TREE_SAMPLE_T1, u"admin.TOrg", kT1AdminPassword},
               {"F", u"" TREE_SAMPLE_T1, u"admin.TOrg", kT1AdminPassword},
               {"A", u"" TREE_SAMPLE_T0, u"admin.Org", kAdminPassword}};
  std::map<std::string, std::string> wire;
  for (const Tree& t : trees) {
    SCOPED_TRACE(t.server);
    int32_t server = -1;
    ASSERT_EQ(TreeServerFind(t.server, &server), DS_OK);
    int32_t c = Context(t.tree);
    ASSERT_EQ(ConnectToServer(c, server), DS_OK);
    ASSERT_EQ(TKCResolveName(c, TKC_RESOLVE_LOGIN, U(t.admin)), DS_OK);
    ASSERT_EQ(TKCLogin(c, t.password), DS_OK);
    ASSERT_EQ(TKCAuthenticateConnection(c), DS_OK);
    wire[t.server] = SchemaOnTheWire(c);
    EXPECT_FALSE(wire[t.server].empty());
  }
  EXPECT_TRUE(wire["G"] == wire["E"]);
  EXPECT_TRUE(wire["G"] == wire["F"]);
  EXPECT_FALSE(wire["G"] == wire["A"]);
}

// Both roles of G refer to its root, which the graft must find; H, a
// server object without a server, joins G's root ring when a test plants
// it there, and the ring then holds two servers.
TEST_F(GraftNetworkTest, GsRolesNameItsRootAndHCanJoinItsRing) {
  {
    Store& g = Look(net_.g);
    std::vector<ReferenceRecord> refs;
    const uint32_t root = Id(net_.g, kGTreeRoot);
    ASSERT_EQ(treestore::Entries(g).referencesTo(root, &refs), kOk);
    std::set<uint32_t> sources;
    for (const ReferenceRecord& r : refs) sources.insert(r.source);
    const std::u16string roles = u"CN=Tulvane Roles.O=GOrg." + kGTreeRoot;
    // The roles, and the root itself, whose rights name it.
    EXPECT_EQ(sources, (std::set<uint32_t>{Id(net_.g, u"CN=Tulvane Administrator." + roles),
                                           Id(net_.g, u"CN=Tulvane Operator." + roles), root}));
    auto ring = storeviews::Ring(g, kGTreeRoot);
    ASSERT_EQ(ring.size(), 1u);
    EXPECT_EQ(ring[kServerG].type, 0u);
    storeviews::ExpectSound(g);
  }
  std::string h(kServerH.begin(), kServerH.end());
  ASSERT_EQ(TreeServerDamage(net_.g, TREE_DAMAGE_RING_EXTRA_SERVER, "T=" TREE_SAMPLE_T2, h.c_str()),
            DS_OK);
  auto ring = storeviews::Ring(Look(net_.g), kGTreeRoot);
  ASSERT_EQ(ring.size(), 2u);
  EXPECT_EQ(ring[kServerG].type, 0u);
  EXPECT_EQ(ring[kServerH].type, 2u);
}

// The children of the container on a server, by relative name.
std::map<std::u16string, EntryRecord> ChildrenOf(Store& s, uint32_t container) {
  std::map<std::u16string, EntryRecord> children;
  EntryCursor below(s, EntryCursor::Order::kChildren, container);
  EntryRecord e;
  int st;
  for (st = below.first(&e); st == kOk; st = below.next(&e)) children[e.rdn] = e;
  EXPECT_EQ(st, treestore::kNoSuchEntry);
  return children;
}

// The children a test plants below the container: one a round carries to
// F, then the name and the creation stamp of G's root, which a round
// carries too (G's tree is stamped after T1's); refusals change nothing.
TEST_F(GraftNetworkTest, PlantedChildrenTakeTheNameAndStampGiven) {
  ASSERT_EQ(TreeServerPlantEntry(net_.e, kGraftContainerName, "OU=Plain", "Organizational Unit",
                                 nullptr),
            DS_OK);
  ASSERT_EQ(TreeNetworkSyncRound(), DS_OK);
  EXPECT_EQ(ChildrenOf(Look(net_.f), Id(net_.f, kGraftContainer)).count(u"OU=Plain"), 1u);

  uint32_t stamp[3] = {};
  ASSERT_EQ(TreeServerEntryStamp(net_.g, "T=" TREE_SAMPLE_T2, stamp), DS_OK);
  EntryRecord root;
  ASSERT_EQ(treestore::Entries(Look(net_.g)).get(Id(net_.g, kGTreeRoot), &root), kOk);
  EXPECT_EQ(stamp[0], root.cts.seconds);
  EXPECT_EQ(stamp[1], root.cts.replica);
  EXPECT_EQ(stamp[2], root.cts.event);
  ASSERT_EQ(TreeServerPlantEntry(net_.e, kGraftContainerName, "T=" TREE_SAMPLE_T2, "Tree Root",
                                 nullptr),
            DS_OK);
  ASSERT_EQ(TreeServerPlantEntry(net_.e, kGraftContainerName, "OU=Twin", "Organizational Unit", stamp),
            DS_OK);
  auto children = ChildrenOf(Look(net_.e), Id(net_.e, kGraftContainer));
  ASSERT_EQ(children.size(), 3u);
  ASSERT_EQ(children.count(u"OU=Twin"), 1u);
  EXPECT_EQ(children[u"OU=Twin"].cts.packed(), root.cts.packed());
  ASSERT_EQ(children.count(kGTreeRoot), 1u);
  EXPECT_NE(children[kGTreeRoot].cts.packed(), root.cts.packed());

  const uint32_t zeroSecond[3] = {0, 1, 1};
  const struct Refusal {
    const char* what;
    int32_t server;
    const char* parent;
    const char* rdn;
    const char* cls;
    const uint32_t* cts;
    int code;
  } refusals[] = {
      {"a name the container has", net_.e, kGraftContainerName, "OU=twin", "Organizational Unit",
       nullptr, TREE_ERR_ENTRY_EXISTS},
      {"no such parent", net_.e, "OU=Nowhere.O=TOrg.T=" TREE_SAMPLE_T1, "OU=X",
       "Organizational Unit", nullptr, DS_ERR_NO_SUCH_ENTRY},
      {"no such class", net_.e, kGraftContainerName, "OU=X", "Nothing", nullptr, DS_ERR_NO_SUCH_ENTRY},
      {"an untyped name", net_.e, kGraftContainerName, "X", "Organizational Unit", nullptr,
       DS_ERR_BAD_ARGUMENT},
      {"two components", net_.e, kGraftContainerName, "OU=X.OU=Y", "Organizational Unit", nullptr,
       DS_ERR_BAD_ARGUMENT},
      {"a stamp of second 0", net_.e, kGraftContainerName, "OU=X", "Organizational Unit",
       zeroSecond, DS_ERR_BAD_ARGUMENT},
      {"no such server", 9999, kGraftContainerName, "OU=X", "Organizational Unit", nullptr,
       DS_ERR_NO_SUCH_ENTRY},
  };
  for (const Refusal& r : refusals) {
    SCOPED_TRACE(r.what);
    EXPECT_EQ(TreeServerPlantEntry(r.server, r.parent, r.rdn, r.cls, r.cts), r.code);
  }
  ASSERT_EQ(TreeServerSetOnline(net_.f, 0), DS_OK);
  EXPECT_EQ(TreeServerPlantEntry(net_.f, kGraftContainerName, "OU=X", "Organizational Unit", nullptr),
            TREE_ERR_UNREACHABLE);
  ASSERT_EQ(TreeServerSetOnline(net_.f, 1), DS_OK);
  EXPECT_EQ(ChildrenOf(Look(net_.e), Id(net_.e, kGraftContainer)).size(), 3u);
  EXPECT_EQ(TreeNetworkSyncRound(), DS_OK);
  // G's root's stamp is no entry's of T1: the copy is one more entry for F.
  children = ChildrenOf(Look(net_.f), Id(net_.f, kGraftContainer));
  EXPECT_EQ(children.size(), 3u);
  ASSERT_EQ(children.count(u"OU=Twin"), 1u);
  EXPECT_EQ(children[u"OU=Twin"].cts.packed(), root.cts.packed());
}

// E's half of the graft as the tool asks for it: a -649 forced once is
// answered with twice the room, and the request sent again at that size
// (the log shows both); -654 changes nothing; the answer then has the
// layout the tool reads and ends where it says.
TEST_F(GraftNetworkTest, TheGraftsRequestToEIsAnsweredAndSentAgainForMoreRoom) {
  Agent();
  ASSERT_FALSE(HasFatalFailure());
  const uint32_t container = Id(net_.e, kGraftContainer);
  std::string request;
  graftrequest::Write(cia_, Look(net_.g),
                      {Id(net_.g, kGTreeRoot), Id(net_.g, kServerG), kGraftContainer, container,
                       u"DC=" TREE_SAMPLE_T2},
                      &request);
  ASSERT_FALSE(HasFatalFailure());
  int32_t c = Context(u"" TREE_SAMPLE_T1);
  ASSERT_EQ(TKCResolveName(c, TKC_RESOLVE_MASTER, U(u"admin.TOrg")), DS_OK);
  ASSERT_EQ(TKCLogin(c, kT1AdminPassword), DS_OK);
  const uint32_t constraint[16] = {1, TKC_CONSTRAINT_VERSION, TREE_SAMPLE_E_VERSION};
  TKCNameRecord name{1, DotDelims, U(u".OU=Graft.O=TOrg." TREE_SAMPLE_T1 u".")};
  ASSERT_EQ(TKCResolveNameWithConstraint(c, constraint, &name), DS_OK);
  ASSERT_EQ(ConnectedServer(c), kServerE);
  ASSERT_EQ(TKCAuthenticateConnection(c), DS_OK);
  ASSERT_EQ(TreeServerClearLog(net_.e), DS_OK);

  std::vector<char> bytes;
  uint32_t needed = 0;
  ASSERT_EQ(TreeServerAnswerNext(net_.e, TREE_VERB_TREE_OPERATION, DS_ERR_BUSY, 1), DS_OK);
  EXPECT_EQ(Send(c, TREE_VERB_TREE_OPERATION, Request().bytes(request), 8192, &bytes, &needed),
            DS_ERR_BUSY);
  {
    treestore::EntryRecord none;
    EXPECT_EQ(treestore::Entries(Look(net_.e)).findChild(container, u"DC=" TREE_SAMPLE_T2, &none),
              treestore::kNoSuchEntry);
  }
  ASSERT_EQ(TreeServerAnswerNext(net_.e, TREE_VERB_TREE_OPERATION, DS_ERR_BUFFER_TOO_SMALL, 1),
            DS_OK);
  ASSERT_EQ(Send(c, TREE_VERB_TREE_OPERATION, Request().bytes(request), 8192, &bytes, &needed),
            DS_ERR_BUFFER_TOO_SMALL);
  EXPECT_EQ(needed, 16384u);
  ASSERT_EQ(Send(c, TREE_VERB_TREE_OPERATION, Request().bytes(request), needed, &bytes), DS_OK);

  TreeServerLogItem items[8];
  uint32_t count = 0;
  ASSERT_EQ(TreeServerGetLog(net_.e, 0, 8, items, &count), DS_OK);
  std::vector<std::pair<uint32_t, uint32_t>> sent;
  for (uint32_t i = 0; i < count; ++i)
    if (items[i].verb == TREE_VERB_TREE_OPERATION) sent.emplace_back(items[i].size, items[i].replyRoom);
  const uint32_t size = uint32_t(request.size());
  EXPECT_EQ(sent, (std::vector<std::pair<uint32_t, uint32_t>>{
                      {size, 8192u}, {size, 8192u}, {size, 16384u}}));

  Reply reply(bytes);
  EXPECT_EQ(reply.u32(), 0u);
  reply.u32();  // the reference's replica number
  EXPECT_EQ(reply.u32(), Id(net_.e, u"DC=" TREE_SAMPLE_T2 u"." + kGraftContainer));
  EXPECT_EQ(reply.text(), kServerE);
  reply.align();
  EXPECT_FALSE(reply.data().empty());  // E's key
  reply.align();
  const WTimeStamp keyStamp = reply.stamp();
  EXPECT_NE(keyStamp.seconds, 0u);
  EXPECT_EQ(reply.text(), kGraftContainer);
  reply.align();
  EXPECT_TRUE(reply.atEnd()) << reply.left() << " bytes left";
}

}  // namespace
