// KelString: the text operations that modules rely on.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "kel/kel.h"

namespace {

std::string Bytes(const KelString& s) {
  std::string buf(static_cast<size_t>(s.length()) + 1, 'X');
  s.getBytes(0, s.length() + 1, reinterpret_cast<signed char*>(buf.data()), 0);
  return buf;
}

TEST(KelStringTest, GetBytesCopiesOneBytePerCharacterAndTheTerminator) {
  struct Case {
    const char* text;
    std::string bytes;  // including the terminating zero
  } cases[] = {
      {"abc", std::string("abc\0", 4)},
      {"", std::string("\0", 1)},
      // A character above 0x7F becomes '?', never its low byte: U+0141 would
      // otherwise read as 'A' and U+00E9 as a byte of another code page.
      {"\xC5\x81x", std::string("?x\0", 3)},
      {"caf\xC3\xA9", std::string("caf?\0", 5)},
  };
  for (const Case& c : cases) {
    KelString s(c.text);
    EXPECT_EQ(Bytes(s), c.bytes) << c.text;
  }
  signed char one[2] = {'X', 'X'};
  KelString("xyz").getBytes(0, 1, one, 0);
  EXPECT_EQ(one[0], 'x');
  EXPECT_EQ(one[1], 'X');  // nothing beyond the range
}

TEST(KelStringTest, ComparisonsAndDerivedText) {
  KelString a("online"), b("online"), up("ONLINE");
  EXPECT_NE(a.equals(b), 0u);
  EXPECT_EQ(a.compareTo(b), 0);
  EXPECT_EQ(a.equals(up), 0u);
  EXPECT_NE(a.compareTo(up), 0);
  EXPECT_NE(a.equalsIgnoreCase(up), 0u);
  EXPECT_EQ(KelString("Internal").equalsIgnoreCase(KelString("Intern")), 0u);
  EXPECT_TRUE(KelString::valueOf(-1).equals(KelString("-1")));
  EXPECT_TRUE(KelString::valueOf(262434).equals(KelString("262434")));
  EXPECT_TRUE(KelString("ab").concat(KelString("cd")).equals(KelString("abcd")));
  EXPECT_EQ(KelString("\xC5\x81").length(), 1);  // UTF-16 units
  KelString letter("xYz", 1, 1);
  EXPECT_TRUE(letter.equals(KelString("Y")));
  EXPECT_TRUE(KelString("abc", 2, 9).equals(KelString("c")));  // clipped to the text
  signed char raw[] = "text";
  EXPECT_TRUE(KelString(raw).equals(KelString("text")));
}

TEST(KelStringTest, ByteArrayGivesNulTerminatedText) {
  KelString s("Content-Type");
  KelByteArray bytes = s.getBytes();
  EXPECT_STREQ(static_cast<char*>(bytes), "Content-Type");
  KelByteArray none = KelString().getBytes();
  EXPECT_EQ(static_cast<char*>(none), nullptr);
}

TEST(KelStringTest, EmptyStringDiffersFromAnEmptyWrapper) {
  KelString empty("");
  EXPECT_TRUE(empty != nullptr);
  EXPECT_EQ(empty.length(), 0);
  KelString none;
  EXPECT_TRUE(none == nullptr);
  EXPECT_EQ(none.length(), 0);
  EXPECT_EQ(none.equals(none), 0u);
}

}  // namespace
