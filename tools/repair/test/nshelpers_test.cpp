// The address helpers no path of the tool calls yet, each on its own.
#include <gtest/gtest.h>

#include <string>

#include "agentaccess/helpers.h"
#include "dirclient/servers.h"
#include "fixture.h"
#include "nshelpers.h"
#include "tree/dsutil.h"
#include "tree/tkc.h"
#include "tree/wire.h"

namespace mendtest {
namespace {

using mendkit::GetAddrInRequiredFormat;
using mendkit::PadTree;
using mendkit::WinsockToDSError;

// The text is packed in place, two hex digits to a byte: "0A000001020C" ends in "020C", so 02 0C
// comes first and 0A 00 00 01 follows. Odd length, fewer than four characters or a non-hex digit
// gives -702.
TEST(AddressHelpers, HexTextPackedWithItsLastFourCharactersFirst) {
  struct Case {
    std::string text;
    int code;
    // Zero bytes inside an expected result need the explicit length; a plain literal would stop at
    // the first one.
    std::string bytes;
  } cases[] = {
      {"0A000001020C", 0, std::string("\x02\x0c\x0a\x00\x00\x01", 6)},
      {"beef", 0, "\xbe\xef"},
      {"0a0b0c0d0e0f", 0, std::string("\x0e\x0f\x0a\x0b\x0c\x0d", 6)},
      {"abc", -702, ""},
      {"ab", -702, ""},
      {"0A0g0102", -702, ""},
  };
  for (const Case& c : cases) {
    std::string text = c.text;
    EXPECT_EQ(GetAddrInRequiredFormat(text.data(), text.size()), c.code) << c.text;
    if (c.code == 0) {
      // Packing halves the length, so only the leading bytes are compared and the tail is left
      // unchecked.
      EXPECT_EQ(text.substr(0, c.bytes.size()), c.bytes) << c.text;
    } else {
      // A refused text must come back unchanged, even when the bad digit follows good ones.
      EXPECT_EQ(text, c.text);
    }
  }
}

TEST(AddressHelpers, TreeNamePaddedToThirtyTwoAndAStar) {
  char out[40];
  ASSERT_EQ(PadTree("Tulvane_tree", out, sizeof out), 0);
  EXPECT_EQ(std::string(out), "TULVANE_TREE" + std::string(20, '_') + "*");
  ASSERT_EQ(PadTree(std::string(32, 'x').c_str(), out, sizeof out), 0);
  EXPECT_EQ(std::string(out), std::string(32, 'X') + "*");
  EXPECT_EQ(PadTree(std::string(33, 'x').c_str(), out, sizeof out), -702);
  // The result takes 32 characters, the star and a terminator, 34 bytes, so a buffer of 33 is
  // refused however short the name.
  EXPECT_EQ(PadTree("t", out, 33), -702);
}

TEST(AddressHelpers, SocketErrorsAreNegative) {
  EXPECT_EQ(WinsockToDSError(111), -111);
  EXPECT_EQ(WinsockToDSError(-111), -111);
  EXPECT_EQ(WinsockToDSError(0), 0);
  EXPECT_EQ(mendkit::NSInit(), 0);
  EXPECT_EQ(mendkit::NSAttach(), 0);
  mendkit::NSExit();
}

class ServerNameAndReferral : public ToolTest {};

TEST_F(ServerNameAndReferral, NameAndReferralOfTheConnectedServer) {
  int32_t context = TKC_NO_CONTEXT;
  ASSERT_EQ(TKCCreateContext(nullptr, &context), 0);
  // The name goes in with a dot at each end and is expected back without them.
  const std::u16string b = u".CN=B.O=Org.T=TULVANE_TREE.";
  ASSERT_EQ(TKCConnectToServerByName(context, 0, reinterpret_cast<const uint16_t*>(b.c_str())), 0);
  uint16_t name[TKC_NAME_BYTES / 2] = {0};
  void* referral = nullptr;
  uint32_t size = 0;
  ASSERT_EQ(mendkit::GetServerNameAndReferral(context, name, &referral, &size), 0);
  ASSERT_NE(referral, nullptr);
  EXPECT_EQ(size, SizeOfReferral(referral));
  EXPECT_GE(size, 4u);
  std::u16string got;
  for (const uint16_t* p = name; *p != 0; ++p) got.push_back(static_cast<char16_t>(*p));
  EXPECT_EQ(got, u"CN=B.O=Org.T=TULVANE_TREE");
  // The referral is the caller's to free, separately from the context.
  DMFree(referral);
  TKCFreeContext(context);
}

}  // namespace
}  // namespace mendtest
