/*
 * Converts object identifiers between dotted text and a field of DS_OID_SIZE bytes that holds tag,
 * length and content. Known encodings are written, compared and read back to the same text;
 * malformed input and short buffers must each give their error code.
 */
#include "tree/codes.h"
#include "tree/oid.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

TEST(OidTest, KnownEncodingsAndRoundTrip) {
  struct Case {
    const char* text;
    // In 2.999 the first two arcs share one number, 2 * 40 + 999 = 1079 = 8 * 128 + 55, hence 0x88
    // 0x37. The high bit marks each byte of a number except its last.
    std::vector<uint8_t> bytes;  // tag, length, content
  } cases[] = {
      {"2.5.4.3", {0x06, 0x03, 0x55, 0x04, 0x03}},
      {"1.2.840.113549", {0x06, 0x06, 0x2A, 0x86, 0x48, 0x86, 0xF7, 0x0D}},
      {"2.999", {0x06, 0x02, 0x88, 0x37}},  // a second arc above 39 under 2
      {"0.0", {0x06, 0x01, 0x00}},
      {"1.3.4294967295", {0x06, 0x06, 0x2B, 0x8F, 0xFF, 0xFF, 0xFF, 0x7F}},
  };
  for (const Case& c : cases) {
    uint8_t field[DS_OID_SIZE];
    ASSERT_EQ(0, DSEncodeASN1oid(c.text, field)) << c.text;
    std::vector<uint8_t> expected = c.bytes;
    // The comparison covers the whole field, so the unused tail must be zeroed too.
    expected.resize(DS_OID_SIZE, 0);
    EXPECT_EQ(expected, std::vector<uint8_t>(field, field + DS_OID_SIZE)) << c.text;
    char back[64];
    ASSERT_EQ(0, DSDecodeASN1oid(field, back, sizeof back));
    EXPECT_STREQ(c.text, back);
  }
  uint8_t empty[DS_OID_SIZE] = {};
  char text[4] = "x";
  // A field of zeros decodes to empty text and is not an error.
  EXPECT_EQ(0, DSDecodeASN1oid(empty, text, sizeof text));
  EXPECT_STREQ("", text);
}

TEST(OidTest, RefusesMalformedTextFieldsAndOverflow) {
  uint8_t field[DS_OID_SIZE];
  for (const char* bad : {"", "1", "3.1", "1.40", "1..2", "1.2.", "01.2", "1.2.x", "1.2.4294967296"})
    EXPECT_EQ(DS_ERR_INVALID, DSEncodeASN1oid(bad, field)) << bad;
  std::string longest = "1.2";
  // "1.2" packs into one byte and each further arc adds one.
  for (int i = 0; i < 30; ++i) longest += ".1";  // 31 content bytes
  EXPECT_EQ(DS_ERR_BUFFER_TOO_SMALL, DSEncodeASN1oid(longest.c_str(), field));

  const std::vector<std::vector<uint8_t>> badFields = {
      {0x04, 0x01, 0x00},              // wrong tag
      {0x06, 0x00},                    // empty content
      {0x06, 0x02, 0x2B, 0x81},        // arc cut off
      {0x06, 0x03, 0x2B, 0x80, 0x01},  // padded arc
      {0x06, 0x1F, 0x2B},              // length past the field
  };
  for (std::vector<uint8_t> f : badFields) {
    f.resize(DS_OID_SIZE, 0);
    char text[64];
    EXPECT_EQ(DS_ERR_INVALID, DSDecodeASN1oid(f.data(), text, sizeof text));
  }
  ASSERT_EQ(0, DSEncodeASN1oid("2.5.4.3", field));
  // The text has 7 characters, so the terminator needs an eighth byte.
  char small[7];
  EXPECT_EQ(DS_ERR_BUFFER_TOO_SMALL, DSDecodeASN1oid(field, small, sizeof small));
}

}  // namespace
