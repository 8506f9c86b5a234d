// Sets of every older store format, each written by the store code of its
// time (platform/tree/store/test/formats, make_fixtures.sh), open upgraded
// and are held to what the sample network's stores are held to: whole
// entries, no finding of the store's checks, the back references as the
// reference check reads them at either interface version of the agent; and
// what their users kept is there.
#include <gtest/gtest.h>

#include <sqlite3.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "fixture.h"
#include "store_views.h"
#include "treestore/datadir.h"
#include "treestore/entries.h"
#include "treestore/partitions.h"
#include "treestore/references.h"
#include "treestore/schema.h"
#include "treestore/split.h"
#include "treestore/store.h"
#include "treestore/syntax.h"
#include "treestore/users.h"
#include "treestore/values.h"

namespace {

using treestore::AddReferenceValues;
using treestore::DataDir;
using treestore::DecodeU32;
using treestore::EncodeString;
using treestore::EncodeU32;
using treestore::Entries;
using treestore::EntryRecord;
using treestore::FindExternalReferenceBreaks;
using treestore::kEntryPartitionRoot;
using treestore::kOk;
using treestore::PartitionRecord;
using treestore::Partitions;
using treestore::ReplicaRecord;
using treestore::Schema;
using treestore::Store;
using treestore::StoreOptions;
using treestore::Users;
using treestore::ValueRecord;
using treestore::Values;

// What write_fixture.cpp made.
const std::u16string kFixtureOrg = u"O=org.T=TULVANE_TREE";
const std::u16string kFixtureSales = u"OU=Sales." + kFixtureOrg;
const std::u16string kFixtureSeller = u"CN=Seller." + kFixtureSales;
constexpr char kFixtureScript[] = "MAP ROOT S:=SALES\n";
// The agent's interface versions: 105 reads the store's back references,
// 104 the "Reference" values it kept itself.
constexpr uint32_t kStoreReferences = 105, kReferenceValues = 104;

std::string FixturePath(int format, const char* suffix) {
  return std::string(STORE_FORMATS_DIR) + "/format" + std::to_string(format) + suffix;
}

// The format a closed set of the directory is in.
int64_t FormatOf(DataDir& dir) {
  sqlite3* db = nullptr;
  sqlite3_stmt* q = nullptr;
  int64_t format = -1;
  if (sqlite3_open_v2(dir.setFile("AXD").c_str(), &db, SQLITE_OPEN_READONLY, nullptr) == SQLITE_OK &&
      sqlite3_prepare_v2(db, "SELECT value FROM meta WHERE key='format'", -1, &q, nullptr) ==
          SQLITE_OK &&
      sqlite3_step(q) == SQLITE_ROW)
    format = sqlite3_column_int64(q, 0);
  sqlite3_finalize(q);
  sqlite3_close(db);
  return format;
}

class StoreFormatsTest : public ::testing::TestWithParam<int> {
 protected:
  // The fixture's set as the data directory's current one, with its streams.
  void SetUp() override {
    ASSERT_EQ(DataDir::open(dir_.path() + "/data", true, &dataDir_), kOk);
    std::ifstream in(FixturePath(GetParam(), ".sql"));
    ASSERT_TRUE(in) << FixturePath(GetParam(), ".sql");
    std::stringstream sql;
    sql << in.rdbuf();
    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open(dataDir_->setFile("AXD").c_str(), &db), SQLITE_OK);
    const int rc = sqlite3_exec(db, sql.str().c_str(), nullptr, nullptr, nullptr);
    sqlite3_close(db);
    ASSERT_EQ(rc, SQLITE_OK);
    std::error_code ec;
    std::filesystem::copy(FixturePath(GetParam(), ".streams"), dataDir_->streamDir("AXD"), ec);
    ASSERT_FALSE(ec) << ec.message();
    ASSERT_EQ(Store::open(*dataDir_, "", StoreOptions{}, &store_), kOk);
  }
  void TearDown() override { store_.reset(); }

  uint32_t Resolve(const std::u16string& dn) {
    uint32_t id = 0;
    EXPECT_EQ(Entries(*store_).resolve(dn, &id), kOk) << std::string(dn.begin(), dn.end());
    return id;
  }
  std::vector<uint8_t> First(uint32_t entry, const char16_t* attribute) {
    uint32_t attr = 0;
    EXPECT_EQ(Schema(*store_).findByName(false, attribute, &attr), kOk);
    ValueRecord v;
    EXPECT_EQ(Values(*store_).firstOf(entry, attr, &v), kOk);
    return v.data;
  }

  TempDir dir_;
  std::unique_ptr<DataDir> dataDir_;
  std::unique_ptr<Store> store_;
};

// The set is of the format a new one is made in.
TEST_P(StoreFormatsTest, OpensAtTheFormatOfANewSet) {
  store_.reset();
  std::unique_ptr<DataDir> freshDir;
  std::unique_ptr<Store> fresh;
  ASSERT_EQ(DataDir::open(dir_.path() + "/fresh", true, &freshDir), kOk);
  StoreOptions o;
  o.create = true;
  ASSERT_EQ(Store::open(*freshDir, "", o, &fresh), kOk);
  fresh.reset();
  const int64_t format = FormatOf(*dataDir_);
  EXPECT_GT(format, GetParam());
  EXPECT_EQ(format, FormatOf(*freshDir));
}

TEST_P(StoreFormatsTest, HoldsWholeEntries) { EXPECT_EQ(storeviews::RuleBreaks(*store_), ""); }

TEST_P(StoreFormatsTest, PassesTheStoreChecks) {
  const std::vector<std::string> problems = storeviews::CheckFindings(*store_);
  EXPECT_TRUE(problems.empty()) << problems.front();
}

TEST_P(StoreFormatsTest, KeepsItsExternalReferencesToTheirRules) {
  std::vector<std::string> breaks;
  ASSERT_EQ(FindExternalReferenceBreaks(*store_, &breaks), kOk);
  EXPECT_TRUE(breaks.empty()) << breaks.size() << " breaks, first: " << breaks.front();
}

TEST_P(StoreFormatsTest, GivesNoReferenceFindingAtEitherInterfaceVersion) {
  std::vector<std::string> found = storeviews::ReferenceFindings(*store_, kStoreReferences);
  EXPECT_TRUE(found.empty()) << found.size() << " findings, first: " << found.front();
  ASSERT_EQ(AddReferenceValues(*store_), kOk);
  for (uint32_t v : {kReferenceValues, kStoreReferences}) {
    found = storeviews::ReferenceFindings(*store_, v);
    EXPECT_TRUE(found.empty()) << v << ": " << found.size() << " findings, first: "
                               << found.front();
  }
}

// Every object may hold its rights: "Top" admits both kinds.
TEST_P(StoreFormatsTest, AdmitsRightsOnEveryObject) {
  storeviews::ExpectTopAdmitsRights(*store_);
}

TEST_P(StoreFormatsTest, KeepsWhatItsUsersWrote) {
  const uint32_t org = Resolve(kFixtureOrg), sales = Resolve(kFixtureSales), seller = Resolve(kFixtureSeller);
  const uint32_t user = Resolve(u"CN=user." + kFixtureOrg);
  const uint32_t group = Resolve(u"CN=Tulvane Operators." + kFixtureOrg);
  EXPECT_EQ(First(org, u"Description"), EncodeString(u"Sales and depots"));
  EXPECT_EQ(First(seller, u"CN"), EncodeString(u"Seller"));
  EXPECT_EQ(First(seller, u"Group Membership"), EncodeU32(group));
  // Logins with the passwords the users set.
  struct Login {
    std::u16string dn;
    const char* password;
  } logins[] = {{u"CN=admin." + kFixtureOrg, "fixture-admin"},
                {u"CN=user." + kFixtureOrg, "fixture-user"},
                {kFixtureSeller, "fixture-seller"}};
  for (const Login& l : logins) {
    uint32_t id = 0;
    EXPECT_EQ(Users(*store_).login(l.dn, l.password, &id), kOk) << l.password;
    EXPECT_EQ(Users(*store_).login(l.dn, "wrong", &id), treestore::kFailedAuthentication);
  }
  // The stream value's data.
  uint32_t script = 0;
  ASSERT_EQ(Schema(*store_).findByName(false, u"Login Script", &script), kOk);
  ValueRecord v;
  ASSERT_EQ(Values(*store_).firstOf(seller, script, &v), kOk);
  ASSERT_TRUE(v.hasStream);
  char buf[64] = {};
  size_t got = 0;
  ASSERT_EQ(Values(*store_).readStream(v.id, 0, buf, sizeof buf, &got), kOk);
  EXPECT_EQ(std::string(buf, got), kFixtureScript);
  // "OU=Sales" is still the root of a partition of its own, mastered by the
  // server and held read/write by the second one.
  EntryRecord e;
  ASSERT_EQ(Entries(*store_).get(sales, &e), kOk);
  EXPECT_EQ(e.flags & kEntryPartitionRoot, kEntryPartitionRoot);
  PartitionRecord p;
  ASSERT_EQ(Partitions(*store_).byRoot(sales, &p), kOk);
  std::map<uint32_t, uint32_t> ring;  // server -> type
  std::vector<ReplicaRecord> replicas;
  ASSERT_EQ(Partitions(*store_).replicas(p.id, &replicas), kOk);
  for (const ReplicaRecord& r : replicas) ring[r.server] = r.type;
  EXPECT_EQ(ring, (std::map<uint32_t, uint32_t>{{Resolve(u"CN=SERVER." + kFixtureOrg), 0},
                                                {Resolve(u"CN=SERVER2." + kFixtureOrg), 1}}));
  EntryRecord child;
  ASSERT_EQ(Entries(*store_).get(seller, &child), kOk);
  EXPECT_EQ(child.partition, p.id);
  // The external reference, which the group still names.
  const uint32_t elsewhere = Resolve(u"CN=Elsewhere." + kFixtureOrg);
  ASSERT_EQ(Entries(*store_).get(elsewhere, &e), kOk);
  EXPECT_EQ(e.partition, treestore::kPartitionExternal);
  uint32_t member = 0;
  ASSERT_EQ(Schema(*store_).findByName(false, u"Member", &member), kOk);
  std::set<uint32_t> members;
  ValueRecord m;
  for (int st = Values(*store_).firstOf(group, member, &m); st == kOk;
       st = Values(*store_).next(m, &m)) {
    uint32_t id = 0;
    ASSERT_EQ(DecodeU32(m.data.data(), m.data.size(), &id), kOk);
    if (m.flags & treestore::kValuePresent) members.insert(id);
  }
  for (uint32_t id : {user, seller, elsewhere}) EXPECT_EQ(members.count(id), 1u) << id;
  // The removed user is still not present.
  uint32_t former = 0;
  if (Entries(*store_).resolve(u"CN=Former." + kFixtureOrg, &former) == kOk) {
    ASSERT_EQ(Entries(*store_).get(former, &e), kOk);
    EXPECT_EQ(e.flags & treestore::kEntryPresent, 0u);
  }
  // Where the format had object ACLs: trustee first now.
  uint32_t description = 0;
  ASSERT_EQ(Schema(*store_).findByName(false, u"Description", &description), kOk);
  if (GetParam() >= 3) {
    const std::vector<uint8_t> value = First(org, u"ACL");
    ASSERT_EQ(value.size(), 12u);
    uint32_t words[3] = {};
    for (int i = 0; i < 3; ++i) ASSERT_EQ(DecodeU32(value.data() + 4 * i, 4, &words[i]), kOk);
    EXPECT_EQ(words[0], user);
    EXPECT_EQ(words[1], description);
    EXPECT_EQ(words[2], 0x2u);
  }
}

INSTANTIATE_TEST_SUITE_P(EveryOlderFormat, StoreFormatsTest, ::testing::Range(1, 8),
                         [](const ::testing::TestParamInfo<int>& i) {
                           return "Format" + std::to_string(i.param);
                         });

}  // namespace
