// The nickname-to-ID table's build, the partition table check and the tree
// structure check, each on a scratch copy of the fixture's live set with
// faults planted through the agent's own calls.
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <string>
#include <vector>

#include "agentaccess/dib.h"
#include "agentaccess/discipline.h"
#include "agentaccess/namebase.h"
#include "dirclient/servers.h"
#include "fixture.h"
#include "localrepair.h"
#include "nicknames.h"
#include "partitioncheck.h"
#include "realid.h"
#include "treecheck.h"
#include "tree/agent.h"
#include "tulvanemsg/tulvanemsg.h"

namespace mendtest {
namespace {

using mendkit::CreateRealIDTable;
using mendkit::DefaultLocalRepairHooks;
using mendkit::DoPartitionTableCheck;
using mendkit::DoPartitionTableCheckInternal;
using mendkit::DoTreeStructureCheck;
using mendkit::IncrementTotalErrors;
using mendkit::kAdvKiller2;
using mendkit::kDSErrFatal;
using mendkit::kNicknames;
using mendkit::kNoID;
using mendkit::LocalRepairHooks;
using mendkit::MarkRealIDTableBuilt;
using mendkit::mnlAcquireCIALock;
using mendkit::mnlReleaseCIALock;
using mendkit::mnlSetAbortOperation;
using mendkit::NotRepaired;
using mendkit::PeekRealID;
using mendkit::RealIDTableBuilt;
using mendkit::Repaired;
using mendkit::ResetTotalErrors;
using mendkit::SetLocalRepairHooks;
using mendkit::StartLocalRun;
using mendkit::StepFailure;
using mendkit::TotalAXDObjects;
using mendkit::TotalErrors;
using mendkit::xcheckQuit;

// Entry the "no Supervisor" case purges. Its loss is reported with 495 and leaves slot 0 empty,
// but the build still succeeds.
constexpr uint32_t kSupervisor = 0x01000000u;
// An ID planted where an entry is expected, so that the lookup fails. It differs from kNoID, which
// stands for no ID at all: the partition check reports a kNoID root with 1297 and this one with
// 1298.
constexpr uint32_t kNowhere = 0x00FFFFFEu;

// The text of a message up to its first argument: what every publication of
// it starts with.
std::string Lead(int message) {
  // A text such as "Errors: %d" gives "M:Errors: ". A text without '%' is kept whole, because find
  // then returns npos and substr takes everything.
  std::string text = Text(message);
  return "M:" + text.substr(0, text.find('%'));
}

// Each test works on "SCRATCH", a fresh copy of the live set, and leaves
// the live set current with the agent open.
class FixedRecords : public WorkerBlockTest {
 protected:
  // The lock is taken before anything touches the database and is given back in TearDown after the
  // sets are closed and restored. The test body starts with a fresh copy open at store level.
  void SetUp() override {
    ToolTest::SetUp();
    ASSERT_EQ(mnlAcquireCIALock(), 0);
    ASSERT_NO_FATAL_FAILURE(OpenBlock());
    Scratch(false);
  }
  // The live set is selected before the scratch copy is deleted, so the copy is no longer the
  // current set when it goes. The abort flag and the repair counters are globals and are cleared
  // here so that they do not leak into the next test.
  void TearDown() override {
    Shut();
    char live[] = "AXD";
    char scratch[] = "SCRATCH";
    EXPECT_EQ(TheDIB.selectDIB(live, nullptr, nullptr), 0);
    TheDIB.deleteDIB(scratch, nullptr, nullptr);
    EXPECT_EQ(DDSOpenLocalAgent(), 0);
    CloseBlock();
    mnlSetAbortOperation(0);
    Repaired = 0;
    NotRepaired = 0;
    mnlReleaseCIALock();
    ToolTest::TearDown();
  }

  // Handles both ways a set may have been opened. The agent is closed first, and the store is
  // closed directly if its state is still nonzero afterwards.
  void Shut() {
    DDSCloseLocalAgent();
    if (TheDIB.state() != 0) TheDIB.close();
  }
  // The agent closed, the current set open at store level.
  void StoreLevel() {
    // The open set has to be closed first, since the store is reopened here without the agent.
    // Faults planted earlier stay, because the current set is not changed.
    Shut();
    ASSERT_EQ(TheDIB.open(), 0);
  }
  // A new copy of the live set, opened with the agent (`agent`) or at
  // store level; a new run on it.
  void Scratch(bool agent) {
    // The previous scratch copy may still be open and current, so it is closed and the live set
    // selected before the old copy is deleted and a new one made. The result of the delete is not
    // checked, as there may be no old copy yet.
    Shut();
    char live[] = "AXD";
    char scratch[] = "SCRATCH";
    ASSERT_EQ(TheDIB.selectDIB(live, nullptr, nullptr), 0);
    TheDIB.deleteDIB(scratch, nullptr, nullptr);
    ASSERT_EQ(TheDIB.copyDIB(live, scratch, true, nullptr, nullptr, nullptr, nullptr), 0);
    ASSERT_EQ(TheDIB.selectDIB(scratch, nullptr, nullptr), 0);
    if (agent) {
      ASSERT_EQ(DDSOpenLocalAgent(), 0);
    } else {
      ASSERT_EQ(TheDIB.open(), 0);
    }
    NewRun();
  }
  // Puts the run's globals back to a clean start. A step does nothing once a run has been stopped,
  // so the abort flag must be cleared before the next check. StartLocalRun also drops the nickname
  // table, so tests that need it build it again after this call. Taking the mail last discards
  // messages of the earlier run.
  void NewRun(uint32_t advanced = 0) {
    mnlSetAbortOperation(0);
    StartLocalRun(advanced);
    ResetTotalErrors();
    Repaired = 0;
    NotRepaired = 0;
    mail().Take(kClient);
  }
  // Runs a write under the exclusive lock; its result.
  static int Write(const std::function<int()>& change) {
    // If the lock is refused, the change is not run. A failed change is aborted before the lock is
    // released, and its own error is returned in preference to the result of ClrLock; after a
    // successful change the result of ClrLock counts, so a failure at release is not lost.
    int st = SetLockExclusive();
    if (st != 0) return st;
    st = change();
    if (st != 0) AbortTransaction();
    int end = ClrLock();
    return st != 0 ? st : end;
  }
  // The shared-lock counterpart of Write. Entry and partition handles are used inside the
  // callback, and what a test needs later is copied out to plain variables. The result of ClrLock
  // is ignored because nothing was written.
  static int Read(const std::function<int()>& look) {
    int st = SetLock();
    if (st != 0) return st;
    st = look();
    ClrLock();
    return st;
  }
  // Taking the messages removes them, so a second call returns just what was published since.
  // Tests also call it and drop the result to clear messages of a preparatory step.
  std::vector<std::string> Lines() { return mail().Take(kClient); }
  static bool Has(const std::vector<std::string>& lines, int message) {
    for (const std::string& l : lines) {
      // rfind with position 0 can match just at the start, which makes this a prefix test. The
      // arguments after the lead are therefore not compared.
      if (l.rfind(Lead(message), 0) == 0) return true;
    }
    return false;
  }
};

// ---- the table build ----

struct Definitions {
  std::vector<uint32_t> ids;  // the attribute container's children, in sibling order
  // Runs parallel to ids: nicks[i] is the subordinate count of ids[i], the field in which a
  // definition carries its nickname.
  std::vector<uint32_t> nicks;
};
// Starts at the root of partition record 1 and takes its first child with a subordinate count of 2
// as the attribute container, then lists that container's children. A sibling walk ends with -601,
// which is turned into success. The same happens if no container is found, so the caller must
// check the size of the lists.
int AttributeDefinitions(Definitions* out) {
  NBPartitionH schema;
  NBEntryH entry;
  int st = schema.use(1);
  if (st == 0) st = entry.use(schema.rootID());
  if (st == 0) st = entry.child();
  while (st == 0 && entry.subordinateCount() != 2) st = entry.sibling();
  if (st == 0) st = entry.child();
  while (st == 0) {
    out->ids.push_back(entry.id());
    out->nicks.push_back(entry.subordinateCount());
    st = entry.sibling();
  }
  return st == -601 ? 0 : st;
}

// Writes the nickname to the subordinate count, where the table build reads it. Must run inside
// Write, as it changes an entry.
int SetNickname(uint32_t id, uint32_t nick) {
  NBEntryH e;
  int st = e.use(id);
  return st != 0 ? st : e.subordinateCount(nick);
}

// Each row damages one fixed record or entry and runs the build once. The slot lists pin how far a
// failing build gets: with the virtual root missing, slots 5, 1, 2 and 3 are filled, while 6, 4
// and 147 are still empty.
TEST_F(FixedRecords, TableBuildFromTheFixedRecords) {
  struct Case {
    const char* name;
    std::function<int()> plant;  // under the exclusive lock
    int message;                 // 0: none
    bool fails;
    std::vector<unsigned> filled;  // slots that must hold an entry
    std::vector<unsigned> empty;   // slots that must not
  };
  auto partitionRoot = [](uint32_t record, uint32_t root) {
    NBPartitionH p;
    int st = p.use(record);
    return st != 0 ? st : p.rootID(root);
  };
  std::vector<Case> cases = {
      {"clean", [] { return 0; }, 0, false, {0, 1, 2, 3, 4, 5, 6, 147, 130}, {}},
      {"no Supervisor",
       [] {
         // The one planted fault here that the build survives: a message is published, but the
         // result stays 0 and the run is not stopped.
         NBEntryH e;
         int st = e.use(kSupervisor);
         return st != 0 ? st : e.purge();
       },
       495, false, {1, 2, 3, 4, 5, 6, 147}, {0}},
      {"pseudo-server missing",
       [] {
         // Record 0 keeps the ID of the pseudo-server in its type field, so an ID without an entry
         // there breaks the first lookup and leaves even slot 5 empty.
         NBPartitionH p;
         int st = p.use(0);
         return st != 0 ? st : p.type(kNowhere);
       },
       491, true, {}, {5, 1, 147}},
      {"schema root without its nickname",
       [] {
         NBPartitionH p;
         int st = p.use(1);
         return st != 0 ? st : SetNickname(p.rootID(), 9);
       },
       492, true, {5}, {1, 6, 147}},
      {"virtual root missing", [=] { return partitionRoot(2, kNowhere); }, 493, true, {5, 1, 2, 3},
       {6, 4, 147}},
      {"virtual root in another partition",
       [] {
         // The root entry exists but says it belongs to partition 3 instead of 2. That separates
         // message 1288 from 493, which is for a root that cannot be found.
         NBPartitionH p;
         NBEntryH e;
         int st = p.use(2);
         if (st == 0) st = e.use(p.rootID());
         return st != 0 ? st : e.partitionID(3);
       },
       1288, true, {5, 1, 2, 3}, {6, 4, 147}},
      {"emulated server unnamed", [=] { return partitionRoot(3, kNoID); }, 494, true,
       {5, 1, 2, 3, 6}, {4, 0, 147}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Scratch(false);
    ASSERT_EQ(Write(c.plant), 0);
    int st = CreateRealIDTable();
    std::vector<std::string> lines = Lines();
    EXPECT_EQ(st != 0, c.fails) << st;
    EXPECT_EQ(xcheckQuit() != 0, c.fails);
    // False even after a successful build: CreateRealIDTable fills the table but leaves marking it
    // to a separate MarkRealIDTableBuilt call.
    EXPECT_FALSE(RealIDTableBuilt());
    for (int m : {491, 492, 493, 494, 495, 1288, 384}) {
      // Checks the absent messages as well as the expected one. In the clean row c.message is 0,
      // which equals none of the listed numbers, so all of them must be missing.
      EXPECT_EQ(Has(lines, m), m == c.message) << m << "\n" << Joined(lines);
    }
    // Only the nickname misses of the table's own checks report 8.
    EXPECT_EQ(Has(lines, 826), c.message == 492 || c.message == 494) << Joined(lines);
    for (unsigned slot : c.filled) EXPECT_NE(PeekRealID(slot), kNoID) << slot;
    for (unsigned slot : c.empty) EXPECT_EQ(PeekRealID(slot), kNoID) << slot;
  }
}

// Covers three rules of the definition pass: a later sibling takes over a slot, a definition that
// gives up its nickname leaves the old slot empty, and a table marked built is not rebuilt until a
// new run starts.
TEST_F(FixedRecords, DefinitionPassTakesNicknamesInSiblingOrder) {
  Definitions defs;
  ASSERT_EQ(Read([&] { return AttributeDefinitions(&defs); }), 0);
  ASSERT_GE(defs.ids.size(), 4u);
  const size_t last = defs.ids.size() - 1;
  uint32_t shared = defs.nicks[0];
  ASSERT_LT(shared, kNicknames);
  uint32_t lostLast = defs.nicks[last];
  uint32_t lostA = defs.nicks[1];
  uint32_t lostB = defs.nicks[2];
  ASSERT_EQ(Write([&] {
              // The last child now shares the first child's nickname, so the shared slot must hold
              // the last child's ID. Three old nicknames lose their holder: that of the last child
              // and those of children 1 and 2.
              int st = SetNickname(defs.ids[last], shared);  // a later child, same nickname
              if (st == 0) st = SetNickname(defs.ids[1], 0xFFFFFFFFu);
              if (st == 0) st = SetNickname(defs.ids[2], 300);
              return st;
            }),
            0);
  ASSERT_EQ(CreateRealIDTable(), 0);
  EXPECT_EQ(PeekRealID(shared), defs.ids[last]);
  for (uint32_t gone : {lostLast, lostA, lostB}) {
    // The nicknames come from the fixture's schema and may lie past the end of the table, so a
    // slot is looked up only if it is below kNicknames.
    if (gone < kNicknames) EXPECT_EQ(PeekRealID(gone), kNoID) << gone;
  }
  // A table marked built stays as it is, even when the schema has changed.
  MarkRealIDTableBuilt();
  // Gives child 1 its old nickname back. The marked table must not show this, while the rebuild
  // after StartLocalRun must.
  ASSERT_EQ(Write([&] { return SetNickname(defs.ids[1], lostA); }), 0);
  ASSERT_EQ(CreateRealIDTable(), 0);
  if (lostA < kNicknames) EXPECT_EQ(PeekRealID(lostA), kNoID);
  // A new run starts from nothing: a table never carries over.
  StartLocalRun(0);
  EXPECT_FALSE(RealIDTableBuilt());
  EXPECT_EQ(PeekRealID(shared), kNoID);
  ASSERT_EQ(CreateRealIDTable(), 0);
  if (lostA < kNicknames) EXPECT_EQ(PeekRealID(lostA), defs.ids[1]);
}

// After a failed build the run is stopped and StepFailure keeps the cause. A further call returns
// 0 without a message, so a result of 0 alone does not prove that a table exists.
TEST_F(FixedRecords, FailedBuildIsNotKeptForTheNextCaller) {
  ASSERT_EQ(Write([] {
              NBPartitionH p;
              int st = p.use(2);
              return st != 0 ? st : p.rootID(kNowhere);
            }),
            0);
  EXPECT_NE(CreateRealIDTable(), 0);
  EXPECT_FALSE(RealIDTableBuilt());
  EXPECT_EQ(StepFailure(), -601);
  EXPECT_TRUE(Has(Lines(), 493));
  // Nothing runs once the run is stopped.
  EXPECT_EQ(CreateRealIDTable(), 0);
  EXPECT_TRUE(Lines().empty());
}

// ---- the partition table check ----

struct Record {
  // A plain copy of a partition record's fields, which can be compared after the lock is released.
  // The defaults describe a record that was not found.
  uint32_t id = kNoID, root = kNoID, type = 0, state = 0, flags = 0;
  bool exists = false;
};
// Call under a lock. A record that cannot be opened comes back with exists false, which is how the
// tests recognise a deleted one.
Record RecordOf(uint32_t id) {
  Record r;
  NBPartitionH p;
  if (p.use(id) != 0) return r;
  r = {id, p.rootID(), p.type(), p.state(), p.flags(), true};
  return r;
}
// The first replica record and a child of its root.
int FirstReplica(Record* out, uint32_t* child) {
  // Records 0 to 3 are the fixed ones, so the walk passes over them and stops at the first ID
  // above 3. If there is none, the walk's error is returned and neither output is written. The
  // child is set only if the root has one.
  NBPartitionH p;
  int st = TheDIB.firstPartition(p);
  while (st == 0 && p.id() <= 3) st = TheDIB.nextPartition(p);
  if (st != 0) return st;
  *out = RecordOf(p.id());
  NBEntryH e;
  st = e.use(out->root);
  if (st == 0) st = e.child();
  if (st == 0) *child = e.id();
  return st;
}
// Call inside Write. The new ID is stored only on success, so a failed insert leaves the caller's
// value as it was.
int Insert(uint32_t root, uint32_t* id) {
  NBPartitionH p;
  int st = TheDIB.insertPartition(root, 1, 0, 0, 0, p);
  if (st == 0) *id = p.id();
  return st;
}

// Each row gets a fresh copy, one fault, and two runs of the check. The first must report and
// repair it with the exact error count; the second must find nothing, which shows that the repair
// reached the store and creates no new fault.
TEST_F(FixedRecords, PartitionRecordsResetOrDeleted) {
  Record replica;
  uint32_t child = kNoID;
  ASSERT_EQ(Read([&] { return FirstReplica(&replica, &child); }), 0);
  // Read before any fault is planted, so that the first row can prove record 0's type came through
  // unchanged.
  uint32_t pseudoServer = 0;
  ASSERT_EQ(Read([&] { pseudoServer = RecordOf(0).type; return 0; }), 0);

  struct Case {
    const char* name;
    uint32_t advanced;
    // Plants the fault under the exclusive lock; the records it added.
    std::function<int(std::vector<uint32_t>* added)> plant;
    std::vector<int> messages;  // each published at least once
    // The exact total, not a minimum. The first row expects 3: the state and the type of record 1,
    // and the state of record 0.
    int errors;
    bool addedGone;  // every added record is deleted
    std::function<void()> check;  // on the repaired set
  };
  // Takes the setter as a member pointer, so one helper can plant a state or a type.
  auto setField = [](uint32_t id, int (NBPartitionH::*write)(unsigned), unsigned v) {
    NBPartitionH p;
    int st = p.use(id);
    return st != 0 ? st : (p.*write)(v);
  };
  // state and type are each both a getter and a setter; the cast picks the overload that takes a
  // value.
  auto state = static_cast<int (NBPartitionH::*)(unsigned)>(&NBPartitionH::state);
  auto type = static_cast<int (NBPartitionH::*)(unsigned)>(&NBPartitionH::type);
  std::vector<Case> cases = {
      {"fixed records", 0,
       [&](std::vector<uint32_t>*) {
         int st = setField(1, state, 5);
         if (st == 0) st = setField(1, type, 2);
         if (st == 0) st = setField(0, state, 7);
         return st;
       },
       {1291, 1293}, 3, false,
       [&] {
         for (uint32_t id : {0u, 1u}) EXPECT_EQ(RecordOf(id).state, kNoID) << id;
         EXPECT_EQ(RecordOf(1).type, kNoID);
         EXPECT_EQ(RecordOf(0).type, pseudoServer);  // record 0's type is not checked
       }},
      {"replica state and type", 0,
       [&](std::vector<uint32_t>*) {
         int st = setField(replica.id, state, 9);
         return st != 0 ? st : setField(replica.id, type, 7);
       },
       {1291, 1293}, 2, false,
       [&] {
         // A replica record falls back to state 0 and type 1, whereas the fixed records above are
         // reset to kNoID.
         EXPECT_EQ(RecordOf(replica.id).state, 0u);
         EXPECT_EQ(RecordOf(replica.id).type, 1u);
       }},
      {"valid state kept", 0,
       [&](std::vector<uint32_t>*) { return setField(replica.id, state, 81); }, {}, 0, false,
       [&] { EXPECT_EQ(RecordOf(replica.id).state, 81u); }},
      {"no root ID", 0,
       [&](std::vector<uint32_t>* added) { return Insert(kNoID, &added->emplace_back()); },
       {1297, 1295}, 1, true, nullptr},
      {"root missing, twice in a row", 0,
       [&](std::vector<uint32_t>* added) {
         // Two neighbouring records are both bad, so deleting the first must not make the walk
         // pass over the second.
         int st = Insert(kNowhere, &added->emplace_back());
         return st != 0 ? st : Insert(kNowhere, &added->emplace_back());
       },
       {1298, 1295}, 2, true, nullptr},
      {"root of another partition", 0,
       [&](std::vector<uint32_t>* added) { return Insert(replica.root, &added->emplace_back()); },
       {1299, 1300, 1295}, 1, true,
       [&] { EXPECT_TRUE(RecordOf(replica.id).exists); }},
      {"root without the root flag", 0,
       [&](std::vector<uint32_t>* added) {
         // The slot in the list is made before the insert, and the reference stays valid because
         // nothing else is appended. The child is then moved into the new partition, so its
         // partition ID matches the record and the missing root flag is the fault left to find.
         uint32_t& id = added->emplace_back();
         int st = Insert(child, &id);
         NBEntryH e;
         if (st == 0) st = e.use(child);
         return st != 0 ? st : e.partitionID(id);
       },
       {1301, 1300, 1295}, 1, true, nullptr},
      {"every replica record removed silently", kAdvKiller2,
       [&](std::vector<uint32_t>* added) {
         // With this option records are deleted without message 1295 and without being counted.
         // The one expected error is the state of record 2, which is still checked and reset.
         int st = setField(2, state, 5);
         return st != 0 ? st : Insert(kNowhere, &added->emplace_back());
       },
       {1291}, 1, true,
       [&] {
         EXPECT_FALSE(RecordOf(replica.id).exists);
         EXPECT_EQ(RecordOf(2).state, kNoID);
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Scratch(false);
    std::vector<uint32_t> added;
    ASSERT_EQ(Write([&] { return c.plant(&added); }), 0);
    NewRun(c.advanced);
    EXPECT_EQ(DoPartitionTableCheckInternal(0), 0);
    std::vector<std::string> lines = Lines();
    for (int m : c.messages) EXPECT_TRUE(Has(lines, m)) << m << "\n" << Joined(lines);
    EXPECT_EQ(Has(lines, 1295), (c.advanced & kAdvKiller2) == 0 && c.addedGone);
    EXPECT_EQ(TotalErrors(), c.errors) << Joined(lines);
    EXPECT_EQ(Repaired != 0, c.errors != 0);
    EXPECT_EQ(xcheckQuit(), 0);
    ASSERT_EQ(Read([&] {
                for (uint32_t id : added) EXPECT_EQ(RecordOf(id).exists, !c.addedGone) << id;
                if (c.check) c.check();
                return 0;
              }),
              0);
    // Nothing is left for a second run.
    NewRun(c.advanced);
    EXPECT_EQ(DoPartitionTableCheckInternal(0), 0);
    EXPECT_EQ(TotalErrors(), 0);
    EXPECT_TRUE(Lines().empty());
  }
}

// Bit 0x2 of a replica record's flags is the mark. The rows show that either an earlier repair or
// a nonzero error total is enough to set it, and that neither leaves it clear.
TEST_F(FixedRecords, ChangeCachesMarkedOnlyAfterAnEarlierRepair) {
  Record replica;
  uint32_t child = kNoID;
  ASSERT_EQ(Read([&] { return FirstReplica(&replica, &child); }), 0);
  // The bit must be clear in the live set, or the first row could not tell a mark that was made
  // from one that was copied.
  ASSERT_EQ(replica.flags & 0x2u, 0u);
  struct Case {
    uint8_t repaired;
    int errors;
    bool marked;
  } cases[] = {{0, 0, false}, {1, 0, true}, {0, 2, true}};
  for (const Case& c : cases) {
    Scratch(c.repaired != 0);  // with the agent open too
    // Set after Scratch, whose NewRun zeroes both values.
    Repaired = c.repaired;
    IncrementTotalErrors(c.errors);
    EXPECT_EQ(DoPartitionTableCheck(), 0);
    uint32_t flags = 0;
    ASSERT_EQ(Read([&] { flags = RecordOf(replica.id).flags; return 0; }), 0);
    EXPECT_EQ((flags & 0x2u) != 0, c.marked) << int(c.repaired) << "/" << c.errors;
    // The fixed records have no change cache to mark.
    ASSERT_EQ(Read([&] { flags = RecordOf(1).flags; return 0; }), 0);
    EXPECT_EQ(flags & 0x2u, 0u);
  }
}

// ---- the tree structure check ----
TEST_F(FixedRecords, TreeCheckOfACleanStoreFindsNothing) {
  for (bool agent : {false, true}) {
    SCOPED_TRACE(agent ? "agent open" : "store level");
    Scratch(agent);
    ASSERT_EQ(CreateRealIDTable(), 0);
    // Drops the messages of the table build, so the lines read below come from the tree check
    // alone.
    Lines();
    EXPECT_EQ(DoTreeStructureCheck(), 0);
    std::vector<std::string> lines = Lines();
    EXPECT_EQ(TotalErrors(), 0) << Joined(lines);
    EXPECT_EQ(xcheckQuit(), 0);
    EXPECT_EQ(NotRepaired, 0);
    for (int m : {1306, 1307, 1308, 1309}) EXPECT_TRUE(Has(lines, m)) << m;
  }
}

// The entries of the sample tree that the planted faults change.
struct Tree {
  uint32_t org = kNoID, roles = kNoID, user = kNoID, admin = kNoID, server = kNoID;
};
// Call under a lock. Returns kNoID if the parent cannot be opened or no child has the name, which
// lets SampleTree look up a whole path and test the IDs once at the end. An entry whose name
// cannot be read is passed over.
uint32_t ChildNamed(uint32_t parent, const std::u16string& name) {
  NBEntryH e;
  int st = e.use(parent);
  if (st == 0) st = e.child();
  while (st == 0) {
    unsigned short rdn[kRDNUnits] = {0};
    if (e.rdn(rdn, kRDNUnits) == 0 && std::u16string(reinterpret_cast<char16_t*>(rdn)) == name) {
      return e.id();
    }
    st = e.sibling();
  }
  return kNoID;
}
// Fails with -601 if even one entry is missing, so a changed fixture stops a test here instead of
// having it plant faults on kNoID.
int SampleTree(Tree* t) {
  Record replica;
  uint32_t child = kNoID;
  if (int st = FirstReplica(&replica, &child)) return st;
  t->org = ChildNamed(replica.root, u"O=org");
  t->roles = ChildNamed(t->org, u"CN=Tulvane Roles");
  t->user = ChildNamed(t->org, u"CN=user");
  t->admin = ChildNamed(t->org, u"CN=admin");
  t->server = ChildNamed(t->org, u"CN=SERVER");
  for (uint32_t id : {t->org, t->roles, t->user, t->admin, t->server}) {
    if (id == kNoID) return -601;
  }
  return 0;
}
struct Fields {
  bool exists = false;
  uint32_t flags = 0, count = 0, partition = 0, parent = 0;
};
Fields FieldsOf(uint32_t id) {
  Fields f;
  NBEntryH e;
  if (e.use(id) != 0) return f;
  return {true, e.flags(), e.subordinateCount(), e.partitionID(), e.parentID()};
}

// Each row damages one entry through an open agent, runs the check with the agent open or at store
// level, and then runs it again on the repaired set. Totals are exact, so a repair that causes a
// follow-up error in the same run shows up too.
TEST_F(FixedRecords, TreeFaultsFoundAndRepaired) {
  Tree t;
  ASSERT_EQ(Read([&] { return SampleTree(&t); }), 0);
  Fields org;
  // The undamaged values. Expected counts are given relative to them, for example org.count - 1
  // after a child has been removed.
  ASSERT_EQ(Read([&] { org = FieldsOf(t.org); return 0; }), 0);
  using Plant = std::function<int(NBEntryH& e)>;  // on the entry the case names
  struct Case {
    const char* name;
    // A member pointer, so a row can name its entry and the ID is looked up in the sample tree
    // when the fault is planted.
    uint32_t Tree::*target;
    Plant plant;  // none: the store's damage call for an orphan
    std::vector<int> messages;
    int errors;
    std::function<void()> check;
  };
  // The store keeps a parent's count of present children with every flag
  // write; the damage these rows stand for is a count on disk that missed
  // the change, so they put the parent's count back as it was.
  auto countOnDisk = [](uint32_t id, uint32_t count) {
    NBEntryH p;
    int st = p.use(id);
    return st != 0 ? st : p.subordinateCount(count);
  };
  // A name with its type but no value, which is the fault planted by the empty name rows.
  const unsigned short empty[] = {'C', 'N', '=', 0};
  std::vector<Case> cases = {
      {"empty name", &Tree::user, [&](NBEntryH& e) { return e.setRDN(empty, nullptr); }, {504, 500},
       1,
       [&] {
         EXPECT_FALSE(FieldsOf(t.user).exists);
         EXPECT_EQ(FieldsOf(t.org).count, org.count - 1);
       }},
      {"count above the children", &Tree::org,
       [&](NBEntryH& e) { return e.subordinateCount(org.count + 3); }, {517, 514}, 1,
       [&] { EXPECT_EQ(FieldsOf(t.org).count, org.count); }},
      {"absent entry with a count", &Tree::user,
       [&](NBEntryH& e) {
         // Two errors result: the entry is absent yet claims 2 children, and its parent's stored
         // count still includes it. The first goes to 0 and the second drops by one.
         int st = e.flags(e.flags() & ~kEntryPresent);
         if (st == 0) st = e.subordinateCount(2);
         return st != 0 ? st : countOnDisk(t.org, org.count);
       },
       // The parent's count of present children is one lower too.
       {513, 514, 517}, 2,
       [&] {
         EXPECT_EQ(FieldsOf(t.user).count, 0u);
         EXPECT_EQ(FieldsOf(t.org).count, org.count - 1);
       }},
      {"alias with subordinates", &Tree::roles,
       [&](NBEntryH& e) { return e.flags(e.flags() | 0x40); },
       // Each orphaned subordinate is purged (the store lowers the alias's
       // count), and the values that named them are shown, not counted.
       {508, 510, 500, 525, 1290, 1303}, 15,
       [&] {
         Fields roles = FieldsOf(t.roles);
         EXPECT_TRUE(roles.exists);
         EXPECT_EQ(roles.count, 0u);
         NBEntryH c;
         EXPECT_EQ(c.use(t.roles), 0);
         EXPECT_NE(c.child(), 0);
       }},
      {"server with a subordinate", &Tree::admin,
       [&](NBEntryH& e) { return e.parentID(t.server); },
       // The store moved the count with the entry; the subordinate is purged
       // as an orphan.
       {509, 510, 500, 525}, 2,
       [&] {
         EXPECT_FALSE(FieldsOf(t.admin).exists);
         EXPECT_EQ(FieldsOf(t.org).count, org.count - 1);
         EXPECT_EQ(FieldsOf(t.server).count, 0u);
       }},
      {"orphan", &Tree::user, nullptr, {526, 525, 517}, 2,
       [&] {
         EXPECT_FALSE(FieldsOf(t.user).exists);
         EXPECT_EQ(FieldsOf(t.org).count, org.count - 1);
       }},
      {"partition without a record", &Tree::user,
       [&](NBEntryH& e) { return e.partitionID(77); }, {526, 1286, 532, 1287}, 1,
       [&] { EXPECT_EQ(FieldsOf(t.user).partition, org.partition); }},
      {"root flag on an entry that roots nothing", &Tree::user,
       [&](NBEntryH& e) { return e.flags(e.flags() | 0x4); }, {1284, 512, 1286, 1287}, 2,
       [&] {
         EXPECT_EQ(FieldsOf(t.user).flags & 0x4u, 0u);
         EXPECT_EQ(FieldsOf(t.user).partition, org.partition);
       }},
      {"present below an absent parent", &Tree::roles,
       [&](NBEntryH& e) {
         // The repair follows the parent: the children lose their present flag too, and the absent
         // parent is not brought back.
         int st = e.flags(e.flags() & ~kEntryPresent);
         return st != 0 ? st : countOnDisk(t.org, org.count);
       },
       {513, 511, 512, 517}, 16,
       [&] {
         EXPECT_EQ(FieldsOf(t.roles).count, 0u);
         NBEntryH c;
         ASSERT_EQ(c.use(t.roles), 0);
         ASSERT_EQ(c.child(), 0);
         EXPECT_EQ(c.flags() & kEntryPresent, 0u);
         EXPECT_EQ(FieldsOf(t.org).count, org.count - 1);
       }},
  };
  // The cases take turns with the agent open and at store level.
  bool agent = false;
  for (const Case& c : cases) {
    // Toggled before use, so the first row runs with the agent open. Adding or moving a row
    // changes the mode of the rows after it.
    agent = !agent;
    {
      SCOPED_TRACE(std::string(c.name) + (agent ? ", agent open" : ", store level"));
      // Opened with the agent for every row, because the orphan is made through a call on the
      // local tree server. Rows meant for store level close the agent again once the fault is in
      // place.
      Scratch(true);
      if (c.plant) {
        ASSERT_EQ(Write([&] {
                    NBEntryH e;
                    int st = e.use(t.*c.target);
                    return st != 0 ? st : c.plant(e);
                  }),
                  0);
      } else {
        ASSERT_EQ(TreeServerDamage(TreeServerGetLocal(), TREE_DAMAGE_ORPHAN,
                                   "CN=user.O=org.T=MENDTEST", nullptr),
                  0);
      }
      if (!agent) StoreLevel();
      ASSERT_EQ(CreateRealIDTable(), 0);
      Lines();
      EXPECT_EQ(DoTreeStructureCheck(), 0);
      std::vector<std::string> lines = Lines();
      for (int m : c.messages) EXPECT_TRUE(Has(lines, m)) << m << "\n" << Joined(lines);
      EXPECT_EQ(TotalErrors(), c.errors) << Joined(lines);
      EXPECT_EQ(xcheckQuit(), 0) << Joined(lines);
      EXPECT_EQ(NotRepaired, 0);
      ASSERT_EQ(Read([&] {
                  c.check();
                  return 0;
                }),
                0);
      // Gone on a second run.
      NewRun();
      // NewRun has dropped the nickname table, so it is built again before the check is repeated.
      ASSERT_EQ(CreateRealIDTable(), 0);
      EXPECT_EQ(DoTreeStructureCheck(), 0);
      lines = Lines();
      EXPECT_EQ(TotalErrors(), 0) << Joined(lines);
    }
  }
}

// For these faults the check gives up: it returns kDSErrFatal, counts one item as not repaired,
// stops the run and publishes no totals.
TEST_F(FixedRecords, TreeFaultsWithoutARepairStopTheRun) {
  Tree t;
  ASSERT_EQ(Read([&] { return SampleTree(&t); }), 0);
  struct Case {
    const char* name;
    std::function<int()> plant;
    std::vector<int> messages;
  };
  const unsigned short empty[] = {'C', 'N', '=', 0};
  std::vector<Case> cases = {
      {"second top entry of the external references",
       [&] {
         return TreeServerDamage(TreeServerGetLocal(), TREE_DAMAGE_SECOND_ROOT,
                                 "CN=user.O=org.T=MENDTEST", nullptr);
       },
       {1289, 500}},
      {"virtual root without a name",
       [&] {
         return Write([&] {
           NBEntryH e;
           // Takes the virtual root's ID from slot 6, which is why the table is built before the
           // fault is planted in this test.
           int st = e.use(PeekRealID(6));
           return st != 0 ? st : e.setRDN(empty, nullptr);
         });
       },
       {502, 500, 503}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Scratch(true);
    ASSERT_EQ(CreateRealIDTable(), 0);
    ASSERT_EQ(c.plant(), 0);
    // Selects the row by its name, so renaming the row would silently leave out this step.
    if (std::string(c.name).find("second") != std::string::npos) {
      // The damage call leaves the entry in its partition; a top entry of
      // the external references is what the check looks for.
      ASSERT_EQ(Write([&] {
                  NBEntryH e;
                  int st = e.use(t.user);
                  return st != 0 ? st : e.partitionID(2);
                }),
                0);
    }
    Lines();
    EXPECT_EQ(DoTreeStructureCheck(), kDSErrFatal);
    std::vector<std::string> lines = Lines();
    for (int m : c.messages) EXPECT_TRUE(Has(lines, m)) << m << "\n" << Joined(lines);
    EXPECT_TRUE(Has(lines, 498)) << Joined(lines);
    EXPECT_FALSE(Has(lines, 1306));  // no totals once stopped
    EXPECT_EQ(NotRepaired, 1);
    EXPECT_EQ(xcheckQuit(), 1);
    EXPECT_EQ(StepFailure(), kDSErrFatal);
  }
}

// An entry pass that must write starts under the shared lock and is
// repeated under the exclusive one: what it counts is counted once.
TEST_F(FixedRecords, RepeatedEntryPassCountsOnce) {
  Tree t;
  ASSERT_EQ(Read([&] { return SampleTree(&t); }), 0);
  // Runs the table build and the tree check, and returns the lines of the four totals joined into
  // one text. Two runs can then be compared as a whole, numbers included, while the other messages
  // stay available through lines.
  auto totals = [&](std::vector<std::string>* lines) {
    EXPECT_EQ(CreateRealIDTable(), 0);
    Lines();
    EXPECT_EQ(DoTreeStructureCheck(), 0);
    *lines = Lines();
    std::string out;
    for (const std::string& l : *lines) {
      for (int m : {1306, 1307, 1308, 1309}) {
        if (l.rfind(Lead(m), 0) == 0) out += l + "\n";
      }
    }
    return out;
  };
  std::vector<std::string> lines;
  const std::string clean = totals(&lines);
  const uint32_t cleanReplicas = TotalAXDObjects;
  // The clean totals came from the copy made in SetUp; this makes a new one and resets the run
  // before the fault is planted.
  Scratch(false);
  ASSERT_EQ(Write([&] {
              NBEntryH e;
              int st = e.use(t.user);
              if (st == 0) st = e.flags(e.flags() | 0x4);  // written by the entry pass
              return st;
            }),
            0);
  EXPECT_EQ(totals(&lines), clean) << Joined(lines);
  EXPECT_EQ(TotalAXDObjects, cleanReplicas);
  EXPECT_TRUE(Has(lines, 1284));
  // The message must also appear once, since a repeated pass could publish the same repair again.
  EXPECT_EQ(std::count_if(lines.begin(), lines.end(),
                          [](const std::string& l) { return l.rfind(Lead(1284), 0) == 0; }),
            1);
}

// The three rows in the local repair's walk: the real steps in the states
// the step table gives them, with the agent open and with the database
// locked.
TEST_F(FixedRecords, RowsOfTheLocalRepair) {
  Tree t;
  ASSERT_EQ(Read([&] { return SampleTree(&t); }), 0);
  // Starts from the default steps and replaces two schema steps with ones that just succeed, so
  // the rows under test run for real while the schema work is left out.
  LocalRepairHooks hooks = DefaultLocalRepairHooks();
  hooks.checkSchema = [] { return 0; };
  hooks.schemaCacheStart = [](int) { return 0; };
  SetLocalRepairHooks(&hooks);
  const unsigned short empty[] = {'C', 'N', '=', 0};
  for (bool locked : {false, true}) {
    SCOPED_TRACE(locked ? "locked" : "agent open");
    Scratch(true);
    ASSERT_EQ(Write([&] {
                NBEntryH e;
                int st = e.use(t.admin);
                return st != 0 ? st : e.setRDN(empty, nullptr);
              }),
              0);
    // The second run works on the set the first one repaired. It must report 0 errors and no 504,
    // which shows that the repair lasts from one request to the next.
    for (int run = 0; run < 2; ++run) {
      std::vector<std::pair<std::string, std::string>> options = {
          {"MENDREL:Chktree", ""}, {"MENDREL:Xclude", ""}, {"MENDREL:SkipDisk", ""}};
      if (locked) options.emplace_back("MENDREL:Lock", "");
      ASSERT_EQ(Code(Request("kastrin.tulvane.mendrel.repairLocalDatabase", options)), 0);
      std::vector<std::string> lines = mail().WaitForEnd(kClient);
      // The end message alone is not enough: the workers must be finished before the next pass
      // closes and replaces the database under them.
      WaitForWorkers();
      std::string done = Text(487);
      // Rebuilds the expected line up to and including its number: the text of 487 before '%',
      // then "1" for the first run or "0" for the second. It is compared as a whole line, so a
      // total of 10 would not pass for 1.
      done = "M:" + done.substr(0, done.find('%')) + (run == 0 ? "1" : "0");
      EXPECT_NE(std::find(lines.begin(), lines.end(), done), lines.end()) << Joined(lines);
      EXPECT_EQ(Has(lines, 504), run == 0) << Joined(lines);
      EXPECT_TRUE(Has(lines, 1306));
      ASSERT_GE(lines.size(), 2u);
      EXPECT_EQ(lines[lines.size() - 2].rfind("S:0:", 0), 0u) << Joined(lines);
    }
  }
  SetLocalRepairHooks(nullptr);
}

// The clean-up option turns every replica entry into a bare external
// reference and removes the replica records.
TEST_F(FixedRecords, CleanUpOptionStripsTheReplicas) {
  Tree t;
  Record replica;
  uint32_t child = kNoID;
  ASSERT_EQ(Read([&] {
              int st = SampleTree(&t);
              return st != 0 ? st : FirstReplica(&replica, &child);
            }),
            0);
  NewRun(kAdvKiller2);
  ASSERT_EQ(CreateRealIDTable(), 0);
  Lines();
  // The tree check goes first, while the replica records still exist; the partition check then
  // removes them. Both must see the option, so they share the run started above.
  EXPECT_EQ(DoTreeStructureCheck(), 0);
  EXPECT_EQ(DoPartitionTableCheckInternal(0), 0);
  std::vector<std::string> lines = Lines();
  EXPECT_TRUE(Has(lines, 507)) << Joined(lines);
  EXPECT_EQ(xcheckQuit(), 0) << Joined(lines);
  ASSERT_EQ(Read([&] {
              for (uint32_t id : {replica.root, t.org, t.user}) {
                NBEntryH e;
                EXPECT_EQ(e.use(id), 0) << std::hex << id;
                // What remains of each entry is its place in the tree: it sits in partition 2, has
                // no class, has its flags reduced to 0x8001 and yields no attribute. The replica's
                // root, an inner entry and a user are sampled.
                EXPECT_EQ(e.partitionID(), 2u) << std::hex << id;
                EXPECT_EQ(e.classID(), kNoID) << std::hex << id;
                EXPECT_EQ(e.flags(), 0x8001u) << std::hex << id;
                NBValueH v;
                EXPECT_NE(e.getAttribute(&v), 0) << std::hex << id;
              }
              EXPECT_FALSE(RecordOf(replica.id).exists);
              // The option removes replica records; fixed record 3 has to stay.
              EXPECT_TRUE(RecordOf(3).exists);
              return 0;
            }),
            0);
}

}  // namespace
}  // namespace mendtest
