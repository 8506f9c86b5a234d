// The reference cache file, its index and the reference check. The file's
// bytes are read while a run holds it; the checks run on A's store of the
// sample network, each case from a copy of it as built, with references
// planted through the damage builder.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "agentaccess/attach.h"
#include "agentaccess/discipline.h"
#include "agentaccess/namebase.h"
#include "builtstore.h"
#include "dirclient/servers.h"
#include "extrefs.h"
#include "fixture.h"
#include "localrepair.h"
#include "nicknames.h"
#include "objchecks.h"
#include "refcache.h"
#include "tree/paramstore.h"
#include "treecheck.h"
#include "tvpaths.h"
#include "unit_world.h"

namespace mendtest {
namespace {

namespace fs = std::filesystem;

using mendkit::ClearCollisionList;
using mendkit::collisionList;
using mendkit::EntryReferenceLists;
using mendkit::fhp;
using mendkit::FreeReferenceIndex;
using mendkit::hashNode;
using mendkit::hashTable;
using mendkit::hashTableSize;
using mendkit::HashTableSizeFor;
using mendkit::kCollisionBlocks;
using mendkit::kOverflowBlockNodes;
using mendkit::kPrimeCount;
using mendkit::kRefSeparator;
using mendkit::kRefTerminator;
using mendkit::listNumber;
using mendkit::maxIDListSize;
using mendkit::mnlAcquireCIALock;
using mendkit::mnlAddNodeToBlock;
using mendkit::mnlBinarySearch;
using mendkit::mnlcache;
using mendkit::mnlCloseRefCacheFile;
using mendkit::mnlCreateHashTable;
using mendkit::mnlCreateRefCacheFile;
using mendkit::mnlDoReferenceChecking;
using mendkit::mnlGetKeyList;
using mendkit::mnlHashFunction;
using mendkit::mnlInsertNode;
using mendkit::mnlReleaseCIALock;
using mendkit::mnlSetAbortOperation;
using mendkit::NickToID;
using mendkit::pos;
using mendkit::primeNumberArray;
using mendkit::Repaired;
using mendkit::ResetTotalErrors;
using mendkit::TotalAXDObjects;
using mendkit::TotalErrors;
using mendkit::WriteReferenceRecord;

using mendkit::kNickReference;
constexpr uint32_t kMissing = 0x00FFFFFEu;
using Words = std::vector<uint32_t>;

// The data directory the cache goes to: a folder of the world's own, set
// for the case and put back after it.
class CacheDirectory {
 public:
  CacheDirectory() : dir_(fs::path(toolharness::UnitRoot()) / "var") {
    char old[1024] = {0};
    GetTulvaneDIBPath(old);
    old_ = old;
    fs::create_directories(dir_);
    TreeParamSet("q7r.server.vardir", dir_.c_str());
  }
  ~CacheDirectory() { TreeParamSet("q7r.server.vardir", old_.empty() ? nullptr : old_.c_str()); }
  fs::path path() const { return dir_ / mnlcache; }

 private:
  fs::path dir_;
  std::string old_;
};

Words FileWords(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::vector<char> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  Words words(bytes.size() / sizeof(uint32_t));
  std::memcpy(words.data(), bytes.data(), words.size() * sizeof(uint32_t));
  return words;
}

// A cache and an index of `objects` for one case, closed and freed after.
class CacheRun : public ToolTest {
 protected:
  void Open(unsigned objects = 0) {
    ASSERT_EQ(mnlCreateRefCacheFile(mnlcache, &pos, &fhp), 0);
    ClearCollisionList();
    ASSERT_EQ(mnlCreateHashTable(objects, &hashTable), 0);
  }
  void TearDown() override {
    FreeReferenceIndex();
    if (fhp != nullptr) EXPECT_EQ(mnlCloseRefCacheFile(&fhp, mnlcache), 0);
    EXPECT_FALSE(fs::exists(fs::symlink_status(dir_.path()))) << "the cache outlived its run";
    TotalAXDObjects = 0;
    mnlSetAbortOperation(0);
    ToolTest::TearDown();
  }
  CacheDirectory dir_;
};

// Four entries, one of each record shape, written in turn: the file holds
// their records back to back, the index their offsets and lengths.
TEST_F(CacheRun, RecordShapesAreWrittenBackToBack) {
  ASSERT_NO_FATAL_FAILURE(Open());
  struct Shape {
    uint32_t id;
    Words referenced;
    Words back;
    Words record;
  };
  const Shape shapes[] = {
      {0x8101, {0x8102, 0x8103}, {}, {0x8102, 0x8103, kRefSeparator}},
      {0x8102, {}, {0x8101}, {0x8101, kRefTerminator}},
      {0x8103, {0x8104}, {0x8101, 0x8105}, {0x8104, kRefSeparator, 0x8101, 0x8105, kRefTerminator}},
      {0x8104, {}, {}, {}},
  };
  Words expected;
  for (const Shape& s : shapes) {
    SCOPED_TRACE(s.id);
    const uint64_t offset = pos;
    ASSERT_EQ(WriteReferenceRecord(s.id, s.referenced, s.back), 0);
    EXPECT_EQ(FileWords(dir_.path()), (expected.insert(expected.end(), s.record.begin(),
                                                       s.record.end()),
                                       expected));
    const hashNode& bucket = hashTable[mnlHashFunction(s.id)];
    if (s.record.empty()) {
      EXPECT_EQ(bucket.id, 0u) << "no record, no node";
      continue;
    }
    EXPECT_EQ(bucket.id, s.id);
    EXPECT_EQ(bucket.offset, offset);
    EXPECT_EQ(bucket.words, s.record.size());
    Words read(maxIDListSize);
    unsigned count = 0;
    ASSERT_EQ(mnlGetKeyList(fhp, s.id, hashTable, read.data(), &count), 0);
    EXPECT_EQ(Words(read.begin(), read.begin() + count), s.record);
  }
  EXPECT_EQ(maxIDListSize, 5u);
  unsigned count = 7;
  Words read(maxIDListSize);
  EXPECT_EQ(mnlGetKeyList(fhp, 0x8104, hashTable, read.data(), &count), 0);
  EXPECT_EQ(count, 0u);
  const struct stat st = [&] {
    struct stat s {};
    stat(dir_.path().c_str(), &s);
    return s;
  }();
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

// Two IDs of one bucket: the second is chained behind the head, and each
// reads its own record.
TEST_F(CacheRun, TwoIDsOfOneBucketEachFindTheirRecord) {
  ASSERT_NO_FATAL_FAILURE(Open());
  ASSERT_EQ(hashTableSize, 47u);
  const uint32_t first = 5;
  const uint32_t second = first + 47;
  ASSERT_EQ(mnlHashFunction(first), mnlHashFunction(second));
  ASSERT_EQ(WriteReferenceRecord(first, {0x9001}, {}), 0);
  ASSERT_EQ(WriteReferenceRecord(second, {}, {0x9002, 0x9003}), 0);
  const hashNode& head = hashTable[mnlHashFunction(first)];
  EXPECT_EQ(head.id, first);
  ASSERT_NE(head.next, nullptr);
  EXPECT_EQ(head.next->id, second);
  Words read(maxIDListSize);
  unsigned count = 0;
  ASSERT_EQ(mnlGetKeyList(fhp, second, hashTable, read.data(), &count), 0);
  EXPECT_EQ(Words(read.begin(), read.begin() + count), (Words{0x9002, 0x9003, kRefTerminator}));
  ASSERT_EQ(mnlGetKeyList(fhp, first, hashTable, read.data(), &count), 0);
  EXPECT_EQ(Words(read.begin(), read.begin() + count), (Words{0x9001, kRefSeparator}));
}

// The bucket count: 47 below 23 × 50 objects, else the prime two places
// beyond the first prime above a fiftieth of the count.
TEST(ReferenceIndex, SizeFollowsThePrimeTable) {
  EXPECT_EQ(HashTableSizeFor(0), 47u);
  EXPECT_EQ(HashTableSizeFor(1149), 47u);
  EXPECT_EQ(HashTableSizeFor(1199), 197u);
  for (unsigned i = 0; i + 3 < kPrimeCount && primeNumberArray[i] <= UINT32_MAX / 50; ++i) {
    EXPECT_EQ(HashTableSizeFor(primeNumberArray[i] * 50), primeNumberArray[i + 3]) << i;
    if (i > 0) EXPECT_EQ(HashTableSizeFor(primeNumberArray[i] * 50 - 1), primeNumberArray[i + 2]) << i;
  }
  EXPECT_EQ(HashTableSizeFor(UINT32_MAX), 421439783u);
  EXPECT_EQ(primeNumberArray[kPrimeCount - 1], 3371518343u);
}

// The bucket of an ID is (ID × 3) in 32 bits, modulo the size.
TEST_F(CacheRun, BucketWrapsIn32Bits) {
  ASSERT_NO_FATAL_FAILURE(Open(1199));
  EXPECT_EQ(hashTableSize, 197u);
  EXPECT_EQ(mnlHashFunction(10), 30u);
  EXPECT_EQ(mnlHashFunction(0x60000001u), 536870915u % 197);
  hashNode* kept = hashTable;
  EXPECT_EQ(mnlCreateHashTable(5000000, &hashTable), 0) << "an index in place stays";
  EXPECT_EQ(hashTable, kept);
  EXPECT_EQ(hashTableSize, 197u);
}

// Overflow nodes fill a first block of TotalAXDObjects + 1 slots, then
// blocks of 500, never a block's last slot; past the fiftieth block an
// insert fails with -150 and the nodes stored stay reachable.
TEST_F(CacheRun, OverflowBlocksEndAtTheFiftieth) {
  TotalAXDObjects = 3;
  ASSERT_NO_FATAL_FAILURE(Open());
  hashNode none{0, 4, 1, nullptr};
  EXPECT_EQ(mnlAddNodeToBlock(&none, collisionList), nullptr);
  hashNode empty{9, 0, 0, nullptr};
  EXPECT_EQ(mnlAddNodeToBlock(&empty, collisionList), nullptr);
  const unsigned room = 1 + 3 + (kCollisionBlocks - 1) * (kOverflowBlockNodes - 1);
  unsigned stored = 0;
  for (uint32_t k = 1; k <= room; ++k, ++stored) {
    ASSERT_EQ(mnlInsertNode(0, hashNode{47 * k, k, 1, nullptr}, hashTable), 0) << k;
    if (k == 4) EXPECT_EQ(listNumber, 0u) << "the first block's last slot is still unused";
    if (k == 5) EXPECT_EQ(listNumber, 1u);
  }
  EXPECT_EQ(listNumber, kCollisionBlocks - 1);
  EXPECT_EQ(mnlInsertNode(0, hashNode{47 * (room + 1), 1, 1, nullptr}, hashTable), -150);
  unsigned chained = 0;
  for (const hashNode* n = &hashTable[0]; n != nullptr; n = n->next) ++chained;
  EXPECT_EQ(chained, stored);
  EXPECT_EQ(hashTable[0].next->id, 47 * room) << "the newest node right behind the head";
}

// The cache goes to the data directory: what a left-over or a planted link
// leaves there is removed (a link's target untouched); a path over 256
// characters and a cancelled run make no file.
TEST_F(CacheRun, CreationNeverFollowsALinkAndRefusesLongPaths) {
  const fs::path target = fs::path(toolharness::UnitRoot()) / "linked";
  { std::ofstream(target) << "keep"; }
  fs::create_symlink(target, dir_.path());
  ASSERT_NO_FATAL_FAILURE(Open());
  ASSERT_EQ(WriteReferenceRecord(0x8101, {0x8102}, {}), 0);
  EXPECT_FALSE(fs::is_symlink(dir_.path()));
  std::ifstream in(target);
  EXPECT_EQ(std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>()),
            "keep");
  EXPECT_EQ(mnlCloseRefCacheFile(&fhp, mnlcache), 0);

  const fs::path deep = fs::path(toolharness::UnitRoot()) / std::string(250, 'd');
  fs::create_directories(deep);
  ASSERT_EQ(TreeParamSet("q7r.server.vardir", deep.c_str()), 0);
  Pmx_FileHandle_t* file = nullptr;
  unsigned long long at = 9;
  EXPECT_EQ(mnlCreateRefCacheFile(mnlcache, &at, &file), PMX_ERR_BAD_PARAM);
  EXPECT_EQ(file, nullptr);
  EXPECT_FALSE(fs::exists(deep / mnlcache));
  ASSERT_EQ(TreeParamSet("q7r.server.vardir", dir_.path().parent_path().c_str()), 0);
  mnlSetAbortOperation(1);
  EXPECT_EQ(mnlCreateRefCacheFile(mnlcache, &at, &file), -750);
  EXPECT_EQ(file, nullptr);
}

// Single mode for 0xFFFFFFFF ends before any record is read.
TEST_F(CacheRun, SingleModeWithoutAnIDIsRefused) {
  ASSERT_NO_FATAL_FAILURE(Open());
  ASSERT_EQ(WriteReferenceRecord(0x8101, {0x8102}, {}), 0);
  EXPECT_EQ(mnlDoReferenceChecking(true, 0xFFFFFFFFu), -702);
}

TEST(ReferenceIndex, BinarySearchOfASortedList) {
  const unsigned list[] = {3, 8, 21, 400, 0x01000000};
  struct Case {
    unsigned id;
    unsigned count;
    int index;
  };
  const Case cases[] = {{3, 5, 0}, {400, 5, 3}, {0x01000000, 5, 4}, {9, 5, -1}, {3, 0, -1},
                        {0x01000000, 4, -1}};
  for (const Case& c : cases) EXPECT_EQ(mnlBinarySearch(c.id, list, c.count), c.index) << c.id;
}

// The checks on A's store: records written from the store as the walk
// writes them, then the whole check.
class ReferenceCheck : public WorkerBlockTest {
 protected:
  void SetUp() override {
    ToolTest::SetUp();
    ASSERT_NO_FATAL_FAILURE(StartFromTheBuiltDirectory());
    ASSERT_NO_FATAL_FAILURE(Login(nullptr));
  }
  void TearDown() override {
    FreeReferenceIndex();
    if (fhp != nullptr) mnlCloseRefCacheFile(&fhp, mnlcache);
    mendkit::CheckReferences = 0;
    mnlSetAbortOperation(0);
    CloseBlock();
    mnlReleaseCIALock();
    ToolTest::TearDown();
  }
  // The tool logged in at an interface version (null: the agent's).
  void Login(const char* version) {
    if (mendkit::CIAUseCount() > 0) {
      CloseBlock();
      mnlReleaseCIALock();
    }
    ASSERT_EQ(LoginAtVersion(version), 0);
    ASSERT_NO_FATAL_FAILURE(OpenBlock());
    ASSERT_NO_FATAL_FAILURE(StartRun());
    mendkit::CheckReferences = 1;
    Repaired = 0;
    mail().Take(kClient);
  }

  // A new cache holding the records of `ids`; then the whole check. Its
  // status; the client's lines in `lines`.
  int Run(const std::vector<uint32_t>& ids, std::vector<std::string>* lines) {
    Write(ids);
    ResetTotalErrors();
    const int st = mnlDoReferenceChecking(false, 0xFFFFFFFFu);
    EXPECT_EQ(GetLock(), 0) << "no lock is left held";
    *lines = mail().Take(kClient);
    return st;
  }

  // A new cache holding the records of `ids`, in that order, its index
  // sized for `objects` (0: for the IDs).
  void Write(const std::vector<uint32_t>& ids, unsigned objects = 0) {
    FreeReferenceIndex();
    if (fhp != nullptr) mnlCloseRefCacheFile(&fhp, mnlcache);
    EXPECT_EQ(mnlCreateRefCacheFile(mnlcache, &pos, &fhp), 0);
    ClearCollisionList();
    if (objects == 0) objects = static_cast<unsigned>(ids.size());
    EXPECT_EQ(mnlCreateHashTable(objects, &hashTable), 0);
    EXPECT_EQ(SetLock(), 0);
    for (const uint32_t id : ids) {
      Words referenced, back;
      EXPECT_EQ(EntryReferenceLists(id, &referenced, &back), 0) << std::hex << id;
      EXPECT_EQ(WriteReferenceRecord(id, referenced, back), 0);
    }
    ClrLock();
  }

  // Every entry of A's store outside the schema.
  static std::vector<uint32_t> StoreEntries() {
    std::vector<uint32_t> out;
    EXPECT_EQ(SetLock(), 0);
    NBPartitionH top;
    std::vector<uint32_t> stack;
    if (top.use(mendkit::kExtrefPartition) == 0) stack.push_back(top.rootID());
    while (!stack.empty()) {
      NBEntryH entry;
      if (entry.use(stack.back()) != 0) break;
      stack.pop_back();
      if (entry.partitionID() != 1) out.push_back(entry.id());
      for (int st = entry.child(); st == 0; st = entry.sibling()) stack.push_back(entry.id());
    }
    ClrLock();
    return out;
  }

  static int Count(const std::vector<std::string>& lines, int number) {
    const std::string text = Text(number);
    return static_cast<int>(CountStarting(lines, "M:" + text.substr(0, text.find('%'))));
  }

  void Plant(uint32_t kind, const std::u16string& target) {
    ASSERT_EQ(TreeServerDamage(toolharness::UnitNetwork().a, kind, Full(target).c_str(), nullptr),
              0);
  }

  CacheDirectory dir_;
};

// The store as built: every reference agrees with its other end.
TEST_F(ReferenceCheck, TheBuiltStoreGivesNoFinding) {
  std::vector<std::string> lines;
  const std::vector<uint32_t> entries = StoreEntries();
  EXPECT_GT(entries.size(), 20u);
  EXPECT_EQ(Run(entries, &lines), 0);
  EXPECT_EQ(lines, std::vector<std::string>{MessageLine(1594)}) << Joined(lines);
  EXPECT_EQ(TotalErrors(), 0);
  EXPECT_EQ(Repaired, 0);
}

// A reference the store does not list at the referenced entry: above 104
// reported for a rebuild, at 104 a "Reference" value added, and gone on a
// second run.
TEST_F(ReferenceCheck, AMissingBackReferenceIsReportedOrAdded) {
  Plant(TREE_DAMAGE_UNINDEXED_REFERENCE, u"CN=user.O=Org");
  const uint32_t user = IdOfName(Tree(u"CN=user.O=Org"));
  const uint32_t org = IdOfName(Tree(u"O=Org"));
  std::vector<std::string> lines;
  EXPECT_EQ(Run({user, org}, &lines), 0);
  EXPECT_EQ(Count(lines, 1672), 1) << Joined(lines);
  EXPECT_FALSE(HoldsID(org, NickToID(kNickReference), user)) << "above 104 nothing is written";

  ASSERT_NO_FATAL_FAILURE(Login("104"));
  EXPECT_EQ(Run({user, org}, &lines), 0);
  EXPECT_EQ(Count(lines, 1672), 0) << Joined(lines);
  EXPECT_TRUE(HoldsID(org, NickToID(kNickReference), user));
  EXPECT_EQ(Repaired, 1);
  EXPECT_EQ(Run({user, org}, &lines), 0);
  EXPECT_EQ(lines, std::vector<std::string>{MessageLine(1594)}) << Joined(lines);
}

// A value naming an entry that does not exist is purged (1230).
TEST_F(ReferenceCheck, AValueNamingNoEntryIsPurged) {
  Plant(TREE_DAMAGE_DANGLING_REFERENCE, u"CN=user.O=Org");
  const uint32_t user = IdOfName(Tree(u"CN=user.O=Org"));
  ASSERT_TRUE(HoldsID(user, 0, kMissing));
  std::vector<std::string> lines;
  EXPECT_EQ(Run({user}, &lines), 0);
  EXPECT_EQ(Count(lines, 1230), 1) << Joined(lines);
  EXPECT_FALSE(HoldsID(user, 0, kMissing));
  EXPECT_EQ(TotalErrors(), 1);
  EXPECT_EQ(Run({user}, &lines), 0);
  EXPECT_EQ(lines, std::vector<std::string>{MessageLine(1594)}) << Joined(lines);
}

// At 104 a "Reference" value naming an entry that refers to nothing of it
// is purged (1230).
TEST_F(ReferenceCheck, AStaleReferenceValueIsPurgedAt104) {
  ASSERT_NO_FATAL_FAILURE(Login("104"));
  Plant(TREE_DAMAGE_STALE_REFERENCE, u"CN=user.O=Org");
  const uint32_t user = IdOfName(Tree(u"CN=user.O=Org"));
  const uint32_t org = IdOfName(Tree(u"O=Org"));
  ASSERT_TRUE(HoldsID(user, NickToID(kNickReference), org));
  std::vector<std::string> lines;
  EXPECT_EQ(Run({user, org}, &lines), 0);
  EXPECT_EQ(Count(lines, 1230), 1) << Joined(lines);
  EXPECT_FALSE(HoldsID(user, NickToID(kNickReference), org));
}

// A record shorter than its node skips the rest of its bucket's chain and
// the check goes on: a value naming no entry, in a bucket checked after the
// short record's, is still purged.
TEST_F(ReferenceCheck, AShortRecordSkipsItsBucketAndTheCheckGoesOn) {
  Plant(TREE_DAMAGE_DANGLING_REFERENCE, u"CN=user.O=Org");
  const uint32_t user = IdOfName(Tree(u"CN=user.O=Org"));
  ASSERT_TRUE(HoldsID(user, 0, kMissing));
  // An entry with a record, in a bucket before the user's (under one of a
  // few index sizes), written last so that cutting the file's last word
  // shortens its record alone.
  const std::vector<uint32_t> entries = StoreEntries();
  uint32_t shortened = 0;
  unsigned objects = 0;
  ASSERT_EQ(SetLock(), 0);
  for (const unsigned count : {2u, 1200u, 2400u, 5000u, 10000u, 20000u}) {
    const uint32_t buckets = HashTableSizeFor(count);
    for (const uint32_t id : entries) {
      Words referenced, back;
      if (id != user && (id * 3u) % buckets < (user * 3u) % buckets &&
          EntryReferenceLists(id, &referenced, &back) == 0 &&
          !(referenced.empty() && back.empty())) {
        shortened = id;
        break;
      }
    }
    if (shortened != 0) {
      objects = count;
      break;
    }
  }
  ClrLock();
  ASSERT_NE(shortened, 0u) << "no entry in an earlier bucket";
  ASSERT_NO_FATAL_FAILURE(Write({user, shortened}, objects));
  ASSERT_EQ(hashTableSize, HashTableSizeFor(objects));
  ASSERT_GT(pos, 4u);
  ASSERT_EQ(truncate(dir_.path().c_str(), static_cast<off_t>(pos - 4)), 0);
  ResetTotalErrors();
  EXPECT_EQ(mnlDoReferenceChecking(false, 0xFFFFFFFFu), 0);
  EXPECT_FALSE(HoldsID(user, 0, kMissing)) << "the later bucket was checked";
  EXPECT_EQ(GetLock(), 0) << "no lock is left held";
  // Alone, the short record is skipped: nothing found, no error.
  EXPECT_EQ(mnlDoReferenceChecking(true, shortened), 0);
}

// The external reference check: reads A's external references and
// obituaries, resolves each reference in the tree, and changes nothing.
class ExternalReferenceCheck : public ReferenceCheck {
 protected:
  // What the check may not change: every entry's fields and values.
  static std::vector<std::string> Snapshot() {
    std::vector<std::string> out;
    for (const uint32_t id : StoreEntries()) {
      EXPECT_EQ(SetLock(), 0);
      NBEntryH entry;
      NBValueH value;
      if (entry.use(id) == 0) {
        const TIMESTAMP mts = entry.mts();
        std::string line = std::to_string(id) + " " + std::to_string(entry.flags()) + " " +
                           std::to_string(entry.partitionID()) + " " +
                           std::to_string(entry.classID()) + " " + std::to_string(mts.seconds);
        for (int st = entry.getAttribute(&value); st == 0;) {
          line += " " + std::to_string(value.attrID()) + ":" + std::to_string(value.flags()) + ":" +
                  std::to_string(value.size());
          st = value.next();
          if (st != 0) st = entry.nextAttribute(&value);
        }
        out.push_back(line);
      }
      ClrLock();
    }
    return out;
  }
};

// A's two external references: "Seller", whom C and B hold, resolves;
// "Gone", whom no server holds, gives 649. Their six obituaries are
// reported with their type names and counted by state; nothing is written.
TEST_F(ExternalReferenceCheck, ReportsTheSampleReferencesAndObituaries) {
  const std::vector<std::string> before = Snapshot();
  unsigned long references = 99;
  mendkit::obitCount counts{};
  EXPECT_EQ(mendkit::RepairExtRefCode(&references, &counts), 0);
  const std::vector<std::string> lines = mail().Take(kClient);
  EXPECT_EQ(references, 2u);
  EXPECT_EQ(counts.total, 6u);
  EXPECT_EQ(counts.unprocessed, 2u);
  EXPECT_EQ(counts.purgeable, 1u);
  EXPECT_EQ(counts.okToPurge, 2u);
  EXPECT_EQ(counts.notified, 2u);
  EXPECT_EQ(Count(lines, 649), 1) << Joined(lines);
  EXPECT_EQ(CountStarting(lines, "M:ERROR -601 checking XREF ID: " +
                                     std::to_string(IdOfName(Tree(u"CN=Gone.OU=Sales.O=Org")))),
            1u);
  EXPECT_EQ(TotalErrors(), 1);
  EXPECT_EQ(Count(lines, 650), 6);
  EXPECT_EQ(Count(lines, 651), 6);
  for (const char* type : {"NEW_RDN", "OLD_RDN", "MOVE_TREE", "MOVED", "BACKLINK", "USED_BY"}) {
    EXPECT_EQ(std::count_if(lines.begin(), lines.end(),
                            [&](const std::string& l) {
                              return l.rfind("M:-Value MTS", 0) == 0 &&
                                     l.find(std::string(" ") + type + ",") != std::string::npos;
                            }),
              1)
        << type;
  }
  EXPECT_EQ(Count(lines, 652), 2);
  EXPECT_EQ(Count(lines, 653), 2);
  EXPECT_EQ(Count(lines, 654), 1);
  EXPECT_EQ(Count(lines, 656), 1);
  EXPECT_EQ(Count(lines, 657), 1);
  EXPECT_EQ(Count(lines, 658), 1);
  EXPECT_EQ(Count(lines, 1432), 1);
  EXPECT_EQ(Count(lines, 659), 2);
  EXPECT_EQ(Snapshot(), before);

  mail().Take(kClient);
  mendkit::RunNames names{};
  EXPECT_EQ(mendkit::mnlDoCheckExtRefs(block_, names), 0);
  const std::vector<std::string> closing = mail().Take(kClient);
  EXPECT_EQ(CountStarting(closing, "M:Checked 2 external references"), 1u) << Joined(closing);
  EXPECT_EQ(CountStarting(closing, "M:Found: 6 total obituaries in this dib, \n2 Unprocessed obits, "
                                   "1 Purgeable obits,\n2 OK_To_Purge obits, 2 Notified obits"),
            1u)
      << Joined(closing);
}

TEST(ExternalReferences, ObituaryTypeNames) {
  const unsigned expected[] = {636, 637, 638, 639, 640, 641, 642, 643, 644, 645, 646, 1430, 1431, 648};
  for (uint32_t type = 0; type < 14; ++type) {
    EXPECT_EQ(mendkit::ObituaryTypeMessage(type), expected[type]) << type;
  }
  EXPECT_EQ(mendkit::ObituaryTypeMessage(14), 647u);
  EXPECT_EQ(mendkit::ObituaryTypeMessage(20), 647u);
  EXPECT_EQ(Text(647), "Unknown Obituary Type");
}

}  // namespace
}  // namespace mendtest
