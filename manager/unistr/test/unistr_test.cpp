#include <gtest/gtest.h>

#include <string>

#include "tvunistr.h"

namespace {

// UTF-16 text from a string of code points below U+10000.
std::u16string U(const char16_t* s) { return s; }
const unsigned short* P(const std::u16string& s) {
  return reinterpret_cast<const unsigned short*>(s.c_str());
}

TEST(TvUniStr, LengthSizeAndCopies) {
  EXPECT_EQ(my_DSunilen(P(U(u""))), 0u);
  EXPECT_EQ(my_DSunilen(P(U(u"abc"))), 3u);
  EXPECT_EQ(my_DSunisize(P(U(u""))), 2u);
  EXPECT_EQ(my_DSunisize(P(U(u"abc"))), 8u);
  EXPECT_EQ(my_DSunisize(nullptr), 0u);

  unsigned short dst[8];
  for (auto& u : dst) u = 0xAAAA;
  std::u16string src = u"na\u00efve";
  EXPECT_EQ(my_DSunicpy(dst, P(src)), dst);
  EXPECT_EQ(my_DSunicmp(dst, P(src)), 0);
  EXPECT_EQ(dst[6], 0xAAAA);  // nothing past the terminator

  // Bounded copy: fits exactly, or is refused whole.
  EXPECT_EQ(my_DSunincpy(dst, 6, P(src)), 0);
  EXPECT_EQ(my_DSunicmp(dst, P(src)), 0);
  EXPECT_EQ(my_DSunincpy(dst, 5, P(src)), static_cast<int>(0xEB4ED001u));
  EXPECT_EQ(dst[0], 0);
}

TEST(TvUniStr, Comparisons) {
  struct Case {
    std::u16string a, b;
    int exact;  // sign of my_DSunicmp
    int folded; // sign of my_DSuniicmp
  } cases[] = {
      {u"abc", u"abc", 0, 0},
      {u"abc", u"ABC", 1, 0},
      {u"abc", u"abd", -1, -1},
      {u"ab", u"abc", -1, -1},
      {u"", u"", 0, 0},
      {u"\uffff", u"a", 1, 1},  // units compare unsigned
      {u"stra\u00dfe", u"STRASSE", 1, 1},  // sharp s is one unit, not "ss"
      {u"\u0391\u0392\u0393", u"\u03b1\u03b2\u03b3", -1, 0},
      {u"\uff21", u"a", 1, 0},
      {u"\u0130", u"i", 1, 0},
      {u"\u10a0", u"\u10d0", -1, 0},
  };
  auto sign = [](int v) { return (v > 0) - (v < 0); };
  for (const auto& c : cases) {
    EXPECT_EQ(sign(my_DSunicmp(P(c.a), P(c.b))), c.exact) << "case " << (&c - cases);
    EXPECT_EQ(sign(my_DSuniicmp(P(c.a), P(c.b))), c.folded) << "case " << (&c - cases);
  }
  // The difference is that of the (folded) units where they stop.
  EXPECT_EQ(my_DSunicmp(P(U(u"a")), P(U(u"c"))), 'a' - 'c');
  EXPECT_EQ(my_DSuniicmp(P(U(u"B")), P(U(u"a"))), 'b' - 'a');
  EXPECT_EQ(my_DSunicmp(P(U(u"\uffff")), P(U(u""))), 0xFFFF);
}

TEST(TvUniStr, Searches) {
  std::u16string text = u"abcABC";
  const unsigned short* t = P(text);
  EXPECT_EQ(my_wcsistr(t, P(U(u"abc"))), t + 3);  // the last occurrence
  EXPECT_EQ(my_DSunistr(t, P(U(u"abc"))), t);
  EXPECT_EQ(my_DSunistr(t, P(U(u"ABC"))), t + 3);
  EXPECT_EQ(my_DSuniindex(t, P(U(u"cA"))), t + 2);
  std::u16string retry = u"aaab";
  EXPECT_EQ(my_DSunistr(P(retry), P(U(u"aab"))), P(retry) + 1);  // resumes after a near miss
  EXPECT_EQ(my_DSunistr(t, P(U(u""))), nullptr);
  EXPECT_EQ(my_DSunistr(t, P(U(u"abd"))), nullptr);
  EXPECT_EQ(my_DSunistr(nullptr, t), nullptr);
  EXPECT_EQ(my_DSunistr(t, nullptr), nullptr);

  EXPECT_EQ(my_wcsistr(t, P(U(u"BCa"))), t + 1);
  EXPECT_EQ(my_wcsistr(t, t), t);
  EXPECT_EQ(my_wcsistr(t, P(U(u"abcabcd"))), nullptr);  // longer than the text
  EXPECT_EQ(my_wcsistr(P(U(u"")), P(U(u"a"))), nullptr);
  EXPECT_EQ(my_wcsistr(t, P(U(u""))), nullptr);
  EXPECT_EQ(my_wcsistr(nullptr, t), nullptr);
  std::u16string wide = u"x\uff21\uff22";
  EXPECT_EQ(my_wcsistr(P(wide), P(U(u"ab"))), P(wide) + 1);

  EXPECT_EQ(my_DSunichr(t, 'C'), t + 5);
  EXPECT_EQ(my_DSunichr(t, 0), t + 6);  // the terminator
  EXPECT_EQ(my_DSunichr(t, 'z'), nullptr);
  EXPECT_EQ(my_DSunichr(t, 0x10041), nullptr);  // not a unit
}

TEST(TvUniStr, DecimalParsing) {
  struct Case {
    std::u16string s;
    int rc, value;
  } cases[] = {
      {u"", 0, 0},        {u"42", 0, 42},      {u"007", 0, 7},
      {u"4 2", -1, 0},    {u"-1", -1, 0},      {u"12x", -1, 0},
      {u"\uff11", -1, 0}, {u"4294967297", 0, 1},  // wraps at 32 bits
  };
  for (const auto& c : cases) {
    int value = 99;
    EXPECT_EQ(unistrtoint(P(c.s), &value), c.rc);
    EXPECT_EQ(value, c.value);
  }
}

TEST(TvUniStr, Widening) {
  unsigned short dst[8];
  EXPECT_EQ(convertToUni(dst, 8, "tulvane"), 0);
  EXPECT_EQ(my_DSunicmp(dst, P(U(u"tulvane"))), 0);
  EXPECT_EQ(convertToUni(dst, 8, "\xe9"), 0);
  EXPECT_EQ(dst[0], 0xE9);
  EXPECT_EQ(convertToUni(dst, 1, ""), 0);
  EXPECT_EQ(dst[0], 0);
  // A name that does not fit is refused, not cut to another name.
  EXPECT_EQ(convertToUni(dst, 4, "abcdef"), static_cast<int>(0xEB4ED001u));
  EXPECT_EQ(dst[0], 0);
  EXPECT_EQ(convertToUni(dst, 4, "abcd"), static_cast<int>(0xEB4ED001u));
  EXPECT_EQ(convertToUni(dst, 4, "abc"), 0);
}

}  // namespace
