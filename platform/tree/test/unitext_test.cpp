/*
 * Checks the UTF-16 helpers for length, copying and comparison, on zero-terminated strings and,
 * for SameCIString, on explicit lengths.
 */
#include "tree/unitext.h"

#include <gtest/gtest.h>

#include <string>

namespace {

// The pointer is good only while the string lives; a temporary lasts to the end of the full
// expression.
const uint16_t* u(const std::u16string& s) { return reinterpret_cast<const uint16_t*>(s.c_str()); }

TEST(UniTextTest, LengthSizeCopy) {
  std::u16string s = u"tree";
  EXPECT_EQ(4u, DSunilen(u(s)));
  // Size is in bytes with the terminator: (4 + 1) * 2 = 10.
  EXPECT_EQ(10u, DSunisize(u(s)));
  uint16_t target[5];
  EXPECT_EQ(target, DSunicpy(target, u(s)));
  EXPECT_EQ(0, DSunicmp(target, u(s)));
  // Eight delimiters and a terminator.
  EXPECT_EQ(9u, sizeof DotDelims / sizeof DotDelims[0]);
  EXPECT_EQ(std::u16string(u"\x01\x01..+=*\\"), std::u16string(reinterpret_cast<const char16_t*>(DotDelims)));
}

TEST(UniTextTest, ComparisonsWithAndWithoutCase) {
  struct Case {
    std::u16string a, b;
    int exact, folded;  // sign of the results
  } cases[] = {
      {u"abc", u"abc", 0, 0},
      {u"ABC", u"abc", -1, 0},
      {u"ab", u"abc", -1, -1},
      {u"\u00C9T\u00C9", u"\u00E9t\u00E9", -1, 0},  // Latin-1
      {u"\u0391\u0392\u0393", u"\u03B1\u03B2\u03B3", -1, 0},  // Greek
      {u"\u0414\u0401", u"\u0434\u0451", -1, 0},  // Cyrillic
      {u"\u00D7", u"\u00F7", -1, -1},  // multiplication sign is no capital
      {u"\uFFFF", u"a", 1, 1},  // units compare unsigned
  };
  // Only the sign of a comparison is checked, not its size.
  auto sign = [](int v) { return (v > 0) - (v < 0); };
  for (const Case& c : cases) {
    EXPECT_EQ(c.exact, sign(DSunicmp(u(c.a), u(c.b)))) << std::string(c.a.begin(), c.a.end());
    EXPECT_EQ(c.folded, sign(DSuniicmp(u(c.a), u(c.b))));
    EXPECT_EQ(c.folded == 0 ? 1 : 0, SameCIString(u(c.a), c.a.size(), u(c.b), c.b.size()));
  }
  EXPECT_EQ(1, SameCIString(u(u"abcX"), 3, u(u"ABCY"), 3));  // only the lengths given count
}

}  // namespace
