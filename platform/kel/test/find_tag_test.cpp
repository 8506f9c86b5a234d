// Looking a name's tag up without making one, also behind child lookup by
// tag, so that names from outside the process never grow the tag table.
#include <gtest/gtest.h>

#include "kel/kel.h"

namespace {

TEST(FindTag, AnswersExistingTagsAndMakesNone) {
  struct Case {
    const char* name;
    int want;
  };
  const Case cases[] = {
      {nullptr, 0},
      {"kastrin.find.neverAsked", 0},
      {"KelEvent", 0x400E4},  // class names are tags from the start
      {"_262434", 262434},    // the name of a numeric tag
      {"_0", 0},
      {"_x1", 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name == nullptr ? "null" : c.name);
    EXPECT_EQ(KelFindTag(c.name), c.want);
    EXPECT_EQ(KelFindTag(c.name), c.want);  // asking made nothing
  }
  int made = KelNameToTag("kastrin.find.asked");
  EXPECT_NE(made, 0);
  EXPECT_EQ(KelFindTag("kastrin.find.asked"), made);
  EXPECT_EQ(KelFindTag("kastrin.find.neverAsked"), 0);
}

TEST(FindTag, ChildLookupByTagGivesNoTagToTheNamesItPasses) {
  KelDOMElement parent(KelGetObject(0x40010, 0));
  parent.set(KelString("kastrin.find.passedChild"), 1);
  parent.set(KelString("kastrin.find.wanted"), 2);
  int wanted = KelNameToTag("kastrin.find.wanted");

  EXPECT_EQ(parent.get(wanted).getInteger(), 2);
  EXPECT_TRUE(parent.get(KelNameToTag("kastrin.find.absent")) == nullptr);
  EXPECT_EQ(KelFindTag("kastrin.find.passedChild"), 0);
  // A name that gets its tag later is found by it.
  EXPECT_EQ(parent.get(KelNameToTag("kastrin.find.passedChild")).getInteger(), 1);
}

}  // namespace
