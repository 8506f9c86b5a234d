// Planted faults on the local server of the sample network, each seen by
// the reads the repair tools make through the agent's tables: absent before
// the damage, present after it, one kind per target so that they do not mix.
#include <gtest/gtest.h>

#include <ctime>
#include <algorithm>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "fixture.h"
#include "sample_copy.h"
#include "registry.h"
#include "tree/agent.h"
#include "tree/cia.h"
#include "treestore/datadir.h"
#include "treestore/entries.h"
#include "treestore/partitions.h"
#include "treestore/ring.h"
#include "treestore/schema.h"
#include "treestore/status.h"
#include "treestore/store.h"
#include "treestore/syntax.h"
#include "treestore/values.h"

namespace {

using treestore::DataDir;
using treestore::EncodeString;
using treestore::EncodeU32;
using treestore::Entries;
using treestore::kOk;
using treestore::kSynCIString;
using treestore::kValuePresent;
using treestore::PartitionRecord;
using treestore::Partitions;
using treestore::ReplicaRecord;
using treestore::Schema;
using treestore::Store;
using treestore::StoreOptions;
using treestore::ValueRecord;

// Names run from the leaf to the root, so a longer name is built by putting its own part before
// its parent's. The three constants depend on one another and must stay in this order, as they are
// initialized in the order of definition.
const std::string kT0 = "T=" TREE_SAMPLE_T0;
const std::string kOrg = "O=Org." + kT0;
const std::string kRoles = "CN=Tulvane Roles." + kOrg;

std::string Task(const char* name) { return std::string("CN=") + name + "." + kRoles; }
// Widens byte by byte, which is right for ASCII names alone.
std::u16string U16(const std::string& s) { return std::u16string(s.begin(), s.end()); }

// A handle for the agent's tables, set to a store handle of 0 from the start. The helpers below
// free a Rec even where the call that would have filled it failed or was skipped, so it must not
// hold random bytes.
struct Rec : CIAHandle {
  Rec() {
    kind = CIA_KIND_STORE;
    handle = 0;
  }
};

// One value copied out of the agent, usable after its handle is freed.
struct ValueRead {
  uint32_t flags;
  TIMESTAMP mts;
  std::vector<uint8_t> data;
};

// Opens the sample network with A as the local server. The agent's tables read the store of
// whichever server is local, while names and schema IDs are looked up by opening a server's data
// directory directly: /a for A, /net/b and /net/c for the others. Tests plant damage by server
// handle and look for it through the tables.
class DamageTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string local = dir_.path() + "/a", others = dir_.path() + "/net";
    // The network comes first, since the agent opens on its local server, and the login needs the
    // open agent. TearDown undoes the three in reverse.
    ASSERT_EQ(OpenSampleCopy(SampleTestConfig(local, others), &net_), DS_OK);
    ASSERT_EQ(DDSOpenLocalAgent(), DS_OK);
    ASSERT_EQ(DDSLoginCIA(0xDA3A, 85, &module_, &version_, &cia_), DS_OK);
    // IDs as A's store has them, read before any damage.
    std::unique_ptr<DataDir> dir;
    // Declared after the directory it is opened on, so it is destroyed before it. The other
    // helpers keep the same order.
    std::unique_ptr<Store> s;
    ASSERT_EQ(DataDir::open(local, false, &dir), kOk);
    ASSERT_EQ(Store::open(*dir, "", StoreOptions{}, &s), kOk);
    Schema schema(*s);
    // Pairs a name with the member that receives its ID. The first element fixes the pair type for
    // the whole list. The false passed to findByName asks for an attribute; true asks for a class.
    for (auto [name, id] : {std::pair{u"CN", &cn_}, {u"Group Membership", &membership_},
                            {u"ACL", &acl_}, {u"Obituary", &obituary_},
                            {u"Network Address", &address_}, {u"Replica", &replica_}})
      ASSERT_EQ(schema.findByName(false, name, id), kOk);
    top_ = s->topId();
  }
  void TearDown() override {
    // Null when the login failed or when MakeLocal stopped halfway. The logout goes through the
    // agent's table, so it must come before the agent closes.
    if (cia_) cia_->logout(&module_);
    DDSCloseLocalAgent();
    TreeNetworkCloseSample(&net_);
  }

  // The three accessors go through cia_ at every call and keep no pointer, because MakeLocal
  // replaces the table.
  const CIAEntryTable& E() const { return *cia_->store->entry; }
  const CIAValueTable& V() const { return *cia_->store->value; }
  const CIAPartitionTable& P() const { return *cia_->store->partition; }

  // A's entry ID of a name, read through a store connection of the test.
  uint32_t Id(const std::string& dn) {
    // Opened anew at each call and on A's directory, whichever server is local. The ID therefore
    // belongs to A's store and must not be used while the agent reads another server.
    std::unique_ptr<DataDir> dir;
    std::unique_ptr<Store> s;
    EXPECT_EQ(DataDir::open(dir_.path() + "/a", false, &dir), kOk);
    EXPECT_EQ(Store::open(*dir, "", StoreOptions{}, &s), kOk);
    uint32_t id = 0;
    EXPECT_EQ(Entries(*s).resolve(U16(dn), &id), kOk) << dn;
    return id;
  }
  // Finds the partition by its root entry, so it has to be asked before damage that makes the
  // partition record point elsewhere.
  uint32_t PartitionOf(uint32_t root) {
    std::unique_ptr<DataDir> dir;
    std::unique_ptr<Store> s;
    EXPECT_EQ(DataDir::open(dir_.path() + "/a", false, &dir), kOk);
    EXPECT_EQ(Store::open(*dir, "", StoreOptions{}, &s), kOk);
    PartitionRecord p;
    EXPECT_EQ(Partitions(*s).byRoot(root, &p), kOk);
    return p.id;
  }

  // Reads under a shared hold of the agent lock.
  template <typename F>
  auto Shared(F&& f) {
    // The result is kept in a variable so that the hold ends before it is returned. For that
    // reason f must return a value: a lambda without one does not compile here.
    EXPECT_EQ(cia_->beginLock(CIA_LOCK_SHARED, 0, 0), 0);
    auto out = f();
    EXPECT_EQ(cia_->endLock(), 0);
    return out;
  }
  // Whether the ID opens a record. The tests ask this of entries and also of class and attribute
  // IDs, which open through the same table. The handle is freed on both outcomes.
  bool Usable(uint32_t id) {
    Rec e;
    int st = E().use(&e, id);
    E().free(&e);
    return st == 0;
  }
  // Every value of one attribute of the entry (none: empty).
  std::vector<ValueRead> Values(uint32_t entry, uint32_t attr) {
    // An entry that does not open and an entry without the attribute both give an empty list. A
    // check for emptiness thus cannot tell them apart.
    std::vector<ValueRead> out;
    Rec e, v;
    if (E().use(&e, entry) == 0 && E().getAttributeOf(&e, &v, attr) == 0) {
      do {
        // The data vector gets the value's size here, before getData fills it.
        ValueRead r{V().flags(&v), V().mts(&v), std::vector<uint8_t>(V().size(&v))};
        unsigned long got = 0;
        EXPECT_EQ(V().getData(&v, r.data.size(), &got, r.data.data()), 0);
        out.push_back(std::move(r));
      } while (V().next(&v) == 0);
    }
    V().free(&v);
    E().free(&e);
    return out;
  }
  // Every value of the entry, attribute by attribute.
  void EachValue(uint32_t entry, const std::function<void(CIAHandle*)>& f) {
    Rec e, v;
    EXPECT_EQ(E().use(&e, entry), 0);
    // Two nested walks in one loop: next steps through the values of an attribute, and when it
    // fails nextAttribute moves on to the following attribute. The loop ends when that fails too.
    // The callback gets the walking handle itself, so it may read it but must not move or free it.
    for (int st = E().getAttribute(&e, &v); st == 0;) {
      f(&v);
      if ((st = V().next(&v)) != 0) st = E().nextAttribute(&e, &v);
    }
    V().free(&v);
    E().free(&e);
  }
  // Uses A's attribute ID. While another server is local, the overload below has to be given that
  // store's own ID.
  std::vector<ReplicaRecord> Ring(uint32_t root) { return Ring(root, replica_); }
  std::vector<ReplicaRecord> Ring(uint32_t root, uint32_t replicaAttr) {
    std::vector<ReplicaRecord> ring;
    // Values not marked present and values that do not decode are left out, so the result can be
    // shorter than the attribute's list of values.
    for (const ValueRead& v : Values(root, replicaAttr)) {
      ReplicaRecord r;
      if ((v.flags & kValuePresent) && DecodeReplica(v.data.data(), v.data.size(), &r) == kOk)
        ring.push_back(r);
    }
    return ring;
  }
  // Whether the ring value's server holds an entry of that remote ID with
  // the root's name, read on that server's own store.
  bool RemoteHoldsRoot(const ReplicaRecord& r, const std::string& rootName) {
    // A negative answer means that no server of the network matches the referral; there is then no
    // store to look into, and the answer is no.
    int32_t server = dirclient::ServerForReferral(r.referral.data());
    if (server < 0) return false;
    std::string path = server == net_.a   ? dir_.path() + "/a"
                       : server == net_.b ? dir_.path() + "/net/b"
                                          : dir_.path() + "/net/c";
    std::unique_ptr<DataDir> dir;
    std::unique_ptr<Store> s;
    EXPECT_EQ(DataDir::open(path, false, &dir), kOk);
    EXPECT_EQ(Store::open(*dir, "", StoreOptions{}, &s), kOk);
    std::u16string dn;
    // An ID that names no entry and an entry with another name both count as not holding the root.
    // The names are compared exactly, case included.
    return Entries(*s).distinguishedName(r.remoteId, &dn) == kOk && dn == U16(rootName);
  }

  // Every handle other than A's and B's is taken as C's, so callers must pass a server of the
  // network.
  std::string PathOf(int32_t server) const {
    return server == net_.a ? dir_.path() + "/a"
           : server == net_.b ? dir_.path() + "/net/b"
                              : dir_.path() + "/net/c";
  }
  // A read-only look at a server's store as it is now.
  struct Look {
    // Declared before the store so that it is destroyed after it. Moving a Look moves the
    // pointers, not the directory object, so the store's directory stays where it was.
    std::unique_ptr<DataDir> dir;
    std::unique_ptr<Store> s;
  };
  Look LookAt(int32_t server) {
    Look l;
    EXPECT_EQ(DataDir::open(PathOf(server), false, &l.dir), kOk);
    // Read-only, because the server may have the same store open.
    StoreOptions o;
    o.readOnly = true;
    EXPECT_EQ(Store::open(*l.dir, "", o, &l.s), kOk);
    return l;
  }
  // Makes the server the local one, so that the agent reads its store.
  void MakeLocal(int32_t server) {
    // The login belongs to the agent about to close, so it ends first. The pointer is cleared
    // before the assertions: if one of them leaves the function, TearDown does not log out a
    // second time.
    if (cia_) cia_->logout(&module_);
    cia_ = nullptr;
    // The agent is closed before the local server changes and opened after, so that it opens on
    // the new server's store.
    ASSERT_EQ(DDSCloseLocalAgent(), DS_OK);
    ASSERT_EQ(TreeServerSetLocal(server), DS_OK);
    ASSERT_EQ(DDSOpenLocalAgent(), DS_OK);
    ASSERT_EQ(DDSLoginCIA(0xDA3A, 85, &module_, &version_, &cia_), DS_OK);
  }

  TempDir dir_;
  // Holds no valid handles until SetUp has opened the network. TearDown also runs after a failed
  // SetUp and then passes these values on.
  TreeSampleNetwork net_{-1, -1, -1, -1, -1, -1, 0};
  int module_ = 0;
  uint32_t version_ = 0;
  CIAStructure* cia_ = nullptr;
  // IDs in A's schema. The test that visits B looks its IDs up again for that server.
  uint32_t cn_ = 0, membership_ = 0, acl_ = 0, obituary_ = 0, address_ = 0, replica_ = 0;
  uint32_t top_ = 0;
};

// All faults are looked for first, then all are planted, then all are looked for again. A target
// that is already faulty fails the first pass, and damage that hides other damage fails the last.
TEST_F(DamageTest, EachKindIsSeenByTheAgentReadsOfItsTarget) {
  const uint32_t now = uint32_t(std::time(nullptr));
  struct Case {
    uint32_t kind;
    std::string target;
    // The last argument of TreeServerDamage; null where the kind is planted without one.
    const char* other;
    // Whether the fault shows, given the target's ID (read under a shared hold).
    std::function<bool(uint32_t)> seen;
  };
  // Opens the entry, hands the handle to field and frees it. The result is a copy, so it stays
  // usable after the free.
  auto entryField = [this](uint32_t id, auto field) {
    Rec e;
    EXPECT_EQ(E().use(&e, id), 0);
    auto v = field(&e);
    E().free(&e);
    return v;
  };
  // Compares encoded bytes, so the text must match exactly, case included.
  auto hasNamingValue = [this](uint32_t id, const std::u16string& text) {
    std::vector<uint8_t> want = EncodeString(text);
    for (const ValueRead& v : Values(id, cn_))
      if (v.data == want) return true;
    return false;
  };
  const std::string root = kT0;
  // Taken before the damage: the PARTITION_RECORD row spoils the link from the partition to its
  // root, and the partition could no longer be found by that root.
  const uint32_t sales = PartitionOf(Id("OU=Sales." + kOrg));
  std::vector<Case> cases = {
      {TREE_DAMAGE_FUTURE_STAMP, "CN=C." + kOrg, nullptr,
       [&](uint32_t id) {
         // The entry's own stamp and that of its first CN value must both lie more than a day
         // (86400 seconds) ahead, so a small difference between clocks does not count.
         TIMESTAMP m = entryField(id, [&](CIAHandle* e) { return E().mts(e); });
         std::vector<ValueRead> cn = Values(id, cn_);
         return m.seconds > now + 86400 && !cn.empty() && cn[0].mts.seconds > now + 86400;
       }},
      {TREE_DAMAGE_BAD_CLASS, Task("Sync Repair"), nullptr,
       [&](uint32_t id) {
         // The entry still opens and gives a class ID, but that ID opens no record.
         return !Usable(entryField(id, [&](CIAHandle* e) { return E().classID(e); }));
       }},
      {TREE_DAMAGE_BAD_CONTAINMENT, Task("Server Repair"), nullptr,
       [&](uint32_t id) {
         uint32_t cls = entryField(id, [&](CIAHandle* e) { return E().classID(e); });
         uint32_t parent = entryField(id, [&](CIAHandle* e) { return E().parentID(e); });
         uint32_t parentClass = entryField(parent, [&](CIAHandle* e) { return E().classID(e); });
         // The class is asked for under its parent's class; any nonzero answer means that the pair
         // is not allowed.
         return cia_->checkContainment(cls, parentClass) != 0;
       }},
      {TREE_DAMAGE_NO_MANDATORY, "CN=user." + kOrg, nullptr,
       [&](uint32_t id) { return Values(id, cn_).empty(); }},
      {TREE_DAMAGE_NO_NAMING_VALUE, "CN=Tulvane Operators." + kOrg, nullptr,
       [&](uint32_t id) { return !hasNamingValue(id, u"Tulvane Operators"); }},
      {TREE_DAMAGE_ORPHAN, Task("Schema Maintenance"), nullptr,
       [&](uint32_t id) {
         // The entry keeps a parent ID that opens nothing. This is why its own ID is looked up
         // before the damage and not by name afterwards.
         return !Usable(entryField(id, [&](CIAHandle* e) { return E().parentID(e); }));
       }},
      {TREE_DAMAGE_SECOND_ROOT, Task("ServiceManager"), nullptr,
       [&](uint32_t id) {
         // The entry has the same parent ID as the top entry, so it stands beside the top instead
         // of below it.
         return entryField(id, [&](CIAHandle* e) { return E().parentID(e); }) ==
                entryField(top_, [&](CIAHandle* e) { return E().parentID(e); });
       }},
      {TREE_DAMAGE_EMPTY_NAME, Task("Backup"), nullptr,
       [&](uint32_t id) {
         unsigned short buf[64] = {};
         Rec e;
         EXPECT_EQ(E().use(&e, id), 0);
         EXPECT_EQ(E().rdn(&e, buf, 64), 0);
         E().free(&e);
         // The type prefix is there and the text ends directly after it: unit 3, just past "CN=",
         // is the terminator.
         return std::u16string(buf, buf + 3) == u"CN=" && buf[3] == 0;
       }},
      {TREE_DAMAGE_DAMAGED_VALUE, "O=Depot." + kT0, nullptr,
       [&](uint32_t id) {
         Rec e, v;
         EXPECT_EQ(E().use(&e, id), 0);
         EXPECT_EQ(E().getAttribute(&e, &v), 0);
         // Looks at the first value of the entry's first attribute; the damage must reach at least
         // that one.
         bool damaged = (V().flags(&v) & 0x800000) != 0;
         V().free(&v);
         E().free(&e);
         return damaged;
       }},
      {TREE_DAMAGE_BAD_SYNTAX, "CN=D." + kOrg, nullptr,
       [&](uint32_t id) {
         // The exact code is required. Another error from validateValue would mean that something
         // else is wrong with the value.
         for (const ValueRead& v : Values(id, cn_))
           if (cia_->validateValue(0, kSynCIString, 0, 0, v.data.size(), v.data.data()) == -613)
             return true;
         return false;
       }},
      {TREE_DAMAGE_DANGLING_REFERENCE, Task("Backup Configuration"), nullptr,
       [&](uint32_t id) {
         for (const ValueRead& v : Values(id, membership_)) {
           unsigned count = 0;
           unsigned* ids = nullptr;
           EXPECT_EQ(cia_->listValueIDs(membership_, v.data.size(), v.data.data(), &count, &ids),
                     0);
           // The count is tested before ids[0] is read. The verdict is taken before the list is
           // freed, because the agent allocated the list and it has to go back on every path.
           bool dangling = count == 1 && !Usable(ids[0]);
           cia_->freeAgentMemory(ids);
           if (dangling) return true;
         }
         return false;
       }},
      {TREE_DAMAGE_UNINDEXED_REFERENCE, Task("BackupRestoreCancel"), nullptr,
       [&](uint32_t id) {
         // The value names the parent, but the parent's list of entries referring to it lacks this
         // one. Both halves are needed: without the value, the missing index entry would be
         // correct.
         uint32_t parent = entryField(id, [&](CIAHandle* e) { return E().parentID(e); });
         bool named = false;
         for (const ValueRead& v : Values(id, membership_))
           named = named || v.data == EncodeU32(parent);
         // The parent lists no reference from the entry.
         Rec e, v;
         EXPECT_EQ(E().use(&e, parent), 0);
         bool indexed = false;
         unsigned from = 0;
         // The calls write the referring entry's ID to from and return nonzero at the end of the
         // list.
         for (int st = E().firstReferenceToMe(&e, &from, true, &v); st == 0;
              st = E().nextReferenceToMe(&e, &from, true, &v))
           indexed = indexed || from == id;
         V().free(&v);
         E().free(&e);
         return named && !indexed;
       }},
      {TREE_DAMAGE_DUPLICATE_ACL, "CN=Tulvane Administrator." + kRoles, nullptr,
       [&](uint32_t id) {
         std::vector<ValueRead> acl = Values(id, acl_);
         // Exactly two values with the same bytes; two different rights for the same trustee would
         // not match.
         return acl.size() == 2 && acl[0].data == acl[1].data;
       }},
      {TREE_DAMAGE_OBITUARY, "CN=Tulvane Operator." + kRoles, nullptr,
       [&](uint32_t id) {
         // The length is tested before the bytes are read, so a short value is skipped and not
         // read past its end.
         for (const ValueRead& v : Values(id, obituary_))
           if ((v.flags & kValuePresent) && v.data.size() > 15 && v.data[0] == 4 &&
               v.data[2] != 4)
             return true;
         return false;
       }},
      {TREE_DAMAGE_OLD_ADDRESS, "CN=B." + kOrg, nullptr,
       [&](uint32_t id) {
         std::vector<ValueRead> a = Values(id, address_);
         // The sum is made in 64 bits so that it cannot wrap. With now at 10000000, the 5184000
         // seconds of 60 days make a stamp of 4815999 old and one of 4816000 not yet old.
         return !a.empty() && uint64_t(a[0].mts.seconds) + 60 * 86400 < now;
       }},
      {TREE_DAMAGE_PARTITION_RECORD, "OU=Sales." + kOrg, nullptr,
       [&](uint32_t) {
         // Goes by the partition ID saved above and ignores the target's ID. The partition record
         // still opens, but the root it names does not.
         Rec p;
         EXPECT_EQ(P().use(&p, sales), 0);
         uint32_t rootId = P().rootID(&p);
         P().free(&p);
         return !Usable(rootId);
       }},
      {TREE_DAMAGE_RING_NO_OWN_VALUE, kOrg, nullptr,
       [&](uint32_t id) {
         // The server's own ID must be missing from the whole ring, so a single match decides.
         for (const ReplicaRecord& r : Ring(id))
           if (r.server == cia_->serverID()) return false;
         return true;
       }},
      {TREE_DAMAGE_RING_ABSENT_SERVER, root, nullptr,
       [&](uint32_t id) {
         // Here the server named by the ring value has no entry in the local store.
         for (const ReplicaRecord& r : Ring(id))
           if (!Usable(r.server)) return true;
         return false;
       }},
      {TREE_DAMAGE_RING_STALE_REMOTE_ID, root, nullptr,
       [&](uint32_t id) {
         // Three ring kinds share the root as target, so this one must not react to the other two:
         // it skips servers without an entry and servers that no one answers for, and then asks
         // the remote store itself.
         for (const ReplicaRecord& r : Ring(id))
           if (Usable(r.server) && dirclient::ServerForReferral(r.referral.data()) >= 0 &&
               !RemoteHoldsRoot(r, root))
             return true;
         return false;
       }},
      {TREE_DAMAGE_RING_EXTRA_SERVER, root, "CN=D.O=Org.T=" TREE_SAMPLE_T0,
       [&](uint32_t id) {
         // A member that no server answers for.
         for (const ReplicaRecord& r : Ring(id))
           if (Usable(r.server) && dirclient::ServerForReferral(r.referral.data()) < 0)
             return true;
         return false;
       }},
  };
  // Kinds count from 1, so the last one's number is also the number of rows. A new kind without a
  // row stops the test here.
  ASSERT_EQ(cases.size(), size_t(TREE_DAMAGE_RING_EXTRA_SERVER));
  std::vector<uint32_t> ids;
  // IDs are taken while all names still resolve. Several kinds spoil the name or the parent that a
  // lookup would need.
  for (const Case& k : cases) ids.push_back(Id(k.target));
  for (size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE("before kind " + std::to_string(cases[i].kind));
    EXPECT_FALSE(Shared([&] { return cases[i].seen(ids[i]); }));
  }
  // Planted only after the whole first pass, as several rows share a target and one row's damage
  // could show in another's check.
  for (const Case& k : cases)
    ASSERT_EQ(TreeServerDamage(net_.a, k.kind, k.target.c_str(), k.other), DS_OK) << k.kind;
  for (size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE("after kind " + std::to_string(cases[i].kind));
    EXPECT_TRUE(Shared([&] { return cases[i].seen(ids[i]); }));
  }
}

// The kinds the ring, partition and object checks look for, planted on B
// (while A is the local server) and on A, each read back through the agent
// with that server local. Schema facts (IDs, class flags) come from a look
// at the server's store.
TEST_F(DamageTest, ReplicaCheckKindsAreSeenOnBAndOnA) {
  const uint32_t now = uint32_t(std::time(nullptr));
  // kMissing is an ID that must open nothing; the predicates that search for it as an attribute or
  // class also check that.
  const uint32_t kDay = 86400, kMissing = 0x00FFFFFE;
  const std::string root = kT0, d = "CN=D." + kOrg;
  // What the predicates need to know of a server's store, gathered before it is damaged.
  struct Facts {
    std::map<std::u16string, uint32_t> attr, cls;
    std::map<uint32_t, uint32_t> classFlags;  // by class ID
    std::map<std::string, uint32_t> ids;      // by full name
    uint32_t top = 0;
    // Throws for an attribute that was not learned. The operator[] used on the other maps would
    // quietly give 0 for such a name.
    uint32_t A(const char16_t* n) const { return attr.at(n); }
  } f;
  auto learn = [&](int32_t server, const std::vector<std::string>& names) {
    // Emptied first, so that no ID of the previous server survives into the next round.
    f = Facts{};
    // Closed again at the end of the lambda, before the server is made local and damaged.
    Look l = LookAt(server);
    Schema schema(*l.s);
    for (const char16_t* n :
         {u"CN", u"Replica", u"Network Address", u"Object Class", u"Public Key", u"Back Link",
          u"ID List", u"Aliased Object Name", u"Inherited ACL", u"Status", u"Member",
          u"Description", u"Reference"})
      EXPECT_EQ(schema.findByName(false, n, &f.attr[n]), kOk);
    for (const char16_t* n : {u"Unknown", u"YCP Server", u"Top"})
      EXPECT_EQ(schema.findByName(true, n, &f.cls[n]), kOk);
    for (const std::string& n : names) {
      uint32_t id = 0;
      EXPECT_EQ(Entries(*l.s).resolve(U16(n), &id), kOk) << n;
      f.ids[n] = id;
      // Keeps the flags of the class that each named entry has before the damage.
      treestore::EntryRecord e;
      treestore::ClassDef c;
      if (Entries(*l.s).get(id, &e) == kOk && schema.readClass(e.classId, &c) == kOk)
        f.classFlags[e.classId] = c.flags;
    }
    // Further classes, as damage may give an entry a class that no target had before. One that is
    // not found is left out without a failure.
    for (const char16_t* n : {u"rbsTask", u"Top", u"Alias", u"Partition", u"User", u"Device"}) {
      uint32_t id;
      treestore::ClassDef c;
      if (schema.findByName(true, n, &id) == kOk && schema.readClass(id, &c) == kOk)
        f.classFlags[id] = c.flags;
    }
    f.top = l.s->topId();
  };
  auto entry = [this](uint32_t id, auto field) {
    Rec e;
    EXPECT_EQ(E().use(&e, id), 0) << id;
    auto v = field(&e);
    E().free(&e);
    return v;
  };
  auto classOf = [&](uint32_t id) { return entry(id, [&](CIAHandle* e) { return E().classID(e); }); };
  auto flagsOf = [&](uint32_t id) { return entry(id, [&](CIAHandle* e) { return E().flags(e); }); };
  auto partitionOf = [&](uint32_t id) {
    return entry(id, [&](CIAHandle* e) { return E().partitionID(e); });
  };
  // Reads four bytes, lowest first. Bytes past the end count as zero, so the two bytes 05 01 give
  // 0x105 and an empty value gives 0.
  auto word = [](const std::vector<uint8_t>& d, size_t at) {
    uint32_t w = 0;
    for (size_t i = 0; i < 4 && at + i < d.size(); ++i) w |= uint32_t(d[at + i]) << (8 * i);
    return w;
  };
  // Takes whole words and drops a remainder: 10 bytes give two words.
  auto words = [&](const std::vector<uint8_t>& d) {
    std::vector<uint32_t> out;
    for (size_t at = 0; at + 4 <= d.size(); at += 4) out.push_back(word(d, at));
    return out;
  };
  // Returns the handle still open; the caller frees it.
  auto rootPartition = [&](uint32_t id) {
    Rec p;
    EXPECT_EQ(P().use(&p, partitionOf(id)), 0);
    return p;
  };
  struct Case {
    uint32_t kind;
    std::string target;
    const char* other;
    std::function<bool(uint32_t)> seen;  // given the target's ID
    // A kind planted first, so that the fault is not there before.
    uint32_t first = 0;
  };
  std::vector<Case> cases = {
      {TREE_DAMAGE_RING_NOT_PRESENT_SERVER, kOrg, d.c_str(),
       [&](uint32_t id) {
         uint32_t server = f.ids[d];
         // The first ring value for D decides: the fault shows when D's entry exists but its flag
         // 1 is clear.
         for (const ReplicaRecord& r : Ring(id, f.A(u"Replica")))
           if (r.server == server) return !(flagsOf(server) & 1u);
         return false;
       }},
      {TREE_DAMAGE_RING_IMPOSTOR, root, d.c_str(),
       [&](uint32_t id) {
         // A ring value that names D while carrying the same referral bytes as C's value. The ring
         // is read once and walked twice to find the pair.
         std::vector<ReplicaRecord> ring = Ring(id, f.A(u"Replica"));
         for (const ReplicaRecord& r : ring)
           if (r.server == f.ids[d])
             for (const ReplicaRecord& c : ring)
               if (c.server == f.ids["CN=C." + kOrg] && c.referral == r.referral) return true;
         return false;
       }},
      {TREE_DAMAGE_RING_TWO_MASTERS, root, nullptr,
       [&](uint32_t id) {
         // A replica of type 0 is a master. Exactly two are required, so a ring with one or three
         // does not match.
         int masters = 0;
         for (const ReplicaRecord& r : Ring(id, f.A(u"Replica"))) masters += r.type == 0;
         return masters == 2;
       }},
      {TREE_DAMAGE_SUBREF_HOLDS_ENTRIES, kOrg, nullptr,
       [&](uint32_t id) {
         Rec p = rootPartition(id);
         unsigned count = 0;
         EXPECT_EQ(P().entryCount(&p, &count), 0);
         // A partition of type 3 that counts more than one entry. The count is fetched before the
         // handle is freed.
         bool seen = P().type(&p) == 3 && count > 1;
         P().free(&p);
         return seen;
       }},
      {TREE_DAMAGE_SUBREF_FLAG, kOrg, nullptr,
       [&](uint32_t id) {
         Rec p = rootPartition(id);
         bool seen = P().type(&p) == 3 && (P().flags(&p) & 1u);
         P().free(&p);
         return seen;
       }},
      {TREE_DAMAGE_RING_OVERSIZE, root, nullptr,
       [&](uint32_t id) {
         // Adds up the data of present values alone; values not marked present take no part in the
         // limit of 1000 bytes.
         size_t bytes = 0;
         for (const ValueRead& v : Values(id, f.A(u"Replica")))
           if (v.flags & kValuePresent) bytes += v.data.size();
         return bytes > 1000;
       }},
      {TREE_DAMAGE_WRONG_ADDRESS, "CN=B." + kOrg, nullptr,
       [&](uint32_t id) {
         // The first address names no server of the network.
         for (const ValueRead& v : Values(id, f.A(u"Network Address")))
           if (v.flags & kValuePresent) {
             // The address value lacks the leading count that a referral has, so the number 1 is
             // put before it as four bytes. The first present address decides; later ones are not
             // looked at.
             std::vector<uint8_t> referral = EncodeU32(1);
             referral.insert(referral.end(), v.data.begin(), v.data.end());
             return dirclient::ServerForReferral(referral.data()) < 0;
           }
         return false;
       }},
      {TREE_DAMAGE_FUTURE_BINDERY, root, nullptr,
       [&](uint32_t) {
         // Goes by partition 3 and ignores the target's ID. Both the partition's last issued stamp
         // and the Object Class stamp of that partition's root entry must lie more than a day
         // ahead.
         Rec p;
         EXPECT_EQ(P().use(&p, 3), 0);
         TIMESTAMP last = P().lastTimeStampIssued(&p);
         uint32_t rootId = P().rootID(&p);
         P().free(&p);
         TIMESTAMP dts = entry(rootId, [&](CIAHandle* e) {
           return E().getAttributeDTS(e, f.A(u"Object Class"));
         });
         return last.seconds > now + kDay && dts.seconds > now + kDay;
       }},
      {TREE_DAMAGE_UNKNOWN_CLASS, Task("Basic Repair"), nullptr,
       [&](uint32_t id) { return classOf(id) == f.cls[u"Unknown"]; }},
      {TREE_DAMAGE_NOT_PRESENT_VALUES, "CN=C." + kOrg, nullptr,
       [&](uint32_t id) {
         Rec e, v;
         EXPECT_EQ(E().use(&e, id), 0);
         // The entry's flag 1 is clear although its first value is marked present. The value is
         // read only if getAttribute succeeded.
         bool seen = !(E().flags(&e) & 1u) && E().getAttribute(&e, &v) == 0 &&
                     (V().flags(&v) & kValuePresent);
         V().free(&v);
         E().free(&e);
         return seen;
       }},
      {TREE_DAMAGE_UNDEFINED_ATTRIBUTE, Task("Server Repair"), nullptr,
       [&](uint32_t id) { return !Values(id, kMissing).empty() && !Usable(kMissing); }},
      {TREE_DAMAGE_SHORT_KEY, Task("Sync Repair"), nullptr,
       [&](uint32_t id) {
         std::vector<ValueRead> key = Values(id, f.A(u"Public Key"));
         // The length is tested first, so that the bytes after it can be read.
         return key.size() == 1 && key[0].data.size() == 27 && key[0].data[0] == 1 &&
                key[0].data[4] == 4;
       }},
      {TREE_DAMAGE_BACK_LINK_NO_SERVER, Task("Replica Repair"), nullptr,
       [&](uint32_t id) {
         for (const ValueRead& v : Values(id, f.A(u"Back Link")))
           if (word(v.data, 0) == 0xFFFFFFFF) return true;
         return false;
       }},
      {TREE_DAMAGE_ILLEGAL_REPLICA, Task("Replica Ring Repair"), nullptr,
       [&](uint32_t id) {
         // The replica number is taken from the entry's own modification stamp.
         return entry(id, [&](CIAHandle* e) { return E().mts(e); }).replicaNum == 1025;
       }},
      {TREE_DAMAGE_BAD_ID_IN_LIST, Task("Schema Maintenance"), nullptr,
       [&](uint32_t id) {
         uint32_t parent = entry(id, [&](CIAHandle* e) { return E().parentID(e); });
         for (const ValueRead& v : Values(id, f.A(u"ID List")))
           if (words(v.data) == std::vector<uint32_t>{parent, kMissing, parent}) return true;
         return false;
       }},
      {TREE_DAMAGE_NAMING_FLAG_INVALID, "CN=user." + kOrg, nullptr,
       [&](uint32_t id) {
         // CN names a user; no other attribute can.
         bool seen = false;
         // Walks all attributes, since the misplaced naming flag may sit on any of them.
         EachValue(id, [&](CIAHandle* v) {
           seen = seen || ((V().flags(v) & 1u) && V().attrID(v) != f.A(u"CN"));
         });
         return seen;
       }},
      {TREE_DAMAGE_ALIAS_CLASS, Task("ServiceManager"), "CN=user.O=Org.T=" TREE_SAMPLE_T0,
       [&](uint32_t id) {
         uint32_t user = f.ids["CN=user." + kOrg];
         std::vector<ValueRead> alias = Values(id, f.A(u"Aliased Object Name"));
         // One alias value that names the user, while the entry's class differs from the user's.
         return alias.size() == 1 && word(alias[0].data, 0) == user &&
                classOf(user) != classOf(id);
       }},
      {TREE_DAMAGE_STALE_MOD_STAMP, "CN=Tulvane Administrator." + kRoles, nullptr,
       [&](uint32_t id) {
         uint32_t newest = 0;
         EachValue(id, [&](CIAHandle* v) {
           if (V().flags(v) & kValuePresent) newest = std::max(newest, V().mts(v).seconds);
         });
         uint32_t mts = entry(id, [&](CIAHandle* e) { return E().mts(e).seconds; });
         // The entry's stamp lies exactly one day behind its newest present value: a newest value
         // at 1000000 needs an entry stamp of 913600. The test for 0 keeps out an entry without
         // present values.
         return newest != 0 && mts + kDay == newest;
       }},
      {TREE_DAMAGE_DUPLICATE_INHERITED_ACL, Task("Backup"), nullptr,
       [&](uint32_t id) {
         // One trustee (the parent) and one reserved attribute, whatever
         // order the words are kept in; the privileges differ.
         uint32_t parent = entry(id, [&](CIAHandle* e) { return E().parentID(e); });
         std::vector<ValueRead> acl = Values(id, f.A(u"Inherited ACL"));
         if (acl.size() != 2 || acl[0].data == acl[1].data) return false;
         for (const ValueRead& v : acl) {
           // Three words are expected, and two of them are accounted for by exactly one match
           // each. The third is then the word in which the two values may differ.
           std::vector<uint32_t> w = words(v.data);
           if (w.size() != 3 || std::count(w.begin(), w.end(), parent) != 1 ||
               std::count(w.begin(), w.end(), 0xFF000005u) != 1)
             return false;
         }
         return true;
       }},
      {TREE_DAMAGE_PARENT_NOT_CONTAINER, kRoles, nullptr,
       [&](uint32_t id) {
         Rec e;
         EXPECT_EQ(E().use(&e, id), 0);
         // An entry with at least one child whose class lacks the container flag. The class is
         // read through a handle of its own, after this one is freed.
         bool children = E().child(&e) == 0;
         E().free(&e);
         return children && !(f.classFlags[classOf(id)] & treestore::kSfContainer);
       }},
      {TREE_DAMAGE_NOT_EFFECTIVE_CLASS, Task("Restore"), nullptr,
       [&](uint32_t id) {
         // Uses find, because operator[] would give flags of 0 for a class that was not learned,
         // and such a class would wrongly count as not effective.
         auto it = f.classFlags.find(classOf(id));
         return it != f.classFlags.end() && !(it->second & treestore::kSfEffective);
       }},
      {TREE_DAMAGE_DISALLOWED_ATTRIBUTE, "CN=admin." + kOrg, nullptr,
       [&](uint32_t id) { return Values(id, f.A(u"Status")).size() == 1; }},
      {TREE_DAMAGE_NO_OBJECT_CLASS, Task("AdvancedRestore"), nullptr,
       [&](uint32_t id) { return Values(id, f.A(u"Object Class")).empty(); },
       TREE_DAMAGE_BASE_CLASS_FLAG},
      {TREE_DAMAGE_DELETED_CLASS_VALUE, Task("Backup Configuration"), nullptr,
       [&](uint32_t id) {
         // The value names a class ID that opens nothing; the entry's own class ID is not asked
         // here.
         for (const ValueRead& v : Values(id, f.A(u"Object Class")))
           if (word(v.data, 0) == kMissing && !Usable(kMissing)) return true;
         return false;
       }},
      {TREE_DAMAGE_BASE_CLASS_FLAG, Task("BackupRestoreCancel"), nullptr,
       [&](uint32_t id) {
         std::vector<ValueRead> oc = Values(id, f.A(u"Object Class"));
         uint32_t cls = classOf(id);
         // Of the two values, the entry's own class comes first and lacks flag 2, while the other
         // class carries it. The order matters, so swapped values do not match.
         return oc.size() == 2 && word(oc[0].data, 0) == cls && !(oc[0].flags & 2u) &&
                word(oc[1].data, 0) != cls && (oc[1].flags & 2u);
       }},
      {TREE_DAMAGE_FOREIGN_PARTITION, "CN=Tulvane Operator." + kRoles, nullptr,
       [&](uint32_t id) {
         uint32_t parent = entry(id, [&](CIAHandle* e) { return E().parentID(e); });
         // An entry lies in another partition than its parent while its flag 4 is clear; with the
         // flag set, the difference does not count.
         return partitionOf(id) != partitionOf(parent) && !(flagsOf(id) & 4u);
       }},
      {TREE_DAMAGE_EXTREF_NOT_PRESENT, "CN=Tulvane Operators." + kOrg, nullptr,
       [&](uint32_t id) {
         // The EXTREF predicates all require partition 2 and then differ in the entry's flags,
         // class or values. A class of 0xFFFFFFFF is excluded here and in the next row, and
         // required in the one after.
         return partitionOf(id) == 2 && !(flagsOf(id) & 1u) && classOf(id) != 0xFFFFFFFF;
       }},
      {TREE_DAMAGE_EXTREF_UNLINKED, "O=Depot." + kT0, nullptr,
       [&](uint32_t id) {
         return partitionOf(id) == 2 && !(flagsOf(id) & 0x20u) && classOf(id) != 0xFFFFFFFF;
       }},
      {TREE_DAMAGE_EXTREF_LINKED_NO_CLASS, Task("Replica Repair"), nullptr,
       [&](uint32_t id) {
         // The reverse of the row above in both points: flag 0x20 is set and the class is
         // 0xFFFFFFFF, so one entry cannot match both.
         return partitionOf(id) == 2 && (flagsOf(id) & 0x20u) && classOf(id) == 0xFFFFFFFF;
       }},
      {TREE_DAMAGE_EXTREF_SERVER_NO_KEY, Task("Server Repair"), nullptr,
       [&](uint32_t id) {
         return partitionOf(id) == 2 && (flagsOf(id) & 0x20u) &&
                classOf(id) == f.cls[u"YCP Server"] && Values(id, f.A(u"Public Key")).empty();
       }},
      {TREE_DAMAGE_EXTREF_EXTRA_VALUE, Task("Schema Maintenance"), nullptr,
       [&](uint32_t id) {
         return partitionOf(id) == 2 && !Values(id, f.A(u"Description")).empty();
       }},
      {TREE_DAMAGE_STALE_REFERENCE, Task("Replica Ring Repair"), nullptr,
       [&](uint32_t id) {
         uint32_t parent = entry(id, [&](CIAHandle* e) { return E().parentID(e); });
         for (const ValueRead& v : Values(id, f.A(u"Reference")))
           if (word(v.data, 0) == parent) return true;
         return false;
       }},
      {TREE_DAMAGE_WRONG_VROOT_CLASS, root, nullptr,
       [&](uint32_t) { return classOf(f.top) == f.cls[u"Unknown"]; }},
      {TREE_DAMAGE_UNBACKED_REFERENCE, Task("Restore"), nullptr,
       [&](uint32_t id) {
         // The parent is listed as referring to the entry ...
         uint32_t parent = entry(id, [&](CIAHandle* e) { return E().parentID(e); });
         Rec e;
         EXPECT_EQ(E().use(&e, id), 0);
         bool listed = false;
         unsigned from = 0;
         // Only the referring IDs matter here, so no value handle is passed.
         for (int st = E().firstReferenceToMe(&e, &from, true, nullptr); st == 0;
              st = E().nextReferenceToMe(&e, &from, true, nullptr))
           listed = listed || from == parent;
         E().free(&e);
         // ... and no value of the parent names it.
         bool named = false;
         // Searches all attributes of the parent, because a reference may come from any of them.
         EachValue(parent, [&](CIAHandle* value) {
           std::vector<uint8_t> data(V().size(value));
           unsigned long got = 0;
           EXPECT_EQ(V().getData(value, data.size(), &got, data.data()), 0);
           unsigned count = 0;
           unsigned* ids = nullptr;
           // An attribute whose values list no IDs gives an error; such a value is passed over,
           // with no list to free.
           if (cia_->listValueIDs(V().attrID(value), data.size(), data.data(), &count, &ids) != 0)
             return;
           named = named || std::count(ids, ids + count, id) > 0;
           cia_->freeAgentMemory(ids);
         });
         // Both halves are needed: a listed reference with a value behind it is in order.
         return listed && !named;
       }},
      // "Top" gone, the task's own class kept with its base-class flag.
      {TREE_DAMAGE_NO_SUPERCLASS_VALUE, Task("Backup"), nullptr,
       [&](uint32_t id) {
         bool top = false, own = false;
         for (const ValueRead& v : Values(id, f.A(u"Object Class"))) {
           // Looks for both facts in one walk. Requiring the entry's own flagged class shows that
           // just the superclass is gone and not the whole attribute.
           top = top || word(v.data, 0) == f.cls[u"Top"];
           own = own || (word(v.data, 0) == classOf(id) && (v.flags & 2u));
         }
         return own && !top;
       }},
  };
  // One row per kind (planted in table order: the flag goes on a record
  // already made a subordinate reference).
  std::vector<uint32_t> kinds;
  for (const Case& k : cases) kinds.push_back(k.kind);
  std::sort(kinds.begin(), kinds.end());
  // After sorting, the kinds must run without gap or repeat from the one after RING_EXTRA_SERVER,
  // where the other table ends. With the check of the last kind below, a new kind without a row
  // stops the test.
  for (size_t i = 0; i < kinds.size(); ++i) ASSERT_EQ(kinds[i], TREE_DAMAGE_RING_EXTRA_SERVER + 1 + i);
  ASSERT_EQ(kinds.back(), uint32_t(TREE_DAMAGE_NO_SUPERCLASS_VALUE));
  // Entries that predicates look up in f.ids without being a row's target. One left out here would
  // be read as ID 0.
  std::vector<std::string> names = {d, "CN=C." + kOrg, "CN=user." + kOrg};
  for (const Case& k : cases) names.push_back(k.target);
  // B goes first. Its damage lies in its own store, so A is still undamaged when its turn comes.
  for (auto [server, label] : {std::pair{net_.b, "B"}, std::pair{net_.a, "A"}}) {
    SCOPED_TRACE(label);
    // Before MakeLocal and before any damage, while the names still resolve.
    learn(server, names);
    MakeLocal(server);
    // Preparatory damage goes in before the first pass. AdvancedRestore gets its Object Class
    // values this way, so that their absence afterwards is the work of the kind under test.
    for (const Case& k : cases)
      if (k.first) ASSERT_EQ(TreeServerDamage(server, k.first, k.target.c_str(), nullptr), DS_OK);
    for (const Case& k : cases) {
      SCOPED_TRACE("before kind " + std::to_string(k.kind));
      EXPECT_FALSE(Shared([&] { return k.seen(f.ids[k.target]); }));
    }
    // Table order counts: SUBREF_FLAG looks for its flag on a partition that SUBREF_HOLDS_ENTRIES
    // has already turned to type 3.
    for (const Case& k : cases)
      ASSERT_EQ(TreeServerDamage(server, k.kind, k.target.c_str(), k.other), DS_OK) << k.kind;
    for (const Case& k : cases) {
      SCOPED_TRACE("kind " + std::to_string(k.kind));
      EXPECT_TRUE(Shared([&] { return k.seen(f.ids[k.target]); }));
    }
  }
}

// The argument `other` as each kind reads it: an attribute chooses the
// values of DAMAGED_VALUE and FUTURE_STAMP; a kind that takes none refuses it.
TEST_F(DamageTest, OtherChoosesTheAttribute) {
  const uint32_t now = uint32_t(std::time(nullptr));
  const std::string user = "CN=user." + kOrg;
  // Two kinds go on one entry but on different attributes, so each attribute must show its own
  // damage and lack the other's.
  ASSERT_EQ(TreeServerDamage(net_.a, TREE_DAMAGE_DAMAGED_VALUE, user.c_str(), "Group Membership"),
            DS_OK);
  ASSERT_EQ(TreeServerDamage(net_.a, TREE_DAMAGE_FUTURE_STAMP, user.c_str(), "CN"), DS_OK);
  // A name that the schema does not know is reported as missing, whereas a kind that takes no
  // attribute answers DS_ERR_BAD_ARGUMENT.
  EXPECT_EQ(TreeServerDamage(net_.a, TREE_DAMAGE_FUTURE_STAMP, user.c_str(), "No Such Attribute"),
            DS_ERR_NO_SUCH_ENTRY);
  EXPECT_EQ(TreeServerDamage(net_.a, TREE_DAMAGE_ORPHAN, user.c_str(), "CN"),
            DS_ERR_BAD_ARGUMENT);
  uint32_t id = Id(user);
  // The checks run inside the lambda; it returns 0 because Shared needs a value to hand back.
  Shared([&] {
    for (const ValueRead& v : Values(id, membership_))
      EXPECT_NE(v.flags & 0x800000, 0u);
    for (const ValueRead& v : Values(id, cn_)) {
      EXPECT_EQ(v.flags & 0x800000, 0u);
      // The damage moves the stamp far enough ahead that the membership values, stamped in the
      // normal way, stay below the same limit.
      EXPECT_GT(v.mts.seconds, now + 86400);
    }
    for (const ValueRead& v : Values(id, membership_)) EXPECT_LT(v.mts.seconds, now + 86400);
    return 0;
  });
  // Orphan was refused: the entry keeps its parent.
  EXPECT_TRUE(Shared([&] {
    Rec e;
    EXPECT_EQ(E().use(&e, id), 0);
    uint32_t parent = E().parentID(&e);
    E().free(&e);
    return Usable(parent);
  }));
}

// Nearly all the rows refer to O=Depot or to nothing that exists, so that one entry is checked at
// the end for a trace of them.
TEST_F(DamageTest, BadRequestsChangeNothing) {
  struct Case {
    const char* what;
    int32_t server;
    uint32_t kind;
    const char* name;
    const char* other;
    int code;
  } cases[] = {
      {"kind 0", net_.a, 0, "O=Depot.T=" TREE_SAMPLE_T0, nullptr, DS_ERR_BAD_ARGUMENT},
      {"kind past the last", net_.a, TREE_DAMAGE_NO_SUPERCLASS_VALUE + 1,
       "O=Depot.T=" TREE_SAMPLE_T0, nullptr, DS_ERR_BAD_ARGUMENT},
      {"no name", net_.a, TREE_DAMAGE_ORPHAN, nullptr, nullptr, DS_ERR_BAD_ARGUMENT},
      {"empty name", net_.a, TREE_DAMAGE_ORPHAN, "", nullptr, DS_ERR_BAD_ARGUMENT},
      {"unknown server", 9999, TREE_DAMAGE_ORPHAN, "O=Depot.T=" TREE_SAMPLE_T0, nullptr,
       DS_ERR_NO_SUCH_ENTRY},
      {"unknown entry", net_.a, TREE_DAMAGE_ORPHAN, "O=Nowhere.T=" TREE_SAMPLE_T0, nullptr,
       DS_ERR_NO_SUCH_ENTRY},
      {"no partition rooted there", net_.a, TREE_DAMAGE_RING_ABSENT_SERVER,
       "O=Depot.T=" TREE_SAMPLE_T0, nullptr, DS_ERR_NO_SUCH_ENTRY},
      {"no address to age", net_.a, TREE_DAMAGE_OLD_ADDRESS, "O=Depot.T=" TREE_SAMPLE_T0,
       nullptr, DS_ERR_NO_SUCH_ENTRY},
      // Every entry of a replica holds values: the Supervisor entry holds none.
      {"no value of its own", net_.a, TREE_DAMAGE_DAMAGED_VALUE,
       "CN=Supervisor.[Emu Server].[Pseudo Server]", nullptr, DS_ERR_NO_SUCH_ENTRY},
      {"unknown other", net_.a, TREE_DAMAGE_RING_EXTRA_SERVER, "T=" TREE_SAMPLE_T0,
       "CN=Z.O=Org.T=" TREE_SAMPLE_T0, DS_ERR_NO_SUCH_ENTRY},
  };
  // Looked up before the requests: had ORPHAN been carried out after all, the name might no longer
  // resolve.
  uint32_t depot = Id("O=Depot.T=" TREE_SAMPLE_T0);
  for (const Case& k : cases) {
    SCOPED_TRACE(k.what);
    EXPECT_EQ(TreeServerDamage(k.server, k.kind, k.name, k.other), k.code);
  }
  EXPECT_EQ(Shared([&] {
              Rec e;
              int st = E().use(&e, depot);
              uint32_t parent = E().parentID(&e);
              E().free(&e);
              // The parent still opens, so no ORPHAN request took effect, and there is still no
              // address, so OLD_ADDRESS did not make one up.
              return st == 0 && Usable(parent) && Values(depot, address_).empty();
            }),
            true);
}

// Another server's store takes the damage too; a closed one refuses it.
TEST_F(DamageTest, OtherServersAreDamagedInTheirOwnStore) {
  ASSERT_EQ(TreeServerDamage(net_.b, TREE_DAMAGE_DAMAGED_VALUE, "CN=admin.O=Org.T=" TREE_SAMPLE_T0,
                             nullptr),
            DS_OK);
  // Closes C's database alone. The refusal comes from its being closed, since the name resolves on
  // the other servers.
  ASSERT_EQ(TreeServerSetDatabaseOpen(net_.c, 0), DS_OK);
  EXPECT_EQ(TreeServerDamage(net_.c, TREE_DAMAGE_ORPHAN, "O=Depot.T=" TREE_SAMPLE_T0, nullptr),
            DS_ERR_DATABASE_CLOSED);
  ASSERT_EQ(TreeServerSetDatabaseOpen(net_.c, 1), DS_OK);
  // A's copy of the entry is untouched.
  uint32_t admin = Id("CN=admin.O=Org.T=" TREE_SAMPLE_T0);
  EXPECT_FALSE(Shared([&] {
    Rec e, v;
    EXPECT_EQ(E().use(&e, admin), 0);
    EXPECT_EQ(E().getAttribute(&e, &v), 0);
    // The same bit that is expected on B below, read on A's first value of the same entry.
    bool damaged = (V().flags(&v) & 0x800000) != 0;
    V().free(&v);
    E().free(&e);
    return damaged;
  }));
  // The agent reads the local server, which is A, so B's store is opened directly.
  std::unique_ptr<DataDir> dir;
  std::unique_ptr<Store> s;
  ASSERT_EQ(DataDir::open(dir_.path() + "/net/b", false, &dir), kOk);
  ASSERT_EQ(Store::open(*dir, "", StoreOptions{}, &s), kOk);
  // Resolved again in B's store; the ID found in A's store is not used for it.
  uint32_t id = 0;
  ASSERT_EQ(Entries(*s).resolve(u"CN=admin.O=Org.T=" TREE_SAMPLE_T0, &id), kOk);
  ValueRecord v;
  // Written with its namespace because the fixture's own Values function hides the class of that
  // name.
  ASSERT_EQ(treestore::Values(*s).first(id, &v), kOk);
  EXPECT_NE(v.flags & 0x800000, 0u);
}

}  // namespace
