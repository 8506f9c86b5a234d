/*
 * Exercises the field codecs that move a cursor through a buffer towards a limit. Fields are
 * written in sequence and must be read back in the same order, with alignment counted from the
 * same base. A refused call must leave the cursor where it was, so that the caller can retry or
 * give up. Malformed strings and lengths are then fed to the readers.
 */
#include "tree/codes.h"
#include "tree/wire.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

namespace {

const uint16_t* u(const std::u16string& s) { return reinterpret_cast<const uint16_t*>(s.c_str()); }

TEST(WireTest, RoundTripOfEveryFieldKind) {
  char buf[128];
  // The non-zero fill proves that padding is really written as zero and not just left alone.
  std::memset(buf, 0x55, sizeof buf);
  char* w = buf;
  const char* end = buf + sizeof buf;
  WTimeStamp stamp{0x01020304, 7, 9};
  ASSERT_EQ(0, WPutInt32(&w, end, 0xA1B2C3D4));
  // Any non-zero value is written as 1, which is what comes back below.
  ASSERT_EQ(0, WPutBoolean(&w, end, 5));
  // The integer and the boolean end at offset 5, so three padding bytes bring the cursor to 8.
  ASSERT_EQ(0, WPutAlign32(&w, end, buf));
  ASSERT_EQ(0, WPutString(&w, end, u(u"ab")));
  ASSERT_EQ(0, WPutData(&w, end, 3, "xyz"));
  ASSERT_EQ(0, WPutAlign32(&w, end, buf));
  ASSERT_EQ(0, WPutTimeStamp(&w, end, &stamp));
  // This form takes no limit, so the caller must know that there is room.
  WNPutInt32(&w, 77);

  // Little-endian integer, one-byte boolean, zero padding.
  EXPECT_EQ(std::string("\xD4\xC3\xB2\xA1\x01\0\0\0", 8), std::string(buf, 8));

  const char* r = buf;
  // Reading stops at what was written and not at the end of the array, so the last check shows
  // that every byte was consumed.
  const char* limit = w;
  uint32_t n = 0;
  int b = 0;
  uint16_t text[8];
  uint32_t length = 0;
  const char* data = nullptr;
  WTimeStamp back{};
  ASSERT_EQ(0, WGetInt32(&r, limit, &n));
  EXPECT_EQ(0xA1B2C3D4u, n);
  ASSERT_EQ(0, WGetBoolean(&r, limit, &b));
  EXPECT_EQ(1, b);
  ASSERT_EQ(0, WGetAlign32(&r, limit, buf));
  ASSERT_EQ(0, WGetString(&r, limit, 8, text));
  EXPECT_EQ(std::u16string(u"ab"), std::u16string(reinterpret_cast<char16_t*>(text)));
  ASSERT_EQ(0, WGetData(&r, limit, &length, &data));
  EXPECT_EQ(std::string("xyz"), std::string(data, length));
  WNGetAlign32(&r, buf);
  ASSERT_EQ(0, WGetTimeStamp(&r, limit, &back));
  EXPECT_EQ(stamp.seconds, back.seconds);
  EXPECT_EQ(stamp.replicaNumber, back.replicaNumber);
  EXPECT_EQ(stamp.event, back.event);
  EXPECT_EQ(77u, WNGetInt32(&r));
  EXPECT_EQ(limit, r);
}

TEST(WireTest, LimitsRefuseWithoutMovingTheCursor) {
  char buf[8];
  // Two bytes remain, too few for an integer or for the length field of data or a string, even an
  // empty one.
  char* w = buf + 6;
  EXPECT_EQ(DS_ERR_BUFFER_TOO_SMALL, WPutInt32(&w, buf + 8, 1));
  EXPECT_EQ(DS_ERR_BUFFER_TOO_SMALL, WPutData(&w, buf + 8, 0 + 1, "a"));
  EXPECT_EQ(DS_ERR_BUFFER_TOO_SMALL, WPutString(&w, buf + 8, u(u"")));
  EXPECT_EQ(buf + 6, w);

  // A data field whose length runs past the end of the reply.
  char reply[8] = {};
  char* p = reply;
  // Claims 100 bytes of data where only four follow the length.
  WNPutInt32(&p, 100);
  const char* r = reply;
  uint32_t length;
  const char* data;
  EXPECT_EQ(DS_ERR_BAD_REPLY, WGetData(&r, reply + sizeof reply, &length, &data));
  EXPECT_EQ(reply, r);
  uint32_t n;
  r = reply + 6;
  EXPECT_EQ(DS_ERR_BAD_REPLY, WGetInt32(&r, reply + 8, &n));
}

TEST(WireTest, StringsAndUrlAddressesMustBeWholeTerminatedUnits) {
  struct Case {
    std::string bytes;  // the field's data
    int expected;
  } cases[] = {
      {std::string("h\0t\0\0\0", 6), 0},
      {std::string("h\0t\0", 4), DS_ERR_BAD_REPLY},       // no terminator
      {std::string("h\0t\0\0", 5), DS_ERR_BAD_REPLY},     // odd size
      {std::string(), DS_ERR_BAD_REPLY},                  // empty
  };
  for (const Case& c : cases) {
    std::vector<char> buf(4 + c.bytes.size() + 4);
    char* w = buf.data();
    // Leaves w at the end of the field, and the reader below takes w as its limit, so the four
    // spare bytes are out of bounds.
    ASSERT_EQ(0, WPutData(&w, buf.data() + buf.size(), c.bytes.size(), c.bytes.data()));
    const char* r = buf.data();
    uint16_t text[4];
    EXPECT_EQ(c.expected, WGetString(&r, w, 4, text)) << c.bytes.size();
    r = c.bytes.data();
    // The URL codec has no length field, so the size is passed in. Its room is in bytes, 8, where
    // WGetString above takes 4 units for the same array.
    EXPECT_EQ(c.expected, WGetURLAddress(&r, c.bytes.data() + c.bytes.size(), c.bytes.size(), 8, text));
  }
  // The URL codec is the text with its terminator, nothing else.
  std::u16string url = u"https://h:8009/soap";
  std::vector<char> data(url.size() * 2 + 2);
  char* w = data.data();
  ASSERT_EQ(0, WPutURLAddress(&w, data.data() + data.size(), u(url)));
  EXPECT_EQ(data.data() + data.size(), w);
  std::vector<uint16_t> back(url.size() + 1);
  const char* r = data.data();
  // Room for the 19 units but not for the terminator. The next call reuses r without resetting it,
  // so it also relies on the refusal not moving the cursor.
  EXPECT_EQ(DS_ERR_BUFFER_TOO_SMALL,
            WGetURLAddress(&r, data.data() + data.size(), data.size(), url.size() * 2, back.data()));
  ASSERT_EQ(0, WGetURLAddress(&r, data.data() + data.size(), data.size(), back.size() * 2, back.data()));
  EXPECT_EQ(url, std::u16string(reinterpret_cast<char16_t*>(back.data())));
}

}  // namespace
