// Referrals and string sizes on the wire: layouts, and refusal of hostile
// counts and lengths without reading past the buffer.
#include "tree/codes.h"
#include "tree/wire.h"

#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "referral_bytes.h"

namespace {

using treetest::Address;
using treetest::Put32;
using treetest::ReferralBytes;

// Copies `bytes` into a heap block of exactly that size, so that a read
// past its end is caught by the address sanitizer.
struct Exact {
  // Copies the bytes and records their true size. Empty input still gets a one-byte block while
  // size stays 0, so begin() equals end().
  explicit Exact(const std::string& bytes) : block(new char[bytes.size() ? bytes.size() : 1]), size(bytes.size()) {
    std::memcpy(block.get(), bytes.data(), bytes.size());
  }
  const char* begin() const { return block.get(); }
  const char* end() const { return block.get() + size; }
  std::unique_ptr<char[]> block;
  size_t size;
};

// Checks the size of each layout, then writes it, reads it back and tries it one byte short of
// room. A referral is a four-byte count, then for each address a four-byte type, a four-byte
// length and the data. Data is padded to a multiple of four only when another address follows: one
// six-byte address takes 4 + 8 + 6 = 18 bytes, and with a second one after it the next header
// starts at 20.
TEST(ReferralWireTest, SizeAndRoundTripOfWellFormedReferrals) {
  const std::string tcp("\x02\x0C\x7F\x00\x00\x01", 6);  // port 524, 127.0.0.1
  const std::string qtx("\x00\x00\x00\x01\x00\x00\x00\x00\x00\x01\x04\x51", 12);
  struct Case {
    const char* what;
    std::vector<Address> addresses;
    uint32_t size;
  } cases[] = {
      {"no address", {}, 4},
      {"one TCP address: no closing padding", {{9, tcp}}, 18},
      {"TCP then QTX: padding between them", {{9, tcp}, {0, qtx}}, 20 + 8 + 12},
      {"empty data", {{13, ""}, {9, tcp}}, 12 + 8 + 6},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::string r = ReferralBytes(c.addresses);
    ASSERT_EQ(c.size, r.size());
    EXPECT_EQ(c.size, SizeOfReferral(r.data()));

    // Written after a field that leaves the cursor unaligned, then read back.
    std::vector<char> buf(2 + r.size());
    // Starting at offset 2 shows that padding is counted from the start of the referral and not of
    // the buffer. In the two-address case the first data ends at buffer offset 20, already a
    // multiple of four, yet two padding bytes must still follow.
    char* w = buf.data() + 2;
    ASSERT_EQ(DS_OK, WPutReferral(&w, buf.data() + buf.size(), r.data()));
    EXPECT_EQ(buf.data() + buf.size(), w);
    EXPECT_EQ(r, std::string(buf.data() + 2, r.size()));

    Exact wire(std::string(buf.data() + 2, r.size()));
    const char* cursor = wire.begin();
    const char* got = nullptr;
    uint32_t size = 0;
    ASSERT_EQ(DS_OK, WGetReferral(&cursor, wire.end(), &size, &got));
    EXPECT_EQ(wire.end(), cursor);
    // The referral is handed back as a pointer into the wire buffer, not as a copy, so it is good
    // only as long as that buffer lives.
    EXPECT_EQ(wire.begin(), got);
    EXPECT_EQ(c.size, size);

    // One byte short of the buffer: refused, cursor unmoved.
    std::vector<char> small(r.size() - 1);
    // The shortest case has three bytes of room here, too few even for the count.
    w = small.data();
    EXPECT_EQ(DS_ERR_BUFFER_TOO_SMALL, WPutReferral(&w, small.data() + small.size(), r.data()));
    EXPECT_EQ(small.data(), w);
  }
  // A null referral has size 0, but writing one is refused even with eight bytes of room.
  EXPECT_EQ(0u, SizeOfReferral(nullptr));
  char out[8];
  char* w = out;
  EXPECT_EQ(DS_ERR_BUFFER_TOO_SMALL, WPutReferral(&w, out + sizeof out, nullptr));
}

TEST(ReferralWireTest, PaddingIsWrittenAsZeroWhateverTheSourceHeld) {
  std::string r = ReferralBytes({{9, std::string("\x02\x0C\x7F\x00\x00\x01", 6)}, {13, "ab"}});
  // The first address ends at 4 + 8 + 6 = 18 and the next header starts at 20, so bytes 18 and 19
  // are the padding.
  r[18] = 'X';  // the source's padding bytes
  r[19] = 'Y';
  std::vector<char> buf(r.size());
  char* w = buf.data();
  ASSERT_EQ(DS_OK, WPutReferral(&w, buf.data() + buf.size(), r.data()));
  EXPECT_EQ(0, buf[18]);
  EXPECT_EQ(0, buf[19]);
}

TEST(ReferralWireTest, HostileReferralsAreRefusedWithoutReadingPastTheLimit) {
  // Forty bytes: count 0-3, first header 4-11, data 12-17, padding 18-19, second header 20-27,
  // data 28-39. The cuts below at 3, 10, 17, 19 and 20 each end in or just before a different one
  // of these pieces.
  const std::string good = ReferralBytes({{9, std::string(6, 'a')}, {0, std::string(12, 'b')}});
  std::string hugeCount;
  Put32(&hugeCount, 0xFFFFFFFF);
  std::string hugeLength = ReferralBytes({{9, "abcdef"}});
  // Offset 8 follows the four-byte count and the four-byte type.
  hugeLength[8] = '\xFF';  // address length 0xFFFFFFFF
  hugeLength[9] = '\xFF';
  hugeLength[10] = '\xFF';
  hugeLength[11] = '\xFF';
  // This and the next referral sit on either side of the length limit, so the limit itself must be
  // accepted and one byte more refused, although all the data is present.
  std::string tooLong = ReferralBytes({{13, std::string(REFERRAL_ADDRESS_MAX_LENGTH + 1, 'u')}});
  std::string longest = ReferralBytes({{13, std::string(REFERRAL_ADDRESS_MAX_LENGTH, 'u')}});
  struct Case {
    const char* what;
    std::string bytes;
    int expected;
  } cases[] = {
      {"empty", "", DS_ERR_BAD_REPLY},
      {"a count cut short", good.substr(0, 3), DS_ERR_BAD_REPLY},
      {"a count with no addresses after it", hugeCount, DS_ERR_BAD_REPLY},
      {"an address header cut short", good.substr(0, 10), DS_ERR_BAD_REPLY},
      {"data cut short", good.substr(0, 17), DS_ERR_BAD_REPLY},
      {"padding cut short", good.substr(0, 19), DS_ERR_BAD_REPLY},
      {"second address missing", good.substr(0, 20), DS_ERR_BAD_REPLY},
      {"a length beyond the buffer", hugeLength, DS_ERR_BAD_REPLY},
      {"an address above the longest", tooLong, DS_ERR_BAD_REPLY},
      {"the longest address", longest, DS_OK},
      {"the whole referral", good, DS_OK},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Exact wire(c.bytes);
    const char* cursor = wire.begin();
    const char* got = nullptr;
    uint32_t size = 0;
    EXPECT_EQ(c.expected, WGetReferral(&cursor, wire.end(), &size, &got));
    if (c.expected == DS_OK) {
      EXPECT_EQ(c.bytes.size(), size);
      // SizeOfReferral takes no limit and trusts the counts it finds, so it is called only on
      // bytes that WGetReferral has accepted.
      EXPECT_EQ(size, SizeOfReferral(got));
    } else {
      EXPECT_EQ(wire.begin(), cursor);
    }
  }
  // Trailing bytes after a referral are the caller's next field.
  std::string more = good + "tail";
  Exact wire(more);
  const char* cursor = wire.begin();
  const char* got = nullptr;
  // The size pointer may be null when the caller needs only the referral.
  ASSERT_EQ(DS_OK, WGetReferral(&cursor, wire.end(), nullptr, &got));
  EXPECT_EQ(wire.begin() + good.size(), cursor);
  // No limit: nothing can be checked, so nothing is read.
  cursor = wire.begin();
  EXPECT_EQ(DS_ERR_BAD_REPLY, WGetReferral(&cursor, nullptr, nullptr, &got));
}

TEST(ReferralWireTest, StringSizeIsWhatWGetStringNeeds) {
  // Builds a string field as it stands on the wire: a four-byte byte count, then the data.
  auto field = [](const std::string& data) {
    std::string f;
    Put32(&f, static_cast<uint32_t>(data.size()));
    return f + data;
  };
  std::string hugeLength;
  // The length is even and a terminated string does follow it, so only the check against the
  // buffer's end can refuse this field.
  Put32(&hugeLength, 0xFFFFFFF0);
  hugeLength += std::string("a\0\0\0", 4);
  struct Case {
    const char* what;
    std::string bytes;
    int expected;
    // Bytes needed with the terminator, up to the first zero unit: "ab" needs (2 + 1) * 2 = 6.
    uint32_t size;
  } cases[] = {
      {"two units and the terminator", field(std::string("a\0b\0\0\0", 6)), DS_OK, 6},
      {"the empty string", field(std::string("\0\0", 2)), DS_OK, 2},
      {"units after the terminator do not count", field(std::string("a\0\0\0z\0", 6)), DS_OK, 4},
      {"no terminator", field(std::string("a\0b\0", 4)), DS_ERR_BAD_REPLY, 0},
      {"odd size", field(std::string("a\0\0", 3)), DS_ERR_BAD_REPLY, 0},
      {"zero length", field(""), DS_ERR_BAD_REPLY, 0},
      {"length beyond the buffer", hugeLength, DS_ERR_BAD_REPLY, 0},
      {"length field cut short", std::string("\x06\0", 2), DS_ERR_BAD_REPLY, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Exact wire(c.bytes);
    const char* cursor = wire.begin();
    uint32_t size = 0;
    EXPECT_EQ(c.expected, WGetStringSize(&cursor, wire.end(), &size));
    EXPECT_EQ(wire.begin(), cursor);  // never moves
    if (c.expected != DS_OK) continue;
    EXPECT_EQ(c.size, size);
    // The size is in bytes while WGetString takes its room in units, hence the halving.
    std::vector<uint16_t> text(size / 2);
    EXPECT_EQ(DS_OK, WGetString(&cursor, wire.end(), static_cast<uint32_t>(text.size()), text.data()));
    // The successful read moved the cursor, so it goes back to the field for the second try. One
    // unit less than the reported size must fail, which for the empty string means no room at all.
    cursor = wire.begin();
    EXPECT_EQ(DS_ERR_BUFFER_TOO_SMALL,
              WGetString(&cursor, wire.end(), static_cast<uint32_t>(text.size()) - 1, text.data()));
  }
}

}  // namespace
