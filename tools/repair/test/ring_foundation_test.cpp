// What the ring repair stands on: the referral helpers, the saved value
// positions and the ring read from a server, its buffer growing to its cap.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "access.h"
#include "agentaccess/attach.h"
#include "agentaccess/discipline.h"
#include "agentaccess/helpers.h"
#include "agentaccess/ring.h"
#include "agentaccess/schema.h"
#include "fixture.h"
#include "handlers.h"
#include "nicknames.h"
#include "referrals.h"
#include "rings.h"
#include "tree/dsutil.h"
#include "tree/protocol.h"
#include "tree/tkc.h"
#include "tree/wire.h"
#include "valhandle.h"

namespace mendtest {
namespace {

using mendkit::REPLICANODE;

// The first two bytes are the port, high byte first: 2 * 256 + 12 = 524. The remaining four are
// the host.
const unsigned char kIPv4[6] = {0x02, 0x0C, 10, 0, 0, 7};   // port 524
const unsigned char kOther[6] = {0x02, 0x0C, 10, 0, 0, 9};
const unsigned char kOdd[5] = {1, 2, 3, 4, 5};

TEST(Referrals, BuildingKeepsEveryAddressOnAWordBoundary) {
  unsigned char* referral = nullptr;
  // The referral is passed by the address of its pointer: a null pointer starts a new one, and
  // later additions may move the block, so offsets are always taken from the current pointer.
  ASSERT_EQ(mendkit::mnlAddAddressToReferral(&referral, 9, 6, kIPv4), 0);
  // Count, type, length, 6 bytes and the padding to the next word.
  EXPECT_EQ(SizeOfReferral(referral), 18u);
  EXPECT_EQ(mendkit::ReferralWords(referral), 20u);
  EXPECT_EQ(mendkit::NSReferralCount(referral), 1);
  ASSERT_EQ(mendkit::mnlAddAddressToReferral(&referral, 0, 5, kOdd), 0);
  // The second address starts at 20 (a word boundary after 6 data bytes).
  EXPECT_EQ(ReplicaWord(referral + 20), 0u);
  EXPECT_EQ(ReplicaWord(referral + 24), 5u);
  EXPECT_EQ(std::memcmp(referral + 28, kOdd, 5), 0);
  ASSERT_EQ(mendkit::mnlAddAddressToReferral(&referral, 8, 6, kOther), 0);
  EXPECT_EQ(ReplicaWord(referral + 36), 8u);  // after 5 data bytes at 28: 33 -> 36
  EXPECT_EQ(mendkit::NSReferralCount(referral), 3);
  // The third address has its type at 36, its length at 40 and its data from 44 to 49; the end at
  // 50 is rounded up to 52.
  EXPECT_EQ(mendkit::ReferralWords(referral), 52u);
  // Adding an address already there changes nothing.
  ASSERT_EQ(mendkit::AddUniqueAddressToReferral(&referral, 0, 5, kOdd), 0);
  EXPECT_EQ(mendkit::NSReferralCount(referral), 3);
  // The same bytes are already present under type 8, yet this one is added: an address counts as a
  // duplicate only when type and data both match.
  ASSERT_EQ(mendkit::AddUniqueAddressToReferral(&referral, 9, 6, kOther), 0);
  EXPECT_EQ(mendkit::NSReferralCount(referral), 4);

  unsigned char* copy = nullptr;
  ASSERT_EQ(mendkit::DCCopyReferral(referral, &copy), 0);
  ASSERT_NE(copy, nullptr);
  EXPECT_EQ(SizeOfReferral(copy), SizeOfReferral(referral));
  // Only the bytes up to SizeOfReferral are compared, which leaves out the padding after the last
  // address.
  EXPECT_EQ(std::memcmp(copy, referral, SizeOfReferral(referral)), 0);
  DMFree(copy);
  // Copying no referral succeeds and yields null. Since copy still holds the old, freed pointer at
  // this point, the check proves that the output is written.
  ASSERT_EQ(mendkit::DCCopyReferral(nullptr, &copy), 0);
  EXPECT_EQ(copy, nullptr);
  DMFree(referral);
}

TEST(Referrals, SearchesAndTheirAnswersForNoReferral) {
  unsigned char* referral = nullptr;
  ASSERT_EQ(mendkit::mnlAddAddressToReferral(&referral, 9, 6, kIPv4), 0);
  ASSERT_EQ(mendkit::mnlAddAddressToReferral(&referral, 0, 5, kOdd), 0);
  struct Case {
    const char* what;
    const unsigned char* referral;
    uint32_t type;
    uint32_t length;
    const void* data;
    // The three answers differ in form. The first is 1 or 0; the other two are 0 for found and -1
    // for not found, with -634 when there is no referral. The 0 is no position, as the second
    // address gives it too.
    int in, protocol, address;
  } cases[] = {
      {"first address", referral, 9, 6, kIPv4, 1, 0, 0},
      {"second address", referral, 0, 5, kOdd, 1, 0, 0},
      {"same type, other bytes", referral, 9, 6, kOther, 0, 0, -1},
      {"other type, same bytes", referral, 8, 6, kIPv4, 0, -1, -1},
      {"shorter data", referral, 0, 4, kOdd, 0, 0, -1},
      {"null referral", nullptr, 9, 6, kIPv4, 0, -634, -634},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(mendkit::DCAddressIsInReferral(c.referral, c.type, c.length, c.data), c.in)
        << c.what;
    EXPECT_EQ(mendkit::IsProtocolInReferral(c.referral, c.type), c.protocol) << c.what;
    mendkit::NETADDRESS out;
    // Filling the output with 0xEE first makes a field that was never written stand out.
    std::memset(&out, 0xEE, sizeof out);
    EXPECT_EQ(mendkit::IsAddressInReferral(c.referral, c.type, c.length, c.data, &out),
              c.address)
        << c.what;
    if (c.address != -634) {
      // Found or not, the address asked for comes out.
      EXPECT_EQ(out.type, c.type) << c.what;
      EXPECT_EQ(out.length, c.length) << c.what;
      EXPECT_EQ(std::memcmp(out.data, c.data, c.length), 0) << c.what;
    }
  }
  EXPECT_EQ(mendkit::NSReferralCount(nullptr), 0);
  DMFree(referral);
}

// The type is compared before the data, so the higher bytes under type 1 still sort ahead of the
// lower bytes under type 2. When one address is the beginning of the other, the shorter goes
// first. An empty address may have a null data pointer.
TEST(Referrals, CompareOrder) {
  const unsigned char low[3] = {1, 2, 3};
  const unsigned char high[3] = {1, 2, 4};
  struct Case {
    const char* what;
    uint32_t typeA, lengthA;
    const void* a;
    uint32_t typeB, lengthB;
    const void* b;
    int order;
  } cases[] = {
      {"equal", 1, 3, low, 1, 3, low, 0},
      {"lower type first", 1, 3, high, 2, 3, low, -1},
      {"higher type last", 2, 3, low, 1, 3, high, 1},
      {"bytes decide", 1, 3, low, 1, 3, high, -1},
      {"bytes decide before length", 1, 3, high, 1, 2, low, 1},
      {"the shorter of equal bytes first", 1, 2, low, 1, 3, low, -1},
      {"the longer of equal bytes last", 1, 3, low, 1, 2, low, 1},
      {"two empty addresses", 4, 0, nullptr, 4, 0, nullptr, 0},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(mendkit::DCCompareAddress(c.typeA, c.lengthA, c.a, c.typeB, c.lengthB, c.b), c.order)
        << c.what;
  }
}

TEST(Referrals, AddressNamesAndTheIPv4Form) {
  EXPECT_EQ(mendkit::AddressNameMessage(0), 46u);
  EXPECT_EQ(mendkit::AddressNameMessage(9), 55u);
  EXPECT_EQ(mendkit::AddressNameMessage(12), 1433u);
  EXPECT_EQ(mendkit::AddressNameMessage(13), 1434u);
  EXPECT_EQ(mendkit::AddressNameMessage(14), 58u);
  EXPECT_EQ(mendkit::AddressNameMessage(15), 58u);
  // The entry at index 15 holds message 0, but the lookup above answers 58 for type 15, so that
  // zero never reaches a caller.
  EXPECT_EQ(mendkit::addressNames[15].message, 0u);
  // Entries 0 to 14 sit at the index equal to their type, which a direct subscript by type depends
  // on.
  for (uint32_t t = 0; t < 15; ++t) EXPECT_EQ(mendkit::addressNames[t].type, t);
  // Both conditions count: the type must be 8 or 9 and the length exactly 6, two bytes of port and
  // four of host.
  EXPECT_TRUE(mendkit::IsIPv4Address(8, 6));
  EXPECT_TRUE(mendkit::IsIPv4Address(9, 6));
  EXPECT_FALSE(mendkit::IsIPv4Address(9, 18));  // an IPv6 form under the old type
  EXPECT_FALSE(mendkit::IsIPv4Address(9, 4));
  EXPECT_FALSE(mendkit::IsIPv4Address(1, 6));
}

// The count limits the units read from the source, not those written. "x=y+z" with 5 gives 7
// units, because each of its two delimiters gains a backslash, and "cut.here" with 3 ends before
// the dot.
TEST(Referrals, UncleanNameEscapesTheNameDelimiters) {
  struct Case {
    std::u16string source;
    int count;
    std::u16string out;
  } cases[] = {
      {u"plain", 5, u"plain"},
      {u"a.b", 3, u"a\\.b"},
      {u"x=y+z", 5, u"x\\=y\\+z"},
      {u"back\\slash", 10, u"back\\\\slash"},
      {u"....", 4, u"\\.\\.\\.\\."},
      {u"cut.here", 3, u"cut"},
      {u"ab", 5, u"ab"},  // stops at the terminator
      {u"", 0, u""},
  };
  for (const Case& c : cases) {
    std::vector<uint16_t> source(c.source.begin(), c.source.end());
    source.push_back(0);
    // In the worst case every unit is escaped, so the output needs twice the count and one more
    // for the terminator. The 0xFFFF filling means that the string read back ends correctly only
    // if UncleanName wrote that terminator.
    std::vector<uint16_t> out(2 * static_cast<size_t>(c.count) + 1, 0xFFFF);
    const int written = mendkit::UncleanName(c.count, source.data(), out.data());
    EXPECT_EQ(written, static_cast<int>(c.out.size()));
    EXPECT_EQ(std::u16string(reinterpret_cast<const char16_t*>(out.data())), c.out);
  }
}

class RingFoundation : public ToolTest {
 protected:
  // Finds the partition root by way of the admin entry: name to entry, entry to partition,
  // partition to root ID. The handles are used under the shared lock, which is released again so
  // that each test starts with the agent lock free and takes what it needs.
  void SetUp() override {
    ToolTest::SetUp();
    ASSERT_EQ(mendkit::mnlAcquireCIALock(), 0);
    uint32_t admin = 0;
    ASSERT_EQ(mendkit::mnlGetIDFromDN(".CN=admin.O=org", &admin), 0);
    ASSERT_EQ(SetLock(), 0);
    NBEntryH entry;
    ASSERT_EQ(entry.use(admin), 0);
    NBPartitionH partition;
    ASSERT_EQ(partition.use(entry.partitionID()), 0);
    root_ = partition.rootID();
    ClrLock();
  }
  // The abort flag is cleared here too, because a test that stops early after setting it would
  // otherwise cancel the operations of the next one.
  void TearDown() override {
    mendkit::mnlSetAbortOperation(0);
    mendkit::mnlReleaseCIALock();
    ToolTest::TearDown();
  }
  // A context on this server positioned on the partition root.
  int32_t RootContext() {
    int32_t context = TKC_NO_CONTEXT;
    EXPECT_EQ(CIA->createLocalContext(&context), 0);
    EXPECT_EQ(TKCSetContextEntryID(context, root_), 0);
    return context;
  }
  uint32_t root_ = 0;
};

TEST_F(RingFoundation, SavedValueIsFoundAgainUnderAnotherLock) {
  ASSERT_EQ(SetLock(), 0);
  NBEntryH entry;
  NBValueH value;
  ASSERT_EQ(entry.use(root_), 0);
  ASSERT_EQ(entry.getAttribute(&value, NNID(mendkit::kReplicaNickname)), 0);
  mendkit::VALHANDLE saved{};
  mendkit::SaveSMIValueH(value, &saved);
  // Copied while the lock is still held; after ClrLock only the saved position and this number are
  // used, not the handle.
  const unsigned long size = value.size();
  ClrLock();
  EXPECT_EQ(saved.entryID, root_);
  ASSERT_EQ(SetLockExclusive(), 0);
  NBEntryH again;
  NBValueH found;
  EXPECT_EQ(mendkit::RestoreSMIValueH(&again, &found, saved), 0);
  EXPECT_EQ(found.entryID(), root_);
  EXPECT_EQ(found.size(), size);
  // A position with any part empty is refused. For the stamp the seconds decide: 0 there makes it
  // empty although its other two parts are 1.
  struct Case {
    const char* what;
    mendkit::VALHANDLE handle;
  } empty[] = {
      {"no entry", {0, saved.attrID, saved.cts}},
      {"no attribute", {saved.entryID, 0, saved.cts}},
      {"no stamp", {saved.entryID, saved.attrID, TIMESTAMP{0, 1, 1}}},
  };
  for (const Case& c : empty) {
    EXPECT_EQ(mendkit::RestoreSMIValueH(&again, &found, c.handle), DS_ERR_INVALID)
        << c.what;
  }
  // A stamp one second off belongs to no stored value, and the restore has to fail and not settle
  // for another value of the same attribute.
  mendkit::VALHANDLE stale = saved;
  stale.cts.seconds += 1;
  EXPECT_NE(mendkit::RestoreSMIValueH(&again, &found, stale), 0);
  // The transaction is aborted before the lock goes, so the exclusive hold leaves no change in the
  // store.
  AbortTransaction();
  ClrLock();
}

// Answers -649 below `fits` bytes, else reads the real ring; notes the sizes.
struct GrowingReader {
  // The smallest buffer that is accepted: 0 never refuses, and UINT32_MAX refuses every size the
  // ring read tries.
  uint32_t fits;
  std::vector<uint32_t> sizes;
  static int Read(void* data, int32_t context, uint32_t* iteration, uint32_t size, char* buffer,
                  uint32_t* syntax, uint32_t* count, char** start, char** end) {
    auto* self = static_cast<GrowingReader*>(data);
    self->sizes.push_back(size);
    if (size < self->fits) return -649;
    static const std::u16string kReplica = u"Replica";
    return mendkit::DC2ReadValues(context, iteration, TIMESTAMP{0, 0, 0}, 18,
                                  reinterpret_cast<const uint16_t*>(kReplica.c_str()), size,
                                  buffer, syntax, count, start, end);
  }
};

std::vector<std::string> Values(REPLICANODE* list) {
  std::vector<std::string> out;
  for (REPLICANODE* node = list; node != nullptr; node = node->next) {
    // The 16 bytes are binary and may contain zeros, so the length is given explicitly.
    out.emplace_back(reinterpret_cast<const char*>(mendkit::ReplicaValue(node)), 16);
  }
  return out;
}

// Reads the same ring twice, straight from the store under the lock and then through a context
// after the lock is released, and expects the same values in the same order.
TEST_F(RingFoundation, RemoteRingEqualsTheStoredRing) {
  ASSERT_EQ(SetLock(), 0);
  int count = 0;
  REPLICANODE* stored = nullptr;
  ASSERT_EQ(mendkit::GetReplicaRing(root_, &count, &stored, nullptr), 0);
  ClrLock();
  const int32_t context = RootContext();
  REPLICANODE* remote = nullptr;
  ASSERT_EQ(mendkit::FRemoteGetReplicaRing(context, &remote), 0);
  EXPECT_EQ(Values(remote), Values(stored));
  for (REPLICANODE* node = remote; node != nullptr; node = node->next) {
    EXPECT_EQ(node->status, mendkit::ReplicaServerID(node) == GetServerID()
                                ? mendkit::kOwnReplica
                                : mendkit::kOtherReplica);
  }
  // The remote read must leave no lock behind, whatever it took on the way.
  EXPECT_EQ(GetLock(), 0);
  mendkit::FreeList(remote);
  mendkit::FreeList(stored);
  TKCFreeContext(context);
}

TEST_F(RingFoundation, RingReadGrowsItsBufferUpToTheCap) {
  const int32_t context = RootContext();
  // Counted after the context is made and compared before it is freed, so only the buffers and
  // lists of the three reads can change the number. It also covers the refused buffers of each
  // growth step.
  const size_t live = DMLiveBlocks();
  {
    GrowingReader reader{3000, {}};
    REPLICANODE* list = nullptr;
    ASSERT_EQ(mendkit::ReadRemoteRing(context, &list, GrowingReader::Read, &reader), 0);
    // The two refused sizes come first, then the one that fits; the read stops there.
    EXPECT_EQ(reader.sizes, (std::vector<uint32_t>{1000, 2000, 3000}));
    EXPECT_NE(list, nullptr);
    mendkit::FreeList(list);
  }
  {
    GrowingReader reader{UINT32_MAX, {}};
    // Starts as a pointer that is not null, so that the check below proves the failing read resets
    // it.
    REPLICANODE* list = reinterpret_cast<REPLICANODE*>(1);
    EXPECT_EQ(mendkit::ReadRemoteRing(context, &list, GrowingReader::Read, &reader), -649);
    EXPECT_EQ(list, nullptr);
    ASSERT_FALSE(reader.sizes.empty());
    EXPECT_EQ(reader.sizes.front(), mendkit::kRingBufferStart);
    EXPECT_EQ(reader.sizes.back(), 1048000u);  // the last step below 1 MiB
    // Starting at 1000 and growing by 1000, 1048 attempts reach 1048000; one more step would be
    // 1049000, above the 1048576 bytes of 1 MiB.
    EXPECT_EQ(reader.sizes.size(), 1048u);
    for (size_t i = 1; i < reader.sizes.size(); ++i) {
      ASSERT_EQ(reader.sizes[i], reader.sizes[i - 1] + mendkit::kRingBufferStep);
    }
  }
  {
    // A cancellation stops the read before it asks.
    mendkit::mnlSetAbortOperation(1);
    // This reader would accept any size, so -750 with no size noted can only come from the
    // cancellation.
    GrowingReader reader{0, {}};
    REPLICANODE* list = nullptr;
    EXPECT_EQ(mendkit::ReadRemoteRing(context, &list, GrowingReader::Read, &reader), -750);
    EXPECT_TRUE(reader.sizes.empty());
    EXPECT_EQ(list, nullptr);
    mendkit::mnlSetAbortOperation(0);
  }
  EXPECT_EQ(DMLiveBlocks(), live);
  TKCFreeContext(context);
}

}  // namespace
}  // namespace mendtest
