// Synchronisation between the stores of three servers (A, B, C) holding
// replicas of one partition, rings as Replica values, and the upgrade of a
// store of the format that kept rings in a table of their own.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <cstdio>
#include <cstring>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <map>
#include <set>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "db.h"
#include "fixture.h"
#include "tables.h"
#include "treestore/backup.h"
#include "treestore/compare.h"
#include "treestore/damage.h"
#include "treestore/datadir.h"
#include "treestore/entries.h"
#include "treestore/entry_rules.h"
#include "treestore/partitions.h"
#include "treestore/repair.h"
#include "treestore/ring.h"
#include "treestore/schema.h"
#include "treestore/seed.h"
#include "treestore/split.h"
#include "treestore/status.h"
#include "treestore/store.h"
#include "treestore/sync.h"
#include "treestore/syntax.h"
#include "treestore/tree_key.h"
#include "treestore/values.h"

namespace treestore::test {
namespace {

struct Server {
  std::unique_ptr<DataDir> dir;
  std::unique_ptr<Store> store;
  int64_t clock = 0;
};

class SyncTest : public ::testing::Test {
 protected:
  static constexpr int64_t kStart = 1800000000;

  void SetUp() override {
    std::string tmpl = (std::filesystem::temp_directory_path() / "treesync-XXXXXX").string();
    ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
    root_ = tmpl;
    for (int i = 0; i < 3; ++i) Open(i, true);
    SeedOptions o;
    o.adminPassword = "x-admin-secret";
    o.passwordIterations = 1000;
    o.serverName = u"A";
    ASSERT_EQ(SeedSampleTree(A(), o, &seeded_), kOk);
    part_ = seeded_.partition;
    // B and C hold the schema of their own and a replica of A's tree.
    uint32_t ids[3] = {seeded_.server, 0, 0};
    for (int i = 1; i < 3; ++i) {
      ASSERT_EQ(SeedSchema(S(i)), kOk);
      ids[i] = AddOn(A(), seeded_.organisation, i == 1 ? u"CN=B" : u"CN=C", u"YCP Server");
    }
    ASSERT_EQ(Partitions(A()).setReplica(ReplicaRecord{part_, ids[1], 1, 0, 2, 0, {7, 7}}), kOk);
    ASSERT_EQ(Partitions(A()).setReplica(ReplicaRecord{part_, ids[2], 2, 0, 3, 0, {}}), kOk);
    for (int i = 1; i < 3; ++i) {
      MakeReplicaRoot(S(i));
      Sync(0, i);
      uint32_t self;
      ASSERT_EQ(Entries(S(i)).resolve(i == 1 ? u"CN=B.O=org.T=TULVANE_TREE"
                                             : u"CN=C.O=org.T=TULVANE_TREE",
                                      &self),
                kOk);
      ASSERT_EQ(S(i).setLocalServer(self), kOk);
    }
  }
  void TearDown() override {
    for (Server& s : servers_) s.store.reset(), s.dir.reset();
    std::error_code ec;
    std::filesystem::remove_all(root_, ec);
  }

  void Open(int i, bool create) {
    Server& s = servers_[i];
    s.store.reset();
    if (!s.dir) ASSERT_EQ(DataDir::open(root_ + "/" + char('a' + i), true, &s.dir), kOk);
    s.clock = kStart;
    StoreOptions o;
    o.create = create;
    o.replicaNumber = uint16_t(i + 1);
    o.clock = [&s] { return s.clock; };
    ASSERT_EQ(Store::open(*s.dir, "", o, &s.store), kOk);
  }
  Store& S(int i) { return *servers_[i].store; }
  Store& A() { return S(0); }
  void Tick(int i, int64_t seconds) { servers_[i].clock += seconds; }

  uint32_t AddOn(Store& s, uint32_t parent, const std::u16string& rdn, const char16_t* cls) {
    EntryRecord e;
    EXPECT_EQ(Schema(s).findByName(true, cls, &e.classId), kOk);
    e.rdn = rdn;
    e.flags = kEntryPresent;
    EXPECT_EQ(Entries(s).insertChild(parent, &e), kOk);
    return e.id;
  }
  // An empty replica: the tree root of A's creation stamp, rooting a partition.
  void MakeReplicaRoot(Store& s) {
    EntryRecord a;
    ASSERT_EQ(Entries(A()).get(seeded_.treeRoot, &a), kOk);
    uint32_t partition = 0;
    ASSERT_EQ(PlantTreeRootReplica(s, a, &partition), kOk);
  }
  uint32_t PartOf(int i) {
    uint32_t p = 0;
    EXPECT_EQ(MatchPartition(A(), part_, S(i), &p), kOk);
    return p;
  }
  SyncReport Sync(int from, int to, uint32_t partition = 0) {
    SyncReport r;
    uint32_t p = partition ? partition : PartOf(from);
    int st = SyncPartition(S(from), p, S(to), &r);
    EXPECT_EQ(st, kOk) << StatusText(st);
    return r;
  }
  uint32_t Id(int i, const std::u16string& dn) {
    uint32_t id = 0;
    EXPECT_EQ(Entries(S(i)).resolve(dn, &id), kOk) << i;
    return id;
  }
  uint32_t Attr(int i, const char16_t* name) {
    uint32_t id = 0;
    EXPECT_EQ(Schema(S(i)).findByName(false, name, &id), kOk);
    return id;
  }
  // Every value of the attribute, with its stamps.
  std::vector<ValueRecord> ValuesOf(int i, const std::u16string& dn, const char16_t* attr) {
    std::vector<ValueRecord> out;
    ValueRecord v;
    int st = Values(S(i)).firstOf(Id(i, dn), Attr(i, attr), &v);
    for (; st == kOk; st = Values(S(i)).next(v, &v)) out.push_back(v);
    return out;
  }
  // The bytes of the attribute's present values.
  std::vector<std::vector<uint8_t>> PresentData(int i, const std::u16string& dn,
                                                const char16_t* attr) {
    std::vector<std::vector<uint8_t>> out;
    for (const ValueRecord& v : ValuesOf(i, dn, attr))
      if (v.flags & kValuePresent) out.push_back(v.data);
    return out;
  }
  // Rewrites a value as a client change does: new bytes, new stamp.
  void Modify(int i, int64_t value, std::u16string text) {
    ValueRecord v;
    ASSERT_EQ(Values(S(i)).get(value, &v), kOk);
    EntryRecord e;
    ASSERT_EQ(Entries(S(i)).get(v.entry, &e), kOk);
    std::vector<uint8_t> d = EncodeString(text);
    ASSERT_EQ(Values(S(i)).setData(value, d.data(), d.size()), kOk);
    TimeStamp ts;
    ASSERT_EQ(S(i).newTimeStamp(e.partition, &ts), kOk);
    ASSERT_EQ(Values(S(i)).setMts(value, ts), kOk);
  }
  int64_t AddDescription(int i, const std::u16string& dn, const std::u16string& text) {
    ValueRecord v;
    v.entry = Id(i, dn);
    v.attr = Attr(i, u"Description");
    v.data = EncodeString(text);
    EXPECT_EQ(Values(S(i)).insert(&v), kOk);
    return v.id;
  }

  // What differs between the copies of the partition on two servers.
  std::string Differences(int i, int j) {
    std::string out;
    EXPECT_EQ(ComparePartitionCopies(S(i), PartOf(i), S(j), PartOf(j), &out), kOk);
    return out;
  }

  // A class only A defines: a sync of an entry of it fails (kNoSuchClass)
  // until the schema partition has carried it.
  void DefineSenderOnlyClass() {
    ClassDef cls;
    cls.name = u"Sender Only";
    ASSERT_EQ(Schema(A()).findByName(true, u"User", &cls.id), kOk);
    cls.rules[kRuleSuper] = {cls.id};
    cls.flags = kSfEffective;
    cls.id = 0;
    ASSERT_EQ(Schema(A()).createClass(&cls), kOk);
  }

  // A's partition "OU=East" below the organisation, its root alone.
  void AddEast(PartitionRecord* east, EntryRecord* root) {
    ASSERT_EQ(Partitions(A()).insert(east), kOk);
    ASSERT_EQ(Schema(A()).findByName(true, u"Organizational Unit", &root->classId), kOk);
    root->rdn = u"OU=East";
    root->partition = east->id;
    root->flags = kEntryPresent | kEntryPartitionRoot;
    ASSERT_EQ(Entries(A()).insertChild(seeded_.organisation, root), kOk);
    ASSERT_EQ(Partitions(A()).get(east->id, east), kOk);  // its last stamp rose
    east->root = root->id;
    ASSERT_EQ(Partitions(A()).update(*east), kOk);
  }

  void Downgrade();
  void ExpectSameRing(Store& s, const std::vector<ReplicaRecord>& before);

  std::string root_;
  Server servers_[3];
  SeedResult seeded_;
  uint32_t part_ = 0;
};

const std::u16string kAlice = u"CN=alice.O=org.T=TULVANE_TREE";

TEST_F(SyncTest, ARingIsTheRootsReplicaValuesAndStampsCarryTheServersNumber) {
  std::vector<ReplicaRecord> ring;
  ASSERT_EQ(Partitions(S(1)).replicas(PartOf(1), &ring), kOk);
  ASSERT_EQ(ring.size(), 3u);
  EXPECT_EQ(ring[0].server, Id(1, u"CN=A.O=org.T=TULVANE_TREE"));
  EXPECT_EQ(ring[0].remoteId, seeded_.treeRoot);
  EXPECT_EQ(ring[1].server, S(1).localServer());
  EXPECT_EQ(ring[1].number, 2u);
  EXPECT_EQ(ring[1].referral, (std::vector<uint8_t>{7, 7}));
  // The values themselves, in their 16-byte layout plus referral.
  std::vector<ValueRecord> values = ValuesOf(1, u"T=TULVANE_TREE", u"Replica");
  ASSERT_EQ(values.size(), 3u);
  ReplicaRecord r;
  ASSERT_EQ(DecodeReplica(values[1].data.data(), values[1].data.size(), &r), kOk);
  EXPECT_EQ(values[1].data.size(), 18u);
  EXPECT_EQ(r.number, 2u);

  TimeStamp a, b, schema;
  ASSERT_EQ(S(1).newTimeStamp(PartOf(1), &a), kOk);
  ASSERT_EQ(S(1).newTimeStamp(PartOf(1), &b), kOk);
  ASSERT_EQ(S(2).newTimeStamp(kPartitionSchema, &schema), kOk);
  EXPECT_EQ(a.replica, 2);
  EXPECT_EQ(schema.replica, 3);  // the root-most partition's number
  EXPECT_GT(b.order(), a.order());

  // A removed server leaves the ring but its value stays, not present.
  ASSERT_EQ(Partitions(A()).removeReplica(part_, Id(0, u"CN=C.O=org.T=TULVANE_TREE")), kOk);
  EXPECT_EQ(Partitions(A()).removeReplica(part_, Id(0, u"CN=C.O=org.T=TULVANE_TREE")), kNoSuchEntry);
  ASSERT_EQ(Partitions(A()).replicas(part_, &ring), kOk);
  EXPECT_EQ(ring.size(), 2u);
  Sync(0, 1);
  ASSERT_EQ(Partitions(S(1)).replicas(PartOf(1), &ring), kOk);
  EXPECT_EQ(ring.size(), 2u);
}

// Copies are the same when entries, present values and their stamps agree;
// each kind of change on one server shows until a sync carries it.
TEST_F(SyncTest, CopiesCompareEqualOnlyWhenEntriesValuesAndStampsAgree) {
  EXPECT_EQ(Differences(0, 1), "");
  EXPECT_EQ(Differences(1, 2), "");
  AddOn(A(), seeded_.organisation, u"CN=alice", u"User");
  AddDescription(0, kAlice, u"first");
  Sync(0, 1);
  ASSERT_EQ(Differences(0, 1), "");
  // A sync's own records (the vector, "Partition Status") are not compared.
  ASSERT_EQ(SyncAndRecord(S(1), PartOf(1), &A(), u"A", 0, nullptr), kOk);
  EXPECT_EQ(Differences(0, 1), "");

  struct Case {
    const char* what;
    std::function<void()> change;  // on B
    const char* shown;
  } cases[] = {
      {"a new value", [&] { AddDescription(1, kAlice, u"second"); },
       "CN=alice.O=org.T=TULVANE_TREE: value only in the second copy: Description"},
      {"new bytes and stamp",
       [&] { Modify(1, ValuesOf(1, kAlice, u"Description")[0].id, u"changed"); },
       "value only in the first copy: Description"},
      {"a value removed",
       [&] {
         int64_t v = ValuesOf(1, kAlice, u"Description")[0].id;
         TimeStamp ts;
         ASSERT_EQ(S(1).newTimeStamp(PartOf(1), &ts), kOk);
         ASSERT_EQ(Values(S(1)).setFlags(v, 0), kOk);
         ASSERT_EQ(Values(S(1)).setMts(v, ts), kOk);
       },
       "value only in the first copy: Description"},
      {"a new entry", [&] { AddOn(S(1), Id(1, u"O=org.T=TULVANE_TREE"), u"CN=bob", u"User"); },
       "CN=bob.O=org.T=TULVANE_TREE: only in the second copy"},
      {"an entry restamped",
       [&] {
         EntryRecord e;
         ASSERT_EQ(Entries(S(1)).get(Id(1, kAlice), &e), kOk);
         ASSERT_EQ(S(1).newTimeStamp(PartOf(1), &e.mts), kOk);
         ASSERT_EQ(Entries(S(1)).update(e), kOk);
       },
       "CN=alice.O=org.T=TULVANE_TREE: modification"},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.what);
    Tick(1, 10);
    k.change();
    std::string shown = Differences(0, 1);
    EXPECT_NE(shown.find(k.shown), std::string::npos) << shown;
    EXPECT_EQ(Differences(1, 0).empty(), false);
    Sync(1, 0);
    EXPECT_EQ(Differences(0, 1), "");
  }
  // Bytes changed under the same stamps still differ (no sync mends that).
  int64_t present = 0;
  for (const ValueRecord& v : ValuesOf(1, kAlice, u"Description"))
    if (v.flags & kValuePresent) present = v.id;
  ASSERT_NE(present, 0);
  std::vector<uint8_t> d = EncodeString(u"quietly");
  ASSERT_EQ(Values(S(1)).setData(present, d.data(), d.size()), kOk);
  EXPECT_NE(Differences(0, 1).find("Description"), std::string::npos);
  // Names inside values count as the entries they name, not as IDs.
  EXPECT_EQ(Differences(0, 2).find("Member"), std::string::npos) << Differences(0, 2);
  std::string none;
  EXPECT_EQ(ComparePartitionCopies(A(), kPartitionSchema, S(1), kPartitionSchema, &none),
            kInvalidParameter);
}

// A definition a sync brings is found by its nickname at once, also by a
// receiver that looked the nickname up before, in the same transaction.
TEST_F(SyncTest, ADefinitionASyncBringsIsFoundByItsNicknameAtOnce) {
  ASSERT_EQ(S(1).begin(), kOk);
  uint32_t id = 0;
  EXPECT_EQ(Schema(S(1)).findByNickname(230, &id), kNoSuchEntry);
  AttributeDef def;
  def.name = u"Shoe Size";
  def.nickname = 230;
  def.syntax = kSynInteger;
  ASSERT_EQ(Schema(A()).createAttribute(&def), kOk);
  SyncReport r;
  ASSERT_EQ(SyncPartition(A(), kPartitionSchema, S(1), &r), kOk);
  uint32_t made = 0;
  ASSERT_EQ(Schema(S(1)).findByName(false, u"Shoe Size", &made), kOk);
  ASSERT_EQ(Schema(S(1)).findByNickname(230, &id), kOk);
  EXPECT_EQ(id, made);
  ASSERT_EQ(S(1).commit(), kOk);
}

TEST_F(SyncTest, ChangesFlowWithTheirStampsAndTheNewerWins) {
  // A's change reaches B and C with its stamps.
  Tick(0, 5);
  AddOn(A(), seeded_.organisation, u"CN=alice", u"User");
  int64_t desc = AddDescription(0, kAlice, u"from A");
  Sync(0, 1);
  Sync(0, 2);
  std::vector<ValueRecord> a = ValuesOf(0, kAlice, u"Description");
  ASSERT_EQ(a.size(), 1u);
  EXPECT_EQ(a[0].cts.replica, 1);
  for (int i = 1; i < 3; ++i) {
    EntryRecord mine, theirs;
    ASSERT_EQ(Entries(S(i)).get(Id(i, kAlice), &mine), kOk);
    ASSERT_EQ(Entries(A()).get(Id(0, kAlice), &theirs), kOk);
    EXPECT_EQ(mine.cts, theirs.cts);
    std::vector<ValueRecord> v = ValuesOf(i, kAlice, u"Description");
    ASSERT_EQ(v.size(), 1u);
    EXPECT_EQ(v[0].cts, a[0].cts);
    EXPECT_EQ(v[0].mts, a[0].mts);
    EXPECT_EQ(v[0].data, a[0].data);
  }
  // Nothing new: the vector holds it all.
  EXPECT_EQ(Sync(0, 1).valuesSent, 0u);

  // B's change, made while A is off, reaches C now and A when it is back.
  Tick(1, 20);
  AddDescription(1, kAlice, u"from B");
  Sync(1, 2);
  Sync(1, 0);
  std::vector<ValueRecord> fromB = ValuesOf(0, kAlice, u"Description");
  ASSERT_EQ(fromB.size(), 2u);
  EXPECT_EQ(fromB[1].cts.replica, 2);
  EXPECT_EQ(fromB[1].data, EncodeString(u"from B"));

  // Conflicting changes of one value: C's is older than A's and loses
  // everywhere, whatever the order of the syncs.
  Tick(2, 30);
  Modify(2, ValuesOf(2, kAlice, u"Description")[0].id, u"older, from C");
  Tick(0, 40);
  Modify(0, desc, u"newer, from A");
  Sync(2, 1);
  Sync(0, 1);
  Sync(0, 2);
  Sync(2, 0);
  Sync(1, 0);
  for (int i = 0; i < 3; ++i) {
    std::vector<ValueRecord> v = ValuesOf(i, kAlice, u"Description");
    ASSERT_EQ(v.size(), 2u) << i;
    EXPECT_EQ(v[0].data, EncodeString(u"newer, from A")) << i;
    EXPECT_EQ(v[0].mts.replica, 1) << i;
  }
  // A change made after receiving a later stamp is later still.
  TimeStamp after;
  ASSERT_EQ(S(1).newTimeStamp(PartOf(1), &after), kOk);
  EXPECT_GT(after.order(), ValuesOf(1, kAlice, u"Description")[0].mts.order());
}

// One value made apart on two servers (the same bytes under two creation
// stamps) ends with one identity on both, whichever way the syncs run: the
// newer copy's creation stamp, else, of two copies as new, the older one.
TEST_F(SyncTest, AValueMadeApartEndsWithOneCreationStampOnBothServers) {
  AddOn(A(), seeded_.organisation, u"CN=alice", u"User");
  Sync(0, 1);
  struct Case {
    const char* what;
    int64_t aLater, bLater;  // seconds on each clock before its copy is made
    bool sameMts;            // B's copy takes A's modification stamp
    int firstFrom;
  } cases[] = {
      {"the sender's copy is newer", 20, 10, false, 0},
      {"the receiver's copy is newer", 10, 20, false, 0},
      {"as new, the older created first", 10, 20, true, 0},
      {"as new, the older sent second", 10, 20, true, 1},
  };
  int n = 0;
  for (const Case& k : cases) {
    SCOPED_TRACE(k.what);
    const std::u16string text = u"apart " + std::u16string(1, char16_t(u'0' + n++));
    const int64_t base = kStart + 1000 * n;
    servers_[0].clock = base + k.aLater;
    int64_t onA = AddDescription(0, kAlice, text);
    servers_[1].clock = base + k.bLater;
    int64_t onB = AddDescription(1, kAlice, text);
    ValueRecord a, b;
    ASSERT_EQ(Values(A()).get(onA, &a), kOk);
    if (k.sameMts) ASSERT_EQ(Values(S(1)).setMts(onB, a.mts), kOk);
    ASSERT_EQ(Values(S(1)).get(onB, &b), kOk);
    ASSERT_NE(a.cts, b.cts);
    const TimeStamp winner = k.sameMts ? (a.cts.order() < b.cts.order() ? a.cts : b.cts)
                                       : (a.mts.order() > b.mts.order() ? a.cts : b.cts);
    Sync(k.firstFrom, 1 - k.firstFrom);
    Sync(1 - k.firstFrom, k.firstFrom);
    EXPECT_EQ(Differences(0, 1), "");
    ASSERT_EQ(Values(A()).get(onA, &a), kOk);
    EXPECT_EQ(a.cts, winner);
  }
}

// A sync is one unit on the receiver: when it fails part way (here on an
// entry whose class only the sender's schema has), nothing of it stays, and
// the receiver takes the same sync whole once its schema has caught up.
TEST_F(SyncTest, AFailedSyncLeavesTheReceiverAsItWas) {
  Tick(0, 5);
  for (const char16_t* rdn : {u"CN=first", u"CN=second", u"CN=third"})
    AddOn(A(), seeded_.organisation, rdn, u"User");
  ASSERT_NO_FATAL_FAILURE(DefineSenderOnlyClass());
  Tick(0, 5);
  AddOn(A(), seeded_.organisation, u"CN=last", u"Sender Only");
  AddDescription(0, u"CN=first.O=org.T=TULVANE_TREE", u"before the failure");
  uint32_t before = 0;
  ASSERT_EQ(Entries(S(1)).countInPartition(PartOf(1), &before), kOk);
  SyncVector vector;
  ASSERT_EQ(ReadSyncVector(S(1), PartOf(1), &vector), kOk);
  SyncReport r;
  EXPECT_EQ(SyncPartition(A(), part_, S(1), &r), kNoSuchClass);
  EXPECT_GT(r.entriesApplied, 0u);  // it had written some before it failed
  uint32_t after = 0;
  ASSERT_EQ(Entries(S(1)).countInPartition(PartOf(1), &after), kOk);
  EXPECT_EQ(after, before);
  uint32_t none = 0;
  EXPECT_EQ(Entries(S(1)).resolve(u"CN=first.O=org.T=TULVANE_TREE", &none), kNoSuchEntry);
  SyncVector unchanged;
  ASSERT_EQ(ReadSyncVector(S(1), PartOf(1), &unchanged), kOk);
  EXPECT_EQ(unchanged.size(), vector.size());
  // The store goes on: the schema first, then the partition.
  Sync(0, 1, kPartitionSchema);
  Sync(0, 1);
  EXPECT_EQ(ValuesOf(1, u"CN=first.O=org.T=TULVANE_TREE", u"Description").size(), 1u);
  Id(1, u"CN=last.O=org.T=TULVANE_TREE");
}

using RowKey = std::pair<std::string, int64_t>;  // table, row

// Every row of the store's tables, as bytes.
std::map<RowKey, std::string> AllRows(Store& s) {
  std::map<RowKey, std::string> out;
  for (const detail::TableInfo& t : detail::kTables) {
    std::string sql = std::string("SELECT * FROM ") + t.name;
    sqlite3_stmt* q = nullptr;
    EXPECT_EQ(sqlite3_prepare_v2(s.db().raw(), sql.c_str(), -1, &q, nullptr), SQLITE_OK);
    while (q && sqlite3_step(q) == SQLITE_ROW) {
      std::string row;
      for (int c = 0; c < sqlite3_column_count(q); ++c) {
        row += char('0' + sqlite3_column_type(q, c));
        const void* p = sqlite3_column_blob(q, c);
        row.append(p ? static_cast<const char*>(p) : "", size_t(sqlite3_column_bytes(q, c)));
        row += '|';
      }
      out[{t.name, sqlite3_column_int64(q, 0)}] = row;
    }
    sqlite3_finalize(q);
  }
  return out;
}

// The rows the change log notes after `mark`.
std::set<RowKey> Logged(Store& s, int64_t mark) {
  std::set<RowKey> out;
  sqlite3_stmt* q = nullptr;
  EXPECT_EQ(sqlite3_prepare_v2(s.db().raw(), "SELECT tbl,key FROM changelog WHERE seq>?1", -1, &q,
                               nullptr),
            SQLITE_OK);
  sqlite3_bind_int64(q, 1, mark);
  while (q && sqlite3_step(q) == SQLITE_ROW)
    out.insert({detail::TableByIndex(sqlite3_column_int(q, 0))->name, sqlite3_column_int64(q, 1)});
  sqlite3_finalize(q);
  return out;
}

// Problems the record check finds (checksums among them).
int64_t RecordProblems(Store& s) {
  RepairCounts counts;
  EXPECT_EQ(CheckSetPass(s, 1, false, [](const RepairEvent&) { return 0; }, &counts), kOk);
  return counts.problems;
}

// A sync writes with the tables' triggers off and leaves what they would
// have left: each row it wrote summed, and noted in the change log, so an
// incremental backup carries it; a sync that fails leaves the triggers on.
TEST_F(SyncTest, ASyncSumsAndLogsEveryRowItWrites) {
  Tick(0, 5);
  AddOn(A(), seeded_.organisation, u"CN=alice", u"User");
  AddDescription(0, kAlice, u"first");
  Sync(0, 1);
  Tick(0, 5);
  // Changes to rows the receivers hold already: a replaced value, a rename;
  // new entries with more values than one multi-row write takes, and some
  // over; a value naming an entry (a back reference).
  std::vector<uint8_t> second = EncodeString(u"second");
  ASSERT_EQ(Values(A()).overwrite(Id(0, kAlice), Attr(0, u"Description"), second.data(),
                                  second.size()),
            kOk);
  uint32_t box = AddOn(A(), seeded_.organisation, u"OU=many", u"Organizational Unit");
  for (int i = 0; i < 70; ++i) {
    std::u16string rdn = u"CN=u";
    for (char c : std::to_string(i)) rdn.push_back(char16_t(c));
    AddOn(A(), box, rdn, u"User");
    AddDescription(0, rdn + u".OU=many.O=org.T=TULVANE_TREE", u"one of many");
  }
  ValueRecord member;
  member.entry = box;
  member.attr = Attr(0, u"Member");
  member.data = EncodeU32(Id(0, u"CN=u7.OU=many.O=org.T=TULVANE_TREE"));
  ASSERT_EQ(Values(A()).insert(&member), kOk);
  EntryRecord renamed;
  ASSERT_EQ(Entries(A()).get(Id(0, kAlice), &renamed), kOk);
  renamed.rdn = u"CN=alicia";
  ASSERT_EQ(A().newTimeStamp(part_, &renamed.mts), kOk);
  ASSERT_EQ(Entries(A()).update(renamed), kOk);

  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE(round);
    if (round == 1) {
      // The first round's changes and more, to a receiver that has none of them.
      Tick(0, 5);
      AddOn(A(), box, u"CN=late", u"User");
    }
    Store& r = S(round == 0 ? 1 : 2);
    int64_t mark = 0;
    ASSERT_EQ(ChangeMark(r, &mark), kOk);
    std::map<RowKey, std::string> before = AllRows(r);
    Sync(0, round == 0 ? 1 : 2);
    std::map<RowKey, std::string> after = AllRows(r);
    std::set<RowKey> logged = Logged(r, mark);
    size_t changed = 0;
    for (const auto& [key, row] : after) {
      auto was = before.find(key);
      if (was != before.end() && was->second == row) continue;
      ++changed;
      EXPECT_TRUE(logged.count(key)) << key.first << " " << key.second;
    }
    for (const auto& [key, row] : before)
      if (!after.count(key)) EXPECT_TRUE(logged.count(key)) << key.first << " " << key.second;
    EXPECT_GT(changed, 140u);
    EXPECT_EQ(RecordProblems(r), 0);
    EXPECT_EQ(Differences(0, round == 0 ? 1 : 2), "");
  }

  // A sync that fails rolls back; the store's own writes go on being summed
  // and logged by the triggers.
  ASSERT_NO_FATAL_FAILURE(DefineSenderOnlyClass());
  Tick(0, 5);
  AddOn(A(), box, u"CN=unknown", u"Sender Only");
  SyncReport report;
  EXPECT_EQ(SyncPartition(A(), part_, S(1), &report), kNoSuchClass);
  int64_t mark = 0;
  ASSERT_EQ(ChangeMark(S(1), &mark), kOk);
  int64_t written = AddDescription(1, u"CN=alicia.O=org.T=TULVANE_TREE", u"after the failure");
  EXPECT_TRUE(Logged(S(1), mark).count({"value", written}));
  EXPECT_EQ(RecordProblems(S(1)), 0);
}

// Entries a sync makes take their places as entries made one by one do:
// in the sender's order below their parent, counted by it.
TEST_F(SyncTest, EntriesMadeByASyncKeepTheirOrderAndCounts) {
  Tick(0, 5);
  uint32_t box = AddOn(A(), seeded_.organisation, u"OU=box", u"Organizational Unit");
  for (const char16_t* rdn : {u"CN=zed", u"CN=amy", u"CN=kim"}) AddOn(A(), box, rdn, u"User");
  Sync(0, 1);
  auto children = [this](int i, uint32_t parent) {
    std::vector<std::u16string> out;
    EntryRecord e;
    int st = Entries(S(i)).firstChild(parent, &e);
    for (; st == kOk; st = Entries(S(i)).nextSibling(e, &e)) out.push_back(e.rdn);
    return out;
  };
  const std::u16string dn = u"OU=box.O=org.T=TULVANE_TREE";
  EXPECT_EQ(children(1, Id(1, dn)), children(0, Id(0, dn)));
  EXPECT_EQ(children(1, Id(1, dn)).size(), 3u);
  for (const std::u16string& parent : {dn, std::u16string(u"O=org.T=TULVANE_TREE")}) {
    EntryRecord a, b;
    ASSERT_EQ(Entries(A()).get(Id(0, parent), &a), kOk);
    ASSERT_EQ(Entries(S(1)).get(Id(1, parent), &b), kOk);
    EXPECT_EQ(b.subordinateCount, a.subordinateCount);
  }
  // One made on the receiver afterwards goes last.
  AddOn(S(1), Id(1, dn), u"CN=new", u"User");
  EXPECT_EQ(children(1, Id(1, dn)).back(), u"CN=new");
}

// An entry moved below one made after it reaches its new parent (the same
// entry, its values kept) beside that parent's new children; both parents'
// counts follow, and the receiver's copy is the sender's.
TEST_F(SyncTest, AnEntryMovedBelowANewEntryJoinsItsNewChildren) {
  Tick(0, 5);
  AddOn(A(), seeded_.organisation, u"CN=alice", u"User");
  AddDescription(0, kAlice, u"kept");
  Sync(0, 1);
  const uint32_t alice = Id(1, kAlice);
  Tick(0, 5);
  uint32_t unit = AddOn(A(), seeded_.organisation, u"OU=unit", u"Organizational Unit");
  AddOn(A(), unit, u"CN=bob", u"User");
  EntryRecord moved;
  ASSERT_EQ(Entries(A()).get(Id(0, kAlice), &moved), kOk);
  moved.parent = unit;
  ASSERT_EQ(A().newTimeStamp(part_, &moved.mts), kOk);
  ASSERT_EQ(Entries(A()).update(moved), kOk);
  AddOn(A(), unit, u"CN=carl", u"User");
  Sync(0, 1);
  const std::u16string unitDn = u"OU=unit.O=org.T=TULVANE_TREE";
  EXPECT_EQ(Id(1, u"CN=alice." + unitDn), alice);
  ASSERT_EQ(ValuesOf(1, u"CN=alice." + unitDn, u"Description").size(), 1u);
  Id(1, u"CN=bob." + unitDn);
  Id(1, u"CN=carl." + unitDn);
  for (const std::u16string& parent : {unitDn, std::u16string(u"O=org.T=TULVANE_TREE")}) {
    EntryRecord a, b;
    ASSERT_EQ(Entries(A()).get(Id(0, parent), &a), kOk);
    ASSERT_EQ(Entries(S(1)).get(Id(1, parent), &b), kOk);
    EXPECT_EQ(b.subordinateCount, a.subordinateCount);
  }
  EXPECT_EQ(RecordProblems(S(1)), 0);
  EXPECT_EQ(Differences(0, 1), "");
}

// A sync from nothing sends what the receiver's vector says it has: a value
// it lost without a deletion comes back; newer copies of its own still win.
TEST_F(SyncTest, AWholeSyncSendsEverythingAgain) {
  Tick(0, 5);
  AddOn(A(), seeded_.organisation, u"CN=alice", u"User");
  AddDescription(0, kAlice, u"kept");
  AddDescription(0, kAlice, u"changed on B");
  Sync(0, 1);
  std::vector<ValueRecord> onB = ValuesOf(1, kAlice, u"Description");
  ASSERT_EQ(onB.size(), 2u);
  ASSERT_EQ(Values(S(1)).purge(onB[0].id), kOk);
  Tick(1, 30);
  Modify(1, onB[1].id, u"newer on B");
  EXPECT_EQ(Sync(0, 1).valuesSent, 0u);
  EXPECT_EQ(ValuesOf(1, kAlice, u"Description").size(), 1u);
  SyncReport r;
  ASSERT_EQ(SyncPartition(A(), part_, S(1), &r, true), kOk);
  EXPECT_GT(r.valuesSent, 1u);
  std::vector<ValueRecord> back = ValuesOf(1, kAlice, u"Description");
  ASSERT_EQ(back.size(), 2u);
  EXPECT_EQ(back[1].data, EncodeString(u"kept"));
  EXPECT_EQ(back[0].data, EncodeString(u"newer on B"));
}

// Copies as new as each other that differ (the receiver's entry made not
// present and its value's bytes turned, stamps untouched: its own damage)
// stay as they are with a sync, and take the sender's with a whole one.
TEST_F(SyncTest, AWholeSyncMendsTheReceiversCopiesOfTheSameStamp) {
  AddOn(A(), seeded_.organisation, u"CN=alice", u"User");
  AddDescription(0, kAlice, u"as sent");
  Sync(0, 1);
  const uint32_t alice = Id(1, kAlice);
  EntryRecord e;
  ASSERT_EQ(Entries(S(1)).get(alice, &e), kOk);
  const EntryRecord sound = e;
  e.flags &= ~kEntryPresent;
  ASSERT_EQ(Entries(S(1)).update(e), kOk);
  std::vector<ValueRecord> onB = ValuesOf(1, kAlice, u"Description");
  ASSERT_EQ(onB.size(), 1u);
  const std::vector<uint8_t> turned = EncodeString(u"as kept");
  ASSERT_EQ(Values(S(1)).setData(onB[0].id, turned.data(), turned.size()), kOk);
  SyncReport r;
  ASSERT_EQ(SyncPartition(A(), part_, S(1), &r), kOk);
  ASSERT_EQ(Entries(S(1)).get(alice, &e), kOk);
  EXPECT_EQ(e.flags & kEntryPresent, 0u);
  EXPECT_EQ(ValuesOf(1, kAlice, u"Description")[0].data, turned);
  ASSERT_EQ(SyncPartition(A(), part_, S(1), &r, true), kOk);
  ASSERT_EQ(Entries(S(1)).get(alice, &e), kOk);
  EXPECT_EQ(e.flags, sound.flags);
  EXPECT_EQ(e.mts, sound.mts);
  EXPECT_EQ(ValuesOf(1, kAlice, u"Description")[0].data, EncodeString(u"as sent"));
  EXPECT_EQ(ValuesOf(1, kAlice, u"Description")[0].mts, onB[0].mts);
  EXPECT_EQ(Differences(0, 1), "");
}

// A repair's local writes on B (a value's bytes changed and a value added,
// each with the zero stamp) travel with no sync, not even to C, which gets
// the entry without them; a whole sync from A puts A's copy back on B and
// drops the value B alone holds.
TEST_F(SyncTest, LocalWritesStayUntilAWholeSyncReplacesThem) {
  AddOn(A(), seeded_.organisation, u"CN=alice", u"User");
  AddDescription(0, kAlice, u"as sent");
  Sync(0, 1);
  std::vector<ValueRecord> onB = ValuesOf(1, kAlice, u"Description");
  ASSERT_EQ(onB.size(), 1u);
  const std::vector<uint8_t> local = EncodeString(u"written here");
  ASSERT_EQ(Values(S(1)).setData(onB[0].id, local.data(), local.size()), kOk);
  ASSERT_EQ(Values(S(1)).setMts(onB[0].id, TimeStamp{}), kOk);
  ValueRecord added;
  added.entry = Id(1, kAlice);
  added.attr = Attr(1, u"Description");
  added.flags = kValuePresent;
  added.data = EncodeString(u"added here");
  ASSERT_EQ(Values(S(1)).insert(&added), kOk);
  ASSERT_EQ(Values(S(1)).setMts(added.id, TimeStamp{}), kOk);
  Tick(1, 10);
  Sync(1, 0);
  Sync(1, 2);
  EXPECT_EQ(ValuesOf(0, kAlice, u"Description").size(), 1u);
  EXPECT_EQ(ValuesOf(0, kAlice, u"Description")[0].data, EncodeString(u"as sent"));
  EXPECT_TRUE(ValuesOf(2, kAlice, u"Description").empty());
  SyncReport r;
  ASSERT_EQ(SyncPartition(A(), part_, S(1), &r, true), kOk);
  const std::vector<ValueRecord> mended = ValuesOf(1, kAlice, u"Description");
  ASSERT_EQ(mended.size(), 1u);
  EXPECT_EQ(mended[0].data, EncodeString(u"as sent"));
  EXPECT_EQ(Differences(0, 1), "");
}

// A local change of an entry's record on B (its class and a flag, with no
// new stamp, as a repair's conversion makes it) travels with nothing: not
// with a later write of the entry on B that raises its stamp (the record
// goes as the tree knows it), nor with a deletion, whose own change does
// go; a whole sync from A wins over it, and the kept form goes with it.
TEST_F(SyncTest, ALocalChangeOfTheEntryRecordNeverTravels) {
  AddOn(A(), seeded_.organisation, u"CN=alice", u"User");
  Sync(0, 1);
  const uint32_t alice = Id(1, kAlice);
  EntryRecord sound;
  ASSERT_EQ(Entries(S(1)).get(alice, &sound), kOk);
  EntryRecord e = sound;
  ASSERT_EQ(Schema(S(1)).findByName(true, u"Organizational Unit", &e.classId), kOk);
  e.flags |= 0x200;
  ASSERT_EQ(Entries(S(1)).update(e), kOk);
  uint32_t cls = 0, flags = 0;
  ASSERT_EQ(Entries(S(1)).replicatedForm(alice, &cls, &flags), kOk);
  EXPECT_EQ(cls, sound.classId);
  EXPECT_EQ(flags, sound.flags);
  auto classOn = [this](int i, uint32_t wantFlags) {
    EntryRecord mine;
    ASSERT_EQ(Entries(S(i)).get(Id(i, kAlice), &mine), kOk);
    uint32_t user = 0;
    ASSERT_EQ(Schema(S(i)).findByName(true, u"User", &user), kOk);
    EXPECT_EQ(mine.classId, user) << i;
    EXPECT_EQ(mine.flags & ~kEntryPartitionRoot, wantFlags) << i;
  };
  // A later ordinary write of the entry on B.
  Tick(1, 10);
  const int64_t later = AddDescription(1, kAlice, u"later");
  TimeStamp ts;
  ASSERT_EQ(S(1).newTimeStamp(PartOf(1), &ts), kOk);
  ASSERT_EQ(Values(S(1)).setMts(later, ts), kOk);
  ASSERT_EQ(Entries(S(1)).raiseStamp(alice, ts), kOk);
  EXPECT_EQ(Sync(1, 0).entriesApplied, 1u);
  Sync(1, 2);
  for (int i : {0, 2}) {
    classOn(i, sound.flags);
    EXPECT_EQ(ValuesOf(i, kAlice, u"Description").size(), 1u) << i;
  }
  // A deletion on B (its values go with it): its flag travels, the local
  // class does not.
  Tick(1, 10);
  ASSERT_EQ(Entries(S(1)).get(alice, &e), kOk);
  e.flags &= ~kEntryPresent;
  ASSERT_EQ(S(1).newTimeStamp(PartOf(1), &e.mts), kOk);
  ASSERT_EQ(Values(S(1)).setFlags(later, 0), kOk);
  ASSERT_EQ(Values(S(1)).setMts(later, e.mts), kOk);
  ASSERT_EQ(Entries(S(1)).update(e), kOk);
  Sync(1, 0);
  classOn(0, sound.flags & ~kEntryPresent);
  // A's copy wins over B's local write.
  SyncReport r;
  ASSERT_EQ(SyncPartition(A(), part_, S(1), &r, true), kOk);
  classOn(1, sound.flags & ~kEntryPresent);
  EXPECT_EQ(Entries(S(1)).replicatedForm(alice, &cls, &flags), kNoSuchValue);
  EXPECT_EQ(Differences(0, 1), "");
}

// A deletion written as two writes, its flags and then a new stamp: in one
// transaction it is one change of the tree and reaches A, also over a
// local class of B's own (which stays B's); in two transactions the flags
// stay B's local write and A keeps the entry present.
TEST_F(SyncTest, FlagsThenAStampInOneTransactionTravelTogether) {
  const struct {
    const char* label;
    const char16_t* rdn;
    bool localClass;   // a local class change on B before
    bool together;     // the two writes in one transaction
    bool deletedOnA;
  } cases[] = {
      {"one transaction", u"CN=alice", false, true, true},
      {"over a local class", u"CN=bob", true, true, true},
      {"two transactions", u"CN=carol", false, false, false},
  };
  // Each entry holds a value, as every entry of a real tree does (an entry
  // whose form says present, not present here and with no value present is
  // one a repair purged here, which stays here); a deletion takes it out of
  // presence at the deletion's stamp.
  for (const auto& c : cases) {
    AddOn(A(), seeded_.organisation, c.rdn, u"User");
    AddDescription(0, std::u16string(c.rdn) + u".O=org.T=TULVANE_TREE", u"kept");
  }
  Sync(0, 1);
  uint32_t user = 0, unit = 0;
  ASSERT_EQ(Schema(S(1)).findByName(true, u"User", &user), kOk);
  ASSERT_EQ(Schema(S(1)).findByName(true, u"Organizational Unit", &unit), kOk);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    const std::u16string name = std::u16string(c.rdn) + u".O=org.T=TULVANE_TREE";
    const uint32_t id = Id(1, name);
    EntryRecord e;
    if (c.localClass) {
      ASSERT_EQ(Entries(S(1)).get(id, &e), kOk);
      e.classId = unit;
      ASSERT_EQ(Entries(S(1)).update(e), kOk);
    }
    Tick(1, 10);
    if (c.together) ASSERT_EQ(S(1).begin(), kOk);
    ASSERT_EQ(Entries(S(1)).get(id, &e), kOk);
    e.flags &= ~kEntryPresent;
    ASSERT_EQ(Entries(S(1)).update(e), kOk);
    TimeStamp ts;
    ASSERT_EQ(S(1).newTimeStamp(PartOf(1), &ts), kOk);
    if (c.together) {
      const std::vector<ValueRecord> kept = ValuesOf(1, name, u"Description");
      ASSERT_EQ(kept.size(), 1u);
      ASSERT_EQ(Values(S(1)).setFlags(kept[0].id, 0), kOk);
      ASSERT_EQ(Values(S(1)).setMts(kept[0].id, ts), kOk);
    }
    ASSERT_EQ(Entries(S(1)).raiseStamp(id, ts), kOk);
    if (c.together) ASSERT_EQ(S(1).commit(), kOk);
  }
  Sync(1, 0);
  uint32_t userOnA = 0;
  ASSERT_EQ(Schema(A()).findByName(true, u"User", &userOnA), kOk);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    EntryRecord onA;
    ASSERT_EQ(Entries(A()).get(Id(0, std::u16string(c.rdn) + u".O=org.T=TULVANE_TREE"), &onA),
              kOk);
    EXPECT_EQ((onA.flags & kEntryPresent) == 0, c.deletedOnA);
    EXPECT_EQ(onA.classId, userOnA);
  }
}

TEST_F(SyncTest, DeletionsFlowAsNonPresentEntriesAndValues) {
  AddOn(A(), seeded_.organisation, u"CN=alice", u"User");
  int64_t desc = AddDescription(0, kAlice, u"gone soon");
  Sync(0, 1);
  Tick(0, 10);
  TimeStamp ts;
  ASSERT_EQ(A().newTimeStamp(part_, &ts), kOk);
  ASSERT_EQ(Values(A()).setFlags(desc, 0), kOk);
  ASSERT_EQ(Values(A()).setMts(desc, ts), kOk);
  EntryRecord e;
  ASSERT_EQ(Entries(A()).get(Id(0, kAlice), &e), kOk);
  e.flags &= ~kEntryPresent;
  ASSERT_EQ(A().newTimeStamp(part_, &e.mts), kOk);
  ASSERT_EQ(Entries(A()).update(e), kOk);
  Sync(0, 1);
  Sync(1, 2);  // C learns alice only as deleted
  for (int i = 1; i < 3; ++i) {
    EntryRecord mine;
    ASSERT_EQ(Entries(S(i)).get(Id(i, kAlice), &mine), kOk);
    EXPECT_FALSE(mine.flags & kEntryPresent) << i;
    std::vector<ValueRecord> v = ValuesOf(i, kAlice, u"Description");
    ASSERT_EQ(v.size(), 1u);
    EXPECT_FALSE(v[0].flags & kValuePresent) << i;
  }
}

// An overwrite removes every value of its attribute older than it on every
// server, also one its writer had not seen (a concurrent overwrite or add on
// another server): whatever the order of the syncs, every server ends with
// the later write's value alone. A single-valued attribute the same.
TEST_F(SyncTest, ConcurrentOverwritesSettleOnTheLaterOneEverywhere) {
  AddOn(A(), seeded_.organisation, u"CN=alice", u"User");
  const std::u16string kB = u"CN=B.O=org.T=TULVANE_TREE";
  const struct Case {
    const char* name;
    std::u16string dn;
    const char16_t* attr;
    std::vector<uint8_t> first, a, b;
    int later;        // whose clock is ahead: 0 (A), 1 (B), -1 neither (one second)
    bool bOverwrites;  // else B adds its value beside the others
  } cases[] = {
      {"B later", kAlice, u"Description", EncodeString(u"d0"), EncodeString(u"from-a"),
       EncodeString(u"from-b"), 1, true},
      {"A later", kAlice, u"Description", EncodeString(u"d1"), EncodeString(u"from-a 2"),
       EncodeString(u"from-b 2"), 0, true},
      {"B adds before A's overwrite", kAlice, u"Description", EncodeString(u"d2"),
       EncodeString(u"from-a 3"), EncodeString(u"added on b"), 0, false},
      {"single-valued", kB, u"Status", EncodeU32(1), EncodeU32(2), EncodeU32(3), 1, true},
      {"in one second", kAlice, u"Description", EncodeString(u"d3"), EncodeString(u"from-a 4"),
       EncodeString(u"from-b 4"), -1, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_EQ(Values(A()).overwrite(Id(0, c.dn), Attr(0, c.attr), c.first.data(), c.first.size()),
              kOk);
    for (int i = 1; i < 3; ++i) Sync(0, i);
    // Both write before any round; the later one's clock is ahead.
    const int64_t base = std::max(servers_[0].clock, servers_[1].clock) + 5;
    servers_[0].clock = base + (c.later == 0 ? 10 : 0);
    servers_[1].clock = base + (c.later == 1 ? 10 : 0);
    ASSERT_EQ(Values(A()).overwrite(Id(0, c.dn), Attr(0, c.attr), c.a.data(), c.a.size()), kOk);
    Values onB(S(1));
    ASSERT_EQ(c.bOverwrites ? onB.overwrite(Id(1, c.dn), Attr(1, c.attr), c.b.data(), c.b.size())
                            : onB.addValue(Id(1, c.dn), Attr(1, c.attr), c.b.data(), c.b.size()),
              kOk);
    // The later write is the one of the later stamp (seconds, event,
    // replica number), whoever's clock says what.
    TimeStamp onA, onBStamp;
    ASSERT_EQ(Entries(A()).getAttributeDTS(Id(0, c.dn), Attr(0, c.attr), &onA), kOk);
    if (c.bOverwrites) {
      ASSERT_EQ(Entries(S(1)).getAttributeDTS(Id(1, c.dn), Attr(1, c.attr), &onBStamp), kOk);
    }
    if (c.later >= 0) {
      EXPECT_EQ(onBStamp.order() > onA.order(), c.later == 1);
    }
    const std::vector<uint8_t>& winner = onBStamp.order() > onA.order() ? c.b : c.a;
    for (int round = 0; round < 2; ++round)
      for (int from = 0; from < 3; ++from)
        for (int to = 0; to < 3; ++to)
          if (from != to) Sync(from, to);
    for (int i = 0; i < 3; ++i) {
      std::vector<std::vector<uint8_t>> present;
      for (const ValueRecord& v : ValuesOf(i, c.dn, c.attr))
        if (v.flags & kValuePresent) present.push_back(v.data);
      EXPECT_EQ(present, std::vector<std::vector<uint8_t>>{winner}) << "server " << i;
    }
    EXPECT_EQ(Differences(0, 1), "");
    EXPECT_EQ(Differences(0, 2), "");
  }
}

// Stamps of seconds past 2^31 are later than those before it on every
// path: an overwrite made just after that second removes, on the server
// that arrives at, a value added there just before it, whichever way the
// syncs run.
TEST_F(SyncTest, AnOverwriteAcrossSecondTwoToTheThirtyFirstRemovesTheOlderValue) {
  AddOn(A(), seeded_.organisation, u"CN=alice", u"User");
  Sync(0, 1);
  const int64_t boundary = int64_t(1) << 31;
  for (const bool bFirst : {true, false}) {
    SCOPED_TRACE(bFirst ? "B's value reaches A first" : "A's overwrite reaches B first");
    const int64_t base = bFirst ? boundary : boundary + 100;
    servers_[1].clock = base - 1;
    AddDescription(1, kAlice, bFirst ? u"added before" : u"added before, again");
    servers_[0].clock = base + 1;
    const std::vector<uint8_t> text = EncodeString(bFirst ? u"overwrite" : u"overwrite, again");
    ASSERT_EQ(Values(A()).overwrite(Id(0, kAlice), Attr(0, u"Description"), text.data(),
                                    text.size()),
              kOk);
    if (bFirst) Sync(1, 0);
    Sync(0, 1);
    Sync(1, 0);
    for (int i = 0; i < 2; ++i) {
      EXPECT_EQ(PresentData(i, kAlice, u"Description"), std::vector<std::vector<uint8_t>>{text})
          << "server " << i;
    }
  }
}

// Across second 2^31 the latest stamp a replica issued, and the stamp an
// entry made whole takes from its newest value, are the later ones.
TEST_F(SyncTest, TheLatestStampAcrossSecondTwoToTheThirtyFirstIsTheLaterOne) {
  AddOn(A(), seeded_.organisation, u"CN=alice", u"User");
  const int64_t boundary = int64_t(1) << 31;
  servers_[0].clock = boundary - 10;
  AddDescription(0, kAlice, u"before the second");
  servers_[0].clock = boundary + 10;
  AddDescription(0, kAlice, u"after it");
  TimeStamp newest;
  for (const ValueRecord& v : ValuesOf(0, kAlice, u"Description"))
    if (v.mts.order() > newest.order()) newest = v.mts;
  ASSERT_EQ(newest.seconds, uint32_t(boundary + 10));
  TimeStamp latest;
  ASSERT_EQ(LatestStampOf(A(), part_, newest.replica, &latest), kOk);
  EXPECT_EQ(latest.seconds, uint32_t(boundary + 10));
  // The entry's stamp set back before both values: made whole, it takes
  // the newest's.
  EntryRecord e;
  ASSERT_EQ(Entries(A()).get(Id(0, kAlice), &e), kOk);
  e.mts.seconds = uint32_t(boundary - 100);
  ASSERT_EQ(Entries(A()).update(e), kOk);
  ASSERT_EQ(CompleteEntry(A(), e.id), kOk);
  ASSERT_EQ(Entries(A()).get(e.id, &e), kOk);
  EXPECT_EQ(e.mts, newest);
}

// A value older than an overwrite that reaches a server after it (from a
// server that had it, or one restored from a copy that had it) arrives
// removed, whatever its own stamp says against the value's old copy.
TEST_F(SyncTest, AValueOlderThanAnOverwriteArrivesRemoved) {
  AddOn(A(), seeded_.organisation, u"CN=alice", u"User");
  Sync(0, 1);
  Sync(0, 2);
  // C adds a value that only B learns of before A's overwrite reaches B.
  Tick(2, 5);
  AddDescription(2, kAlice, u"older, from C");
  Sync(2, 1);
  Tick(0, 10);
  const std::vector<uint8_t> text = EncodeString(u"the overwrite");
  ASSERT_EQ(Values(A()).overwrite(Id(0, kAlice), Attr(0, u"Description"), text.data(),
                                  text.size()),
            kOk);
  // A hears of C's value only after its overwrite, from B.
  Sync(0, 1);
  Sync(1, 0);
  Sync(0, 2);
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(PresentData(i, kAlice, u"Description"), std::vector<std::vector<uint8_t>>{text})
        << "server " << i;
  }
  // The deletion stamp is each receiver's own record now.
  TimeStamp dts;
  ASSERT_EQ(Entries(S(2)).getAttributeDTS(Id(2, kAlice), Attr(2, u"Description"), &dts), kOk);
  EXPECT_EQ(dts.replica, 1);
}

// A copy taken from the sender as it stands (a server taking the master's
// schema) keeps the sender's values, even where the receiver overwrote the
// attribute later: its deletion stamp does not remove them on arrival.
TEST_F(SyncTest, ACopyTakenAsItStandsKeepsTheSendersValues) {
  AddOn(A(), seeded_.organisation, u"CN=alice", u"User");
  AddDescription(0, kAlice, u"the sender's");
  Sync(0, 1);
  Tick(1, 10);
  const std::vector<uint8_t> text = EncodeString(u"the receiver's");
  ASSERT_EQ(Values(S(1)).overwrite(Id(1, kAlice), Attr(1, u"Description"), text.data(),
                                   text.size()),
            kOk);
  SyncReport r;
  ASSERT_EQ(SyncPartition(A(), part_, S(1), &r, true, true), kOk);
  std::vector<std::vector<uint8_t>> present;
  for (const ValueRecord& v : ValuesOf(1, kAlice, u"Description"))
    if (v.flags & kValuePresent) present.push_back(v.data);
  EXPECT_NE(std::find(present.begin(), present.end(), EncodeString(u"the sender's")),
            present.end());
}

// An "Object Class" value naming no class is the sender's own damage, which
// no receiver can take: it stops nothing else. Present, the run carries
// every other change and ends saying which value it held back; the vector
// moves past it, so the next run, carrying nothing new, ends well and does
// not fail on it again while the sender keeps it. Removed, as a schema
// update leaves it, it is passed over.
TEST_F(SyncTest, AValueNamingNoClassStopsNothingElse) {
  AddOn(A(), seeded_.organisation, u"CN=alice", u"User");
  Sync(0, 1);
  Tick(0, 5);
  ValueRecord bad;
  bad.entry = Id(0, kAlice);
  bad.attr = Attr(0, u"Object Class");
  bad.flags = kValuePresent;
  bad.data = EncodeU32(kMissingEntryId);
  ASSERT_EQ(Values(A()).insert(&bad), kOk);
  AddDescription(0, kAlice, u"written after the damage");
  SyncVector before, after;
  ASSERT_EQ(ReadSyncVector(S(1), PartOf(1), &before), kOk);
  SyncReport r;
  EXPECT_EQ(SyncPartition(A(), part_, S(1), &r), kNoSuchClass);
  EXPECT_EQ(r.refused, kAlice + u" Object Class");
  ASSERT_EQ(ValuesOf(1, kAlice, u"Description").size(), 1u);
  EXPECT_EQ(ValuesOf(1, kAlice, u"Description")[0].data,
            EncodeString(u"written after the damage"));
  ASSERT_EQ(ReadSyncVector(S(1), PartOf(1), &after), kOk);
  EXPECT_NE(after, before);
  SyncReport again;
  EXPECT_EQ(SyncPartition(A(), part_, S(1), &again), kOk);
  EXPECT_TRUE(again.refused.empty());
  EXPECT_EQ(again.valuesSent, 0u);
  before = after;

  Tick(0, 5);
  TimeStamp ts;
  ASSERT_EQ(A().newTimeStamp(part_, &ts), kOk);
  ASSERT_EQ(Values(A()).setFlags(bad.id, 0), kOk);
  ASSERT_EQ(Values(A()).setMts(bad.id, ts), kOk);
  AddDescription(0, kAlice, u"written after the removal");
  EXPECT_EQ(SyncPartition(A(), part_, S(1), &r), kOk);
  EXPECT_TRUE(r.refused.empty());
  EXPECT_EQ(ValuesOf(1, kAlice, u"Description").size(), 2u);
  ASSERT_EQ(ReadSyncVector(S(1), PartOf(1), &after), kOk);
  EXPECT_NE(after, before);
  EXPECT_EQ(Differences(0, 1), "");
}

// A record of the replica that its own server's schema calls damaged,
// planted on A as damage on disk that no write made. A later stamped write
// of it would carry it: the sync holds it back instead, with its values,
// names it in its report and ends with kInconsistent, the receiver's
// vector of A's changes kept before it, while another entry's change still
// arrives. Once A's check has made the
// record good as a local write (which sends no class), it travels again,
// and B keeps its own good class.
struct HeldCase {
  const char* name;
  Fault kind;
  bool onOrganisation;  // else on alice
  bool mendable;        // a local class conversion mends it
};

class HeldBack : public SyncTest, public ::testing::WithParamInterface<HeldCase> {};

TEST_P(HeldBack, ARecordItsOwnSchemaCallsDamagedNeverLeaves) {
  const HeldCase& c = GetParam();
  const std::u16string kOrg = u"O=org.T=TULVANE_TREE";
  const std::u16string kServerB = u"CN=B.O=org.T=TULVANE_TREE";
  AddOn(A(), seeded_.organisation, u"CN=alice", u"User");
  AddDescription(0, kAlice, u"before");
  Sync(0, 1);
  const std::u16string target = c.onOrganisation ? kOrg : kAlice;
  const uint32_t onA = Id(0, target);
  EntryRecord good;
  ASSERT_EQ(Entries(S(1)).get(Id(1, target), &good), kOk);
  Tick(0, 5);
  ASSERT_EQ(DamageBuilder(A()).plant(c.kind, onA), kOk);
  // A later write raises the damaged entry's stamp; another entry changes too.
  Tick(0, 5);
  TimeStamp later;
  ASSERT_EQ(A().newTimeStamp(part_, &later), kOk);
  ASSERT_EQ(Entries(A()).raiseStamp(onA, later), kOk);
  if (!c.onOrganisation && c.kind != Fault::kNotPresentValues)
    AddDescription(0, kAlice, u"written after the damage");
  AddDescription(0, kServerB, u"another entry's change");
  for (bool whole : {false, true}) {
    SCOPED_TRACE(whole ? "whole" : "by the vector");
    SyncReport r;
    EXPECT_EQ(SyncPartition(A(), part_, S(1), &r, whole), kInconsistent);
    EXPECT_EQ(r.held.rfind(target + u": ", 0), 0u);
    EntryRecord now;
    ASSERT_EQ(Entries(S(1)).get(Id(1, target), &now), kOk);
    EXPECT_EQ(now.classId, good.classId);
    EXPECT_EQ(now.flags, good.flags);
    EXPECT_EQ(now.mts, good.mts);
    if (!c.onOrganisation) {
      EXPECT_EQ(ValuesOf(1, kAlice, u"Description").size(), 1u);
    }
    EXPECT_EQ(ValuesOf(1, kServerB, u"Description").size(), 1u);
    // B's vector of A's changes stays before the held record's stamp.
    SyncVector after;
    ASSERT_EQ(ReadSyncVector(S(1), PartOf(1), &after), kOk);
    for (const TimeStamp& t : after)
      if (t.replica == later.replica) EXPECT_LT(t.order(), later.order());
  }
  if (!c.mendable) return;
  // A's check converts the entry to Unknown as a local write (no new stamp).
  EntryRecord mended;
  ASSERT_EQ(Entries(A()).get(onA, &mended), kOk);
  ASSERT_EQ(Schema(A()).findByName(true, u"Unknown", &mended.classId), kOk);
  ASSERT_EQ(Entries(A()).update(mended), kOk);
  SyncReport r;
  EXPECT_EQ(SyncPartition(A(), part_, S(1), &r), kOk);
  EXPECT_TRUE(r.held.empty());
  EntryRecord now;
  ASSERT_EQ(Entries(S(1)).get(Id(1, target), &now), kOk);
  EXPECT_EQ(now.classId, good.classId);
  EXPECT_EQ(now.mts, later);
}

const HeldCase kHeldCases[] = {
    {"NoClass", Fault::kBadClass, false, true},
    {"NotEffective", Fault::kNotEffectiveClass, false, true},
    {"RawUnknown", Fault::kUnknownClass, false, false},
    {"NotAllowedUnderItsParent", Fault::kBadContainment, false, true},
    {"ParentNotContainer", Fault::kParentNotContainer, true, true},
    {"NotPresentWithPresentValues", Fault::kNotPresentValues, false, false},
};

INSTANTIATE_TEST_SUITE_P(Kinds, HeldBack, ::testing::ValuesIn(kHeldCases),
                         [](const ::testing::TestParamInfo<HeldCase>& info) {
                           return std::string(info.param.name);
                         });

// A's record held back while A's later change of another entry reaches C
// (the run applies what it can): C's vector moves for every replica number
// but A's, and for A's up to just before the held record; C's next sync to
// B must not vouch for A's changes past what C's own vector holds, or B's
// vector would pass the held record, which would then never reach B once A
// mends it. Mended, it travels with the next round, and a round after that
// carries nothing.
TEST_F(SyncTest, AHeldRecordTravelsOnceMendedThoughALaterChangeWentAround) {
  const std::u16string kServerB = u"CN=B.O=org.T=TULVANE_TREE";
  AddOn(A(), seeded_.organisation, u"CN=alice", u"User");
  AddDescription(0, kAlice, u"before");
  Sync(0, 1);
  Sync(0, 2);
  // B's change, which A holds and C does not.
  const int64_t fromB = AddDescription(1, u"O=org.T=TULVANE_TREE", u"from B");
  Sync(1, 0);
  ValueRecord changeOfB;
  ASSERT_EQ(Values(S(1)).get(fromB, &changeOfB), kOk);
  auto vectorOfC = [this](uint16_t number) {
    SyncVector v;
    EXPECT_EQ(ReadSyncVector(S(2), PartOf(2), &v), kOk);
    for (const TimeStamp& t : v)
      if (t.replica == number) return t;
    return TimeStamp{};
  };
  const uint32_t alice = Id(0, kAlice);
  Tick(0, 5);
  ASSERT_EQ(DamageBuilder(A()).plant(Fault::kBadClass, alice), kOk);
  TimeStamp held;
  ASSERT_EQ(A().newTimeStamp(part_, &held), kOk);
  ASSERT_EQ(Entries(A()).raiseStamp(alice, held), kOk);
  AddDescription(0, kAlice, u"written after the damage");
  Tick(0, 5);
  AddDescription(0, kServerB, u"a later change");
  SyncReport r;
  const TimeStamp ofABefore = vectorOfC(held.replica);
  EXPECT_EQ(SyncPartition(A(), part_, S(2), &r), kInconsistent);
  EXPECT_EQ(r.held.rfind(kAlice + u": ", 0), 0u);
  ASSERT_EQ(ValuesOf(2, kServerB, u"Description").size(), 1u);
  EXPECT_GE(vectorOfC(changeOfB.mts.replica).order(), changeOfB.mts.order());
  EXPECT_GT(vectorOfC(held.replica).order(), ofABefore.order());
  EXPECT_LT(vectorOfC(held.replica).order(), held.order());
  Sync(2, 1);
  EXPECT_EQ(ValuesOf(1, kServerB, u"Description").size(), 1u);

  // A's check converts alice to Unknown as a local write (no new stamp).
  EntryRecord mended;
  ASSERT_EQ(Entries(A()).get(alice, &mended), kOk);
  ASSERT_EQ(Schema(A()).findByName(true, u"Unknown", &mended.classId), kOk);
  ASSERT_EQ(Entries(A()).update(mended), kOk);
  const std::pair<int, int> round[] = {{0, 1}, {0, 2}, {1, 2}, {2, 1}, {1, 0}, {2, 0}};
  for (auto [from, to] : round) Sync(from, to);
  for (int to : {1, 2}) {
    SCOPED_TRACE(to);
    EntryRecord now;
    ASSERT_EQ(Entries(S(to)).get(Id(to, kAlice), &now), kOk);
    EXPECT_EQ(now.mts, held);
    EXPECT_EQ(ValuesOf(to, kAlice, u"Description").size(), 2u);
  }
  EXPECT_EQ(Differences(0, 1), "");
  EXPECT_EQ(Differences(1, 2), "");
  TimeStamp last[3];
  for (int i = 0; i < 3; ++i) ASSERT_EQ(S(i).lastTimeStamp(PartOf(i), &last[i]), kOk);
  for (auto [from, to] : round) {
    SCOPED_TRACE(std::to_string(from) + " to " + std::to_string(to));
    SyncReport again = Sync(from, to);
    EXPECT_EQ(again.entriesApplied + again.valuesApplied, 0u);
  }
  for (int i = 0; i < 3; ++i) {
    TimeStamp now;
    ASSERT_EQ(S(i).lastTimeStamp(PartOf(i), &now), kOk);
    EXPECT_EQ(now, last[i]) << i;
  }
}

// A repair on A purges the present values of an entry damage made not
// present there: the entry is kept as the tree knows it, present, and held
// back (its stamps carry a write B has not seen, whose value A no longer
// holds), until B's copy, received whole, gives it back to A; then A sends
// again. A purge of a value of a present entry keeps no form.
TEST_F(SyncTest, AnEntryWhoseValuesARepairPurgedStaysOnItsServerUntilACopyComesBack) {
  AddOn(A(), seeded_.organisation, u"CN=alice", u"User");
  AddDescription(0, kAlice, u"before");
  Sync(0, 1);
  const uint32_t onA = Id(0, kAlice);
  std::vector<ValueRecord> description = ValuesOf(0, kAlice, u"Description");
  ASSERT_EQ(description.size(), 1u);
  ASSERT_EQ(Values(A()).purge(description[0].id), kOk);
  uint32_t cls = 0, flags = 0;
  EXPECT_EQ(Entries(A()).replicatedForm(onA, &cls, &flags), kNoSuchValue);
  // A write B has not seen, which the entry's stamp follows.
  AddDescription(0, kAlice, u"not seen by B");
  TimeStamp later;
  ASSERT_EQ(A().newTimeStamp(part_, &later), kOk);
  ASSERT_EQ(Entries(A()).raiseStamp(onA, later), kOk);
  Tick(0, 5);
  ASSERT_EQ(DamageBuilder(A()).plant(Fault::kNotPresentValues, onA), kOk);
  std::vector<int64_t> present;
  ASSERT_EQ(Values(A()).forEachInPartition(part_, [&](const ValueRecord& v) {
              if (v.entry == onA && (v.flags & kValuePresent)) present.push_back(v.id);
              return 0;
            }),
            kOk);
  ASSERT_FALSE(present.empty());
  for (int64_t id : present) ASSERT_EQ(Values(A()).purge(id), kOk);
  ASSERT_EQ(Entries(A()).replicatedForm(onA, &cls, &flags), kOk);
  EXPECT_NE(flags & kEntryPresent, 0u);
  SyncReport r;
  EXPECT_EQ(SyncPartition(A(), part_, S(1), &r), kInconsistent);
  EXPECT_EQ(r.held.rfind(kAlice + u": ", 0), 0u);
  EntryRecord onB;
  ASSERT_EQ(Entries(S(1)).get(Id(1, kAlice), &onB), kOk);
  EXPECT_NE(onB.flags & kEntryPresent, 0u);
  EXPECT_EQ(ValuesOf(1, kAlice, u"Description").size(), 1u);
  SyncReport back;
  EXPECT_EQ(SyncPartition(S(1), PartOf(1), A(), &back, true), kOk);
  EntryRecord now;
  ASSERT_EQ(Entries(A()).get(onA, &now), kOk);
  EXPECT_NE(now.flags & kEntryPresent, 0u);
  EXPECT_EQ(Entries(A()).replicatedForm(onA, &cls, &flags), kNoSuchValue);
  // B's values, where A's were purged.
  EXPECT_EQ(PresentData(0, kAlice, u"Description"), PresentData(1, kAlice, u"Description"));
  EXPECT_EQ(PresentData(0, kAlice, u"Description").size(), 1u);
  SyncReport again;
  EXPECT_EQ(SyncPartition(A(), part_, S(1), &again), kOk);
  EXPECT_TRUE(again.held.empty());
}

TEST_F(SyncTest, EntryIdsInValuesBecomeTheReceiversAndTheSchemaSyncs) {
  // Member names the user by A's ID; B holds it under B's.
  std::vector<ValueRecord> m = ValuesOf(1, u"CN=Tulvane Operators.O=org.T=TULVANE_TREE", u"Member");
  ASSERT_EQ(m.size(), 1u);
  uint32_t named;
  ASSERT_EQ(DecodeU32(m[0].data.data(), m[0].data.size(), &named), kOk);
  EXPECT_EQ(named, Id(1, u"CN=user.O=org.T=TULVANE_TREE"));
  // The value came with the group in the first sync, and its back reference.
  std::vector<ReferenceRecord> refs;
  ASSERT_EQ(Entries(S(1)).referencesTo(named, &refs), kOk);
  bool fromGroup = false;
  for (const ReferenceRecord& r : refs) fromGroup = fromGroup || r.valueId == m[0].id;
  EXPECT_TRUE(fromGroup);

  AttributeDef def;
  def.name = u"Shoe Size";
  def.syntax = kSynInteger;
  ASSERT_EQ(Schema(A()).createAttribute(&def), kOk);
  ClassDef cls;
  cls.name = u"Shopper";
  cls.flags = kSfEffective;
  uint32_t top;
  ASSERT_EQ(Schema(A()).findByName(true, u"Top", &top), kOk);
  cls.rules[kRuleSuper] = {top};
  cls.rules[kRuleOptional] = {def.id};
  ASSERT_EQ(Schema(A()).createClass(&cls), kOk);
  Sync(0, 1, kPartitionSchema);
  uint32_t attr, klass;
  ASSERT_EQ(Schema(S(1)).findByName(false, u"Shoe Size", &attr), kOk);
  ASSERT_EQ(Schema(S(1)).findByName(true, u"Shopper", &klass), kOk);
  ClassDef got;
  ASSERT_EQ(Schema(S(1)).readClass(klass, &got), kOk);
  uint32_t bTop;
  ASSERT_EQ(Schema(S(1)).findByName(true, u"Top", &bTop), kOk);
  EXPECT_EQ(got.rules[kRuleSuper], std::vector<uint32_t>{bTop});
  EXPECT_EQ(got.rules[kRuleOptional], std::vector<uint32_t>{attr});

  // A changed definition replaces the receiver's, never sits beside it.
  Tick(0, 10);
  def.upper = 60;
  ASSERT_EQ(Schema(A()).updateAttribute(def), kOk);
  ValueRecord packed;
  ASSERT_EQ(Values(A()).firstOf(def.id, kAttrDefinition, &packed), kOk);
  TimeStamp ts;
  ASSERT_EQ(A().newTimeStamp(kPartitionSchema, &ts), kOk);
  ASSERT_EQ(Values(A()).setMts(packed.id, ts), kOk);
  Sync(0, 1, kPartitionSchema);
  AttributeDef changed;
  ASSERT_EQ(Schema(S(1)).readAttribute(attr, &changed), kOk);
  EXPECT_EQ(changed.upper, 60u);
  uint32_t n = 0;
  ASSERT_EQ(Values(S(1)).count(attr, kAttrDefinition, &n), kOk);
  EXPECT_EQ(n, 1u);
}

TEST_F(SyncTest, AnExternalReferenceGivesWayToTheEntryItStoodFor) {
  // B knows a new user of A only by an external reference (a value named
  // it), with a value of its own on it.
  uint32_t onA = AddOn(A(), seeded_.organisation, u"CN=bob", u"User");
  EntryRecord ref;
  ref.rdn = u"CN=bob";
  ref.partition = kPartitionExternal;
  ref.classId = 0xFFFFFFFF;
  ref.flags = kEntryPresent;
  ASSERT_EQ(Entries(S(1)).insertChild(Id(1, u"O=org.T=TULVANE_TREE"), &ref), kOk);
  AddDescription(1, u"CN=bob.O=org.T=TULVANE_TREE", u"known by reference");
  SyncReport r = Sync(0, 1);
  EXPECT_EQ(r.conflicts, 0u);
  EntryRecord a, b;
  ASSERT_EQ(Entries(A()).get(onA, &a), kOk);
  ASSERT_EQ(Entries(S(1)).get(ref.id, &b), kOk);
  EXPECT_EQ(b.partition, PartOf(1));
  EXPECT_EQ(b.cts, a.cts);
  uint32_t user;
  ASSERT_EQ(Schema(S(1)).findByName(true, u"User", &user), kOk);
  EXPECT_EQ(b.classId, user);
  EXPECT_EQ(Id(1, u"CN=bob.O=org.T=TULVANE_TREE"), ref.id);
}

// Two entries made under one name on different servers: the older keeps the
// name, the other is renamed to its name, "_" and its creation stamp in
// hexadecimal, on every server, whatever the order of the syncs; its naming
// value follows the new name.
TEST_F(SyncTest, ANameConflictEndsTheSameOnEveryServer) {
  const std::u16string carol = u"CN=carol.O=org.T=TULVANE_TREE";
  Tick(0, 5);
  uint32_t older = AddOn(A(), seeded_.organisation, u"CN=carol", u"User");
  ASSERT_EQ(CompleteEntry(A(), older), kOk);
  AddDescription(0, carol, u"A's carol");
  Tick(1, 50);
  uint32_t newer = AddOn(S(1), Id(1, u"O=org.T=TULVANE_TREE"), u"CN=carol", u"User");
  ASSERT_EQ(CompleteEntry(S(1), newer), kOk);
  AddDescription(1, carol, u"B's carol");
  EntryRecord a, b;
  ASSERT_EQ(Entries(A()).get(older, &a), kOk);
  ASSERT_EQ(Entries(S(1)).get(newer, &b), kOk);
  ASSERT_LT(a.cts.order(), b.cts.order());
  char hex[24];
  std::snprintf(hex, sizeof hex, "_%08X%04X%04X", unsigned(b.cts.seconds),
                unsigned(b.cts.replica), unsigned(b.cts.event));
  const std::u16string renamed =
      u"CN=carol" + std::u16string(hex, hex + std::strlen(hex)) + u".O=org.T=TULVANE_TREE";
  // C learns B's first, then A's; B learns A's before A learns B's.
  EXPECT_EQ(Sync(1, 2).conflicts, 0u);
  EXPECT_EQ(Sync(0, 2).conflicts, 1u);
  EXPECT_EQ(Sync(0, 1).conflicts, 1u);
  for (int round = 0; round < 2; ++round)
    for (int from = 0; from < 3; ++from)
      for (int to = 0; to < 3; ++to)
        if (from != to) Sync(from, to);
  for (int i = 0; i < 3; ++i) {
    SCOPED_TRACE(i);
    EntryRecord kept, other;
    ASSERT_EQ(Entries(S(i)).get(Id(i, carol), &kept), kOk);
    EXPECT_EQ(kept.cts, a.cts);
    ASSERT_EQ(Entries(S(i)).get(Id(i, renamed), &other), kOk);
    EXPECT_EQ(other.cts, b.cts);
    ASSERT_EQ(ValuesOf(i, renamed, u"Description").size(), 1u);
    EXPECT_EQ(ValuesOf(i, renamed, u"Description")[0].data, EncodeString(u"B's carol"));
    struct Named {
      const std::u16string& dn;
      std::u16string value;
    } named[] = {{carol, u"carol"}, {renamed, renamed.substr(3, renamed.find(u'.') - 3)}};
    for (const Named& n : named) {
      std::vector<std::vector<uint8_t>> naming;
      for (const ValueRecord& v : ValuesOf(i, n.dn, u"CN"))
        if ((v.flags & kValuePresent) && (v.flags & kValueNaming)) naming.push_back(v.data);
      EXPECT_EQ(naming, std::vector<std::vector<uint8_t>>{EncodeString(n.value)});
    }
  }
  EXPECT_EQ(Differences(0, 1), "");
  EXPECT_EQ(Differences(0, 2), "");
}

// A value naming an entry the receiver holds no name of (here in a
// partition only A holds) gets an external reference for it and its
// missing parents, and the value arrives.
TEST_F(SyncTest, AValueNamingAnEntryTheReceiverLacksBringsAnExternalReference) {
  Tick(0, 5);
  uint32_t east = AddOn(A(), seeded_.organisation, u"OU=East", u"Organizational Unit");
  uint32_t clerk = AddOn(A(), east, u"CN=clerk", u"User");
  uint32_t partition = 0;
  ASSERT_EQ(SplitPartition(A(), east, &partition), kOk);
  ValueRecord member;
  member.entry = seeded_.group;
  member.attr = Attr(0, u"Member");
  member.data = EncodeU32(clerk);
  ASSERT_EQ(Values(A()).insert(&member), kOk);
  for (int i = 1; i < 3; ++i) {
    SyncReport r = Sync(0, i);
    EXPECT_EQ(r.unresolved, 0u);
    uint32_t ref = Id(i, u"CN=clerk.OU=East.O=org.T=TULVANE_TREE");
    EntryRecord e, original;
    ASSERT_EQ(Entries(S(i)).get(ref, &e), kOk);
    ASSERT_EQ(Entries(A()).get(clerk, &original), kOk);
    EXPECT_EQ(e.partition, kPartitionExternal);
    EXPECT_EQ(e.cts, original.cts);
    // Both unnamed, of effective classes: no class, no back-linked flag.
    EXPECT_EQ(e.classId, 0xFFFFFFFFu);
    EXPECT_EQ(e.flags & 0x20, 0u);
    ASSERT_EQ(Entries(S(i)).get(e.parent, &e), kOk);
    EXPECT_EQ(e.partition, kPartitionExternal);
    std::vector<std::string> breaks{"not run"};
    EXPECT_EQ(FindExternalReferenceBreaks(S(i), &breaks), kOk);
    EXPECT_EQ(breaks, std::vector<std::string>{});
    EXPECT_EQ(Differences(0, i), "");
  }
}

// Every entry ID a value carries (syntax.h ValueIdPositions) reaches the
// receiver as the receiver's ID, an entry it lacks as a new external
// reference; an ACL's protected attribute is the receiver's attribute of
// the same name. Reserved IDs name no entry and stay as they are.
TEST_F(SyncTest, EveryIdAValueCarriesBecomesTheReceiversEntry) {
  const struct {
    const char16_t* name;
    uint32_t syntax;
    int32_t nickname;
  } defs[] = {{u"Back Link", kSynBackLink, kNicknameBackLink},
              {u"ID List", kSynOctetString, kNicknameIdList},
              {u"Quota Hold", kSynHold, kNoNickname},
              {u"Home Path", kSynPath, kNoNickname}};
  // B's own definition first, so that the protected attribute has another
  // ID on B, as the entries do.
  AttributeDef own;
  own.name = u"Shelf Mark";
  own.syntax = kSynCIString;
  ASSERT_EQ(Schema(S(1)).createAttribute(&own), kOk);
  for (const auto& d : defs) {
    AttributeDef def;
    def.name = d.name;
    def.syntax = d.syntax;
    def.nickname = d.nickname;
    ASSERT_EQ(Schema(A()).createAttribute(&def), kOk);
  }
  Sync(0, 1, kPartitionSchema);
  ASSERT_NE(Attr(0, u"Quota Hold"), Attr(1, u"Quota Hold"));
  const std::u16string user = u"CN=user.O=org.T=TULVANE_TREE";
  const std::u16string group = u"CN=Tulvane Operators.O=org.T=TULVANE_TREE";
  const std::u16string clerk = u"CN=clerk.OU=East.O=org.T=TULVANE_TREE";
  const std::u16string org = u"O=org.T=TULVANE_TREE";
  // The clerk is in a partition only A holds.
  Tick(0, 5);
  uint32_t east = AddOn(A(), seeded_.organisation, u"OU=East", u"Organizational Unit");
  AddOn(A(), east, u"CN=clerk", u"User");
  uint32_t partition = 0;
  ASSERT_EQ(SplitPartition(A(), east, &partition), kOk);
  auto words = [](std::initializer_list<uint32_t> w) {
    std::vector<uint8_t> out;
    for (uint32_t v : w)
      for (int i = 0; i < 4; ++i) out.push_back(uint8_t(v >> (8 * i)));
    return out;
  };
  const uint32_t kPublic = 0xFF000005;
  // Each value with the names of the IDs it carries, in order; `attribute`:
  // the ACL's protected attribute by name.
  struct Case {
    const char* what;
    const char16_t* attr;
    std::function<std::vector<uint8_t>(int)> data;  // by the server's IDs
    std::vector<std::u16string> names;
    const char16_t* attribute = nullptr;
  };
  const Case cases[] = {
      {"ACL: the trustee and the protected attribute", u"ACL",
       [&](int i) { return words({Id(i, user), Attr(i, u"Quota Hold"), 0x1F}); }, {user},
       u"Quota Hold"},
      {"ACL of a reserved trustee", u"ACL",
       [&](int i) { return words({kPublic, Attr(i, u"Home Path"), 0x3}); }, {}, u"Home Path"},
      {"hold: the server", u"Quota Hold", [&](int i) { return words({Id(i, org), 500}); },
       {org}},
      {"path: the volume", u"Home Path",
       [&](int i) {
         std::vector<uint8_t> d = words({0, Id(i, clerk)});
         std::vector<uint8_t> path = EncodeString(u"home/user");
         d.insert(d.end(), path.begin(), path.end());
         return d;
       },
       {clerk}},
      {"back link: the server", u"Back Link", [&](int i) { return words({Id(i, user), 4711}); },
       {user}},
      {"obituary of type 2: the entry at byte 16", u"Obituary",
       [&](int i) { return words({2, 0, 0, 0, Id(i, clerk), 0, 0, 0}); }, {clerk}},
      {"obituary of type 12: the entry at byte 24", u"Obituary",
       [&](int i) { return words({12, 0, 0, 0, 0, 0, Id(i, user), 0}); }, {user}},
      {"ID list: every word", u"ID List",
       [&](int i) { return words({Id(i, user), Id(i, clerk), Id(i, group)}); },
       {user, clerk, group}},
  };
  std::vector<ValueRecord> sent;
  for (const Case& c : cases) {
    ValueRecord v;
    v.entry = seeded_.group;
    v.attr = Attr(0, c.attr);
    v.data = c.data(0);
    ASSERT_EQ(Values(A()).insert(&v), kOk) << c.what;
    sent.push_back(v);
  }
  SyncReport r = Sync(0, 1);
  EXPECT_EQ(r.unresolved, 0u);
  for (size_t k = 0; k < std::size(cases); ++k) {
    const Case& c = cases[k];
    SCOPED_TRACE(c.what);
    ValueRecord got;
    ASSERT_EQ(Values(S(1)).findByCts(Id(1, group), Attr(1, c.attr), sent[k].cts, &got), kOk);
    EXPECT_EQ(got.data, c.data(1));
    AttributeDef def;
    ASSERT_EQ(Schema(S(1)).readAttribute(Attr(1, c.attr), &def), kOk);
    std::vector<uint32_t> ids, want;
    ASSERT_EQ(ValueIds(def.syntax, def.nickname, got.data.data(), got.data.size(), &ids), kOk);
    for (const std::u16string& n : c.names) want.push_back(Id(1, n));
    if (c.names.empty()) want.push_back(kPublic);
    EXPECT_EQ(ids, want);
    if (c.attribute) {
      uint32_t protectedAttr;
      ASSERT_EQ(DecodeU32(got.data.data() + 4, 4, &protectedAttr), kOk);
      EXPECT_EQ(protectedAttr, Attr(1, c.attribute));
    }
  }
  EntryRecord e;
  ASSERT_EQ(Entries(S(1)).get(Id(1, clerk), &e), kOk);
  EXPECT_EQ(e.partition, kPartitionExternal);
  EXPECT_EQ(Differences(0, 1), "");
  for (int kind : {1, 2}) {
    RepairCounts counts;
    EXPECT_EQ(CheckSetPass(S(1), kind, false, [](const RepairEvent&) { return 0; }, &counts), kOk)
        << kind;
    EXPECT_EQ(counts.problems, 0) << kind;
  }
}

// What a sync cannot apply (here a new entry whose name B gives to a
// partition of its own) keeps B's vector of A's changes before it and ends
// the sync with its code, recorded as the partner's failure; the rest is
// applied. Once the name is B's partition's no more, the next sync brings
// it all.
TEST_F(SyncTest, WhatASyncCannotApplyKeepsTheVectorAndIsRecorded) {
  Tick(1, 5);
  uint32_t west = AddOn(S(1), Id(1, u"O=org.T=TULVANE_TREE"), u"OU=West", u"Organizational Unit");
  uint32_t partition = 0;
  ASSERT_EQ(SplitPartition(S(1), west, &partition), kOk);
  Tick(0, 50);
  EntryRecord westOfA;
  ASSERT_EQ(Entries(A()).get(AddOn(A(), seeded_.organisation, u"OU=West", u"Organizational Unit"),
                             &westOfA),
            kOk);
  AddOn(A(), seeded_.organisation, u"CN=alice", u"User");
  AddDescription(0, kAlice, u"applied anyway");
  SyncVector before, after;
  ASSERT_EQ(ReadSyncVector(S(1), PartOf(1), &before), kOk);
  SyncReport r;
  EXPECT_EQ(SyncAndRecord(A(), part_, &S(1), u"B", 0, &r), kEntryExists);
  ASSERT_EQ(ReadSyncVector(S(1), PartOf(1), &after), kOk);
  for (const TimeStamp& t : after)
    if (t.replica == westOfA.cts.replica) EXPECT_LT(t.order(), westOfA.cts.order());
  std::vector<PartitionStatus> status;
  ASSERT_EQ(ReadPartitionStatus(A(), part_, &status), kOk);
  ASSERT_EQ(status.size(), 1u);
  EXPECT_EQ(status[0].kind, uint32_t(kStatusRemoteError));
  EXPECT_EQ(status[0].error, kEntryExists);
  EXPECT_EQ(status[0].server, u"B");
  EXPECT_EQ(ValuesOf(1, kAlice, u"Description").size(), 1u);
  EXPECT_NE(Differences(0, 1), "");

  ASSERT_EQ(JoinPartition(S(1), partition), kOk);
  ASSERT_EQ(SyncAndRecord(A(), part_, &S(1), u"B", 0, &r), kOk);
  ASSERT_EQ(ReadSyncVector(S(1), PartOf(1), &after), kOk);
  EXPECT_NE(after, before);
  // A renames its own, the newer, with a stamp that travels back.
  Sync(1, 0);
  Sync(0, 1);
  EXPECT_EQ(Differences(0, 1), "");
}

TEST_F(SyncTest, PartitionStatusRecordsSuccessAndTheUnreachablePartner) {
  Tick(0, 100);
  SyncReport r;
  ASSERT_EQ(SyncAndRecord(A(), part_, &S(1), u"B", 0, &r), kOk);
  EXPECT_EQ(SyncAndRecord(A(), part_, nullptr, u"C", -625, &r), -625);
  std::vector<PartitionStatus> status;
  ASSERT_EQ(ReadPartitionStatus(A(), part_, &status), kOk);
  ASSERT_EQ(status.size(), 2u);
  EXPECT_EQ(status[0].kind, uint32_t(kStatusSynchronized));
  EXPECT_EQ(status[0].server, u"B");
  EXPECT_EQ(status[0].time, uint32_t(kStart + 100));
  EXPECT_EQ(status[0].object, u"T=TULVANE_TREE");
  EXPECT_EQ(status[1].kind, uint32_t(kStatusRemoteError));
  EXPECT_EQ(status[1].error, -625);
  EXPECT_EQ(status[1].server, u"C");
  // C back: its entry turns to kind 2; the status is not sent to others.
  ASSERT_EQ(SyncAndRecord(A(), part_, &S(2), u"C", 0, &r), kOk);
  ASSERT_EQ(ReadPartitionStatus(A(), part_, &status), kOk);
  ASSERT_EQ(status.size(), 2u);
  EXPECT_EQ(status[1].kind, uint32_t(kStatusSynchronized));
  ASSERT_EQ(ReadPartitionStatus(S(2), PartOf(2), &status), kOk);
  EXPECT_TRUE(status.empty());

  // The value's layout, as the status reports read it.
  PartitionStatus s;
  s.kind = 1;
  s.error = -625;
  s.server = u"C";
  s.object = u"O=x";
  std::vector<uint8_t> d = EncodePartitionStatus(s);
  EXPECT_EQ(d.size(), 20u + 4 + 4 + 4 + 8 + 4);
  PartitionStatus back;
  ASSERT_EQ(DecodePartitionStatus(d.data(), d.size(), &back), kOk);
  EXPECT_EQ(back.object, u"O=x");
  d.push_back(0);
  EXPECT_EQ(DecodePartitionStatus(d.data(), d.size(), &back), kValueData);
}

// Turns A's live set back into the older format: the ring in a table of its
// own, no local server noted.
void SyncTest::Downgrade() {
  AclsInTheOldOrder(A());
  std::vector<ReplicaRecord> ring;
  ASSERT_EQ(Partitions(A()).replicas(part_, &ring), kOk);
  detail::Db& db = A().db();
  ASSERT_EQ(db.execScript(
                "CREATE TABLE replica(id INTEGER PRIMARY KEY, partition INTEGER NOT NULL, "
                "server INTEGER NOT NULL, type INTEGER NOT NULL, state INTEGER NOT NULL, "
                "number INTEGER NOT NULL, UNIQUE(partition, server));"
                "CREATE TRIGGER replica_log_INSERT AFTER INSERT ON replica BEGIN "
                "INSERT OR REPLACE INTO changelog(tbl,key) VALUES(8,NEW.id); END;"),
            kOk);
  for (const ReplicaRecord& r : ring) {
    std::string sql = "INSERT INTO replica(partition,server,type,state,number) VALUES(" +
                      std::to_string(r.partition) + "," + std::to_string(r.server) + "," +
                      std::to_string(r.type) + "," + std::to_string(r.state) + "," +
                      std::to_string(r.number) + ")";
    ASSERT_EQ(db.execScript(sql.c_str()), kOk);
  }
  uint32_t replicaAttr = Attr(0, u"Replica");
  ASSERT_EQ(db.execScript(("DELETE FROM value WHERE attr=" + std::to_string(replicaAttr) +
                           "; DELETE FROM meta WHERE key='server';"
                           " UPDATE meta SET value=1 WHERE key='format';")
                              .c_str()),
            kOk);
}

void SyncTest::ExpectSameRing(Store& s, const std::vector<ReplicaRecord>& before) {
  EXPECT_EQ(s.localServer(), seeded_.server);
  std::vector<ReplicaRecord> after;
  ASSERT_EQ(Partitions(s).replicas(part_, &after), kOk);
  ASSERT_EQ(after.size(), before.size());
  for (size_t i = 0; i < after.size(); ++i) {
    EXPECT_EQ(after[i].server, before[i].server);
    EXPECT_EQ(after[i].type, before[i].type);
    EXPECT_EQ(after[i].number, before[i].number);
  }
  EXPECT_EQ(after[0].remoteId, seeded_.treeRoot);
  // The table is gone and its change-log rows with it.
  detail::Stmt q(s.db(), "SELECT (SELECT count(*) FROM sqlite_master WHERE name='replica'),"
                         "(SELECT count(*) FROM changelog WHERE tbl=8), "
                         "(SELECT value FROM meta WHERE key='format')");
  ASSERT_EQ(q.step(), 1);
  EXPECT_EQ(q.i64(0), 0);
  EXPECT_EQ(q.i64(1), 0);
  EXPECT_EQ(q.i64(2), detail::kFormatVersion);
}

// The tree's key goes with the root to every replica; a replica that drew
// a key of its own (opened in the new format before the first sync reached
// it) and the others end with the newest pair, ID and secret together.
TEST_F(SyncTest, TheTreeKeyReachesEveryReplicaAndTheNewestPairStays) {
  const std::u16string root = u"T=TULVANE_TREE";
  auto key = [&](int i) {
    TreeKey k;
    EXPECT_EQ(ReadTreeKey(S(i), Id(i, root), &k), kOk) << i;
    return std::make_pair(k.id, k.secret);
  };
  const auto first = key(0);
  EXPECT_EQ(key(1), first);
  EXPECT_EQ(key(2), first);

  Tick(1, 10);
  for (const char16_t* attr : {kTreeIdAttribute, kTreeSecretAttribute})
    ASSERT_EQ(Values(S(1)).purgeAttribute(Id(1, root), Attr(1, attr)), kOk);
  ASSERT_EQ(AddTreeKey(S(1), Id(1, root)), kOk);
  const auto drawn = key(1);
  ASSERT_NE(drawn.first, first.first);
  ASSERT_NE(drawn.second, first.second);
  Sync(1, 0);
  Sync(0, 2);
  Sync(0, 1);
  for (int i = 0; i < 3; ++i) EXPECT_EQ(key(i), drawn) << i;
}

TEST_F(SyncTest, AnOldFormatStoreOpensWithTheSameRing) {
  std::vector<ReplicaRecord> before;
  ASSERT_EQ(Partitions(A()).replicas(part_, &before), kOk);
  Downgrade();
  Open(0, false);
  ExpectSameRing(A(), before);
}

TEST_F(SyncTest, AnOldFormatSetRestoredFromAStreamGetsTheSameRing) {
  std::vector<ReplicaRecord> before;
  ASSERT_EQ(Partitions(A()).replicas(part_, &before), kOk);
  Downgrade();
  servers_[0].store.reset();
  std::string bytes;
  {
    std::ifstream in(servers_[0].dir->setFile("AXD"), std::ios::binary);
    bytes.assign(std::istreambuf_iterator<char>(in), {});
  }
  ASSERT_FALSE(bytes.empty());
  std::unique_ptr<StagedSet> stage;
  ASSERT_EQ(StagedSet::create(*servers_[0].dir, &stage), kOk);
  ASSERT_EQ(stage->write(bytes.data(), bytes.size()), kOk);
  int found = -1;
  ASSERT_EQ(stage->verify([](const Problem&) { return 0; }, &found), kOk);
  EXPECT_EQ(found, 0);
  ASSERT_EQ(stage->install("AXT"), kOk);
  std::unique_ptr<Store> restored;
  ASSERT_EQ(Store::open(*servers_[0].dir, "AXT", StoreOptions{}, &restored), kOk);
  ExpectSameRing(*restored, before);
}

// A holder of a subordinate reference sends nothing of the partition, so
// its own ring value comes back with a sync into it: C's value, made a
// subordinate reference on C (as the destroy of its replica leaves it),
// replaces A's older present copy, with C's stamp, so it travels on from
// A; C is only read. Nothing comes back when C's value is of a replica
// (its own syncs carry it), when A's copy is the newer or removed, or when
// A's side refuses it.
struct OwnValueCase {
  const char* what;
  uint32_t ownType;
  bool aNewer, aRemoved, refused;
  bool carried;
};

class OwnRingValue : public SyncTest, public ::testing::WithParamInterface<OwnValueCase> {};

INSTANTIATE_TEST_SUITE_P(
    Cases, OwnRingValue,
    ::testing::Values(OwnValueCase{"subref", kReplicaSubordinate, false, false, false, true},
                      OwnValueCase{"replica", kReplicaReadOnly, false, false, false, false},
                      OwnValueCase{"newerOnA", kReplicaSubordinate, true, false, false, false},
                      OwnValueCase{"removedOnA", kReplicaSubordinate, false, true, false, false},
                      OwnValueCase{"refused", kReplicaSubordinate, false, false, true, false}),
    [](const auto& info) { return std::string(info.param.what); });

TEST_P(OwnRingValue, ComesBackFromASubordinateReferenceAlone) {
  const OwnValueCase& c = GetParam();
  const std::u16string nameC = u"CN=C.O=org.T=TULVANE_TREE";
  const uint32_t cOnA = Id(0, nameC);
  // Every Replica value of a server's root by the server it names: present
  // or not, type, number and stamp.
  auto ring = [&](int i) {
    std::map<uint32_t, std::string> out;
    for (const ValueRecord& v : ValuesOf(i, u"T=TULVANE_TREE", u"Replica")) {
      ReplicaRecord r;
      EXPECT_EQ(DecodeReplica(v.data.data(), v.data.size(), &r), kOk);
      out[r.server] = std::to_string(v.flags & kValuePresent) + "/" + std::to_string(r.type) +
                      "/" + std::to_string(r.number) + "/" + std::to_string(v.mts.order());
    }
    return out;
  };
  if (c.aRemoved) ASSERT_EQ(Partitions(A()).removeReplica(part_, cOnA), kOk);
  Tick(2, 10);
  ASSERT_EQ(Partitions(S(2)).setReplica(
                ReplicaRecord{PartOf(2), S(2).localServer(), c.ownType, 0, 3, 0, {}}),
            kOk);
  if (c.aNewer) {
    Tick(0, 20);
    ASSERT_EQ(Partitions(A()).setReplica(ReplicaRecord{part_, cOnA, 2, 0, 3, 0, {}}), kOk);
  }
  const std::map<uint32_t, std::string> before = ring(0);
  const std::string kept = root_ + "/kept-c";
  ASSERT_EQ(KeepStoreCopy(S(2), kept), kOk);
  int asked = 0;
  auto admit = [&] {
    ++asked;
    return c.refused ? -1 : 0;
  };
  SyncReport report;
  ASSERT_EQ(ReturnOwnRingValue(S(2), PartOf(2), A(), admit, &report), kOk);
  EXPECT_EQ(report.receiverPartition, part_);
  EXPECT_EQ(report.valuesApplied, c.carried ? 1u : 0u);
  EXPECT_EQ(asked, c.carried || c.refused ? 1 : 0);
  std::map<uint32_t, std::string> expected = before;
  if (c.carried) expected[cOnA] = ring(2)[S(2).localServer()];
  EXPECT_EQ(ring(0), expected);
  std::string differences;
  ASSERT_EQ(CompareStoreWithKept(S(2), kept, &differences), kOk);
  EXPECT_EQ(differences, "");
  if (!c.carried) return;
  // On from A as any change of the ring.
  Sync(0, 1);
  EXPECT_EQ(ring(1)[Id(1, nameC)], expected[cOnA]);
}

}  // namespace
}  // namespace treestore::test

namespace treestore::test {
namespace {

// A partition below the root planted on a replica of its parent: the root
// alone, of the sender's name, class and creation stamp, which a sync fills;
// not where the parent is missing, nor twice.
// A planted tree root is whole at once (entry_rules.h), with the values its
// master made: the first sync brings no second copy of any.
TEST_F(SyncTest, APlantedTreeRootIsWholeWithTheValuesOfItsMaster) {
  Server d;
  ASSERT_EQ(DataDir::open(root_ + "/d", true, &d.dir), kOk);
  StoreOptions o;
  o.create = true;
  o.replicaNumber = 4;
  ASSERT_EQ(Store::open(*d.dir, "", o, &d.store), kOk);
  Store& s = *d.store;
  ASSERT_EQ(SeedSchema(s), kOk);
  EntryRecord a;
  ASSERT_EQ(Entries(A()).get(seeded_.treeRoot, &a), kOk);
  uint32_t partition = 0;
  ASSERT_EQ(PlantTreeRootReplica(s, a, &partition), kOk);
  std::vector<std::string> breaks;
  ASSERT_EQ(FindRuleBreaks(s, &breaks), kOk);
  EXPECT_EQ(breaks, std::vector<std::string>{});
  // Its "Object Class" and naming values: the master's, stamps and all.
  uint32_t ocA = 0, ocD = 0, root = 0;
  ASSERT_EQ(Schema(A()).findByNickname(kNicknameObjectClass, &ocA), kOk);
  ASSERT_EQ(Schema(s).findByNickname(kNicknameObjectClass, &ocD), kOk);
  ASSERT_EQ(Entries(s).resolve(u"T=TULVANE_TREE", &root), kOk);
  auto ruleValues = [](Store& store, uint32_t entry, uint32_t oc) {
    std::vector<std::string> out;
    Values values(store);
    ValueRecord v;
    int st = values.first(entry, &v);
    while (st == kOk) {
      if (v.attr == oc || (v.flags & kValueNaming)) {
        EntryRecord def;
        Entries(store).get(v.attr, &def);
        std::string line(def.rdn.begin(), def.rdn.end());
        line += " " + std::to_string(v.flags) + " " + std::to_string(v.cts.order()) + " " +
                std::to_string(v.mts.order()) + " " + std::to_string(v.data.size());
        if (v.attr == oc && v.data.size() == 4) {
          uint32_t cls = 0;
          DecodeU32(v.data.data(), v.data.size(), &cls);
          Entries(store).get(cls, &def);
          line += " " + std::string(def.rdn.begin(), def.rdn.end());
        }
        out.push_back(line);
      }
      st = values.next(v, &v);
      if (st == kNoSuchValue) st = values.nextAttribute(v, &v);
    }
    std::sort(out.begin(), out.end());
    return out;
  };
  const std::vector<std::string> planted = ruleValues(s, root, ocD);
  EXPECT_EQ(planted, ruleValues(A(), seeded_.treeRoot, ocA));
  SyncReport r;
  ASSERT_EQ(SyncPartition(A(), part_, s, &r), kOk);
  EXPECT_EQ(ruleValues(s, root, ocD), planted);
  std::string differences;
  EXPECT_EQ(ComparePartitionCopies(A(), part_, s, partition, &differences), kOk);
  EXPECT_EQ(differences, "");
}

TEST_F(SyncTest, APlantedReplicaOfAChildPartitionIsFilledByASync) {
  PartitionRecord east;
  EntryRecord root;
  ASSERT_NO_FATAL_FAILURE(AddEast(&east, &root));
  uint32_t clerk = AddOn(A(), root.id, u"CN=clerk", u"User");
  PartitionRecord deep;
  ASSERT_EQ(Partitions(A()).insert(&deep), kOk);
  EntryRecord deepRoot = root;
  deepRoot.id = 0;
  deepRoot.rdn = u"OU=Deep";
  deepRoot.partition = deep.id;
  deepRoot.cts = TimeStamp{};
  deepRoot.mts = TimeStamp{};
  ASSERT_EQ(Entries(A()).insertChild(root.id, &deepRoot), kOk);
  ASSERT_EQ(Partitions(A()).get(deep.id, &deep), kOk);
  deep.root = deepRoot.id;
  ASSERT_EQ(Partitions(A()).update(deep), kOk);

  uint32_t planted = 0;
  ASSERT_EQ(PlantReplica(A(), east.id, S(1), 1, &planted), kOk);
  PartitionRecord p;
  ASSERT_EQ(Partitions(S(1)).get(planted, &p), kOk);
  EXPECT_EQ(p.type, 1u);
  EntryRecord mine, theirs;
  ASSERT_EQ(Entries(S(1)).get(p.root, &mine), kOk);
  ASSERT_EQ(Entries(A()).get(root.id, &theirs), kOk);
  EXPECT_EQ(mine.rdn, theirs.rdn);
  EXPECT_EQ(mine.cts, theirs.cts);
  EXPECT_EQ(mine.partition, planted);
  EXPECT_NE(mine.flags & kEntryPartitionRoot, 0u);
  uint32_t matched = 0;
  ASSERT_EQ(MatchPartition(A(), east.id, S(1), &matched), kOk);
  EXPECT_EQ(matched, planted);
  EXPECT_EQ(Sync(0, 1, east.id).entriesApplied, 1u);  // the clerk
  EntryRecord copy;
  ASSERT_EQ(Entries(S(1)).get(Id(1, u"CN=clerk.OU=East.O=org.T=TULVANE_TREE"), &copy), kOk);
  EXPECT_EQ(copy.partition, planted);
  EntryRecord original;
  ASSERT_EQ(Entries(A()).get(clerk, &original), kOk);
  EXPECT_EQ(copy.cts, original.cts);

  struct Case {
    const char* what;
    uint32_t partition;
    int receiver;
    int code;
  } cases[] = {
      {"twice", east.id, 1, kEntryExists},
      {"parent missing", deep.id, 2, kNoSuchParent},
      {"no such partition", 999, 2, kNoSuchPartition},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.what);
    uint32_t out = 0;
    EXPECT_EQ(PlantReplica(A(), k.partition, S(k.receiver), 2, &out), k.code);
    EXPECT_EQ(out, 0u);
  }
  EXPECT_EQ(MatchPartition(A(), deep.id, S(2), &matched), kNoSuchPartition);
}

// A subordinate reference's holder gets the ring and nothing else: not the
// entries below the root, not the other values of the root, not a vector;
// its own value stays as its own operations left it; a new master reaches it.
TEST_F(SyncTest, ASubordinateReferenceGetsTheRingAlone) {
  PartitionRecord east;
  EntryRecord root;
  ASSERT_NO_FATAL_FAILURE(AddEast(&east, &root));
  AddOn(A(), root.id, u"CN=clerk", u"User");
  AddDescription(0, u"OU=East.O=org.T=TULVANE_TREE", u"held by its replicas");
  const uint32_t a = Id(0, u"CN=A.O=org.T=TULVANE_TREE"),
                 b = Id(0, u"CN=B.O=org.T=TULVANE_TREE"),
                 c = Id(0, u"CN=C.O=org.T=TULVANE_TREE");
  ASSERT_EQ(Partitions(A()).setReplica(ReplicaRecord{east.id, a, 0, 0, 1, root.id, {}}), kOk);
  ASSERT_EQ(Partitions(A()).setReplica(ReplicaRecord{east.id, b, 1, 0, 2, 0, {}}), kOk);
  ASSERT_EQ(Partitions(A()).setReplica(ReplicaRecord{east.id, c, 3, 0, 3, 0, {}}), kOk);
  uint32_t planted = 0;
  ASSERT_EQ(PlantReplica(A(), east.id, S(2), 3, &planted), kOk);
  // C's own value says what its own operations left it: a state of its own.
  ASSERT_EQ(Partitions(S(2)).setReplica(
                ReplicaRecord{planted, S(2).localServer(), 3, 6, 3, 0, {}}),
            kOk);
  Tick(0, 10);  // A's copy of C's value is the newer
  ASSERT_EQ(Partitions(A()).setReplica(ReplicaRecord{east.id, c, 3, 0, 3, 0, {}}), kOk);

  auto ringOfC = [&] {
    std::map<std::u16string, ReplicaRecord> out;
    std::vector<ReplicaRecord> ring;
    EXPECT_EQ(Partitions(S(2)).replicas(planted, &ring), kOk);
    for (const ReplicaRecord& r : ring) {
      std::u16string name;
      EXPECT_EQ(Entries(S(2)).distinguishedName(r.server, &name), kOk);
      out[name] = r;
    }
    return out;
  };
  const std::u16string nameA = u"CN=A.O=org.T=TULVANE_TREE", nameB = u"CN=B.O=org.T=TULVANE_TREE",
                       nameC = u"CN=C.O=org.T=TULVANE_TREE";
  SyncReport report = Sync(0, 2, east.id);
  EXPECT_EQ(report.entriesApplied, 0u);
  std::map<std::u16string, ReplicaRecord> ring = ringOfC();
  ASSERT_EQ(ring.size(), 3u);
  EXPECT_EQ(ring[nameA].type, 0u);
  EXPECT_EQ(ring[nameA].remoteId, root.id);
  EXPECT_EQ(ring[nameB].type, 1u);
  EXPECT_EQ(ring[nameC].state, 6u);
  uint32_t clerk = 0;
  EXPECT_EQ(Entries(S(2)).resolve(u"CN=clerk.OU=East.O=org.T=TULVANE_TREE", &clerk),
            kNoSuchEntry);
  EXPECT_TRUE(ValuesOf(2, u"OU=East.O=org.T=TULVANE_TREE", u"Description").empty());
  SyncVector vector;
  ASSERT_EQ(ReadSyncVector(S(2), planted, &vector), kOk);
  EXPECT_TRUE(vector.empty());
  PartitionRecord p;
  ASSERT_EQ(Partitions(S(2)).get(planted, &p), kOk);
  EXPECT_EQ(p.type, 3u);

  // B becomes the master: the next sync carries the change.
  Tick(0, 10);
  ASSERT_EQ(Partitions(A()).setReplica(ReplicaRecord{east.id, a, 1, 0, 1, root.id, {}}), kOk);
  ASSERT_EQ(Partitions(A()).setReplica(ReplicaRecord{east.id, b, 0, 0, 2, 0, {}}), kOk);
  Sync(0, 2, east.id);
  ring = ringOfC();
  EXPECT_EQ(ring[nameA].type, 1u);
  EXPECT_EQ(ring[nameB].type, 0u);
  EXPECT_EQ(ring[nameC].state, 6u);
  // The root's stamp follows its ring, as on the server that wrote it.
  const std::u16string east16 = u"OU=East.O=org.T=TULVANE_TREE";
  EntryRecord held;
  ASSERT_EQ(Entries(S(2)).get(Id(2, east16), &held), kOk);
  uint64_t newest = 0;
  for (const ValueRecord& v : ValuesOf(2, east16, u"Replica")) newest = std::max(newest, v.mts.order());
  EXPECT_GE(held.mts.order(), newest);
}

}  // namespace
}  // namespace treestore::test
