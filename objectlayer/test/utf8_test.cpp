// The UTF-8 conversion of library texts shared by the modules.
#include <gtest/gtest.h>

#include <string>

#include "kel/kel.h"
#include "kelobj/utf8.h"

namespace {

// A text of the given UTF-16 units, made with replace() since the text
// constructors read UTF-8 and cannot produce a lone surrogate.
KelString Units(unsigned short first, unsigned short second) {
  return KelString("ab").replace('a', first).replace('b', second);
}

TEST(KelUtf8Test, EncodesEveryLengthAndPairsSurrogates) {
  struct Case {
    KelString text;
    std::string utf8;
  } cases[] = {
      {KelString(), ""},
      {KelString(""), ""},
      {KelString("plain"), "plain"},
      {KelString("caf\xC3\xA9 \xE2\x82\xAC"), "caf\xC3\xA9 \xE2\x82\xAC"},
      {Units(0xD83D, 0xDE00), "\xF0\x9F\x98\x80"},        // a pair: one character
      {Units(0xD83D, 'x'), "\xEF\xBF\xBDx"},               // high half alone
      {Units('x', 0xDE00), "x\xEF\xBF\xBD"},               // low half alone
      {Units(0xDE00, 0xD83D), "\xEF\xBF\xBD\xEF\xBF\xBD"},  // halves in the wrong order
  };
  for (const Case& c : cases) EXPECT_EQ(KelUtf8(c.text), c.utf8) << c.utf8;
}

// The text constructor widens a leading ASCII run apart from the rest: the
// units must not change where the run ends, whatever follows it.
TEST(KelUtf8Test, TextConstructorDecodesAcrossTheEndOfAnAsciiRun) {
  struct Case {
    const char* utf8;
    std::u16string units;
  } cases[] = {
      {"abc", u"abc"},
      {"\xC3\xA9t\xC3\xA9", u"\u00E9t\u00E9"},           // no ASCII run at all
      {"ab\xC3\xA9" "cd", u"ab\u00E9cd"},                 // two-byte sequence after the run
      {"ab\xF0\x9F\x98\x80z", u"ab\U0001F600z"},          // a pair after the run
      {"ab\xFF" "cd", u"ab\u00FFcd"},                      // a byte that is no UTF-8: kept as one unit
      {"ab\xE2\x82", u"ab\u00E2\u0082"},                  // a sequence cut short at the end
  };
  for (const Case& c : cases) {
    KelString text(c.utf8);
    std::u16string got(static_cast<size_t>(text.length()), u'\0');
    text.getChars(0, text.length(), reinterpret_cast<unsigned short*>(got.data()), 0);
    EXPECT_EQ(got, c.units) << c.utf8;
  }
}

TEST(KelUtf8Test, FromUtf8RoundTripsAndStopsAtNul) {
  const std::string text = "Ma\xC3\x9F \xF0\x9F\x98\x80";
  KelString made = KelFromUtf8(text);
  EXPECT_EQ(made.length(), 6);  // the emoji takes two units
  EXPECT_EQ(KelUtf8(made), text);
  EXPECT_EQ(KelUtf8(KelFromUtf8(std::string("ab\0cd", 5))), "ab");
  KelString empty = KelFromUtf8("");
  EXPECT_TRUE(empty != nullptr);
  EXPECT_EQ(empty.length(), 0);
}

}  // namespace
