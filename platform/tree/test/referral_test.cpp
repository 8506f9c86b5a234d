/*
 * Checks the local referral, a list of typed addresses that is added to, removed from and read out
 * as one little-endian block. readReferral asks for the size, fetches the block and decodes it by
 * hand, so the tests see the layout itself and not only return codes. The list outlives a test, so
 * the fixture resets it around each one.
 */
#include "tree/codes.h"
#include "tree/referral.h"
#include "tree/unitext.h"
#include "tree/wire.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

namespace {

struct Entry {
  uint32_t type;
  std::vector<unsigned char> data;
  bool operator==(const Entry& o) const { return type == o.type && data == o.data; }
};

// The top byte is widened to unsigned first; as a plain int, a value of 0x80 or more shifted by 24
// would not fit.
uint32_t load32(const unsigned char* p) { return p[0] | p[1] << 8 | p[2] << 16 | uint32_t(p[3]) << 24; }

// Reads the referral back the way the wire layout says.
std::vector<Entry> readReferral(std::vector<unsigned char>* raw = nullptr) {
  uint32_t needed = 0;
  // Asking with no room gives the size through needed. Even an empty referral takes this path,
  // since its count alone needs 4 bytes.
  EXPECT_EQ(DS_ERR_BUFFER_TOO_SMALL, DDSGetLocalReferral(0, &needed, nullptr));
  std::vector<unsigned char> buf(needed);
  EXPECT_EQ(0, DDSGetLocalReferral(needed, &needed, buf.data()));
  std::vector<Entry> out;
  uint32_t count = load32(buf.data());
  size_t at = 4;
  for (uint32_t i = 0; i < count; ++i) {
    // Rounds up to a multiple of 4, so 15 becomes 16 and 16 stays.
    at = (at + 3) & ~size_t(3);
    uint32_t type = load32(&buf[at]), len = load32(&buf[at + 4]);
    out.push_back({type, std::vector<unsigned char>(&buf[at + 8], &buf[at + 8] + len)});
    at += 8 + len;
  }
  // The block must end with the last address's bytes: padding comes before an address and not
  // after the final one.
  EXPECT_EQ(needed, at);
  if (raw) *raw = buf;
  return out;
}

Entry bytes(uint32_t type, const char* text) {
  // The terminator is not part of the address, so "abc" gives 3 bytes.
  return {type, std::vector<unsigned char>(text, text + std::strlen(text))};
}

int add(const Entry& e) { return DDSAddReferralAddress(e.type, e.data.size(), e.data.data()); }
int remove(const Entry& e) { return DDSRemoveReferralAddress(e.type, e.data.size(), e.data.data()); }

class ReferralTest : public ::testing::Test {
 protected:
  void SetUp() override { TreeReferralReset(); }
  void TearDown() override { TreeReferralReset(); }
};

TEST_F(ReferralTest, EmptyReferralIsACountOfZero) {
  std::vector<unsigned char> raw;
  EXPECT_TRUE(readReferral(&raw).empty());
  EXPECT_EQ(4u, raw.size());
}

TEST_F(ReferralTest, AddressesKeepOrderAndAlignmentWithZeroPadding) {
  Entry a = bytes(9, "abc"), b = bytes(13, "http://h:1/portal"), c = bytes(13, "x");
  for (const Entry& e : {a, b, c}) ASSERT_EQ(0, add(e));
  std::vector<unsigned char> raw;
  EXPECT_EQ((std::vector<Entry>{a, b, c}), readReferral(&raw));
  // 4 + (8 + 3) -> padding byte at 15, next address at 16.
  EXPECT_EQ(0, raw[15]);
  EXPECT_EQ(13u, load32(&raw[16]));

  // A buffer one byte short is refused and left untouched.
  uint32_t needed = 0;
  DDSGetLocalReferral(0, &needed, nullptr);
  // The filler shows whether the refused call wrote part of the referral.
  std::vector<unsigned char> shortBuf(needed - 1, 0xEE);
  EXPECT_EQ(DS_ERR_BUFFER_TOO_SMALL, DDSGetLocalReferral(needed - 1, &needed, shortBuf.data()));
  EXPECT_EQ(std::vector<unsigned char>(needed - 1, 0xEE), shortBuf);
}

TEST_F(ReferralTest, AddAndRemoveMatchTypeAndBytesExactly) {
  Entry url = bytes(13, "http://h:1/soap");
  ASSERT_EQ(0, add(url));
  EXPECT_EQ(DS_ERR_ALREADY_EXISTS, add(url));
  EXPECT_EQ(0, add(bytes(9, "http://h:1/soap")));      // another type is another address
  EXPECT_EQ(0, add(bytes(13, "http://h:1/soap/x")));   // longer bytes too
  EXPECT_EQ(DS_ERR_NO_SUCH_ENTRY, remove(bytes(13, "http://h:1/soa")));  // a prefix is not equal
  EXPECT_EQ(DS_ERR_NO_SUCH_ENTRY, remove(bytes(13, "HTTP://h:1/soap")));
  EXPECT_EQ(0, remove(url));
  EXPECT_EQ(DS_ERR_NO_SUCH_ENTRY, remove(url));
  EXPECT_EQ((std::vector<Entry>{bytes(9, "http://h:1/soap"), bytes(13, "http://h:1/soap/x")}),
            readReferral());
}

TEST_F(ReferralTest, RefusesEmptyNullAndOversizedAddresses) {
  std::vector<unsigned char> big(DDS_ADDRESS_MAX_LENGTH + 1, 'a');
  EXPECT_EQ(DS_ERR_BAD_ARGUMENT, DDSAddReferralAddress(13, 0, "x"));
  EXPECT_EQ(DS_ERR_BAD_ARGUMENT, DDSAddReferralAddress(13, 4, nullptr));
  EXPECT_EQ(DS_ERR_BAD_ARGUMENT, DDSAddReferralAddress(13, big.size(), big.data()));
  // One byte less is accepted, so DDS_ADDRESS_MAX_LENGTH itself is still a valid length.
  EXPECT_EQ(0, DDSAddReferralAddress(13, big.size() - 1, big.data()));
  EXPECT_EQ(1u, readReferral().size());
}

TEST_F(ReferralTest, ReferralLargerThanOneReadGrowsPastTheFirstBuffer) {
  std::vector<unsigned char> data(1000, 'u');
  for (int i = 0; i < 6; ++i) {
    // The first byte must differ each time, because the same type and bytes would be refused as
    // DS_ERR_ALREADY_EXISTS.
    data[0] = static_cast<unsigned char>('a' + i);
    ASSERT_EQ(0, DDSAddReferralAddress(13, data.size(), data.data()));
  }
  std::vector<unsigned char> first(4096);
  uint32_t size = 0;
  EXPECT_EQ(DS_ERR_BUFFER_TOO_SMALL, DDSGetLocalReferral(4096, &size, first.data()));
  // Each address takes 8 + 1000 = 1008 bytes, a multiple of 4, so no padding is added. The total
  // of 6052 exceeds the 4096 offered.
  EXPECT_EQ(4u + 6 * 1008, size);
  // More room than needed is accepted, so a caller may leave slack for addresses added between two
  // reads.
  std::vector<unsigned char> second(size + 4096);
  EXPECT_EQ(0, DDSGetLocalReferral(second.size(), &size, second.data()));
  EXPECT_EQ(6u, load32(second.data()));
}

// URL addresses as the server's web side and the toolbox's host write them.
Entry url(const std::u16string& text) {
  const uint16_t* t = reinterpret_cast<const uint16_t*>(text.c_str());
  Entry e{DDS_ADDRESS_TYPE_URL, std::vector<unsigned char>(DSunisize(t))};
  char* w = reinterpret_cast<char*>(e.data.data());
  // The end pointer limits the write to the DSunisize bytes reserved above, so the address has to
  // fit in exactly that many.
  EXPECT_EQ(0, WPutURLAddress(&w, w + e.data.size(), t));
  return e;
}

TEST_F(ReferralTest, RemovingTheToolboxAddressLeavesLookAlikesInPlace) {
  // Addresses that merely hold "/soap" or "/portal" somewhere are the
  // server's own; only the one the toolbox added goes.
  Entry portal = url(u"https://h:8009/portal"), soap = url(u"https://h:8009/soap");
  // Each differs from the toolbox's address in its own way: a longer last part, the same ending
  // after another path, the word in the host, and the case of the letters.
  Entry others[] = {url(u"https://h:8009/soapbox"), url(u"https://h:8009/portal/soap"),
                    url(u"https://soap.example/portal"), url(u"https://h:8009/SOAP")};
  ASSERT_EQ(0, add(portal));
  for (const Entry& e : others) ASSERT_EQ(0, add(e));
  ASSERT_EQ(0, add(soap));
  // The refused add must not leave a second copy, or the single remove below would not be enough.
  EXPECT_EQ(DS_ERR_ALREADY_EXISTS, add(soap));  // a second start finds it there
  ASSERT_EQ(0, remove(soap));

  std::vector<Entry> left = readReferral();
  ASSERT_EQ(5u, left.size());
  EXPECT_EQ(portal, left[0]);
  // Shifted by one because portal was added first; the removal must not disturb the order of the
  // rest.
  for (int i = 0; i < 4; ++i) EXPECT_EQ(others[i], left[i + 1]);
}

}  // namespace
