// The ring repair on the sample network: A is this server; B and C hold
// replicas of its partitions, D is a server object without a server. Faults
// are planted in A's store with the damage builder, B's answers changed
// with its knobs.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <cstdio>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "access.h"
#include "agentaccess/attach.h"
#include "agentaccess/discipline.h"
#include "agentaccess/helpers.h"
#include "agentaccess/ring.h"
#include "dirclient/servers.h"
#include "fixture.h"
#include "handlers.h"
#include "operations.h"
#include "rings.h"
#include "tree/dsutil.h"
#include "tree/protocol.h"
#include "tree/tkc.h"
#include "tree/wire.h"
#include "agentaccess/dib.h"
#include "agentaccess/schema.h"

namespace mendkit {
// Takes a server's values out of a ring (engines.cpp).
int RemoveServerFromPartition(uint32_t partitionID, uint32_t serverID);
}  // namespace mendkit

namespace mendtest {
namespace {

using mendkit::REPLICANODE;

// TREE_SAMPLE_T0 has to be a string literal, since the names here are built by joining adjacent
// literals. An unprefixed literal takes the prefix of its neighbour, so the same macro also serves
// in u"CN=B.O=Org." T0.
#define T0 "T=" TREE_SAMPLE_T0
const char* const kOrg = "O=Org." T0;
const char* const kSales = "OU=Sales.O=Org." T0;
const char* const kD = "CN=D.O=Org." T0;

using Value = std::vector<uint8_t>;

// The ring's present values as this store holds them (each value whole).
std::vector<Value> Values(uint32_t partitionID) {
  // The ring is collected into a separate list while the lock is held, and the bytes are copied
  // out after it is released. EXPECT is used because ASSERT cannot return from a function that
  // yields a value.
  std::vector<Value> out;
  EXPECT_EQ(SetLock(), 0);
  NBPartitionH partition;
  EXPECT_EQ(partition.use(partitionID), 0);
  int count = 0;
  REPLICANODE* list = nullptr;
  EXPECT_EQ(mendkit::GetReplicaRing(partition.rootID(), &count, &list, nullptr), 0);
  ClrLock();
  for (REPLICANODE* node = list; node != nullptr; node = node->next) {
    const unsigned char* v = mendkit::ReplicaValue(node);
    // A value has no stored total length here: it is the fixed head plus the referral behind it,
    // whose size is worked out from the referral itself. Comparing whole values therefore also
    // notices a changed referral, not only changed IDs.
    const size_t size = kReplicaHeadBytes + SizeOfReferral(v + kReplicaHeadBytes);
    out.emplace_back(v, v + size);
  }
  mendkit::FreeList(list);
  return out;
}

// Decodes what Values() returns, in the same order, for cases that look at single fields instead
// of comparing bytes.
std::vector<REPLICA> Ring(uint32_t partitionID) {
  std::vector<REPLICA> out;
  for (const Value& v : Values(partitionID)) {
    REPLICA r{};
    ReadReplica(v.data(), v.size(), &r);
    out.push_back(r);
  }
  return out;
}

// The result points into the caller's vector. With a temporary, as in Find(Ring(org_),
// stale)->remoteID, it is good only until the end of that full expression, so such callers copy
// the field at once. A server without a value gives nullptr.
const REPLICA* Find(const std::vector<REPLICA>& ring, uint32_t server) {
  for (const REPLICA& r : ring) {
    if (r.serverID == server) return &r;
  }
  return nullptr;
}

// The partition record whose root has this display name.
uint32_t PartitionNamed(const std::u16string& name) {
  // Zero stands for "not found"; it cannot be a real result because only IDs above 3 are accepted
  // below.
  uint32_t found = 0;
  EXPECT_EQ(SetLock(), 0);
  NBPartitionH partition;
  // The walk does not stop at a match, so with two roots of the same name the later record would
  // win.
  for (int st = TheDIB.firstPartition(partition); st == 0; st = TheDIB.nextPartition(partition)) {
    // Cleared for each record, so a short name is terminated and nothing of the previous one
    // remains. The call below is given the size in bytes, 514, not the 257 characters.
    uint16_t text[257] = {0};
    if (partition.id() > 3 && CIA->entryName(4, partition.rootID(), sizeof text, text, 0) == 0 &&
        std::u16string(reinterpret_cast<const char16_t*>(text)) == name) {
      found = partition.id();
    }
  }
  ClrLock();
  // The name is narrowed character by character for the message, which reads well for plain ASCII
  // names such as the sample's.
  EXPECT_NE(found, 0u) << std::string(name.begin(), name.end());
  return found;
}

class RingRepair : public ToolTest {
 protected:
  // Resolves the IDs the cases use and records the undamaged state before a case plants anything.
  // The CIA lock taken here stays held through the case and is given back in TearDown().
  void SetUp() override {
    ToolTest::SetUp();
    ASSERT_EQ(mendkit::mnlAcquireCIALock(), 0);
    org_ = PartitionNamed(u"Org." TREE_SAMPLE_T0);
    sales_ = PartitionNamed(u"Sales.Org." TREE_SAMPLE_T0);
    ASSERT_EQ(mendkit::mnlGetIDFromDN(".CN=D.O=Org", &d_), 0);
    ASSERT_EQ(mendkit::mnlGetIDFromDN(".CN=B.O=Org", &b_), 0);
    ASSERT_EQ(mendkit::mnlGetIDFromDN(".CN=C.O=Org", &c_), 0);
    net_ = toolharness::UnitNetwork();
    saved_ = Values(org_);
    // The tear-down restores just the rings listed here. A case that damages another partition's
    // ring must add that ring before the damage, as the root partition case does.
    kept_.emplace_back(org_, saved_);
    ASSERT_EQ(SetLock(), 0);
    NBPartitionH org;
    ASSERT_EQ(org.use(org_), 0);
    // Kept because one case turns "O=Org" into a subordinate reference, which putting back the
    // ring values alone would not undo.
    orgType_ = org.type();
    ClrLock();
  }
  void TearDown() override {
    // What a case planted goes: the ring as it was, D present, B answering.
    TreeServerAnswerNext(net_.b, TREE_VERB_READ_ENTRY_INFO, 0, 0);
    // Matters when a case ends early between holding the verb and releasing it: a worker still
    // waiting on B could otherwise not finish.
    TreeServerReleaseVerb(net_.b, TREE_VERB_READ_ENTRY_INFO);
    // A cancelled run leaves its abort request behind; cleared here so that it does not end the
    // next case's run.
    mendkit::mnlSetAbortOperation(0);
    // Everything below writes to the store, hence the exclusive lock instead of the plain one used
    // for reading. The checks are EXPECT so that one failed restore does not skip those after it.
    EXPECT_EQ(SetLockExclusive(), 0);
    // The records only point at the bytes in kept_, which must stay unchanged until the operation
    // returns. A whole ring goes in one call, three records for "O=Org".
    for (auto& [partition, values] : kept_) {
      std::vector<CIAValueRecord> records(values.size());
      for (size_t i = 0; i < values.size(); ++i) {
        records[i] = CIAValueRecord{};
        records[i].attrID = NNID(94);
        records[i].flags = kValuePresent;
        records[i].size = values[i].size();
        records[i].data = values[i].data();
      }
      EXPECT_EQ(CIA->valueRecordOperation(48, partition, static_cast<unsigned>(records.size()),
                                          records.data(), 0),
                0);
    }
    NBPartitionH org;
    EXPECT_EQ(org.use(org_), 0);
    EXPECT_EQ(org.type(orgType_), 0);
    NBPartitionH sales;
    EXPECT_EQ(sales.use(sales_), 0);
    // Bit 0x1 is the subordinate flag that TREE_DAMAGE_SUBREF_FLAG plants. It is cleared whatever
    // the case did, while the other flag bits are written back as read.
    EXPECT_EQ(sales.flags(sales.flags() & ~0x1u), 0);
    NBEntryH d;
    EXPECT_EQ(d.use(d_), 0);
    // One case makes D's entry not present; the later cases that plant D's value need it present
    // again.
    EXPECT_EQ(d.flags(d.flags() | kEntryPresent), 0);
    EXPECT_EQ(ClrLock(), 0);
    mendkit::mnlReleaseCIALock();
    ToolTest::TearDown();
  }
  // Waits for the closing line and then for the workers, so that a case reads the store only after
  // the run has let go of it.
  std::vector<std::string> Run(const std::string& method, uint32_t partition) {
    Send(method, partition);
    std::vector<std::string> lines = mail().WaitForEnd(kClient);
    WaitForWorkers();
    return lines;
  }
  // Returns as soon as the request is accepted, without waiting for the run. The cancel case needs
  // this, as it has to act while the worker is still busy.
  void Send(const std::string& method, uint32_t partition) {
    char id[16];
    // The ID travels as bare hexadecimal: partition 26 is sent as "1a". Eight digits and the
    // terminator fit well within the 16 bytes.
    std::snprintf(id, sizeof id, "%x", partition);
    EXPECT_EQ(Code(Request("kastrin.tulvane.mendrel." + method,
                           {{"MENDREL:partitionID", id}, {"MENDREL:Xclude", ""}})),
              0);
  }
  // Counts lines that begin with the message's prefix; rfind with position 0 tries no other place.
  // The text after the prefix is not compared.
  static int Count(const std::vector<std::string>& lines, int message) {
    const std::string prefix = Prefix(message);
    return static_cast<int>(std::count_if(lines.begin(), lines.end(), [&](const std::string& l) {
      return l.rfind(prefix, 0) == 0;
    }));
  }
  // The final status line's code.
  static int Status(const std::vector<std::string>& lines) {
    // The status is the last line but one, before the closing "END" line: "S:-750" gives -750. Too
    // few lines, or another line in that place, give 1, so a run without a status cannot pass as
    // 0.
    if (lines.size() < 2 || lines[lines.size() - 2].rfind("S:", 0) != 0) return 1;
    return std::atoi(lines[lines.size() - 2].c_str() + 2);
  }
  static std::string Dump(const std::vector<std::string>& lines) {
    std::string out;
    for (const std::string& l : lines) out += "  | " + l + "\n";
    return out;
  }
  // Plants a fault in A's store.
  static void Damage(uint32_t kind, const char* target, const char* other = nullptr) {
    // ASSERT leaves only this helper, not the calling case, which goes on after a failed plant.
    // Several cases therefore check the ring themselves before they run the repair.
    ASSERT_EQ(TreeServerDamage(toolharness::UnitNetwork().a, kind, target, other), 0);
  }
  // The server of the planted stale remote ID.
  uint32_t StaleServer() {
    // Finds the server by comparing the present ring with the one saved in SetUp(). A server
    // missing from the saved ring counts as different too, because its saved ID reads as 0.
    for (const REPLICA& r : Ring(org_)) {
      if (r.remoteID != SavedRemoteID(r.serverID)) return r.serverID;
    }
    return 0;
  }
  // Any server other than B is taken to be C, so the caller must pass one of these two and not A's
  // or D's ID.
  int32_t Handle(uint32_t server) const { return server == b_ ? net_.b : net_.c; }
  // Reads the saved ring and not the store, so the answer stays the undamaged ID after a fault is
  // planted. 0 means the server had no value.
  uint32_t SavedRemoteID(uint32_t server) const {
    for (const Value& v : saved_) {
      REPLICA r{};
      ReadReplica(v.data(), v.size(), &r);
      if (r.serverID == server) return r.remoteID;
    }
    return 0;
  }

  uint32_t org_ = 0, sales_ = 0, d_ = 0, b_ = 0, c_ = 0;
  TreeSampleNetwork net_{};
  // The ring of "O=Org" byte for byte as it was before the case, used both as the expected result
  // and to restore it.
  std::vector<Value> saved_;
  uint32_t orgType_ = 0;
  // The rings the tear-down puts back.
  std::vector<std::pair<uint32_t, std::vector<Value>>> kept_;
};

TEST_F(RingRepair, HealthyRingHasEachValueCheckedAndAuthenticated) {
  std::vector<std::string> lines = Run("repairSelectedRing", org_);
  SCOPED_TRACE(Dump(lines));
  const int values = static_cast<int>(saved_.size());
  // One value each for A, B and C; the counts below are expected per value.
  ASSERT_EQ(values, 3);
  EXPECT_EQ(Count(lines, 123), 1);
  EXPECT_EQ(Count(lines, 243), 1);
  EXPECT_EQ(Count(lines, 208), values);
  EXPECT_EQ(Count(lines, 209), values);
  EXPECT_EQ(Count(lines, 324), values);
  EXPECT_EQ(Count(lines, 230), values);
  // Messages of the fault paths that the other cases provoke. The failing number is printed, as
  // the loop would otherwise hide it.
  for (int problem : {210, 212, 215, 220, 221, 223, 224, 225, 226, 229, 241}) {
    EXPECT_EQ(Count(lines, problem), 0) << problem;
  }
  EXPECT_EQ(Status(lines), 0);
  EXPECT_EQ(lines.back(), "M:" + Text(4) + " END");
  EXPECT_EQ(Values(org_), saved_);
}

TEST_F(RingRepair, MissingOwnValueIsAddedAndTheRingCheckedOnceMore) {
  Damage(TREE_DAMAGE_RING_NO_OWN_VALUE, kOrg);
  // Shows that the fault was really planted; without this the case could pass on a healthy ring.
  ASSERT_EQ(Find(Ring(org_), GetServerID()), nullptr);
  std::vector<std::string> lines = Run("repairSelectedRing", org_);
  SCOPED_TRACE(Dump(lines));
  EXPECT_EQ(Count(lines, 241), 1);
  // A healthy ring gives this message once. The second one comes from the further pass over the
  // ring after the own value was added.
  EXPECT_EQ(Count(lines, 243), 2);
  EXPECT_EQ(Count(lines, 240), 0);
  EXPECT_EQ(Status(lines), 0);
  const std::vector<REPLICA> ring = Ring(org_);
  const REPLICA* own = Find(ring, GetServerID());
  ASSERT_NE(own, nullptr);
  EXPECT_EQ(own->remoteID, SavedRemoteID(GetServerID()));
  EXPECT_EQ(ReplicaTypeOf(own->typeWord), 1u);  // A's read/write replica
}

// The ring as a server holds it, read over the wire, heads sorted.
std::vector<std::tuple<uint32_t, uint32_t, uint32_t, uint32_t>> RemoteRing(
    const std::u16string& server, const std::u16string& root) {
  std::vector<std::tuple<uint32_t, uint32_t, uint32_t, uint32_t>> out;
  int32_t context = TKC_NO_CONTEXT;
  // The later calls take only the context, so the order counts: connect to the server,
  // authenticate, then resolve the root, and only then read the ring of the entry the context
  // stands on.
  EXPECT_EQ(CIA->createLocalContext(&context), 0);
  EXPECT_EQ(TKCConnectToServerByName(context, 0, reinterpret_cast<const uint16_t*>(server.c_str())),
            0);
  EXPECT_EQ(TKCAuthenticateConnection(context), 0);
  EXPECT_EQ(TKCNameToID(context, TKC_NAMETOID_PLAIN, reinterpret_cast<const uint16_t*>(root.c_str())),
            0);
  REPLICANODE* list = nullptr;
  EXPECT_EQ(mendkit::FRemoteGetReplicaRing(context, &list), 0);
  for (REPLICANODE* node = list; node != nullptr; node = node->next) {
    REPLICA r{};
    // Only the head is decoded, since the four fields compared all lie in it; the referrals are
    // left out of the comparison.
    ReadReplica(mendkit::ReplicaValue(node), kReplicaHeadBytes, &r);
    out.emplace_back(r.serverID, r.typeWord, r.number, r.remoteID);
  }
  mendkit::FreeList(list);
  TKCFreeContext(context);
  // The order of values may differ between servers, so both sides are sorted before they are
  // compared.
  std::sort(out.begin(), out.end());
  return out;
}

// The root partition's ring without A's value, repaired on A, then sent
// with syncReplicaImmediately: B and C hold the ring A holds.
TEST_F(RingRepair, RepairedRingReachesBAndCWithTheSync) {
  const uint32_t root = PartitionNamed(u"" TREE_SAMPLE_T0);
  // SetUp() saved only the ring of "O=Org", so the root's must be kept before the damage below.
  kept_.emplace_back(root, Values(root));
  Damage(TREE_DAMAGE_RING_NO_OWN_VALUE, T0);
  std::vector<std::string> lines = Run("repairSelectedRing", root);
  SCOPED_TRACE(Dump(lines));
  EXPECT_EQ(Count(lines, 241), 1);
  EXPECT_EQ(Status(lines), 0);
  std::vector<std::string> sync = Run("syncReplicaImmediately", root);
  SCOPED_TRACE(Dump(sync));
  EXPECT_EQ(Count(sync, 244), 1);
  std::vector<std::tuple<uint32_t, uint32_t, uint32_t, uint32_t>> local;
  // The fields stand in the same order as in RemoteRing(), or equal rings would compare as
  // different.
  for (const REPLICA& r : Ring(root)) local.emplace_back(r.serverID, r.typeWord, r.number, r.remoteID);
  std::sort(local.begin(), local.end());
  // Guards against two equally incomplete rings comparing as equal.
  ASSERT_EQ(local.size(), 3u);
  const std::u16string rootName = u"" T0;
  for (const std::u16string server : {u"CN=B.O=Org." T0, u"CN=C.O=Org." T0}) {
    EXPECT_EQ(RemoteRing(server, rootName), local) << std::string(server.begin(), server.end());
  }
}

TEST_F(RingRepair, ValuesOfServersThatCannotBeConfirmedAreCleared) {
  struct Case {
    const char* what;
    uint32_t kind;
    const char* other;
    int message;
  } cases[] = {
      {"a server entry that is not present", TREE_DAMAGE_RING_NOT_PRESENT_SERVER, kD, 212},
      {"a server ID naming no entry", TREE_DAMAGE_RING_ABSENT_SERVER, nullptr, 210},
  };
  // Both faults run in one case, so the second starts from the ring the first has repaired; the
  // last check of each round makes sure of that.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Damage(c.kind, kOrg, c.other);
    const size_t planted = Ring(org_).size();
    // Four values now: the three real ones and the planted one.
    ASSERT_EQ(planted, saved_.size() + 1);
    std::vector<std::string> lines = Run("repairSelectedRing", org_);
    SCOPED_TRACE(Dump(lines));
    EXPECT_EQ(Count(lines, c.message), 1);
    // Only the three real servers get this message; the fourth value is dropped without it.
    EXPECT_EQ(Count(lines, 230), static_cast<int>(saved_.size()));
    EXPECT_EQ(Status(lines), 0);
    EXPECT_EQ(Values(org_), saved_);
  }
}

TEST_F(RingRepair, StaleRemoteIDIsReportedAndRewrittenOnlyAfterAFailedRead) {
  Damage(TREE_DAMAGE_RING_STALE_REMOTE_ID, kOrg);
  // The damage call does not say which server's value it changed, so it is found by comparison.
  const uint32_t stale = StaleServer();
  ASSERT_NE(stale, 0u);
  const uint32_t planted = Find(Ring(org_), stale)->remoteID;
  {
    // The entry information reads well: 220, the value kept.
    std::vector<std::string> lines = Run("repairSelectedRing", org_);
    SCOPED_TRACE(Dump(lines));
    EXPECT_EQ(Count(lines, 220), 1);
    EXPECT_EQ(Count(lines, 221), 0);
    // The stale ID must survive this run, because the next block starts from it without planting
    // it again.
    EXPECT_EQ(Find(Ring(org_), stale)->remoteID, planted);
  }
  {
    // It fails once: 221 and 222, the resolved ID written.
    ASSERT_EQ(TreeServerAnswerNext(Handle(stale), TREE_VERB_READ_ENTRY_INFO, -601, 1), 0);
    std::vector<std::string> lines = Run("repairSelectedRing", org_);
    SCOPED_TRACE(Dump(lines));
    EXPECT_EQ(Count(lines, 220), 1);
    EXPECT_EQ(Count(lines, 221), 1);
    EXPECT_EQ(Count(lines, 222), 1);
    EXPECT_EQ(Count(lines, 223), 0);
    // D's value, taken out here by an earlier case of the process and put
    // back once D's object is sound, is looked at again: D has no server.
    EXPECT_EQ(Status(lines), Count(lines, 215) == 0 ? 0 : TREE_ERR_UNREACHABLE);
    // Whole values are compared, so the rewrite may change the remote ID back and nothing else.
    EXPECT_EQ(Values(org_), saved_);
  }
  {
    // It fails twice: 223 and the value cleared.
    Damage(TREE_DAMAGE_RING_STALE_REMOTE_ID, kOrg);
    // The count of 2 makes the read with the resolved ID fail as well. With 1, as above, that
    // second read succeeds and the value is mended instead.
    ASSERT_EQ(TreeServerAnswerNext(Handle(stale), TREE_VERB_READ_ENTRY_INFO, -601, 2), 0);
    std::vector<std::string> lines = Run("repairSelectedRing", org_);
    SCOPED_TRACE(Dump(lines));
    EXPECT_EQ(Count(lines, 221), 1);
    EXPECT_EQ(Count(lines, 223), 1);
    EXPECT_EQ(Find(Ring(org_), stale), nullptr);
    // Two of the three values remain: only the server that failed twice loses its own.
    EXPECT_EQ(Ring(org_).size(), saved_.size() - 1);
  }
}

TEST_F(RingRepair, ServerThatCannotBeReachedKeepsItsValue) {
  // D's own address answers nothing: 215 and the connection's error.
  Damage(TREE_DAMAGE_RING_EXTRA_SERVER, kOrg, kD);
  // Taken after the damage, so the comparison at the end expects D's value to be still there.
  const std::vector<Value> planted = Values(org_);
  std::vector<std::string> lines = Run("repairSelectedRing", org_);
  SCOPED_TRACE(Dump(lines));
  EXPECT_EQ(Count(lines, 215), 1);
  EXPECT_EQ(Count(lines, 217), 1);  // D's object lies in A's replica of "O=Org"
  EXPECT_EQ(Count(lines, 218), 0);
  EXPECT_EQ(Count(lines, 230), static_cast<int>(saved_.size()));
  // The other members are checked; the run ends with D's code.
  EXPECT_EQ(Status(lines), TREE_ERR_UNREACHABLE);
  EXPECT_EQ(Values(org_), planted);
}

TEST_F(RingRepair, ImpostorReachedByTheValuesReferralIsAFailedConnection) {
  // D's value carries C's referral: C answers, but C is not D.
  Damage(TREE_DAMAGE_RING_IMPOSTOR, kOrg, kD);
  const std::vector<Value> planted = Values(org_);
  ASSERT_EQ(TreeServerClearLog(net_.c), 0);
  std::vector<std::string> lines = Run("repairSelectedRing", org_);
  SCOPED_TRACE(Dump(lines));
  EXPECT_EQ(Count(lines, 215), 1);
  // This message tells the case apart from the unreachable server above, where it does not appear.
  EXPECT_EQ(Count(lines, 218), 1);
  // Only the three real servers were authenticated to, nothing rewritten.
  EXPECT_EQ(Count(lines, 230), static_cast<int>(saved_.size()));
  EXPECT_EQ(Count(lines, 229), 0);
  EXPECT_EQ(Count(lines, 220), 0);
  EXPECT_EQ(Count(lines, 223), 0);
  EXPECT_EQ(Status(lines), TREE_ERR_UNREACHABLE);
  EXPECT_EQ(Values(org_), planted);
}

TEST_F(RingRepair, CancelWhileBHoldsTheEntryInformationEndsTheRun) {
  // Set before the request is sent, so that the worker is certain to stop at this read and the
  // cancel arrives in the middle of a run.
  ASSERT_EQ(TreeServerHoldVerb(net_.b, TREE_VERB_READ_ENTRY_INFO), 0);
  Send("repairSelectedRing", org_);
  ASSERT_EQ(TreeServerWaitHeld(net_.b, TREE_VERB_READ_ENTRY_INFO, 1, 30000), 0);
  EXPECT_EQ(Code(Request("kastrin.tulvane.mendrel.cancelCurrentThread", {})), 0);
  // The cancel is already in place when B's answer is let through, so the worker meets it as soon
  // as it goes on.
  ASSERT_EQ(TreeServerReleaseVerb(net_.b, TREE_VERB_READ_ENTRY_INFO), 0);
  std::vector<std::string> lines = mail().WaitForEnd(kClient);
  WaitForWorkers();
  SCOPED_TRACE(Dump(lines));
  EXPECT_EQ(Count(lines, 1647), 1);
  EXPECT_EQ(Status(lines), -750);
  EXPECT_EQ(lines.back(), "M:" + Text(4) + " END");
  // The next request runs.
  mendkit::mnlSetAbortOperation(0);
  // A full run after the cancelled one shows that the earlier run left nothing behind that blocks
  // the ring or the connections.
  std::vector<std::string> next = Run("repairSelectedRing", org_);
  SCOPED_TRACE(Dump(next));
  EXPECT_EQ(Status(next), 0);
  EXPECT_EQ(Count(next, 230), static_cast<int>(saved_.size()));
}

TEST_F(RingRepair, EveryPartitionIsRepairedAndTheSubordinateFlagCleared) {
  Damage(TREE_DAMAGE_SUBREF_FLAG, kSales);
  // Takes and releases the lock on each call, so it can be used before and after the run without
  // holding the store while the worker needs it.
  auto flags = [&] {
    EXPECT_EQ(SetLock(), 0);
    NBPartitionH partition;
    EXPECT_EQ(partition.use(sales_), 0);
    const uint32_t out = partition.flags();
    ClrLock();
    return out;
  };
  ASSERT_EQ(flags() & 0x1, 0x1u);
  int partitions = 0;
  EXPECT_EQ(SetLock(), 0);
  {
    // The inner block ends the handle's life before the lock is released.
    NBPartitionH partition;
    for (int st = TheDIB.firstPartition(partition); st == 0;
         st = TheDIB.nextPartition(partition)) {
      if (partition.id() > 3) ++partitions;
    }
  }
  ClrLock();
  // This method goes through all partitions, so the ID sent is just 0.
  Send("repairRingEveryReplica", 0);
  std::vector<std::string> lines = mail().WaitForEnd(kClient);
  WaitForWorkers();
  SCOPED_TRACE(Dump(lines));
  EXPECT_EQ(Count(lines, 121), 1);
  // One pass for each partition record above 3, counted from the store instead of assumed.
  EXPECT_EQ(Count(lines, 243), partitions);
  EXPECT_EQ(Count(lines, 237), 1);
  EXPECT_EQ(Count(lines, 238), 0);
  EXPECT_EQ(Status(lines), 0);
  EXPECT_EQ(flags() & 0x1, 0u);
}

// A's "O=Org" made a subordinate reference: the flag of "OU=Sales" is then
// checked against the parent's ring read from a server that holds it, where
// A's value is its read/write replica.
TEST_F(RingRepair, SubordinateFlagUnderARemoteParentIsCheckedInTheParentsRing) {
  Damage(TREE_DAMAGE_SUBREF_FLAG, kSales);
  Damage(TREE_DAMAGE_SUBREF_HOLDS_ENTRIES, kOrg);
  std::vector<std::string> lines = Run("repairSelectedRing", sales_);
  SCOPED_TRACE(Dump(lines));
  EXPECT_EQ(Count(lines, 232), 1);
  EXPECT_EQ(Count(lines, 233), 1);
  EXPECT_EQ(Count(lines, 235), 1);
  // Counts are never negative, so a sum of 0 means that none of the four messages came.
  EXPECT_EQ(Count(lines, 234) + Count(lines, 236) + Count(lines, 237) + Count(lines, 238), 0);
  EXPECT_EQ(Status(lines), 0);
  ASSERT_EQ(SetLock(), 0);
  NBPartitionH sales;
  ASSERT_EQ(sales.use(sales_), 0);
  // The flag stays on, unlike in the case above, because A's value in the parent's ring is a
  // readable replica.
  EXPECT_EQ(sales.flags() & 0x1, 0x1u);
  ClrLock();
}

// The unattended repair's lists: every partition record above 3 with its
// root's name, type and ring, each ring value's server by name.
TEST_F(RingRepair, ListsHoldEveryPartitionWithItsRing) {
  int count = 0;
  ASSERT_EQ(mendkit::BuildReplicaList(&count, mendkit::Win32ReplicaSearchCB, nullptr), 0);
  EXPECT_EQ(count, 3);  // the tree root's, "O=Org" and "OU=Sales"
  int listed = 0;
  // Points into the global list and is valid only until MNL_DestroyReplicaRingLists() below.
  const mendkit::PartitionListNode* org = nullptr;
  for (const mendkit::PartitionListNode* p = mendkit::ppiPartitions; p != nullptr; p = p->next) {
    EXPECT_GT(p->partitionID, 3u);
    if (p->partitionID == org_) org = p;
    ++listed;
  }
  // The reported count and the list's real length are separate things, so they are checked against
  // each other.
  EXPECT_EQ(listed, count);
  ASSERT_NE(org, nullptr);
  EXPECT_EQ(std::u16string(reinterpret_cast<const char16_t*>(org->name)), u"Org." TREE_SAMPLE_T0);
  EXPECT_EQ(org->type, orgType_);
  std::vector<std::pair<uint32_t, std::u16string>> ring;
  for (const mendkit::RingListNode* r = org->ring; r != nullptr; r = r->next) {
    ring.emplace_back(r->serverID, reinterpret_cast<const char16_t*>(r->name));
  }
  std::sort(ring.begin(), ring.end());
  std::vector<std::pair<uint32_t, std::u16string>> expected;
  for (const REPLICA& r : Ring(org_)) {
    // A is what remains when the server is neither B nor C; the undamaged ring holds no fourth
    // server.
    const char16_t* name = r.serverID == b_ ? u"B.Org." TREE_SAMPLE_T0
                           : r.serverID == c_ ? u"C.Org." TREE_SAMPLE_T0
                                              : u"A.Org." TREE_SAMPLE_T0;
    expected.emplace_back(r.serverID, name);
  }
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(ring, expected);
  mendkit::MNL_DestroyReplicaRingLists();
  // The destroy call must reset the globals too, so that no pointer to freed nodes remains.
  EXPECT_EQ(mendkit::ppiPartitions, nullptr);
  EXPECT_EQ(mendkit::replicaListCount, 0);
}

// ParentRingVerdict() needs only a ring list and a server ID, so the lists are built by hand and
// no ring has to be damaged.
TEST(SubrefVerdict, ThisServersValueInTheParentsRing) {
  constexpr uint32_t kSelf = 0x1234;
  // Builds one ring node in front of next, so nested calls read in ring order: node(7, 0,
  // node(kSelf, 3, nullptr)) is server 7, then this server. The 16 bytes hold the four-field head
  // alone, without a referral.
  auto node = [](uint32_t server, uint32_t typeWord, REPLICANODE* next) {
    auto* n = static_cast<REPLICANODE*>(DMAlloc(mendkit::kReplicaValueOffset + 16));
    n->next = next;
    n->status = 10;
    WriteReplica({server, typeWord, 1, 2}, mendkit::ReplicaValue(n));
    return n;
  };
  // Type 3 is the subordinate reference. A type word of 3 gives 234 and clears the flag, while
  // 0x10003 has the same low part but a state above it and gives 235, flag kept. A 3 in another
  // server's value does not count: without an own value the answer is 236.
  struct Case {
    const char* what;
    REPLICANODE* ring;
    int message;
    bool clear;
  } cases[] = {
      {"a subordinate reference, on", node(7, 0, node(kSelf, 3, nullptr)), 234, true},
      {"a subordinate reference in another state", node(kSelf, 0x10003, nullptr), 235, false},
      {"a readable replica", node(kSelf, 1, node(9, 3, nullptr)), 235, false},
      {"no value of this server", node(7, 3, node(9, 0, nullptr)), 236, true},
      {"an empty ring", nullptr, 236, true},
  };
  for (const Case& c : cases) {
    const mendkit::SubrefVerdict verdict = mendkit::ParentRingVerdict(c.ring, kSelf);
    EXPECT_EQ(verdict.message, c.message) << c.what;
    EXPECT_EQ(verdict.clear, c.clear) << c.what;
    // The nodes come from DMAlloc and belong to this test, so each ring is freed here after its
    // verdict; the empty ring passes nullptr.
    mendkit::FreeList(c.ring);
  }
}

}  // namespace
}  // namespace mendtest
