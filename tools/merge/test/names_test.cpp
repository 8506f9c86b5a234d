// The request name converters: the limit of each, the one end a failure
// gives, and the empty name.
#include <gtest/gtest.h>

#include <string>

#include "fixture.h"
#include "names.h"
#include "tulvanemsg/tulvanemsg.h"

namespace grafttest {
namespace {

using Converter = int (*)(graftkit::publishMsg*, const char*, int*, uint16_t*);

using Names = ChannelTest;


TEST_F(Names, EachNameConvertsUpToItsLimitAndEndsOnceBeyond) {
  struct Case {
    const char* name;
    Converter convert;
    int bytes;
    int characters;
    int tooLong;
  } cases[] = {
      {"source user", graftkit::utf8ToUnicodeSourceUserName, 514, 256, 249},
      {"new tree", graftkit::utf8ToUnicodeNewTreeName, 66, 32, 66},
      {"target user", graftkit::utf8ToUnicodeTargetUserName, 514, 256, 49},
      {"target tree", graftkit::utf8ToUnicodeTargetTreeName, 66, 32, 754},
      {"container", graftkit::utf8ToUnicodeTargetContainerName, 514, 256, 50},
  };
  for (const Case& c : cases) {
    std::u16string out(c.bytes / 2 + 1, u'\0');
    const std::string fits(c.characters, 'n');
    int size = c.bytes;
    EXPECT_EQ(c.convert(&channel_, fits.c_str(), &size, reinterpret_cast<uint16_t*>(out.data())), 0)
        << c.name;
    EXPECT_EQ(std::u16string(out.c_str()), std::u16string(c.characters, u'n')) << c.name;
    EXPECT_TRUE(Mail().Take(kClient).empty()) << c.name;

    const std::string over(c.characters + 1, 'n');
    size = c.bytes;
    EXPECT_EQ(c.convert(&channel_, over.c_str(), &size, reinterpret_cast<uint16_t*>(out.data())), -1)
        << c.name;
    EXPECT_EQ(Mail().WaitForEnd(kClient),
              (Lines{M(c.tooLong, {std::to_string(c.characters)}), M(747), "S:-1: END"}))
        << c.name;
  }
}

TEST_F(Names, EmptyNameConvertsWithoutAWord) {
  // The language manager refuses empty text; the converters never hand it
  // one, and callers that need a name test for it themselves.
  uint16_t out[4] = {u'x', u'y', 0, 0};
  int size = 8;
  EXPECT_NE(utf8ToUnicodeString("", &size, out), 0);
  EXPECT_EQ(out[0], u'x');
  EXPECT_EQ(graftkit::utf8ToUnicodeNewTreeName(&channel_, "", &size, out), 0);
  EXPECT_EQ(out[0], 0);
  EXPECT_TRUE(Mail().Take(kClient).empty());
}

}  // namespace
}  // namespace grafttest
