// The engines' directory access functions on the test directory: replica
// rings, the post-order walk, names at their limits, the protocol reads,
// counts and the small tables.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <time.h>

#include <algorithm>
#include <string>
#include <vector>

#include "access.h"
#include "agentaccess/attach.h"
#include "agentaccess/discipline.h"
#include "agentaccess/helpers.h"
#include "agentaccess/schema.h"
#include "fixture.h"
#include "handlers.h"
#include "localrepair.h"
#include "names.h"
#include "tree/protocol.h"
#include "tree/tkc.h"
#include "tree/unitext.h"

namespace mendtest {
namespace {

using mendkit::REPLICANODE;

// Copies up to the ending 0, so the text must have one; the copy stays good when the source buffer
// is written again.
std::u16string S(const uint16_t* text) {
  return std::u16string(reinterpret_cast<const char16_t*>(text));
}

// Appends the 0 that the pointer parameters rely on for the end of the text. A temporary result
// lives until the end of the full expression, so U(x).data() may be passed straight into a call
// but not kept.
std::vector<uint16_t> U(const std::u16string& text) {
  std::vector<uint16_t> out(text.begin(), text.end());
  out.push_back(0);
  return out;
}

// Runs the access functions logged in to the agent, against IDs looked up once per test. SetUp
// gives its lock back, so a test body takes the lock it needs. Tests that write take the exclusive
// one and end with AbortTransaction before ClrLock, which keeps their entries and changed values
// away from the next test.
class Access : public ToolTest {
 protected:
  void SetUp() override {
    ToolTest::SetUp();
    ASSERT_EQ(mendkit::mnlAcquireCIALock(), 0);
    ASSERT_EQ(mendkit::mnlGetIDFromDN(".CN=admin.O=org", &admin_), 0);
    ASSERT_EQ(SetLock(), 0);
    // The handles stay local to the setup; just the plain IDs are kept, and a test opens its own
    // handles under its own lock.
    NBEntryH admin;
    ASSERT_EQ(admin.use(admin_), 0);
    // The parent of the admin entry is the container below which the tests insert their own
    // subtrees.
    org_ = admin.parentID();
    NBPartitionH partition;
    ASSERT_EQ(partition.use(admin.partitionID()), 0);
    partition_ = partition.id();
    orgRoot_ = partition.rootID();
    ClrLock();
  }
  void TearDown() override {
    // The logout comes before the base class takes the directory down, the reverse of the order in
    // SetUp.
    mendkit::mnlReleaseCIALock();
    ToolTest::TearDown();
  }
  // A child of `parent` of the parent's class, inside the caller's
  // transaction.
  static uint32_t Insert(uint32_t parent, const std::u16string& rdn) {
    NBEntryH entry;
    NBEntryH child;
    EXPECT_EQ(entry.use(parent), 0);
    // The name needs a buffer of its own that outlives the insertChild call. A failed insert is
    // reported but does not stop the test, which then goes on with the ID of an unset handle.
    std::vector<uint16_t> name = U(rdn);
    EXPECT_EQ(entry.insertChild(name.data(), DotDelims, entry.classID(), kEntryPresent, nullptr,
                                child),
              0);
    return child.id();
  }

  uint32_t admin_ = 0;
  uint32_t org_ = 0;
  uint32_t partition_ = 0;
  uint32_t orgRoot_ = 0;
};

TEST_F(Access, ReplicaRingOfRootsAndOtherEntries) {
  ASSERT_EQ(SetLockExclusive(), 0);
  // This entry gets the root flag and nothing else, so it passes the check for a root and then has
  // no ring to list: code 0 with empty results, where an entry without the flag gives -647.
  const uint32_t bare = Insert(org_, u"OU=bare");
  NBEntryH entry;
  ASSERT_EQ(entry.use(bare), 0);
  ASSERT_EQ(entry.flags(entry.flags() | 0x4), 0);  // a partition root without replicas
  struct Case {
    const char* what;
    uint32_t id;
    int code;
    bool ring;
  } cases[] = {
      {"not a root", admin_, -647, false},
      {"root without replica values", bare, 0, false},
      {"root with its ring", orgRoot_, 0, true},
  };
  for (const Case& c : cases) {
    // The results start as -1 and as the non-null pointer 1, so a path that returns without
    // setting them fails the checks below.
    int count = -1;
    REPLICANODE* list = reinterpret_cast<REPLICANODE*>(1);
    unsigned char* own = reinterpret_cast<unsigned char*>(1);
    EXPECT_EQ(mendkit::GetReplicaRing(c.id, &count, &list, &own), c.code) << c.what;
    if (!c.ring) {
      EXPECT_EQ(count, 0) << c.what;
      EXPECT_EQ(list, nullptr) << c.what;
      EXPECT_EQ(own, nullptr) << c.what;
      continue;
    }
    ASSERT_GT(count, 0) << c.what;
    ASSERT_NE(own, nullptr);
    // The own pointer must be the value inside the list node that carries this server's ID, not a
    // separate copy. It is therefore checked before FreeList and must not be used after it.
    bool ownSeen = false;
    for (REPLICANODE* node = list; node != nullptr; node = node->next) {
      const bool mine = mendkit::ReplicaServerID(node) == GetServerID();
      EXPECT_EQ(node->status, mine ? mendkit::kOwnReplica : mendkit::kOtherReplica);
      if (mine) {
        EXPECT_EQ(own, mendkit::ReplicaValue(node));
        ownSeen = true;
      }
    }
    EXPECT_TRUE(ownSeen);
    mendkit::FreeList(list);
  }
  AbortTransaction();
  ClrLock();
}

TEST_F(Access, PostOrderWalk) {
  ASSERT_EQ(SetLockExclusive(), 0);
  // The subtree is top with a and b below it, and a1 and a2 below a. A post-order walk gives all
  // five, with a1 and a2 before a, and top at the end.
  const uint32_t top = Insert(org_, u"OU=walk");
  const uint32_t a = Insert(top, u"OU=a");
  const uint32_t a1 = Insert(a, u"CN=a1");
  const uint32_t a2 = Insert(a, u"CN=a2");
  const uint32_t b = Insert(top, u"CN=b");
  NBEntryH entry;
  std::vector<uint32_t> seen;
  int st = mendkit::GetFirstEntry(1, top, entry);
  // The handle is the walk's cursor, moved on by GetNextEntry. That call is not told where the
  // walk began, so the caller has to recognise top and stop; the guard of 10 ends a walk that
  // never reaches it.
  for (int guard = 0; st == 0 && guard < 10; ++guard) {
    seen.push_back(entry.id());
    if (entry.id() == top) break;
    st = mendkit::GetNextEntry(1, entry);
  }
  EXPECT_EQ(st, 0);
  ASSERT_EQ(seen.size(), 5u);
  // The position of an entry that was not visited is seen.size(), here 5. The check of b against 5
  // thus says only that it was visited, since the order among siblings is left open.
  auto at = [&](uint32_t id) { return std::find(seen.begin(), seen.end(), id) - seen.begin(); };
  EXPECT_LT(at(a1), at(a));
  EXPECT_LT(at(a2), at(a));
  EXPECT_LT(at(b), 5);
  EXPECT_EQ(seen.back(), top);
  // A leaf has nothing below it.
  EXPECT_EQ(mendkit::GetFirstEntry(1, b, entry), -601);
  AbortTransaction();
  ClrLock();
}

// Partition roots below the walk's top: other partitions are passed over;
// subordinate references stop the first descent, and the later steps with
// walk flag 0x1 only.
TEST_F(Access, PostOrderWalkAroundPartitionRoots) {
  ASSERT_EQ(SetLockExclusive(), 0);
  // Gives the entry a partition record of its own, the root flag and the new partition's ID. Type
  // 1 makes a root the walk passes over, type 3 one it can stop at.
  auto makeRoot = [](uint32_t id, uint32_t type) {
    SMPartitionHandle partition;
    ASSERT_EQ(TheDIB.insertPartition(id, type, 0, 0, 0, partition), 0);
    NBEntryH entry;
    ASSERT_EQ(entry.use(id), 0);
    ASSERT_EQ(entry.flags(entry.flags() | 0x4), 0);
    ASSERT_EQ(entry.partitionID(partition.id()), 0);
  };
  const uint32_t top = Insert(org_, u"OU=w");
  const uint32_t other = Insert(top, u"OU=other");
  // Neither expected order has this entry, so a walk that goes down below a passed-over root fails
  // the test.
  Insert(other, u"CN=inside");
  makeRoot(other, 1);
  const uint32_t mid = Insert(top, u"OU=mid");
  const uint32_t ref = Insert(mid, u"OU=ref");
  makeRoot(ref, 3);
  const uint32_t m1 = Insert(mid, u"CN=m1");
  const uint32_t sub = Insert(top, u"OU=sub");
  makeRoot(sub, 3);
  const uint32_t leaf = Insert(top, u"CN=leaf");
  struct Case {
    uint32_t flags;
    // Both walks pass over other, go down through mid and stop first at ref, whatever the flag.
    // From there flag 1 gives m1, mid, sub, leaf, top; flag 0 leaves out sub, which is met in a
    // later step and not in the first descent.
    std::vector<uint32_t> order;
  } cases[] = {
      {1, {ref, m1, mid, sub, leaf, top}},
      {0, {ref, m1, mid, leaf, top}},
  };
  for (const Case& c : cases) {
    NBEntryH entry;
    std::vector<uint32_t> seen;
    int st = mendkit::GetFirstEntry(c.flags, top, entry);
    for (int guard = 0; st == 0 && guard < 10; ++guard) {
      seen.push_back(entry.id());
      if (entry.id() == top) break;
      st = mendkit::GetNextEntry(c.flags, entry);
    }
    EXPECT_EQ(st, 0) << c.flags;
    EXPECT_EQ(seen, c.order) << c.flags;
  }
  // Nothing but another partition below the start.
  const uint32_t only = Insert(top, u"OU=only");
  makeRoot(Insert(only, u"OU=r2"), 1);
  NBEntryH entry;
  EXPECT_EQ(mendkit::GetFirstEntry(1, only, entry), -601);
  EXPECT_EQ(entry.id(), only);
  AbortTransaction();
  ClrLock();
}

// A full name grows by 101 units per level, the RDN and its dot, on top of the 13 of
// "OU=deep.O=org". Depth 4 gives 417 units before the rest of the name and must be whole; depth 5
// gives 518 and must yield the error text in place of a cut name.
TEST_F(Access, NamesAtTheirLimits) {
  ASSERT_EQ(SetLockExclusive(), 0);
  const std::u16string rdn = u"OU=" + std::u16string(97, u'x');  // 100 units
  uint16_t buffer[mendkit::kDNUnits];
  const uint32_t top = Insert(org_, u"OU=deep");
  uint32_t parent = top;
  struct Case {
    int depth;
    bool whole;
  } cases[] = {{1, true}, {4, true}, {5, false}};
  int depth = 0;
  for (const Case& c : cases) {
    // Depth and parent carry over from case to case, so the depths must be listed in rising order:
    // the case of 4 adds three entries below the one made for 1.
    while (depth < c.depth) {
      parent = Insert(parent, rdn);
      ++depth;
    }
    // The entry's own name must still be readable at depth 5, where the full name is not. S copies
    // it out before the next call writes to the same buffer.
    EXPECT_EQ(S(mendkit::EntryIdRDN(parent, buffer)), rdn) << c.depth;
    std::u16string dn = S(mendkit::EntryIdDN(parent, buffer));
    if (c.whole) {
      std::u16string expected;
      for (int i = 0; i < c.depth; ++i) expected += rdn + u".";
      expected += u"OU=deep.O=org";
      // Only the front part is compared, because the name goes on above the organization.
      EXPECT_EQ(dn.substr(0, expected.size()), expected) << c.depth;
      EXPECT_LT(dn.size(), mendkit::kDNUnits);
    } else {
      EXPECT_EQ(dn, u"Could not read name") << c.depth;
    }
  }
  AbortTransaction();
  ClrLock();
}

TEST_F(Access, CountsAndValueFunctions) {
  // A count of the whole database takes no partition, so naming one is refused with -702. The
  // accepted whole count has to come before the partition count, which is checked against it as an
  // upper bound.
  struct Case {
    bool whole;
    uint32_t partition;
    int error;
  } cases[] = {{true, 4, -702}, {true, 0, 0}, {false, 0, 0}};
  ASSERT_EQ(SetLock(), 0);
  uint32_t whole = 0;
  // The row is copied so that the partition ID, known only at run time, can replace the 0 of the
  // last row.
  for (Case c : cases) {
    if (!c.whole) c.partition = partition_;
    // Starting from 1 shows that a successful count really writes 0.
    int error = 1;
    uint32_t count = mendkit::mnlCountDIBObjects(c.whole, c.partition, &error);
    EXPECT_EQ(error, c.error) << c.whole << " " << c.partition;
    if (c.error != 0) {
      EXPECT_EQ(count, 0u);
    } else if (c.whole) {
      whole = count;
      EXPECT_GT(count, 0u);
    } else {
      EXPECT_GT(count, 0u);
      EXPECT_LE(count, whole);
    }
  }
  NBValueH value;
  EXPECT_EQ(mendkit::FFindPresentAttribute(orgRoot_, NNID(94), value), 0);
  EXPECT_EQ(value.entryID(), orgRoot_);
  EXPECT_EQ(value.attrID(), NNID(94));
  NBValueH none;
  EXPECT_NE(mendkit::FFindPresentAttribute(0x7FFFFFF0, NNID(94), none), 0);
  // A size of 4 with null data must give -702, the code also expected for the bad arguments of the
  // count above.
  EXPECT_EQ(mendkit::SMUpdateValueRecord(value, kValuePresent, 4, nullptr), -702);
  ClrLock();
}

TEST_F(Access, ProtocolReadsOnAContext) {
  // Short buffers are refused before anything is sent (the context is none).
  uint32_t iteration = 0, syntax = 0, count = 0, length = 0;
  // The array is longer than both sizes passed, 93 and 105, so -649 answers the size the caller
  // states.
  char small[106];
  char* data = nullptr;
  char* end = nullptr;
  const std::vector<uint16_t> replica = U(u"Replica");
  EXPECT_EQ(mendkit::DCReadValues(-1, &iteration, replica.data(), 93, small, &syntax, &count,
                                  &length, &data),
            -649);
  EXPECT_EQ(mendkit::DC2ReadValues(-1, &iteration, TIMESTAMP{0, 0, 0}, 0, replica.data(), 105,
                                   small, &syntax, &count, &data, &end),
            -649);

  // The calls build on each other: the context is connected, then authenticated, then resolved to
  // an entry. The reads below take no entry name and work on the entry the context was last
  // resolved to.
  int32_t context = TKC_NO_CONTEXT;
  ASSERT_EQ(TKCCreateContext(nullptr, &context), 0);
  ASSERT_EQ(TKCConnectToReferral(context, 0, nullptr), 0);
  ASSERT_EQ(CIA->authenticateContext(context, GetServerID()), 0);
  const std::vector<uint16_t> admin = U(u"CN=admin.O=org.T=MENDTEST");
  ASSERT_EQ(TKCResolveName(context, TKC_RESOLVE_READ, admin.data()), 0);
  // The root's name comes typeless unless the context asks for typed names.
  struct Case {
    uint32_t contextFlags;
    std::u16string name;
  } cases[] = {{0, u"MENDTEST"}, {0x80, u"T=MENDTEST"}};
  uint16_t rootName[257] = {0};
  // The row with the flag must be last: it leaves the typed name in rootName for the resolve after
  // the loop, and the flag stays set on the context.
  for (const Case& c : cases) {
    ASSERT_EQ(TKCSetContextFlags(context, c.contextFlags, 0), 0);
    // The type starts at 99 because the expected answer is 0, which an unset variable could show
    // by chance.
    uint32_t root = 0, type = 99;
    ASSERT_EQ(mendkit::DCGetEntryPartitionInfo(context, &root, &type, rootName), 0);
    EXPECT_EQ(root, orgRoot_);
    EXPECT_EQ(type, 0u);  // the master of its partition
    EXPECT_EQ(S(rootName), c.name);
  }
  const std::vector<uint16_t> rootDN = U(S(rootName));
  // The context still stands on the admin entry, while the Replica values belong to the partition
  // root, so the root is resolved before they are read.
  ASSERT_EQ(TKCResolveName(context, TKC_RESOLVE_READ, rootDN.data()), 0);
  char buffer[4096];
  // The same constant means "start" going in and "nothing more to read" coming out. Getting it
  // back shows that one buffer held the whole answer; it is set again before the second read.
  iteration = TREE_NO_ITERATION;
  ASSERT_EQ(mendkit::DCReadValues(context, &iteration, replica.data(), sizeof buffer, buffer,
                                  &syntax, &count, &length, &data),
            0);
  EXPECT_GT(count, 0u);
  EXPECT_EQ(iteration, TREE_NO_ITERATION);
  // The returned pointer leads into the caller's buffer, so the values are gone once that buffer
  // is reused.
  EXPECT_GE(data, buffer);
  EXPECT_LE(data + length, buffer + sizeof buffer);
  iteration = TREE_NO_ITERATION;
  ASSERT_EQ(mendkit::DC2ReadValues(context, &iteration, TIMESTAMP{0, 0, 0}, 0, replica.data(),
                                   sizeof buffer, buffer, &syntax, &count, &data, &end),
            0);
  EXPECT_GT(count, 0u);
  EXPECT_LT(data, end);
  // The schema synchronisation request is one the server takes.
  EXPECT_EQ(mendkit::MNLRequestSchemaSync(context, 0), 0);
  TKCFreeContext(context);
  EXPECT_NE(mendkit::MNLRequestSchemaSync(TKC_NO_CONTEXT, 0), 0);
}

TEST_F(Access, AgentSlotsRewriteNameAndStamp) {
  ASSERT_EQ(SetLockExclusive(), 0);
  // A replica value rewritten in place: same server, another type.
  NBValueH value;
  ASSERT_EQ(mendkit::FFindPresentAttribute(orgRoot_, NNID(94), value), 0);
  std::vector<unsigned char> data(value.size());
  unsigned long done = 0;
  ASSERT_EQ(value.getData(data.size(), &done, data.data()), 0);
  ASSERT_GE(data.size(), 8u);
  // The new byte differs from the old one in every case: 2 becomes 1, and anything else becomes 2.
  // Without a real change the comparison below would pass even if nothing had been written.
  data[4] = static_cast<unsigned char>(data[4] == 2 ? 1 : 2);
  ASSERT_EQ(mendkit::SMUpdateValueRecord(value, value.flags(), data.size(), data.data()), 0);
  // A fresh handle reads the stored value, and the buffer takes its size from that handle, so a
  // changed length fails the comparison too.
  NBValueH reread;
  ASSERT_EQ(mendkit::FFindPresentAttribute(orgRoot_, NNID(94), reread), 0);
  std::vector<unsigned char> after(reread.size());
  ASSERT_EQ(reread.getData(after.size(), &done, after.data()), 0);
  EXPECT_EQ(after, data);

  uint16_t name[mendkit::kDNUnits] = {0};
  // The limit is given in bytes, not in 16-bit units.
  ASSERT_EQ(mendkit::BuildDistName(admin_, sizeof name, name), 0);
  EXPECT_NE(S(name).find(u"admin"), std::u16string::npos);

  TIMESTAMP stamps[2] = {};
  ASSERT_EQ(mendkit::mnlGetTimeStamps(2, partition_, admin_, stamps), 0);
  // Stamps given out together must rise: by seconds, or by event number within one second, so
  // (100, 1) may be followed by (100, 2) but not by itself.
  EXPECT_TRUE(stamps[0].seconds < stamps[1].seconds ||
              (stamps[0].seconds == stamps[1].seconds && stamps[0].eventID < stamps[1].eventID));
  AbortTransaction();
  ClrLock();
}

TEST_F(Access, ReplicaTypeNames) {
  // Types 0 to 5 have names of their own. The first value above them and the largest possible one
  // must both fall back to message 77.
  const std::pair<uint32_t, unsigned> cases[] = {{0, 181},    {1, 182},    {2, 183}, {3, 184},
                                                 {4, 1356},   {5, 1357},   {6, 77},
                                                 {0xFFFFFFFF, 77}};
  for (const auto& [type, message] : cases) EXPECT_EQ(mendkit::repType(type), message) << type;
  EXPECT_EQ(Text(1357), "Sparse Read");
}

TEST_F(Access, ClassNameComparisons) {
  struct Case {
    const char* a;
    const char* b;
    int same;
  } cases[] = {
      {"Tree Root", "Top", 1},  {"Top", "Tree Root", 1}, {"Top", "Organization", 0},
      {"Organization", "Tree Root", 0}, {"top", "TOP", 1}, {"Organization", "Organization", 1},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(mendkit::CompareCharClassNamesWithTruth(c.a, c.b), c.same) << c.a << "/" << c.b;
    std::u16string a(c.a, c.a + strlen(c.a));
    std::u16string b(c.b, c.b + strlen(c.b));
    EXPECT_EQ(mendkit::CompareClassNamesWithTruth(U(a).data(), U(b).data()), c.same)
        << c.a << "/" << c.b;
  }
  EXPECT_EQ(mendkit::CSameRDN(U(u"CN=admin").data(), U(u"CN=admin").data()), 1);
  EXPECT_EQ(mendkit::CSameRDN(U(u"CN=admin").data(), U(u"CN=other").data()), 0);
}

TEST_F(Access, SyncTimeTextAndInternalError) {
  const char* zone = getenv("TZ");
  // The old zone is copied because setenv may invalidate the pointer getenv returned. The pointer
  // itself is used later only to tell a zone that was set from one that was not.
  const std::string saved = zone != nullptr ? zone : "";
  setenv("TZ", "UTC0", 1);
  // The C library takes up the changed TZ with tzset, so it is called after the change and again
  // after the restore.
  tzset();
  const char* first = mendkit::GetSyncTime(0);
  EXPECT_STREQ(first, "1970/01/01 00:00:00");
  // One buffer, overwritten by each call.
  EXPECT_EQ(mendkit::GetSyncTime(1700000000), first);
  // The pointer from the first call now shows the second time, so a caller that needs two times
  // must copy the first.
  EXPECT_STREQ(first, "2023/11/14 22:13:20");
  if (zone != nullptr) {
    setenv("TZ", saved.c_str(), 1);
  } else {
    unsetenv("TZ");
  }
  tzset();

  EXPECT_EQ(mendkit::xcheckQuit(), 0);
  mendkit::InternalError(13);
  EXPECT_NE(mendkit::xcheckQuit(), 0);
  // InternalError raises the abort flag that xcheckQuit reads; left set, it would make later runs
  // in the same process look cancelled.
  mendkit::mnlSetAbortOperation(0);
}

}  // namespace
}  // namespace mendtest

namespace mendtest {
namespace {

// The busy mark registers the thread with the agent only while the tool is
// logged in; a nested mark keeps the one registration, and the clear ends it,
// so none is left with the agent.
TEST_F(Access, BusyMarkAndClientRegistration) {
  // A row starts from the state the row before it left. One clear ends the mark after two sets, so
  // the marks are not counted, and a second clear must change nothing.
  struct Step {
    const char* what;
    void (*call)();
    int32_t busy;
    int32_t registrations;
  } steps[] = {
      {"set", SetBusy, 1, 1},
      {"set again", SetBusy, 1, 1},
      {"clear", ClrBusy, 0, 0},
      {"clear again", ClrBusy, 0, 0},
  };
  std::vector<uint64_t> made;
  for (const Step& s : steps) {
    s.call();
    EXPECT_EQ(ChkBusy(), s.busy) << s.what;
    EXPECT_EQ(DSAClientCount, s.registrations) << s.what;
    EXPECT_EQ(threadErr, 0) << s.what;
    // Distinct registration values are collected once each. Had the second set registered again
    // under a new value, the list would hold two and the size check would fail.
    if (s.registrations != 0 && std::find(made.begin(), made.end(), dsaClientData) == made.end()) {
      made.push_back(dsaClientData);
    }
  }
  EXPECT_EQ(made.size(), 1u);
  // Ending a registration again is refused only when it was already ended.
  for (uint64_t data : made) {
    EXPECT_NE(CIA->endClientRegistration(0, -1, -1, data), 0) << "registration " << data << " left";
  }
  // Logged out: the mark alone.
  mendkit::mnlReleaseCIALock();
  SetBusy();
  EXPECT_EQ(ChkBusy(), 1);
  EXPECT_EQ(DSAClientCount, 0);
  ClrBusy();
  EXPECT_EQ(ChkBusy(), 0);
  // Logs in again because TearDown logs out and expects the login made in SetUp.
  ASSERT_EQ(mendkit::mnlAcquireCIALock(), 0);
}

}  // namespace
}  // namespace mendtest
