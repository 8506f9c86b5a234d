// Header name spelling and Basic credential reading.
#include <gtest/gtest.h>

#include "basic_credentials.h"
#include "header_names.h"

namespace webspine {
namespace {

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

TEST(BasicCredentials, SplitsNameAndPasswordOrRefuses) {
  const struct {
    const char* header;
    bool ok;
    const char* name;
    const char* password;
  } cases[] = {
      {"Basic YWxpY2U6czNjcmV0", true, "alice", "s3cret"},
      {"basic   YWxpY2U6czNjcmV0  ", true, "alice", "s3cret"},  // scheme case, spaces
      {"Basic YWxpY2U6YTpiOmM=", true, "alice", "a:b:c"},        // colons in the password
      {"Basic YWxpY2U=", false, "", ""},                         // no colon
      {"Basic OnB3", false, "", ""},                             // empty name
      {"Basic YWxpY2U6", false, "", ""},                         // empty password
      {"Basic YWxpY2U6czNjcmV0=", false, "", ""},                // length not a multiple of 4
      {"Basic YW=pY2U6czNjcmV0", false, "", ""},                 // padding inside
      {"Basic YWxp*2U6czNjcmV0", false, "", ""},                 // not base64
      {"Basic YWxpY2UACjpwdw==", false, "", ""},                 // NUL and LF in the name
      {"Bearer YWxpY2U6czNjcmV0", false, "", ""},                // other scheme
      {"Basic", false, "", ""},
      {"", false, "", ""},
  };
  for (const auto& c : cases) {
    std::string name = "x", password = "x";
    EXPECT_EQ(ParseBasicCredentials(c.header, &name, &password), c.ok) << c.header;
    EXPECT_EQ(name, c.name) << c.header;
    EXPECT_EQ(password, c.password) << c.header;
  }
}

TEST(BasicCredentials, OverlongNameOrPasswordIsRefused) {
  const auto encode = [](const std::string& in) {
    static const char* kAlphabet =
        "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string out;
    for (size_t i = 0; i < in.size(); i += 3) {
      unsigned v = static_cast<unsigned char>(in[i]) << 16;
      if (i + 1 < in.size()) v |= static_cast<unsigned char>(in[i + 1]) << 8;
      if (i + 2 < in.size()) v |= static_cast<unsigned char>(in[i + 2]);
      out += kAlphabet[(v >> 18) & 63];
      out += kAlphabet[(v >> 12) & 63];
      out += i + 1 < in.size() ? kAlphabet[(v >> 6) & 63] : '=';
      out += i + 2 < in.size() ? kAlphabet[v & 63] : '=';
    }
    return "Basic " + out;
  };
  std::string name, password;
  EXPECT_TRUE(ParseBasicCredentials(encode(std::string(kMaxUserName, 'n') + ":" +
                                           std::string(kMaxPassword, 'p')),
                                    &name, &password));
  EXPECT_FALSE(ParseBasicCredentials(encode(std::string(kMaxUserName + 1, 'n') + ":pw"), &name,
                                     &password));
  EXPECT_FALSE(ParseBasicCredentials(encode("n:" + std::string(kMaxPassword + 1, 'p')), &name,
                                     &password));
}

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
    if (c.ok) EXPECT_EQ(out, c.wide) << c.text;
  }
}

TEST(AuthorizationScheme, ShowsOnlyTheScheme) {
  EXPECT_EQ(AuthorizationScheme("Basic YWxpY2U6czNjcmV0"), "Basic");
  EXPECT_EQ(AuthorizationScheme("  Negotiate"), "Negotiate");
}

}  // namespace
}  // namespace webspine
