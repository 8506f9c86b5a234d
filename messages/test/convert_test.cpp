// Conversions between a session's code page, UTF-8 and UCS-2.
#include <string.h>

#include <string>

#include "fixture.h"
#include "xml_dump.h"

namespace tvmsgtest {
namespace {

// The raw bytes of the UCS-2 units in host order, two per unit and without a terminator, so that
// wide results can be compared as plain strings.
std::string Bytes(const std::u16string& s) {
  return std::string(reinterpret_cast<const char*>(s.data()), s.size() * 2);
}

// Each direction through the String form, for a Latin-1 session, a CJK
// session and without a session; characters the target lacks become "&".
TEST_F(MsgTest, ConversionTable) {
  void* latin = Open(7);  // ISO-8859-1
  void* euc = Open(8);    // EUC-JP
  // The three constants spell the same two characters. E6 9D B1, for instance, carries the bits 6,
  // 1D and 31, which join to U+6771.
  const std::string tokyoUtf8 = "\xE6\x9D\xB1\xE4\xBA\xAC";  // 東京
  const std::string tokyoEuc = "\xC5\xEC\xB5\xFE";
  const std::u16string tokyo16 = u"\u6771\u4EAC";

  struct Case {
    const char* what;
    // A plain function pointer, so the adapters below must stay free of captures. Each hides the
    // type and size of its result buffer and passes text in and out as bytes.
    int (*run)(void* session, const std::string& in, std::string* out);
    void* session;
    std::string in, out;
  };
  auto utf8ToLocal = [](void* s, const std::string& in, std::string* out) {
    char buf[64];
    // length goes in as the capacity in bytes and comes back as the result's size without its
    // terminator.
    int length = sizeof buf;
    int rc = utf8ToLocalString(s, 0, 0, in.c_str(), &length, buf);
    if (rc == 0) *out = std::string(buf, length);
    return rc;
  };
  auto localToUtf8 = [](void* s, const std::string& in, std::string* out) {
    char buf[64];
    int length = sizeof buf;
    int rc = localToUtf8String(s, 0, 0, in.c_str(), &length, buf);
    if (rc == 0) *out = std::string(buf, length);
    return rc;
  };
  auto localToUnicode = [](void* s, const std::string& in, std::string* out) {
    unsigned short buf[32];
    // 64 bytes for 32 units; the length that comes back is in bytes too, so it can be used
    // directly to build the string.
    int length = sizeof buf;
    int rc = localToUnicodeString(s, 0, 0, in.c_str(), &length, buf);
    if (rc == 0) *out = std::string(reinterpret_cast<char*>(buf), length);
    return rc;
  };
  auto unicodeToLocal = [](void* s, const std::string& in, std::string* out) {
    // UCS-2 input ends with a zero unit. std::string promises only one NUL after its data, so two
    // zero bytes are added by hand.
    std::string wide = in + std::string(2, '\0');
    char buf[64];
    int length = sizeof buf;
    int rc = unicodeToLocalString(s, 0, 0, reinterpret_cast<const unsigned short*>(wide.data()),
                                  &length, buf);
    if (rc == 0) *out = std::string(buf, length);
    return rc;
  };
  // This direction needs no session; the parameter is there to match the table's signature.
  auto utf8ToUnicode = [](void*, const std::string& in, std::string* out) {
    unsigned short buf[32];
    int length = sizeof buf;
    int rc = utf8ToUnicodeString(in.c_str(), &length, buf);
    if (rc == 0) *out = std::string(reinterpret_cast<char*>(buf), length);
    return rc;
  };
  auto unicodeToUtf8 = [](void*, const std::string& in, std::string* out) {
    std::string wide = in + std::string(2, '\0');
    char buf[64];
    int length = sizeof buf;
    int rc = unicodeToUtf8String(reinterpret_cast<const unsigned short*>(wide.data()), &length,
                                 buf);
    if (rc == 0) *out = std::string(buf, length);
    return rc;
  };
  // Some literals are split before "e" because a hex escape takes in every hex digit that follows:
  // "\x9Fe" would be read as one escape. The no-map rows use characters that Latin-1 lacks, the
  // euro sign and U+6771.
  const Case cases[] = {
      {"utf8->latin1", utf8ToLocal, latin, "Gr\xC3\xB6\xC3\x9F" "e", "Gr\xF6\xDF" "e"},
      {"utf8->latin1 no-map", utf8ToLocal, latin, "1\xE2\x82\xAC", "1&"},
      {"latin1->utf8", localToUtf8, latin, "\xE4\xF6", "\xC3\xA4\xC3\xB6"},
      {"latin1->ucs2", localToUnicode, latin, "\xE4", Bytes(u"\u00E4")},
      {"ucs2->latin1 no-map", unicodeToLocal, latin, Bytes(u"a\u6771"), "a&"},
      {"utf8->euc", utf8ToLocal, euc, tokyoUtf8, tokyoEuc},
      {"euc->utf8", localToUtf8, euc, tokyoEuc, tokyoUtf8},
      {"ucs2->euc", unicodeToLocal, euc, Bytes(tokyo16), tokyoEuc},
      {"euc->ucs2", localToUnicode, euc, tokyoEuc, Bytes(tokyo16)},
      {"utf8->ucs2", utf8ToUnicode, nullptr, tokyoUtf8 + "x", Bytes(tokyo16 + u"x")},
      {"ucs2->utf8", unicodeToUtf8, nullptr, Bytes(tokyo16 + u"\u00E9"),
       tokyoUtf8 + "\xC3\xA9"},
  };
  for (const Case& c : cases) {
    // A fresh string per row, so a failed call shows up as empty output and not as the previous
    // row's result.
    std::string out;
    EXPECT_EQ(c.run(c.session, c.in, &out), 0) << c.what;
    EXPECT_EQ(out, c.out) << c.what;
  }
  closeSession(latin);
  closeSession(euc);
}

TEST_F(MsgTest, ConversionRequestsCarryNoMapOrEscape) {
  void* latin = Open(7);
  char buf[16];
  int length = sizeof buf;
  // The first call passes a replacement and an escape character, the second zeros. Both must
  // produce the same request, which shows that neither character is sent on.
  ASSERT_EQ(utf8ToLocalString(latin, '?', '\\', "ab", &length, buf), 0);
  std::string withChars = lm.LastRequest("convertUtf8ToLocal");
  length = sizeof buf;
  ASSERT_EQ(utf8ToLocalString(latin, 0, 0, "ab", &length, buf), 0);
  EXPECT_EQ(lm.LastRequest("convertUtf8ToLocal"), withChars);
  // Comparing the whole text also pins the order of the two parameters and that nothing else
  // travels with them.
  EXPECT_EQ(withChars, "<GLSMGR:LMSessionH>" +
                           std::to_string(reinterpret_cast<long>(latin)) +
                           "</GLSMGR:LMSessionH><GLSMGR:Utf8>ab</GLSMGR:Utf8>");
  // Local input travels with its NUL.
  length = sizeof buf;
  unsigned short wide[8];
  ASSERT_EQ(localToUnicodeString(latin, 0, 0, "ab", &length, wide), 0);
  EXPECT_NE(lm.LastRequest("convertLocalToUnicode").find("<GLSMGR:Local>ab\\x00</GLSMGR:Local>"),
            std::string::npos);
  closeSession(latin);
}

TEST_F(MsgTest, ConversionStringTerminators) {
  void* latin = Open(7);
  std::u16string nine = u"123456789";
  char narrow[12];
  // A 9-byte local result needs 10 bytes.
  int length = 10;
  ASSERT_EQ(unicodeToLocalString(latin, 0, 0, U16(nine), &length, narrow), 0);
  EXPECT_EQ(length, 9);
  EXPECT_EQ(std::string(narrow, 10), std::string("123456789\0", 10));
  // Filled with a visible mark so that the check below can tell which bytes the failing call
  // wrote.
  memset(narrow, '#', sizeof narrow);
  // One byte short: 9 bytes and a terminator do not fit in 9. The call still reports 9, so a
  // caller has to add the terminator when it sizes its next buffer.
  length = 9;
  EXPECT_EQ(unicodeToLocalString(latin, 0, 0, U16(nine), &length, narrow),
            TVMSG_E_BUFFER_TOO_SMALL);
  EXPECT_EQ(length, 9);
  // A single zero byte is written, which leaves an empty string, and the mark after it survives.
  EXPECT_EQ(std::string(narrow, 2), std::string("\0#", 2));

  // A 10-byte UCS-2 result needs 12 bytes.
  unsigned short wide[8];
  // Five characters take 10 bytes, and the UCS-2 terminator takes two more.
  length = 12;
  ASSERT_EQ(utf8ToUnicodeString("abcde", &length, wide), 0);
  EXPECT_EQ(length, 10);
  EXPECT_EQ(wide[5], 0);
  memset(wide, 0xFF, sizeof wide);
  // An odd capacity, one byte short of the 12 needed.
  length = 11;
  EXPECT_EQ(utf8ToUnicodeString("abcde", &length, wide), TVMSG_E_BUFFER_TOO_SMALL);
  EXPECT_EQ(length, 10);
  // The refused result clears one whole unit, both bytes of the wide terminator, and leaves the
  // next unit at 0xFFFF.
  EXPECT_EQ(wide[0], 0);
  EXPECT_EQ(wide[1], 0xFFFF);
  closeSession(latin);
}

// UCS-2 holds no character above U+FFFF: UTF-8 whose UCS-2 form would not
// be exact is refused before the language manager is asked, and the buffer
// is left as it was; the largest character of the plane converts.
TEST_F(MsgTest, Utf8ThatUcs2CannotHoldIsRefused) {
  // The rows cover two kinds of refusal. The first two are valid UTF-8 for characters beyond
  // U+FFFF; the rest are malformed. ED A0 80 would be U+D800, E6 9D lacks its third byte, and C0
  // AF and E0 80 AF are longer spellings of "/".
  const struct {
    const char* what;
    std::string in;
  } refused[] = {
      {"U+1F600", "ab\xF0\x9F\x98\x80"},
      {"U+10000", "\xF0\x90\x80\x80"},
      {"surrogate", "\xED\xA0\x80"},
      {"stray continuation", "a\x80"},
      {"cut short", "a\xE6\x9D"},
      {"overlong", "\xC0\xAF"},
      {"overlong 3-byte", "\xE0\x80\xAF"},
  };
  for (const auto& c : refused) {
    // The buffer and length are set anew for each row, so the checks below show that the refusal
    // wrote to neither.
    unsigned short wide[8] = {'k', 0};
    int length = sizeof wide;
    EXPECT_EQ(utf8ToUnicodeString(c.in.c_str(), &length, wide), TVMSG_E_NOT_EXACT) << c.what;
    EXPECT_EQ(length, static_cast<int>(sizeof wide)) << c.what;
    EXPECT_EQ(wide[0], 'k') << c.what;
  }
  unsigned short wide[8];
  int length = sizeof wide;
  // U+FFFD is in the input on purpose: it is a valid character in its own right, so the check for
  // inexact text must not take it for the mark of a failed conversion. U+FFFF is the upper limit.
  ASSERT_EQ(utf8ToUnicodeString("\xEF\xBF\xBD\xEF\xBF\xBF", &length, wide), 0);
  // Two characters of two bytes each.
  EXPECT_EQ(length, 4);
  EXPECT_EQ(wide[0], 0xFFFD);
  EXPECT_EQ(wide[1], 0xFFFF);
}

// The language manager takes no empty UTF-8 text (it answers as for a
// missing one), so neither does the library: callers that need a name test
// for it themselves. Empty text of the other forms converts to an empty,
// terminated result.
TEST_F(MsgTest, EmptyTextAndClosedSessionsLeaveTheOutputAlone) {
  void* latin = Open(7);
  char buf[8] = "keep";
  int length = sizeof buf;
  // The manager's own code is passed through, and the narrow, wide and Buffer forms below all give
  // the same one.
  EXPECT_EQ(utf8ToLocalString(latin, 0, 0, "", &length, buf), -7892);
  EXPECT_EQ(length, static_cast<int>(sizeof buf));
  EXPECT_STREQ(buf, "keep");
  // A non-zero mark, since a terminator written by mistake would go unnoticed in a zeroed buffer.
  unsigned short empty16[4] = {'k', 'k', 'k', 'k'};
  length = sizeof empty16;
  EXPECT_EQ(utf8ToUnicodeString("", &length, empty16), -7892);
  EXPECT_EQ(length, static_cast<int>(sizeof empty16));
  EXPECT_EQ(empty16[0], 'k');
  // The length starts at 3, a value the call would not produce for empty text, so an unwanted
  // write can be seen.
  tVBBuffer out{3, nullptr};
  EXPECT_EQ(utf8ToLocalBuffer(latin, 0, 0, "", &out), -7892);
  EXPECT_EQ(out.length, 3);
  EXPECT_EQ(out.data, nullptr);
  // Just a terminator: an empty UCS-2 text succeeds with length 0 and a NUL in the buffer, unlike
  // empty UTF-8.
  const unsigned short none[1] = {0};
  length = sizeof buf;
  EXPECT_EQ(unicodeToUtf8String(none, &length, buf), 0);
  EXPECT_EQ(length, 0);
  EXPECT_EQ(buf[0], 0);

  closeSession(latin);
  unsigned short wide[8] = {'k'};
  length = sizeof wide;
  // The handle is used after its session was closed on purpose: the manager's code must come back
  // with the output untouched.
  EXPECT_EQ(localToUnicodeString(latin, 0, 0, "abc", &length, wide), -7896);
  EXPECT_EQ(wide[0], 'k');
  EXPECT_EQ(length, static_cast<int>(sizeof wide));
}

// Without a language manager taking the request the String forms fail and
// leave the caller's buffer and length as they were, in every direction.
TEST_F(MsgTest, StringFormsFailWhenNoLanguageManagerAnswers) {
  void* latin = Open(7);
  std::u16string wideIn = u"ab";
  struct Case {
    const char* what;
    // One signature serves all six directions, so the UCS-2 forms view the char buffer as units,
    // and adapters leave the parameters they do not need unnamed.
    int (*run)(void* session, const unsigned short* wide, int* length, char* buf);
  };
  const Case cases[] = {
      {"utf8->unicode",
       [](void*, const unsigned short*, int* n, char* b) {
         return utf8ToUnicodeString("ab", n, reinterpret_cast<unsigned short*>(b));
       }},
      {"unicode->utf8",
       [](void*, const unsigned short* w, int* n, char* b) { return unicodeToUtf8String(w, n, b); }},
      {"utf8->local",
       [](void* s, const unsigned short*, int* n, char* b) {
         return utf8ToLocalString(s, 0, 0, "ab", n, b);
       }},
      {"local->utf8",
       [](void* s, const unsigned short*, int* n, char* b) {
         return localToUtf8String(s, 0, 0, "ab", n, b);
       }},
      {"local->unicode",
       [](void* s, const unsigned short*, int* n, char* b) {
         return localToUnicodeString(s, 0, 0, "ab", n, reinterpret_cast<unsigned short*>(b));
       }},
      {"unicode->local",
       [](void* s, const unsigned short* w, int* n, char* b) {
         return unicodeToLocalString(s, 0, 0, w, n, b);
       }},
  };
  // Both ways of getting no usable answer have to end in the same code, so a caller need not tell
  // them apart.
  for (FakeLangMgr::Mode mode : {FakeLangMgr::Mode::kSilent, FakeLangMgr::Mode::kDropParams}) {
    lm.SetMode(mode);
    for (const Case& c : cases) {
      SCOPED_TRACE(c.what);
      // Made inside the loop, so text written by one direction cannot hide behind the next.
      char buf[16] = "keep";
      int length = sizeof buf;
      EXPECT_EQ(c.run(latin, U16(wideIn), &length, buf), TVMSG_E_BAD_ANSWER);
      EXPECT_EQ(length, static_cast<int>(sizeof buf));
      EXPECT_STREQ(buf, "keep");
    }
  }
  // Normal answers are restored first, so that the session can be closed properly.
  lm.SetMode(FakeLangMgr::Mode::kNormal);
  closeSession(latin);
}

TEST_F(MsgTest, BinaryAndBufferForms) {
  std::u16string text = u"\u6771x";
  tVBBuffer out{0, nullptr};
  ASSERT_EQ(unicodeToUtf8Buffer(U16(text), &out), 0);
  // Built from data and length, so the check does not depend on a terminator after the bytes.
  EXPECT_EQ(std::string(out.data, out.length), "\xE6\x9D\xB1x");
  // The caller owns the block that a Buffer form hands out.
  Pmx_free(out.data);
  KelBinary bin;
  ASSERT_EQ(utf8ToUnicodeBinary("\xE6\x9D\xB1x", &bin), 0);
  // The expected value is exactly four bytes for two characters, so a terminator inside the binary
  // would fail the test.
  EXPECT_EQ(BinaryBytes(bin), Bytes(text));
  KelBinary utf8;
  ASSERT_EQ(unicodeToUtf8Binary(U16(text), &utf8), 0);
  EXPECT_EQ(BinaryBytes(utf8), "\xE6\x9D\xB1x");
}

}  // namespace
}  // namespace tvmsgtest
