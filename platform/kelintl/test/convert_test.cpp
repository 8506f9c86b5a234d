#include <gtest/gtest.h>
#include <iconv.h>

#include <string>
#include <thread>
#include <vector>

#include "kelintl/kelintl.h"
#include "test_util.h"

namespace {

struct Bytes {
  int rc;
  std::string text;
  uint64_t size;
};
struct Units {
  int rc;
  std::u16string text;
  uint64_t units;
};

Bytes toLocal(const char* cs, const std::u16string& in, char noMap = 0, KIUnit esc = 0,
              uint64_t cap = 256) {
  std::string out(cap + 4, '\x7f');
  uint64_t n = cap;
  int rc = KIUCS2ToMultiByte(cs, noMap, esc, units(in), &n, out.data());
  return {rc, rc == KI_SUCCESS ? out.substr(0, n) : std::string(out.c_str()), n};
}
Units fromLocal(const char* cs, const std::string& in, KIUnit noMap = 0, char esc = 0,
                uint64_t cap = 256) {
  std::vector<KIUnit> out(cap + 2, 0x7777);
  out.back() = 0;
  uint64_t n = cap;
  int rc = KIMultiByteToUCS2(cs, noMap, esc, in.c_str(), &n, out.data());
  return {rc, u16(out.data()), n};
}
Bytes utf8ToLocal(const char* cs, const std::string& in, char noMap = 0, char esc = 0,
                  uint64_t cap = 256) {
  std::string out(cap + 4, '\x7f');
  uint64_t n = cap;
  int rc = KIUTF8ToMultiByte(cs, noMap, esc, in.c_str(), &n, out.data());
  return {rc, rc == KI_SUCCESS ? out.substr(0, n) : std::string(out.c_str()), n};
}
Bytes localToUtf8(const char* cs, const std::string& in, char esc = 0, uint64_t cap = 256) {
  std::string out(cap + 4, '\x7f');
  uint64_t n = cap;
  int rc = KIMultiByteToUTF8(cs, 0, esc, in.c_str(), &n, out.data());
  return {rc, rc == KI_SUCCESS ? out.substr(0, n) : std::string(out.c_str()), n};
}

// The same texts in each code page; the CJK ones hold characters the other
// code page lacks, which must come out as the no-map character.
TEST(Convert, CodePagesBothWays) {
  const struct {
    const char* charset;
    std::u16string text;
    std::string local;
  } cases[] = {
      {"UTF-8", u"Gr\u00FC\u00DFe \u4E2D", "Gr\xC3\xBC\xC3\x9F" "e \xE4\xB8\xAD"},
      {"ISO-8859-1", u"Gr\u00FC\u00DFe \u00E9", "Gr\xFC\xDF" "e \xE9"},
      {"iso-8859-1", u"\u00A0\u00FF", "\xA0\xFF"},
      {"SHIFT_JIS", u"\u65E5\u672C a", "\x93\xFA\x96\x7B a"},
      {"GBK", u"\u4E2D\u6587", "\xD6\xD0\xCE\xC4"},
      {"UNICODE-1-1", u"A\u4E2D", std::string("A\0\x2D\x4E", 4)},
  };
  for (const auto& c : cases) {
    Bytes b = toLocal(c.charset, c.text);
    EXPECT_EQ(b.rc, KI_SUCCESS) << c.charset;
    EXPECT_EQ(b.text, c.local) << c.charset;
    EXPECT_EQ(b.size, c.local.size()) << c.charset;
    if (std::string(c.charset) == "UNICODE-1-1") continue;  // NUL bytes inside: below
    Units u = fromLocal(c.charset, c.local);
    EXPECT_EQ(u.rc, KI_SUCCESS) << c.charset;
    EXPECT_EQ(u.text, c.text) << c.charset;
    EXPECT_EQ(u.units, c.text.size()) << c.charset;
  }
  // A 16-bit local code page ends with a 16-bit zero.
  std::string wide("A\0\x2D\x4E\0\0", 6);
  std::vector<KIUnit> out(8);
  uint64_t n = out.size();
  ASSERT_EQ(KIMultiByteToUCS2("UNICODE-1-1", 0, 0, wide.data(), &n, out.data()), KI_SUCCESS);
  EXPECT_EQ(u16(out.data()), u"A\u4E2D");
}

TEST(Convert, NoMapCharacterIsReallySubstituted) {
  // Hangul is in neither Latin-1 nor Shift_JIS; GBK has no U+20AC here.
  EXPECT_EQ(toLocal("ISO-8859-1", u"a\uD55Cb").text, "a?b");
  EXPECT_EQ(toLocal("ISO-8859-1", u"a\uD55Cb", '#').text, "a#b");
  EXPECT_EQ(toLocal("SHIFT_JIS", u"\u65E5\uD55C\u672C").text, "\x93\xFA?\x96\x7B");
  EXPECT_EQ(utf8ToLocal("SHIFT_JIS", "\xED\x95\x9C\xE6\x97\xA5", '*').text, "*\x93\xFA");
  EXPECT_EQ(utf8ToLocal("ISO-8859-1", "x\xE4\xB8\xAD").text, "x?");
  // UCS-2 has no room for characters beyond U+FFFF.
  Units u(fromLocal("UTF-8", "a\xF0\x9F\x98\x80" "b"));
  EXPECT_EQ(u.text, u"a\uFFFDb");
  EXPECT_EQ(fromLocal("UTF-8", "\xF0\x9F\x98\x80", u'?').text, u"?");
  std::vector<KIUnit> out(8);
  uint64_t n = out.size();
  ASSERT_EQ(KIUTF8ToUCS2("\xF0\x9F\x98\x80", &n, out.data()), KI_SUCCESS);
  EXPECT_EQ(u16(out.data()), u"\uFFFD");
}

// A stateful code page must be back in its initial state before the no-map
// byte, or the rest of the text decodes as garbage.
TEST(Convert, NoMapInStatefulCodePageKeepsTheTextReadable) {
  Bytes b = toLocal("ISO-2022-JP", u"\u65E5\uD55C\u672Cx");
  ASSERT_EQ(b.rc, KI_SUCCESS);
  iconv_t cd = iconv_open("UTF-8", "ISO-2022-JP");
  ASSERT_NE(cd, reinterpret_cast<iconv_t>(-1));
  char out[64] = {};
  char* in = b.text.data();
  size_t inLeft = b.text.size();
  char* o = out;
  size_t oLeft = sizeof out - 1;
  EXPECT_NE(iconv(cd, &in, &inLeft, &o, &oLeft), static_cast<size_t>(-1));
  iconv_close(cd);
  EXPECT_STREQ(out, "\xE6\x97\xA5?\xE6\x9C\xAC" "x");
}

TEST(Convert, MalformedInputFailsUnlessAnEscapeStandsIn) {
  // A Shift_JIS lead byte with nothing after it; invalid UTF-8; a lone surrogate.
  EXPECT_EQ(fromLocal("SHIFT_JIS", "ab\x81").rc, KI_ERR_ILLEGAL_INPUT);
  // Not "\\": in Shift_JIS that byte is the yen sign.
  EXPECT_EQ(fromLocal("SHIFT_JIS", "ab\x81", 0, '#').text, u"ab#");
  EXPECT_EQ(utf8ToLocal("ISO-8859-1", "a\xFF" "b").rc, KI_ERR_ILLEGAL_INPUT);
  EXPECT_EQ(utf8ToLocal("ISO-8859-1", "a\xFF" "b", 0, '\\').text, "a\\b");
  EXPECT_EQ(localToUtf8("GBK", "\xD6\xD0\x81").rc, KI_ERR_ILLEGAL_INPUT);
  EXPECT_EQ(localToUtf8("GBK", "\xD6\xD0\x81", '~').text, "\xE4\xB8\xAD~");
  EXPECT_EQ(toLocal("UTF-8", u"a\xD800" "b").rc, KI_ERR_ILLEGAL_INPUT);
  EXPECT_EQ(toLocal("UTF-8", u"a\xD800" "b", 0, u'_').text, "a_b");
  std::vector<char> out(16);
  uint64_t n = out.size();
  EXPECT_EQ(KIUCS2ToUTF8(units(u"\xDC00"), &n, out.data()), KI_ERR_ILLEGAL_INPUT);
  // An escape that is not a whole character of its code page is refused.
  EXPECT_EQ(fromLocal("SHIFT_JIS", "a", 0, '\x81').rc, KI_ERR_BAD_PARAMETER);
  EXPECT_EQ(utf8ToLocal("ISO-8859-1", "a", 0, '\xC3').rc, KI_ERR_BAD_PARAMETER);
}

TEST(Convert, OutputSizeRule) {
  // "日本" is 4 bytes in Shift_JIS: room for 5 fits, 4 does not.
  Bytes fit = toLocal("SHIFT_JIS", u"\u65E5\u672C", 0, 0, 5);
  EXPECT_EQ(fit.rc, KI_SUCCESS);
  EXPECT_EQ(fit.size, 4u);
  for (uint64_t cap : {4u, 1u}) {
    Bytes b = toLocal("SHIFT_JIS", u"\u65E5\u672C", 0, 0, cap);
    EXPECT_EQ(b.rc, KI_ERR_BUFFER_TOO_SMALL) << cap;
    EXPECT_EQ(b.size, 4u) << cap;
    EXPECT_EQ(b.text, "") << cap;
  }
  // Units: three characters need four units.
  EXPECT_EQ(fromLocal("UTF-8", "abc", 0, 0, 4).rc, KI_SUCCESS);
  Units u = fromLocal("UTF-8", "abc", 0, 0, 3);
  EXPECT_EQ(u.rc, KI_ERR_BUFFER_TOO_SMALL);
  EXPECT_EQ(u.units, 3u);
  EXPECT_EQ(u.text, u"");
  uint64_t n = 0;
  EXPECT_EQ(KIUCS2ToUTF8(units(u"\u4E2D"), &n, nullptr), KI_ERR_BUFFER_TOO_SMALL);
  EXPECT_EQ(n, 3u);
  // The empty text needs only its terminator.
  Bytes empty = toLocal("ISO-8859-1", u"", 0, 0, 1);
  EXPECT_EQ(empty.rc, KI_SUCCESS);
  EXPECT_EQ(empty.size, 0u);
}

// Sizing by KIGetMaxCharBytes is enough for the worst text of each code page.
TEST(Convert, WorstCaseSizingFits) {
  const struct {
    const char* charset;
    std::u16string worst;
  } cases[] = {
      {"ISO-8859-1", u"\u00FF\uD55C\u00E9"},
      {"SHIFT_JIS", u"\u65E5\u672C\uD55C\u65E5"},
      {"GBK", u"\u4E2D\u6587"},
      {"GB18030", u"\u00E9\u20AC\uD55C"},
      {"UTF-8", u"\u4E2D\uFFFF\u0800"},
      {"ISO-2022-JP", u"\u65E5a\u672Cb\uD55C\u65E5"},
      {"UNICODE-1-1", u"\u4E2D\u6587"},
  };
  for (const auto& c : cases) {
    int max = 0;
    ASSERT_EQ(KIGetMaxCharBytes(c.charset, &max), KI_SUCCESS) << c.charset;
    uint64_t cap = (c.worst.size() + 1) * static_cast<uint64_t>(max);
    Bytes b = toLocal(c.charset, c.worst, 0, 0, cap);
    EXPECT_EQ(b.rc, KI_SUCCESS) << c.charset << " max " << max;
  }
  int max = 0;
  EXPECT_EQ(KIGetMaxCharBytes("NO-SUCH-PAGE", &max), KI_ERR_UNKNOWN_CHARSET);
}

TEST(Convert, UnknownCodePageAndBadParameters) {
  EXPECT_EQ(toLocal("NO-SUCH-PAGE", u"a").rc, KI_ERR_UNKNOWN_CHARSET);
  EXPECT_EQ(fromLocal("NO-SUCH-PAGE", "a").rc, KI_ERR_UNKNOWN_CHARSET);
  EXPECT_EQ(fromLocal("NO-SUCH-PAGE", "a", 0, '#').rc, KI_ERR_UNKNOWN_CHARSET);
  // Names arrive from clients: iconv's own suffixes would silently drop or
  // approximate characters, so such names are not code pages here.
  for (const char* name : {"UTF-8//IGNORE", "ISO-8859-1//TRANSLIT", "../x", "", "UTF 8"}) {
    Bytes b = utf8ToLocal(name, "a");
    EXPECT_EQ(b.rc, KI_ERR_UNKNOWN_CHARSET) << name;
    EXPECT_EQ(b.text, "") << name;
  }
  uint64_t n = 4;
  char out[4];
  EXPECT_EQ(KIUTF8ToMultiByte(nullptr, 0, 0, "a", &n, out), KI_ERR_BAD_PARAMETER);
  EXPECT_EQ(KIUTF8ToMultiByte("UTF-8", 0, 0, nullptr, &n, out), KI_ERR_BAD_PARAMETER);
  EXPECT_EQ(KIUTF8ToMultiByte("UTF-8", 0, 0, "a", nullptr, out), KI_ERR_BAD_PARAMETER);
  EXPECT_EQ(KIUCS2ToUTF8(units(u"a"), &n, nullptr), KI_ERR_BAD_PARAMETER);
}

// Each thread keeps its own iconv state: threads converting between
// different code pages at once all get their own right answers.
TEST(Convert, ThreadsDoNotShareConversionState) {
  const struct {
    const char* charset;
    std::u16string text;
    std::string local;
  } work[] = {
      {"SHIFT_JIS", u"\u65E5\u672C", "\x93\xFA\x96\x7B"},
      {"GBK", u"\u4E2D\u6587", "\xD6\xD0\xCE\xC4"},
      {"ISO-2022-JP", u"\u65E5x", "\x1B$BF|\x1B(Bx"},
      {"ISO-8859-1", u"\u00E9", "\xE9"},
  };
  std::vector<int> failures(8, 0);
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 200; ++i) {
        const auto& w = work[(t + i) % 4];
        Bytes b = toLocal(w.charset, w.text);
        Units u = fromLocal(w.charset, w.local);
        if (b.text != w.local || u.text != w.text) ++failures[t];
      }
    });
  }
  for (auto& th : threads) th.join();
  for (int t = 0; t < 8; ++t) EXPECT_EQ(failures[t], 0) << "thread " << t;
}

}  // namespace
