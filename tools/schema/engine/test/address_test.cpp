// Source tree addresses: one table of texts with the kind each is taken for
// and the bytes it converts to (or that it is refused).
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "schemaengine/address.h"

namespace {

using Bytes = std::vector<unsigned char>;

struct Case {
  const char* text;
  int kind;
  bool converts;  // the kind's conversion accepts the text
  Bytes bytes;    // its result
};

const Case kCases[] = {
    // IPv4: port in network order first, then the address.
    {"127.0.0.1", kAddressIP, true, {0x02, 0x0C, 127, 0, 0, 1}},
    {"127.0.0.1:8524", kAddressIP, true, {0x21, 0x4C, 127, 0, 0, 1}},
    {"10.1.2.3:1", kAddressIP, true, {0x00, 0x01, 10, 1, 2, 3}},
    {"10.1.2.3:65535", kAddressIP, true, {0xFF, 0xFF, 10, 1, 2, 3}},
    {"10.1.2.3:0", kAddressIP, false, {}},
    {"10.1.2.3:65536", kAddressIP, false, {}},
    {"10.1.2.3:", kAddressIP, false, {}},
    {"10.1.2.3:85x", kAddressIP, false, {}},
    {"10.1.2.3:99999999999999999999", kAddressIP, false, {}},
    // Short forms of the numbers-and-dots rules.
    {"10.258", kAddressIP, true, {0x02, 0x0C, 10, 0, 1, 2}},
    {"255.255.255.255", kAddressIP, false, {}},
    {"300.1.1.1", kAddressIP, false, {}},
    // The form of an address without a dot is not one.
    {"123", kAddressIP, false, {}},
    // Neither an IP nor a QTX address: a tree name.
    {"1.2.3.4.5", kAddressTreeName, false, {}},
    {"1234.1.1.1", kAddressTreeName, false, {}},
    {"MYTREE", kAddressTreeName, false, {}},
    {"", kAddressTreeName, false, {}},
    {"1..2", kAddressTreeName, false, {}},
    // QTX: network, node 1 and socket 0451 by default.
    {"ABCD", kAddressQTX, true, {0, 0, 0xAB, 0xCD, 0, 0, 0, 0, 0, 1, 0x04, 0x51}},
    {"0102abcd:1", kAddressQTX, true, {1, 2, 0xAB, 0xCD, 0, 0, 0, 0, 0, 1, 0x04, 0x51}},
    {"0102abcd::", kAddressQTX, true, {1, 2, 0xAB, 0xCD, 0, 0, 0, 0, 0, 0, 0, 0}},
    {"A:2:3", kAddressQTX, true, {0, 0, 0, 0x0A, 0, 0, 0, 0, 0, 2, 0, 3}},
    // Only the text before the first colon decides the IP form.
    {"1:2:3", kAddressIP, false, {}},
    {"0102ABCD:0A0B0C0D0E0F:1234", kAddressQTX, true,
     {1, 2, 0xAB, 0xCD, 0x0A, 0x0B, 0x0C, 0x0D, 0x0E, 0x0F, 0x12, 0x34}},
    {"0102ABCD:0A0B0C0D0E0F:12345", kAddressQTX, false, {}},
    {"123456789:1", kAddressQTX, false, {}},
    {"A:1234567890123", kAddressQTX, false, {}},
    {"A:1:12345", kAddressQTX, false, {}},
    {"A:1:1:1", kAddressQTX, false, {}},
};

Bytes Convert(const Case& c, bool* ok) {
  std::string text = c.text;
  char out[16] = {0};
  Bytes b;
  if (c.kind == kAddressIP) {
    *ok = StringToIPAddress(text.c_str(), out) == 1;
    b.assign(out, out + kIPAddressBytes);
  } else {
    *ok = StringToQTXAddress(text.data(), out) == 1;
    b.assign(out, out + kQTXAddressBytes);
  }
  return b;
}

TEST(Address, KindAndConversionOfEachText) {
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(GetAddressType(c.text), c.kind);
    if (c.kind == kAddressTreeName) continue;
    bool ok = false;
    Bytes got = Convert(c, &ok);
    EXPECT_EQ(ok, c.converts);
    if (c.converts) EXPECT_EQ(got, c.bytes);
  }
}

TEST(Address, ShortQTXTextIsSplitInPlace) {
  char text[] = "ABCD:12:3";
  char out[kQTXAddressBytes];
  ASSERT_EQ(StringToQTXAddress(text, out), 1);
  // What a retry as a tree name sees.
  EXPECT_STREQ(text, "ABCD");
  char full[] = "0102ABCD:0A0B0C0D0E0F:1234";
  ASSERT_EQ(StringToQTXAddress(full, out), 1);
  EXPECT_STREQ(full, "0102ABCD:0A0B0C0D0E0F:1234");
}

TEST(Address, PaddingAndHexDecoding) {
  struct Pad {
    const char* source;
    int part;
    int result;
    const char* padded;
  } pads[] = {
      {"ab", kPadNetwork, 0, "000000ab"},   {"", kPadNode, 0, "000000000000"},
      {"1234", kPadSocket, 0, "1234"},      {"12345", kPadSocket, -1, nullptr},
      {"123456789", kPadNetwork, -1, nullptr}, {"1", 3, -1, nullptr},
      {"1", -1, -1, nullptr},
  };
  for (const Pad& p : pads) {
    char out[16] = "unchanged";
    EXPECT_EQ(PadAddressString(out, p.source, p.part), p.result) << p.source << " " << p.part;
    if (p.padded) EXPECT_STREQ(out, p.padded);
  }
  char data[4] = {0};
  EXPECT_EQ(StringHexToData(2, "aFf0", data), 1);
  EXPECT_EQ((unsigned char)data[0], 0xAF);
  EXPECT_EQ((unsigned char)data[1], 0xF0);
  EXPECT_EQ(StringHexToData(2, "aF", data), 0);  // too short
  EXPECT_EQ(StringHexToData(1, "g0", data), 0);
  EXPECT_EQ(StringHexToData(1, "", data), 0);
  EXPECT_EQ(StringHexToData(1, nullptr, data), 0);
  for (int c = 0; c < 256; ++c) {
    bool hex = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
    EXPECT_EQ(Lisxdigit(c), hex ? 1 : 0) << c;
  }
}

}  // namespace
