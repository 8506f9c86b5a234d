/*
 * Checks KIvpFormatString by running tables of format texts and arguments through it and comparing
 * return code, UCS-2 text and unit count. The rows build their arguments with small maker
 * functions, and format() turns them into the parallel arrays of type letters and pointers that
 * the call takes. The tests go from accepted placeholders to refused ones, then to output size,
 * locale, wide numbers, XML marking and wrong parameters. The last test calls the function
 * directly, since format() cannot express a null count or a negative number of arguments.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <string>
#include <vector>

#include "kelintl/kelintl.h"
#include "test_util.h"

namespace {

// One argument: its type letter and the value the pointer refers to.
struct Arg {
  char type;
  std::string text;        // s c e m
  std::u16string ucs2;     // U
  int32_t d = 0;
  int64_t l = 0;
  double f = 0;
  // Makes format() pass a null pointer for this argument while the type letter stays as given.
  bool null = false;
};
// The letter can be overridden because s, c, e and m share the same narrow text member.
Arg S(const char* s, char type = 's') { Arg a{type, s, {}}; return a; }
Arg U(const char16_t* s) { Arg a{'U', {}, s}; return a; }
Arg D(int32_t v) { Arg a{'d', {}, {}}; a.d = v; return a; }
Arg L(int64_t v) { Arg a{'l', {}, {}}; a.l = v; return a; }
Arg F(double v) { Arg a{'f', {}, {}}; a.f = v; return a; }
Arg Null(char type) { Arg a{type, {}, {}}; a.null = true; return a; }

// Formats with vectors of exactly the argument count, so that AddressSanitizer
// catches any read past them.
struct Result {
  int rc;
  std::u16string text;
  uint64_t units;
};
// The capacity is in units and must leave room for the terminator; the returned count is whatever
// the call stored.
Result format(const char* fmt, std::vector<Arg> args, uint64_t capacity = 256,
              const char* locale = "en-US", int xml = 0) {
  std::vector<char> types;
  std::vector<const void*> ptrs;
  // By reference, because the pointers must refer to the vector's own elements; a loop copy would
  // be gone before the call is made.
  for (auto& a : args) {
    types.push_back(a.type);
    const void* p = nullptr;
    switch (a.type) {
      case 'U': p = a.ucs2.c_str(); break;
      case 'd': p = &a.d; break;
      case 'l': p = &a.l; break;
      case 'f': p = &a.f; break;
      default: p = a.text.c_str();
    }
    ptrs.push_back(a.null ? nullptr : p);
  }
  // The nonzero filler keeps an unwritten buffer from passing as an empty text.
  std::vector<KIUnit> out(capacity + 1, 0x7777);
  uint64_t n = capacity;
  // With capacity 0 the buffer is null, and without arguments both arrays are null, so the
  // permitted null forms are covered too.
  int rc = KIvpFormatString(locale, xml, &n, capacity ? out.data() : nullptr, fmt,
                            static_cast<int>(args.size()), types.empty() ? nullptr : types.data(),
                            ptrs.empty() ? nullptr : ptrs.data());
  std::u16string text;
  if (capacity) text = u16(out.data());
  return {rc, text, n};
}

// The bracketed number counts arguments from 1, so an argument can be repeated or used out of
// order. The argument decides the integer size: %x of a 32-bit -1 gives ffffffff, while a 64-bit 1
// << 32 gives 100000000. A width is a minimum, so %02d of -3 stays "-3". Five width digits, as in
// %12345d[1], make no placeholder and the text stays as it is.
TEST(Format, PlaceholdersAndTheirTypes) {
  const struct {
    const char* fmt;
    std::vector<Arg> args;
    std::u16string want;
  } cases[] = {
      {"%s[1] has %d[2] entries", {S("srv"), D(7)}, u"srv has 7 entries"},
      {"%d[2] before %s[1], again %d[2]", {S("a"), D(-4)}, u"-4 before a, again -4"},
      {"%U[1]/%U[2]", {U(u"Gr\u00FC\u00DFe"), U(u"\u4E2D")}, u"Gr\u00FC\u00DFe/\u4E2D"},
      {"%u[1] %x[1] %X[1]", {D(-1)}, u"4294967295 ffffffff FFFFFFFF"},
      {"%x[1] %X[2]", {D(255), D(0xABC)}, u"ff ABC"},
      {"%x[1] %u[1]", {L(int64_t{1} << 32)}, u"100000000 4294967296"},
      {"%l[1] %d[1]", {L(INT64_MIN)}, u"-9223372036854775808 -9223372036854775808"},
      {"%l[1]", {D(-12)}, u"-12"},
      {"%f[1]", {F(2.5)}, u"2.500000"},
      {"%s[1]|%s[2]|%s[3]|%s[4]", {S("t"), S("c", 'c'), S("err", 'e'), S("msg", 'm')}, u"t|c|err|msg"},
      {"[%5d[1]][%-5d[1]][%05d[1]][%02d[2]]", {D(42), D(-3)}, u"[   42][42   ][00042][-3]"},
      {"[%6s[1]][%-4U[2]][%1s[1]]", {S("ab"), U(u"x")}, u"[    ab][x   ][ab]"},
      {"[%08X[1]]", {D(0xBEEF)}, u"[0000BEEF]"},
      // UTF-8 in the format and in text arguments comes out as UCS-2.
      {"Gr\xC3\xB6\xC3\x9F" "e %s[1]", {S("\xE4\xB8\xAD")}, u"Gr\u00F6\u00DFe \u4E2D"},
      // What is not a placeholder stands as written.
      {"100%% of %s[1]", {S("x")}, u"100% of x"},
      {"50% done, %s and %d, %q[1], %s[1, %s[], %12345d[1], %", {S("x")},
       u"50% done, %s and %d, %q[1], %s[1, %s[], %12345d[1], %"},
      // Malformed UTF-8 and characters beyond UCS-2 become U+FFFD.
      {"a\xFF" "b %s[1]", {S("\xF0\x9F\x98\x80")}, u"a\uFFFDb \uFFFD"},
      {"no arguments at all", {}, u"no arguments at all"},
  };
  for (const auto& c : cases) {
    Result r = format(c.fmt, c.args);
    EXPECT_EQ(r.rc, KI_SUCCESS) << c.fmt;
    EXPECT_EQ(r.text, c.want) << c.fmt;
    // The count leaves out the terminator: "ff ABC" reports 6.
    EXPECT_EQ(r.units, c.want.size()) << c.fmt;
  }
}

// Catalogue texts are data: a placeholder that does not match its argument
// is an error, never a read of something else.
TEST(Format, PlaceholderThatDoesNotMatchItsArgumentFails) {
  // Index errors come from numbers outside 1 to the argument count. Type errors also cover a null
  // pointer under a matching letter.
  const struct {
    const char* fmt;
    std::vector<Arg> args;
    int rc;
  } cases[] = {
      {"%s[2]", {S("a")}, KI_ERR_ARG_INDEX},
      {"%s[0]", {S("a")}, KI_ERR_ARG_INDEX},
      {"%d[1]", {}, KI_ERR_ARG_INDEX},
      {"%s[999999999]", {S("a")}, KI_ERR_ARG_INDEX},
      {"%d[1]", {S("7")}, KI_ERR_ARG_TYPE},
      {"%s[1]", {D(7)}, KI_ERR_ARG_TYPE},
      {"%U[1]", {S("a")}, KI_ERR_ARG_TYPE},
      {"%s[1]", {U(u"a")}, KI_ERR_ARG_TYPE},
      {"%f[1]", {D(1)}, KI_ERR_ARG_TYPE},
      {"%x[1]", {F(1)}, KI_ERR_ARG_TYPE},
      {"%s[1]", {Null('x')}, KI_ERR_ARG_TYPE},  // a slot of an unknown letter
      {"%s[1]", {Null('s')}, KI_ERR_ARG_TYPE},
      {"fine %s[1], bad %d[1]", {S("a")}, KI_ERR_ARG_TYPE},
  };
  for (const auto& c : cases) {
    Result r = format(c.fmt, c.args);
    EXPECT_EQ(r.rc, c.rc) << c.fmt;
    // Nothing of the output remains even if an earlier placeholder was good, as in the last row,
    // where %s[1] comes before the bad %d[1].
    EXPECT_EQ(r.text, u"") << c.fmt;
    EXPECT_EQ(r.units, 0u) << c.fmt;
  }
}

TEST(Format, OutputThatDoesNotFitReportsTheNeededCount) {
  // "abc-12": 6 units, so 7 with the terminator.
  Result fits = format("%s[1]-%d[2]", {S("abc"), D(12)}, 7);
  EXPECT_EQ(fits.rc, KI_SUCCESS);
  EXPECT_EQ(fits.text, u"abc-12");
  // Capacity 6 holds the characters but not the terminator, so it fails just as 1 and 0 do. The
  // count is still the full 6, from which a caller can size a second try as 6 + 1.
  for (uint64_t capacity : {6u, 1u, 0u}) {
    Result r = format("%s[1]-%d[2]", {S("abc"), D(12)}, capacity);
    EXPECT_EQ(r.rc, KI_ERR_BUFFER_TOO_SMALL) << capacity;
    EXPECT_EQ(r.units, 6u) << capacity;
    EXPECT_EQ(r.text, u"") << capacity;
  }
}

// A tag without a region, such as "en-", is enough to choose the separator, and a null locale
// gives the point.
TEST(Format, LocaleTagChoosesTheDecimalSeparator) {
  EXPECT_EQ(format("%f[1]", {F(-0.25)}, 64, "de-AT").text, u"-0,250000");
  EXPECT_EQ(format("%f[1]", {F(-0.25)}, 64, "en-").text, u"-0.250000");
  EXPECT_EQ(format("%f[1]", {F(3)}, 64, nullptr).text, u"3.000000");
  // The widest double fits; the separator rule leaves integers alone.
  Result big = format("%f[1] %d[2]", {F(-1.7976931348623157e308), D(1000)}, 400, "fr-");
  EXPECT_EQ(big.rc, KI_SUCCESS);
  // A sign, 309 digits, the separator and 6 decimals make 317 units; the space and "1000" add 5.
  EXPECT_EQ(big.units, 317u + 1 + 4);
  EXPECT_EQ(big.text.substr(big.text.size() - 13), u"8,000000 1000");
}

// A number is padded to its whole width, however wide, never cut: the text
// is the width or the number, whichever is longer.
TEST(Format, WideNumbersAreWrittenWhole) {
  const std::u16string widest = u"-179769313486231570814527423731704356798070567525844996598917476"
                                u"8031572607800285387605895586327668781715404589535143824642343213"
                                u"2688946418276846754670353751698604991057655128207624549009038932"
                                u"8944075868508455133942304583236903222948165808559332123348274797"
                                u"826204144723168738177180919299881250404026184124858368.000000";
  // Guards the split literal: the widths 316 and 318 below only test both sides of the limit if
  // the number has 317 units.
  ASSERT_EQ(widest.size(), 317u);
  const struct {
    const char* fmt;
    Arg arg;
    std::u16string digits;  // the number as printed without width
    char16_t pad;
    bool left;
  } cases[] = {
      {"%399d[1]", D(-42), u"-42", u' ', false},
      {"%400d[1]", D(7), u"7", u' ', false},
      {"%401u[1]", D(-1), u"4294967295", u' ', false},
      {"%500d[1]", D(1), u"1", u' ', false},
      {"%-500x[1]", D(255), u"ff", u' ', true},
      {"%0600X[1]", D(0xBEEF), u"BEEF", u'0', false},
      {"%-1000l[1]", L(INT64_MIN), u"-9223372036854775808", u' ', true},
      {"%9999d[1]", D(123), u"123", u' ', false},
      {"%400f[1]", F(2.5), u"2.500000", u' ', false},
      {"%316f[1]", F(-1.7976931348623157e308), widest, u' ', false},
      {"%318f[1]", F(-1.7976931348623157e308), widest, u' ', false},
      {"%-9999f[1]", F(-1.7976931348623157e308), widest, u' ', true},
  };
  for (const auto& c : cases) {
    // The capacity exceeds the widest result, 9999 units and a terminator, so no row fails for
    // lack of room.
    Result r = format(c.fmt, {c.arg}, 20000);
    ASSERT_EQ(r.rc, KI_SUCCESS) << c.fmt;
    // Skips the percent sign and, for left alignment, the minus; stoul then reads decimal digits
    // up to the type letter. "%0600X[1]" gives 600.
    const size_t width = std::stoul(std::string(c.fmt).substr(c.left ? 2 : 1));
    // For %316f the number wins and the size is 317 without padding; for %318f it is 318 with one
    // space.
    const size_t size = std::max(width, c.digits.size());
    const std::u16string pad(size - c.digits.size(), c.pad);
    EXPECT_EQ(r.units, size) << c.fmt;
    EXPECT_EQ(r.text, c.left ? c.digits + pad : pad + c.digits) << c.fmt;
  }
}

// The format's own angle brackets pass through as written. Only the argument values are escaped,
// each inside an arg element that carries its number.
TEST(Format, XmlTagsMarkAndEscapeTheArguments) {
  Result r = format("<%s[1]> %d[2]", {S("a&b\"'<"), D(5)}, 256, "en-", 1);
  EXPECT_EQ(r.rc, KI_SUCCESS);
  EXPECT_EQ(r.text, u"<<arg n=\"1\">a&amp;b&quot;&apos;&lt;</arg>> <arg n=\"2\">5</arg>");
}

TEST(Format, BadParameters) {
  uint64_t n = 4;
  KIUnit out[4];
  const char types[] = {'s'};
  EXPECT_EQ(KIvpFormatString("en-", 0, &n, out, nullptr, 0, nullptr, nullptr), KI_ERR_BAD_PARAMETER);
  EXPECT_EQ(KIvpFormatString("en-", 0, nullptr, out, "x", 0, nullptr, nullptr), KI_ERR_BAD_PARAMETER);
  EXPECT_EQ(KIvpFormatString("en-", 0, &n, out, "x", -1, nullptr, nullptr), KI_ERR_BAD_PARAMETER);
  // One argument is announced with its type letter, but there is no pointer array to read it from.
  EXPECT_EQ(KIvpFormatString("en-", 0, &n, out, "x", 1, types, nullptr), KI_ERR_BAD_PARAMETER);
  EXPECT_EQ(KIvpFormatString("en-", 0, &n, nullptr, "x", 0, nullptr, nullptr), KI_ERR_BAD_PARAMETER);
}

}  // namespace
