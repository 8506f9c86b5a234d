// Header name spelling and Basic credential reading.
#include <gtest/gtest.h>

#include "basic_credentials.h"
#include "header_names.h"

namespace webspine {
namespace {

// "soapaction" becoming "SOAPAction" shows that the spelling cannot come from capitalising each
// word alone.
TEST(HeaderNames, KnownNamesTakeTheirCanonicalSpellingOthersStayAsSent) {
  const struct {
    const char* sent;
    const char* shown;
  } cases[] = {
      {"content-length", "Content-Length"},
      {"ACCEPT-LANGUAGE", "Accept-Language"},
      {"accept-charset", "Accept-Charset"},
      {"soapaction", "SOAPAction"},
      {"Connection", "Connection"},
      {"authorization", "Authorization"},
      {"x-Custom-header", "x-Custom-header"},  // unknown: as sent
      {"Content-Lengthx", "Content-Lengthx"},  // no prefix matching
  };
  for (const auto& c : cases) EXPECT_EQ(CanonicalHeaderName(c.sent), c.shown) << c.sent;
}

// Both limits are inclusive: a name of exactly kMaxUserName bytes passes and one byte more fails.
// Each refused row breaks one rule only, so a failure points at that rule.
TEST(BasicCredentials, OnlyBoundedPrintableNamesAndPasswordsAreAcceptable) {
  const std::string max_name(kMaxUserName, 'n'), max_password(kMaxPassword, 'p');
  const struct {
    // std::string rather than a C string, so that the row with a NUL keeps its 5 bytes; cut at the
    // NUL it would be "al", a different case.
    std::string name, password;
    bool ok;
  } cases[] = {
      {"alice", "s3cret", true},
      {"alice", "a:b:c", true},  // colons in the password
      {max_name, max_password, true},
      {"", "pw", false},
      {"alice", "", false},
      {max_name + "n", "pw", false},
      {"n", max_password + "p", false},
      {std::string("al\0ce", 5), "pw", false},  // NUL
      {"al\nce", "pw", false},
      {"alice", "p\x7f" "w", false},
      {"ali\xc3\xa7" "e", "p\xc3\xa4" "ss", true},  // UTF-8 bytes are no control characters
  };
  for (const auto& c : cases) {
    EXPECT_EQ(AcceptableCredentials(c.name, c.password), c.ok) << c.name << ":" << c.password;
  }
}

// Decoding and judging are separate steps: an empty password or one holding a NUL decodes
// successfully here, though AcceptableCredentials refuses both.
TEST(BasicCredentials, DecodingKeepsEveryByteAndRefusesWhatIsNotBasic) {
  using std::string;
  const struct {
    const char* header;
    bool ok;
    // The length 11 counts "s3cret" (6), the NUL (1) and "junk" (4); without it the expected
    // password would end at the NUL.
    string name, password;
  } cases[] = {
      {"Basic YWxpY2U6czNjcmV0", true, "alice", "s3cret"},
      {"  basic   YWxpY2U6czNjcmV0  ", true, "alice", "s3cret"},  // scheme in any case
      {"Basic YWxpY2U6YTpi", true, "alice", "a:b"},                 // first colon splits
      {"Basic YWxpY2U6czNjcmV0AGp1bms=", true, "alice", string("s3cret\0junk", 11)},
      {"Basic YWxpY2U6czNjcmV0AGp1bms", true, "alice", string("s3cret\0junk", 11)},  // unpadded
      {"Basic YWxpY2U6", true, "alice", ""},
      {"Basic bm9jb2xvbg==", false, "", ""},  // "nocolon"
      {"Basic YWxpY2U6czNjcmV0=", false, "", ""},  // padding where none belongs
      {"Basic YWxp!2U6czNjcmV0", false, "", ""},
      {"Basic Y", false, "", ""},
      {"Bearer YWxpY2U6czNjcmV0", false, "", ""},
      {"BasicYWxpY2U6czNjcmV0", false, "", ""},
  };
  for (const auto& c : cases) {
    // Filled beforehand so that the refused rows, which expect empty strings, prove that a failing
    // call clears both outputs instead of leaving old values.
    string name = "old", password = "old";
    EXPECT_EQ(DecodeBasicCredentials(c.header, &name, &password), c.ok) << c.header;
    EXPECT_EQ(name, c.name) << c.header;
    EXPECT_EQ(password, c.password) << c.header;
  }
  // What the check then makes of a password cut at a NUL.
  EXPECT_FALSE(AcceptableCredentials("alice", string("s3cret\0junk", 11)));
}

// In the accepted rows, C3 BC gives (3 << 6) + 0x3C = 0xFC. The refused sequences would give 0x2F
// from two bytes (C0 AF), 0xD800 (ED A0 80) and 0x110000 (F4 90 80 80), one past the last code
// point.
TEST(Utf8ToWide, DecodesWellFormedTextOnly) {
  const struct {
    const char* text;
    bool ok;
    std::wstring wide;
  } cases[] = {
      {"alice", true, L"alice"},
      {"J\xc3\xbcrgen", true, L"J\u00fcrgen"},
      {"\xe2\x82\xac\xf0\x9f\x98\x80", true, L"\u20ac\U0001F600"},
      {"\xc3", false, L""},              // cut short
      {"\xc0\xaf", false, L""},          // over-long
      {"\xed\xa0\x80", false, L""},      // surrogate
      {"\xf4\x90\x80\x80", false, L""},  // beyond U+10FFFF
      {"\x80", false, L""},              // stray continuation byte
  };
  for (const auto& c : cases) {
    std::wstring out;
    EXPECT_EQ(Utf8ToWide(c.text, &out), c.ok) << c.text;
    // The output is compared only after success; what a refused text leaves in it is not pinned
    // down here.
    if (c.ok) EXPECT_EQ(out, c.wide) << c.text;
  }
}

// The result must not contain the credential that follows the scheme. Leading spaces are dropped,
// and a scheme with nothing after it comes back whole.
TEST(AuthorizationScheme, ShowsOnlyTheScheme) {
  EXPECT_EQ(AuthorizationScheme("Basic YWxpY2U6czNjcmV0"), "Basic");
  EXPECT_EQ(AuthorizationScheme("  Negotiate"), "Negotiate");
}

}  // namespace
}  // namespace webspine
