// What a merge of T0 into T1 reads of the sample network: the merge layout's
// root children, the search for encrypted replication on both trees, and
// the target root's ring as the target check reads it over verb 3.
#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "fixture.h"
#include "sample_copy.h"
#include "tree/protocol.h"
#include "tree/wire.h"
#include "treestore/compare.h"
#include "treestore/datadir.h"
#include "treestore/entries.h"
#include "treestore/names.h"
#include "treestore/status.h"
#include "treestore/store.h"
#include "wire_io.h"

namespace {

using treestore::CompareStoreWithCopy;
using treestore::DataDir;
using treestore::EntryCursor;
using treestore::EntryRecord;
using treestore::FoldName;
using treestore::kNoSuchEntry;
using treestore::kOk;
using treestore::Store;
using treestore::StoreOptions;
using wireio::Request;
using wireio::Send;

const std::u16string kT0 = u"T=" TREE_SAMPLE_T0;
const std::u16string kT1 = u"T=" TREE_SAMPLE_T1;

// What the encrypted-replication search of a tree collects.
struct Encryption {
  std::vector<std::u16string> roots;  // the entries found, by full name
  uint32_t flags = 0;                 // the first words of the values, ORed
  int values = 0;
};

int OnRoot(int32_t, const TKCSearchResult* r, void* user) {
  static_cast<Encryption*>(user)->roots.push_back(Text(r->name));
  return 0;
}

int OnFlags(int32_t, const TKCSearchResult*, const TKCValueRecord* v, void* user) {
  auto* e = static_cast<Encryption*>(user);
  uint32_t word = 0;
  if (v->length >= 4) std::memcpy(&word, v->value, 4);
  e->flags |= word;
  ++e->values;
  return 0;
}

// The search as the merge check runs it: from the tree root, the root and
// below, every entry of class "Partition", with its
// "dsEncryptedReplicationConfig".
int SearchEncryption(int32_t c, Encryption* out) {
  const uint16_t* names[] = {U(u"dsEncryptedReplicationConfig"), nullptr};
  TKCSearchAttributes attributes{0, 0, names, 0};
  TKCSearchFilterItem partition{TKC_FILTER_CLASS, TKC_SYNTAX_STRING, U(u"Partition")};
  TKCSearchFilter filter{0, &partition};
  TKCSearchRequest r{2, 0, TKC_SEARCH_BASE | TKC_SEARCH_SUBTREE, 0xFFFFFFFFu, TREE_INFO_NAME,
                     TREE_READ_VALUES, &attributes, &filter};
  return TKCSearchToCB(c, 0, &r, 0xFFFF, OnRoot, OnFlags, nullptr, out);
}

class MergeNetworkTest : public ::testing::Test {
 protected:
  void SetUp() override {
    local_ = dir_.path() + "/a";
    others_ = dir_.path() + "/net";
    ASSERT_EQ(OpenSampleCopy(SampleTestConfig(local_, others_, TREE_SAMPLE_LAYOUT_MERGE), &net_),
              DS_OK);
  }
  void TearDown() override {
    for (int32_t c : contexts_) TKCFreeContext(c);
    CloseSampleAndAgent(&net_);
  }
  // A context on the server, logged in as its tree's administrator and
  // standing on the tree root.
  int32_t Admin(int32_t server, const std::u16string& tree, const char16_t* admin,
                const char* password) {
    int32_t c = TKC_NO_CONTEXT;
    EXPECT_EQ(TKCCreateContext(nullptr, &c), DS_OK);
    contexts_.push_back(c);
    EXPECT_EQ(TKCSetContextBaseDN(c, U(u"." + tree + u"."), nullptr), DS_OK);
    EXPECT_EQ(ConnectToServer(c, server), DS_OK);
    EXPECT_EQ(TKCResolveName(c, TKC_RESOLVE_LOGIN, U(admin)), DS_OK);
    EXPECT_EQ(TKCLogin(c, password), DS_OK);
    EXPECT_EQ(TKCResolveName(c, TKC_RESOLVE_READ, U(u"." + tree + u".")), DS_OK);
    return c;
  }
  // The children of the tree root in the server's store (read on a
  // connection of the test's own), by folded relative name, with their
  // creation stamps.
  std::vector<std::pair<std::u16string, uint64_t>> RootChildren(const std::string& path,
                                                                const std::u16string& root) {
    std::vector<std::pair<std::u16string, uint64_t>> out;
    std::unique_ptr<DataDir> dir;
    std::unique_ptr<Store> store;
    StoreOptions o;
    o.readOnly = true;
    EXPECT_EQ(DataDir::open(path, false, &dir), kOk);
    EXPECT_EQ(Store::open(*dir, "", o, &store), kOk);
    if (!store) return out;
    uint32_t id = 0;
    EXPECT_EQ(treestore::Entries(*store).resolve(root, &id), kOk);
    EntryCursor children(*store, EntryCursor::Order::kChildren, id);
    EntryRecord e;
    int st;
    for (st = children.first(&e); st == kOk; st = children.next(&e))
      out.emplace_back(FoldName(e.rdn), e.cts.order());
    EXPECT_EQ(st, kNoSuchEntry);
    return out;
  }

  TempDir dir_;
  std::string local_, others_;
  TreeSampleNetwork net_{-1, -1, -1, -1, -1, -1, 0};
  std::vector<int32_t> contexts_;
};

// No root child of T0 shares its name or its creation stamp with one of
// T1's, and E is at a version that takes a merge.
TEST_F(MergeNetworkTest, TheTreesRootChildrenShareNoNameOrStamp) {
  const auto t0 = RootChildren(local_, kT0);
  const auto t1 = RootChildren(others_ + "/e", kT1);
  ASSERT_EQ(t0.size(), 2u);  // O=Depot, O=Org
  ASSERT_EQ(t1.size(), 1u);  // O=TOrg
  for (const auto& [name, stamp] : t0)
    for (const auto& [theirs, theirStamp] : t1) {
      EXPECT_NE(name, theirs);
      EXPECT_LT(stamp, theirStamp);
    }
  uint32_t version = 0, letter = 0;
  ASSERT_EQ(TreeServerGetVersion(net_.e, &version, &letter), DS_OK);
  EXPECT_GE(version, 8500u);
}

// Every partition root answers the class "Partition", whatever class it was
// made of (T0's root, "O=Org", and "OU=Sales", a subordinate reference on
// A); no entry of the sample holds "dsEncryptedReplicationConfig" until an
// administrator writes one.
TEST_F(MergeNetworkTest, TheEncryptionSearchFindsPartitionRootsAndTheirFlags) {
  int32_t a = Admin(net_.a, kT0, u"admin.Org", kAdminPassword);
  int32_t e = Admin(net_.e, kT1, u"admin.TOrg", kT1AdminPassword);
  ASSERT_FALSE(HasFailure());
  Encryption found;
  ASSERT_EQ(SearchEncryption(a, &found), DS_OK);
  const std::u16string org = u"O=Org." + kT0;
  EXPECT_EQ(found.roots, (std::vector<std::u16string>{kT0, org, u"OU=Sales." + org}));
  EXPECT_EQ(found.values, 0);
  Encryption target;
  ASSERT_EQ(SearchEncryption(e, &target), DS_OK);
  EXPECT_EQ(target.roots, std::vector<std::u16string>{kT1});
  EXPECT_EQ(target.values, 0);

  // Written on "O=Org" (A holds a read/write replica of it): found with
  // its flags; a plain container ("O=Depot") is still no partition.
  ASSERT_EQ(TKCResolveName(a, TKC_RESOLVE_READ, U(u"." + org + u".")), DS_OK);
  const uint32_t flags = 0x5;
  TKCValueRecord change{};
  change.operation = TKC_MODIFY_OVERWRITE;
  change.syntax = 8;  // integer
  change.length = 4;
  change.attribute = U(u"dsEncryptedReplicationConfig");
  change.value = &flags;
  ASSERT_EQ(TKCModifyEntry(a, 1, &change), DS_OK);
  ASSERT_EQ(TKCResolveName(a, TKC_RESOLVE_READ, U(u"." + kT0 + u".")), DS_OK);
  found = Encryption{};
  ASSERT_EQ(SearchEncryption(a, &found), DS_OK);
  EXPECT_EQ(found.roots.size(), 3u);
  EXPECT_EQ(found.values, 1);
  EXPECT_EQ(found.flags, flags);
}

// T1's root ring read as the target check reads it: verb 3 of "Replica" on
// the root, one value; in it the server's name (a counted string), align,
// the type and number, and a referral that reaches E, which answers with
// its version.
TEST_F(MergeNetworkTest, TheTargetRootsRingReadsAsTheTargetCheckReadsIt) {
  int32_t c = Admin(net_.e, kT1, u"admin.TOrg", kT1AdminPassword);
  uint32_t root = 0;
  ASSERT_EQ(TKCContextEntryID(c, &root), DS_OK);
  std::vector<char> bytes;
  ASSERT_EQ(Send(c, TREE_VERB_READ,
                 Request().u32(0).u32(TREE_NO_ITERATION).u32(root).u32(TREE_READ_VALUES).boolean(0)
                     .align().u32(1).text(u"Replica"),
                 4096, &bytes),
            DS_OK);
  wireio::Reply reply(bytes);
  EXPECT_EQ(reply.u32(), uint32_t(TREE_NO_ITERATION));
  EXPECT_EQ(reply.u32(), TREE_READ_VALUES);
  EXPECT_EQ(reply.u32(), 1u);   // one attribute
  EXPECT_EQ(reply.u32(), 16u);  // a replica pointer
  EXPECT_EQ(reply.text(66), u"Replica");
  reply.align();
  ASSERT_EQ(reply.u32(), 1u);  // E's value alone
  reply.align();
  const uint32_t length = reply.u32();
  ASSERT_FALSE(HasFailure());

  // The value, read with the wire readers over the reply's own buffer, so
  // that "align" counts from its start as the check's does.
  const char* base = bytes.data();
  const char* at = base + (bytes.size() - reply.left());
  const char* end = at + length;
  ASSERT_LE(end, base + bytes.size());
  uint16_t name[257];
  uint32_t type = 0, number = 0, size = 0;
  const char* referral = nullptr;
  ASSERT_EQ(WGetString(&at, end, 257, name), DS_OK);
  ASSERT_EQ(WGetAlign32(&at, end, base), DS_OK);
  ASSERT_EQ(WGetInt32(&at, end, &type), DS_OK);
  ASSERT_EQ(WGetInt32(&at, end, &number), DS_OK);
  ASSERT_EQ(WGetReferral(&at, end, &size, &referral), DS_OK);
  EXPECT_EQ(FoldName(Text(name)), FoldName(u"CN=E.O=TOrg." + kT1));
  EXPECT_EQ(type, 0u);  // the master, on
  EXPECT_EQ(number, 1u);

  int32_t there = TKC_NO_CONTEXT;
  ASSERT_EQ(TKCCreateContext(nullptr, &there), DS_OK);
  contexts_.push_back(there);
  ASSERT_EQ(TKCConnectToReferral(there, 0, referral), DS_OK);
  uint16_t server[257];
  ASSERT_EQ(TKCGetServerName(there, server, sizeof server, nullptr, nullptr), DS_OK);
  EXPECT_EQ(FoldName(Text(server)), FoldName(u"CN=E.O=TOrg." + kT1));
  uint32_t version = 0;
  ASSERT_EQ(TKCPing(there, &version, nullptr, 0, 0, nullptr), DS_OK);
  EXPECT_GE(version, 8500u);
}

// A's store against a copy of its files saved before: the same after a
// synchronisation round (which rewrites only each server's own records),
// and a value written since shows, by table and key. The copy is saved
// after the network's first round, which settles the stamps of the schema
// definitions each server's build wrote on its own.
// The security container class, planted on E (twice), lets a container of
// it stand below T1's root; A, without the class, takes none.
TEST_F(MergeNetworkTest, TheSecurityClassLetsAContainerStandBelowTheRoot) {
  const std::string root = "T=" TREE_SAMPLE_T1;
  EXPECT_EQ(TreeServerPlantEntry(net_.e, root.c_str(), "CN=Security", "VKT:Security", nullptr),
            DS_ERR_NO_SUCH_ENTRY);
  ASSERT_EQ(TreeServerPlantSecuritySchema(net_.e), DS_OK);
  ASSERT_EQ(TreeServerPlantSecuritySchema(net_.e), DS_OK);
  EXPECT_EQ(TreeServerPlantEntry(net_.e, root.c_str(), "CN=Security", "VKT:Security", nullptr),
            DS_OK);
  EXPECT_EQ(TreeServerPlantEntry(net_.a, "T=" TREE_SAMPLE_T0, "CN=Security", "VKT:Security",
                                 nullptr),
            DS_ERR_NO_SUCH_ENTRY);
  EXPECT_EQ(TreeServerPlantSecuritySchema(9999), DS_ERR_NO_SUCH_ENTRY);
  int32_t e = Admin(net_.e, kT1, u"admin.TOrg", kT1AdminPassword);
  uint32_t id = 0;
  EXPECT_EQ(TKCResolveName(e, TKC_RESOLVE_READ, U(u".CN=Security." + kT1 + u".")), DS_OK);
  EXPECT_EQ(TKCContextEntryID(e, &id), DS_OK);
  EXPECT_NE(id, 0u);
}

TEST_F(MergeNetworkTest, AStoreComparesWithASavedCopyOfItself) {
  ASSERT_EQ(TreeNetworkSyncRound(), DS_OK);
  const std::string saved = dir_.path() + "/saved";
  std::filesystem::copy(local_, saved, std::filesystem::copy_options::recursive);
  std::unique_ptr<DataDir> nowDir, savedDir;
  std::unique_ptr<Store> now, copy;
  StoreOptions o;
  o.readOnly = true;
  ASSERT_EQ(DataDir::open(local_, false, &nowDir), kOk);
  ASSERT_EQ(Store::open(*nowDir, "", o, &now), kOk);
  ASSERT_EQ(DataDir::open(saved, false, &savedDir), kOk);
  ASSERT_EQ(Store::open(*savedDir, "", o, &copy), kOk);

  ASSERT_EQ(TreeNetworkSyncRound(), DS_OK);
  std::string differences = "not compared";
  ASSERT_EQ(CompareStoreWithCopy(*now, *copy, &differences), kOk);
  EXPECT_EQ(differences, "");

  int32_t a = Admin(net_.a, kT0, u"admin.Org", kAdminPassword);
  ASSERT_EQ(TKCResolveName(a, TKC_RESOLVE_READ, U(u".CN=A.O=Org." + kT0 + u".")), DS_OK);
  ASSERT_EQ(Overwrite(a, "changed"), DS_OK);
  ASSERT_EQ(CompareStoreWithCopy(*now, *copy, &differences), kOk);
  EXPECT_NE(differences.find("value "), std::string::npos) << differences;
  EXPECT_NE(differences.find("new ("), std::string::npos) << differences;
}

}  // namespace
