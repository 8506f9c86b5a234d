/*
 * Converts UTF-16 text to UTF-8 with UniToLocal and back with UniFromLocal, and checks results
 * against exact bytes and codes. Both take the target's size in bytes, with the terminator counted
 * in it. Malformed text and short targets are answered with error codes.
 */
#include "tree/codepage.h"
#include "tree/codes.h"

#include <gtest/gtest.h>

#include <string>

namespace {

TEST(CodePageTest, RoundTripsAcrossEveryEncodedLength) {
  // The samples cover one to four UTF-8 bytes per character; the last begins with a surrogate
  // pair, two units that become four bytes.
  const std::u16string texts[] = {u"", u"TREE_1", u"\u00E9t\u00E9", u"\u20AC\u4E2D", u"\U0001F333x"};
  for (const std::u16string& t : texts) {
    char local[64];
    ASSERT_EQ(0, UniToLocal(0, 0, 0, 0, reinterpret_cast<const uint16_t*>(t.c_str()), sizeof local, local));
    uint16_t back[32];
    ASSERT_EQ(0, UniFromLocal(0, 0, 0, 0, local, sizeof back, back));
    EXPECT_EQ(t, std::u16string(reinterpret_cast<char16_t*>(back)));
  }
  char local[8];
  const std::u16string euro = u"\u20AC";
  // Three bytes and the terminator fill these 4 exactly.
  ASSERT_EQ(0, UniToLocal(0, 0, 0, 0, reinterpret_cast<const uint16_t*>(euro.c_str()), 4, local));
  EXPECT_EQ(std::string("\xE2\x82\xAC"), local);
}

TEST(CodePageTest, RefusesBadTextAndSmallTargets) {
  const char16_t lone[] = {u'a', 0xD800, u'b', 0};
  const char16_t lowFirst[] = {0xDC00, 0};
  char local[16] = "unchanged";
  EXPECT_EQ(DS_ERR_INVALID, UniToLocal(0, 0, 0, 0, reinterpret_cast<const uint16_t*>(lone), 16, local));
  EXPECT_STREQ("", local);
  EXPECT_EQ(DS_ERR_INVALID, UniToLocal(0, 0, 0, 0, reinterpret_cast<const uint16_t*>(lowFirst), 16, local));
  const std::u16string abc = u"abc";
  EXPECT_EQ(DS_ERR_BUFFER_TOO_SMALL, UniToLocal(0, 0, 0, 0, reinterpret_cast<const uint16_t*>(abc.c_str()), 3, local));

  uint16_t uni[8];
  // In order: a cut sequence, a wrong second byte, an overlong slash, an encoded surrogate, a
  // value above U+10FFFF, and a byte UTF-8 never uses.
  for (const char* bad : {"\xC3", "\xC3(", "\xC0\xAF", "\xED\xA0\x80", "\xF4\x90\x80\x80", "\xFF"})
    EXPECT_EQ(DS_ERR_INVALID, UniFromLocal(0, 0, 0, 0, bad, sizeof uni, uni)) << bad;
  EXPECT_EQ(DS_ERR_BUFFER_TOO_SMALL, UniFromLocal(0, 0, 0, 0, "abcd", 8, uni));  // 4 units + 0 = 10 bytes
  EXPECT_EQ(0, UniFromLocal(0, 0, 0, 0, "abcd", 10, uni));
  EXPECT_EQ(DS_ERR_BAD_ARGUMENT, UniFromLocal(0, 0, 0, 0, nullptr, 10, uni));
}

}  // namespace
