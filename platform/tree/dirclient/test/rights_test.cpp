// Who may send the verbs that change partitions, the tree or the schema:
// each verb of the table, sent to A (master of the ring's root) by the
// administrator of the servers' configuration, by the plain user
// "user.org", by the public identity and by the server acting as itself.
// A refused request answers TKC_ERR_NO_ACCESS and changes nothing: no store
// of the ring changes, no sync runs, no operation starts or ends. And what a
// credential stays bound to: the entry and the password it was made for.
#include <functional>
#include <string>
#include <tuple>
#include <vector>

#include "registry.h"
#include "ring_fixture.h"
#include "tree/dslogin.h"
#include "tree/protocol.h"
#include "tree/tkc.h"
#include "treestore/query.h"
#include "treestore/users.h"
#include "wire_io.h"

namespace {

using treestore::Entries;
using treestore::EntryRecord;
using treestore::Filter;
using treestore::kEndOfIteration;
using treestore::kEntryPresent;
using treestore::kNoSuchAttribute;
using treestore::kOk;
using treestore::Query;
using treestore::Scope;
using treestore::Store;
using treestore::Users;
using treestore::ValueKey;
using treestore::ValueRecord;
using treestore::Values;
using ringtest::kB;
using ringtest::kC;
using ringtest::kOrg;
using ringtest::RingContext;
using ringtest::RingTest;
using wireio::Request;

const std::u16string kRingRoot = u"T=RING";

// The order must match kWhoNames, which is indexed by these values to build the test names.
enum Who { kAdministrator, kUser, kPublic, kServerItself };
const char* const kWhoNames[] = {"Administrator", "User", "Public", "ServerItself"};

// Each test gets a pair: an index into kVerbs and the identity that sends the verb. Id is made
// public again because the lambdas in kVerbs are not members of the class and still need it.
// Contexts made through As gather in contexts_ and are freed before the base class takes the ring
// down.
class RightsTest : public RingTest, public ::testing::WithParamInterface<std::tuple<int, Who>> {
 public:
  using RingTest::Id;
  void TearDown() override {
    for (int32_t c : contexts_) TKCFreeContext(c);
    RingTest::TearDown();
  }
  // A context on A as `who`, standing on the tree root.
  int32_t As(Who who) {
    // The administrator and the user log in with a name and password. The other two start from a
    // context without a login and get their identity from the calls below. The checks are EXPECT,
    // since ASSERT cannot be used in a function that returns a value.
    int32_t c = who == kAdministrator ? RingContext(&contexts_, u"admin.org", "ring-Secret")
                : who == kUser        ? RingContext(&contexts_, u"user.org", "ring-User")
                                      : RingContext(&contexts_);
    if (who == kPublic) EXPECT_EQ(TKCLoginAsPublic(c), DS_OK);
    if (who == kServerItself) EXPECT_EQ(DDSLoginAsServer(c), DS_OK);
    EXPECT_EQ(TKCSetContextEntryID(c, Id(0, kRingRoot)), DS_OK);
    Drop();
    return c;
  }
  // Only the status matters to these tests, so the reply is dropped.
  static int Send(int32_t c, uint32_t verb, const Request& r) {
    std::vector<char> reply;
    return wireio::Send(c, verb, r, 4096, &reply);
  }
  // Verbs 25 and 31 share this request layout, with the ring's root as the partition. Only the
  // replica type and the server name differ between their cases.
  Request Replica(uint32_t type, const std::u16string& server) {
    return Request().u32(0).u32(0).u32(Id(0, kRingRoot)).u32(type).text(server);
  }
  // Every entry and value of the three stores, with their stamps.
  std::string Digest() {
    // The result is raw bytes meant only for an equality check between two moments of the same
    // test. Fields are added one by one, because copying a whole record would take in padding and
    // the addresses inside its strings and not their text.
    std::string out;
    auto put = [&out](const void* p, size_t n) { out.append(static_cast<const char*>(p), n); };
    for (int i = 0; i < 3; ++i) {
      Store& s = S(i);
      std::vector<EntryRecord> entries;
      {
        // The entries are collected first and the query ends with this block, before any values
        // are read from the same store.
        Query q(s, Scope{}, Filter::all());
        EXPECT_EQ(q.status(), kOk);
        EntryRecord e;
        int st;
        for (st = q.first(&e); st == kOk; st = q.next(&e)) entries.push_back(e);
        // Tells a walk that reached the end from one that stopped on an error, which would leave a
        // digest of only part of the store.
        EXPECT_EQ(st, kEndOfIteration);
      }
      for (const EntryRecord& e : entries) {
        put(&e.id, 4);
        put(&e.partition, 4);
        put(&e.parent, 4);
        put(&e.flags, 4);
        put(&e.mts, sizeof e.mts);
        // Names are 16-bit characters, so the byte count is twice the size.
        put(e.rdn.data(), e.rdn.size() * 2);
        ValueKey after;
        // Starts as true so that the first list call is made. After that, each call resumes from
        // the key the last one returned: with 600 values the batches would be 256, 256 and 88.
        for (bool more = true; more;) {
          std::vector<ValueRecord> batch;
          ValueKey next;
          int st = Values(s).list(e.id, 0, after, 256, SIZE_MAX, &batch, &next, &more);
          // An entry without values is normal and simply adds nothing more to the digest.
          if (st == kNoSuchAttribute) break;
          EXPECT_EQ(st, kOk);
          // After another error, more and next cannot be relied on, so the loop ends here and the
          // expectation above reports the failure.
          if (st) break;
          for (const ValueRecord& v : batch) {
            put(&v.id, 8);
            put(&v.flags, 4);
            put(&v.mts, sizeof v.mts);
            put(v.data.data(), v.data.size());
          }
          after = next;
        }
      }
    }
    Drop();
    return out;
  }
  uint32_t SyncsLogged() {
    TreeSyncLogItem items[16];
    uint32_t count = 0;
    EXPECT_EQ(TreeNetworkGetSyncLog(0, 16, items, &count), DS_OK);
    return count;
  }
  // Only whether the call finds an operation on the root partition counts; its kind and step are
  // ignored.
  bool UnderWay() {
    uint32_t kind = 0, steps = 0;
    return TreeNetworkOperationState(servers_[0], U(kRingRoot), &kind, &steps) == DS_OK;
  }

  std::vector<int32_t> contexts_;
};

struct VerbCase {
  const char* name;
  // What the request needs in place first (sent as the server itself).
  std::function<void(RightsTest&, int32_t server)> prepare;
  std::function<int(RightsTest&, int32_t c)> send;
  // Not necessarily DS_OK: an error that arises after the rights check proves just as well that
  // the identity was let through.
  int permitted;  // the answer to an identity that may send it
  bool anyUser;   // a schema request: any authenticated identity but the public one
};

const std::string kKey("\x01\x02\x03\x04\x05", 5);

const VerbCase kVerbs[] = {
    // B holds a replica already: the answer past the rights check.
    {"AddReplica25", nullptr,
     [](RightsTest& t, int32_t c) { return RightsTest::Send(c, 25, t.Replica(1, kB)); },
     TREE_ERR_REPLICA_EXISTS, false},
    {"ChangeReplicaType31", nullptr,
     [](RightsTest& t, int32_t c) { return RightsTest::Send(c, 31, t.Replica(1, kC)); }, DS_OK,
     false},
    {"RemoveReplica", nullptr,
     [](RightsTest&, int32_t c) { return TKCRemoveReplica(c, 0, U(kC)); }, DS_OK, false},
    {"SplitPartition", nullptr,
     [](RightsTest& t, int32_t c) { return TKCSplitPartition(c, t.Id(0, kOrg)); }, DS_OK,
     false},
    {"AbortAnotherIdentitysOperation",
     [](RightsTest& t, int32_t server) {
       // The server starts this change of type, so whoever sends the abort is ending an operation
       // that another identity began.
       ASSERT_EQ(RightsTest::Send(server, 31, t.Replica(1, kC)), DS_OK);
     },
     [](RightsTest&, int32_t c) { return TKCAbortPartitionOperation(c, 0); }, DS_OK, false},
    {"RepairTimeStamps63", nullptr,
     [](RightsTest& t, int32_t c) {
       return RightsTest::Send(c, 63, Request().u32(0).u32(0).u32(t.Id(0, kRingRoot)));
     },
     DS_OK, false},
    {"SyncUpTo78", nullptr,
     [](RightsTest& t, int32_t c) {
       return RightsTest::Send(c, 78, Request().u32(0).u32(TREE_SYNC_SEND).u32(t.Id(0, kRingRoot)));
     },
     DS_OK, false},
    {"RenameTree70", nullptr,
     [](RightsTest&, int32_t c) {
       // The length of 9 takes in the terminator after the 8 letters.
       return RightsTest::Send(c, 70, Request().u32(0).u32(0).data(std::string("HIJACKED", 9)));
     },
     DS_OK, false},
    {"Join89", nullptr,
     [](RightsTest& t, int32_t c) {
       // The pieces must be written in exactly this order, as the request is one run of bytes.
       // Names, keys and replica records vary in length, so align() follows them before the next
       // part begins. The joining server appears in both replica records under the same name.
       return RightsTest::Send(
           c, 89,
           Request().u32(1).u32(TREE_JOIN_SUBREF).u32(t.Id(0, kRingRoot)).text(u"O=src").align()
               .data(wireio::ReplicaWire(0, 1, 9, u"CN=G.O=src.T=SRC")).align()
               .stamp(WTimeStamp{5, 1, 0}).u32(TREE_JOIN_SERVER).text(u"G.src.SRC").align()
               .data(kKey).align().u32(TREE_JOIN_ROOT_REPLICA)
               .data(wireio::ReplicaWire(0x10001, 1, 9, u"CN=G.O=src.T=SRC")).align()
               .u32(TREE_JOIN_END));
     },
     DS_OK, false},
    {"Graft89", nullptr,
     [](RightsTest& t, int32_t c) {
       // The grafted tree hangs below kOrg, so the server's full name ends in kOrg. The same
       // string goes into the replica record and the later name field, which keeps the two in
       // agreement.
       const std::u16string grafter = u"CN=G.O=src.DC=SRC." + kOrg;
       return RightsTest::Send(
           c, 89,
           Request().u32(1).u32(TREE_MERGE_GRAFT).u32(t.Id(0, kOrg)).text(u"DC=SRC." + kOrg)
               .align().data(wireio::ReplicaWire(0, 1, 9, grafter)).align()
               .stamp(WTimeStamp{5, 1, 0}).align().text(grafter).align().data(kKey).align()
               .stamp(WTimeStamp{5, 1, 1}).u32(TREE_GRAFT_END));
     },
     DS_OK, false},
    {"SchemaEpoch92", nullptr,
     [](RightsTest&, int32_t c) { return RightsTest::Send(c, 92, Request().u32(0).u32(0)); }, DS_OK,
     false},
    {"ServersDown99", nullptr,
     [](RightsTest&, int32_t c) {
       return RightsTest::Send(
           c, 99, Request().u32(0).u32(TREE_CONSOLE_SERVER_STATES).u32(0).u32(8).u32(1).u32(0));
     },
     DS_OK, false},
    {"RequestSchema39", nullptr,
     [](RightsTest&, int32_t c) { return RightsTest::Send(c, 39, Request().u32(0).u32(0).u32(0)); },
     DS_OK, true},
    {"SchemaList48", nullptr,
     [](RightsTest& t, int32_t c) {
       return RightsTest::Send(c, 48, Request().u32(0).u32(0).u32(TREE_CONTROL_SCHEMA_LIST)
                                      .u32(t.Id(0, kB)).u32(1));
     },
     DS_OK, true},
};

TEST_P(RightsTest, OnlyThoseWithRightsChangeAnything) {
  const VerbCase& verb = kVerbs[std::get<0>(GetParam())];
  const Who who = std::get<1>(GetParam());
  if (verb.prepare) {
    // Runs before the digest below is taken, so what the preparation changes belongs to the
    // starting state and is not blamed on the verb under test.
    verb.prepare(*this, As(kServerItself));
    // A failed ASSERT inside the lambda leaves only the lambda, so the test has to look for it and
    // stop by itself.
    if (HasFatalFailure()) return;
  }
  // The login also comes before the digest, for the same reason as the preparation.
  int32_t c = As(who);
  // The plain user gets through only for the verbs marked anyUser, and the public identity for
  // none. With 14 verbs and 4 identities that makes 30 permitted cases (14 + 14 + 2) and 26
  // refused ones.
  const bool permitted = who == kAdministrator || who == kServerItself ||
                         (verb.anyUser && who == kUser);
  const std::string before = Digest();
  const uint32_t syncs = SyncsLogged();
  const bool underWay = UnderWay();
  const std::u16string tree = dirclient::FindServer(servers_[0])->treeName();
  // A permitted verb may well change the stores, so only its answer is compared and the test ends
  // here.
  if (permitted) {
    EXPECT_EQ(verb.send(*this, c), verb.permitted);
    return;
  }
  // The answer alone would not show that the request was turned away before doing any work, so the
  // checks below compare the stores, the sync log, the operation state and the tree name with what
  // was noted before.
  EXPECT_EQ(verb.send(*this, c), TKC_ERR_NO_ACCESS);
  EXPECT_EQ(Digest(), before);
  EXPECT_EQ(SyncsLogged(), syncs);
  EXPECT_EQ(UnderWay(), underWay);
  EXPECT_EQ(dirclient::FindServer(servers_[0])->treeName(), tree);
}

// Range leaves out its upper end, so the indexes run from 0 to the last verb, and a verb added to
// the table is tested with all four identities. Names come out as SplitPartition_User, for
// example, so the verb names must be unique and keep to letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(
    VerbsByIdentity, RightsTest,
    ::testing::Combine(::testing::Range(0, int(std::size(kVerbs))),
                       ::testing::Values(kAdministrator, kUser, kPublic, kServerItself)),
    [](const ::testing::TestParamInfo<std::tuple<int, Who>>& info) {
      return std::string(kVerbs[std::get<0>(info.param)].name) + "_" +
             kWhoNames[std::get<1>(info.param)];
    });

// A credential made at a login authenticates later connections only while
// the entry and its password are the ones it was made for.
class CredentialTest : public RingTest {
 protected:
  void TearDown() override {
    for (int32_t c : contexts_) TKCFreeContext(c);
    RingTest::TearDown();
  }
  // Each call makes a new context with its own login, while contexts made earlier keep the
  // credential they already have.
  int32_t User(const char* password) { return RingContext(&contexts_, u"user.org", password); }
  const std::u16string kUser = u"CN=user.O=org.T=RING";
  std::vector<int32_t> contexts_;
};

TEST_F(CredentialTest, ANewPasswordEndsTheOldCredential) {
  int32_t c = User("ring-User");
  // Shows that the credential works before the change, so the later failure can only come from the
  // new password.
  ASSERT_EQ(TKCAuthenticateConnection(c), DS_OK);
  ASSERT_EQ(Users(S(0)).setPassword(Id(0, kUser), "ring-Changed", 1000), kOk);
  Drop();
  EXPECT_EQ(TKCAuthenticateConnection(c), TKC_ERR_FAILED_AUTHENTICATION);
  // The same password set again is a new password record all the same.
  int32_t d = User("ring-Changed");
  ASSERT_EQ(TKCAuthenticateConnection(d), DS_OK);
  ASSERT_EQ(Users(S(0)).setPassword(Id(0, kUser), "ring-Changed", 1000), kOk);
  Drop();
  EXPECT_EQ(TKCAuthenticateConnection(d), TKC_ERR_FAILED_AUTHENTICATION);
  // A new login with the unchanged password works, so the refusal above concerned the old
  // credential and not the account.
  EXPECT_EQ(TKCAuthenticateConnection(User("ring-Changed")), DS_OK);
}

TEST_F(CredentialTest, AnEntryMadeAgainUnderTheNameIsNotTheOneLoggedIn) {
  int32_t c = User("ring-User");
  ASSERT_EQ(TKCAuthenticateConnection(c), DS_OK);
  {
    Store& s = S(0);
    EntryRecord old;
    ASSERT_EQ(Entries(s).get(Id(0, kUser), &old), kOk);
    // The old record is left untouched, since its class, parent and name are needed for the new
    // entry further down.
    EntryRecord gone = old;
    // Renaming the old entry frees its name under the same parent for the one that replaces it.
    gone.rdn = u"CN=user-gone";
    // Clears just this bit and leaves the entry's other flags as they were.
    gone.flags &= ~kEntryPresent;
    ASSERT_EQ(Entries(s).update(gone), kOk);
    EntryRecord again;
    again.classId = old.classId;
    again.rdn = old.rdn;
    again.flags = kEntryPresent;
    // The insert fills in again.id, which the next call needs, so the password can only be set
    // afterwards.
    ASSERT_EQ(Entries(s).insertChild(old.parent, &again), kOk);
    // The password is the same as before. With name, class, parent and password all equal, what
    // sets the new entry apart is that it is a different entry.
    ASSERT_EQ(Users(s).setPassword(again.id, "ring-User", 1000), kOk);
  }
  Drop();
  EXPECT_EQ(TKCAuthenticateConnection(c), TKC_ERR_FAILED_AUTHENTICATION);
  EXPECT_EQ(TKCAuthenticateConnection(User("ring-User")), DS_OK);
}

}  // namespace
