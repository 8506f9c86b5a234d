// The class import against a source server below version 800 (auxiliary
// classes carried as an optional attribute).
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "agentaccess/attach.h"
#include "dirclient/servers.h"
#include "import_fixture.h"
#include "output.h"
#include "schemaimport/classes.h"
#include "tree/codes.h"
#include "treestore/types.h"

namespace importtest {
namespace {

namespace ts = treestore;
using V = std::vector<std::u16string>;

void Attributes(ts::Store& s) {
  PlantAttribute(s, u"Tst A1", 0, ts::kSynCIString, 0, 0);
  PlantAttribute(s, u"Tst A2", 0, ts::kSynCIString, 0, 0);
  PlantAttribute(s, u"Tst A3", 0, ts::kSynCIString, 0, 0);
}

class ClassImportTest : public ImportTest {};

TEST_F(ClassImportTest, NewAndChangedClassesAreWrittenSuperclassesFirst) {
  Start(
      [](ts::Store& s) {
        Attributes(s);
        PlantClass(s, u"TstLocalOnly", 0, {{u"Top"}, {}, {}, {}, {}});
        PlantClass(s, u"TstWithLocalSuper", 0, {{u"TstLocalOnly"}, {}, {}, {}, {u"Tst A3"}});
        PlantClass(s, u"TstMand", 0, {{u"Top"}, {}, {}, {u"Tst A1", u"Tst A2"}, {u"Tst A3"}});
      },
      [](ts::Store& s) {
        Attributes(s);
        PlantClass(s, u"TstSuper", 0, {{u"Top"}, {}, {}, {}, {u"Tst A1"}});
        // After its superclass in the reply, so first in the list: it waits.
        PlantClass(s, u"TstSub", 0, {{u"TstSuper"}, {}, {}, {}, {u"Tst A2"}});
        PlantClass(s, u"TstAux", 0x200000, {{u"Top"}, {u"TstSuper"}, {}, {}, {u"Tst A3"}});
        PlantClass(s, u"TstWithLocalSuper", 0, {{u"Top"}, {}, {}, {}, {u"Tst A1"}});
        PlantClass(s, u"TstMand", 0, {{u"Top"}, {}, {}, {u"Tst A2", u"Tst A3"}, {u"Tst A1"}});
      });
  ASSERT_EQ(DS_OK, TreeServerSetVersion(source_, 700, 0));
  ASSERT_EQ(DS_OK, TreeServerSetPageSize(source_, 3));
  ASSERT_EQ(0, MergeClassDefinitions(context_)) << ::testing::PrintToString(ArgsOf(90));

  std::vector<std::string> added = ArgsOf(43);
  auto pos = [&](const std::string& n) {
    return std::find(added.begin(), added.end(), n) - added.begin();
  };
  ASSERT_LT(pos("TstSuper"), long(added.size()));
  ASSERT_LT(pos("TstSub"), long(added.size()));
  EXPECT_LT(pos("TstSuper"), pos("TstSub"));

  struct Case {
    std::u16string cls;
    int rule;
    V names;
  } cases[] = {
      {u"TstSub", RULE_SUPER_CLASSES, {u"TstSuper"}},
      {u"TstSub", RULE_OPTIONAL, {u"Tst A2"}},
      {u"TstAux", RULE_SUPER_CLASSES, {}},
      {u"TstAux", RULE_CONTAINMENT, {}},
      {u"TstAux", RULE_OPTIONAL, {u"Tst A3"}},
      {u"TstWithLocalSuper", RULE_SUPER_CLASSES, {u"Top", u"TstLocalOnly"}},
      {u"TstWithLocalSuper", RULE_OPTIONAL, {u"Tst A1", u"Tst A3"}},
      // Mandatory only where both sides have it; the rest optional.
      {u"TstMand", RULE_MANDATORY, {u"Tst A2"}},
      {u"TstMand", RULE_OPTIONAL, {u"Tst A1", u"Tst A3"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.cls.begin(), c.cls.end()) + " rule " + std::to_string(c.rule));
    V got = LocalRule(c.cls, c.rule);
    std::sort(got.begin(), got.end());
    V want = c.names;
    std::sort(want.begin(), want.end());
    EXPECT_EQ(want, got);
  }
  uint32_t flags = 0;
  ASSERT_TRUE(LocalClassFlags(u"TstAux", &flags));
  EXPECT_EQ(0x200000u, flags & 0x200000u);
  ASSERT_TRUE(LocalClassFlags(u"TstSuper", &flags));
  EXPECT_EQ(0u, flags & 0x20000u);  // no longer a placeholder
}

TEST_F(ClassImportTest, AmbiguousFlagsOfAnOrdinaryClassEndTheMergeBeforeAnyRewrite) {
  Start([](ts::Store& s) { PlantClass(s, u"TstPlain", 0, {{u"Top"}, {}, {}, {}, {}}); },
        [](ts::Store& s) {
          // Wire 0x2 | 0x10: effective with ambiguous containment.
          PlantClass(s, u"TstPlain", 0x2 | 0x10, {{u"Top"}, {}, {}, {}, {}});
          PlantClass(s, u"TstFresh", 0, {{u"Top"}, {}, {}, {}, {}});
        });
  EXPECT_EQ(kImportBadReply, MergeClassDefinitions(context_));
  EXPECT_EQ((std::vector<std::string>{"-635", "TstPlain"}), ArgsOf(90));
  EXPECT_TRUE(ArgsOf(43).empty());
  EXPECT_TRUE(ArgsOf(101).empty());
  uint32_t flags = 0;
  ASSERT_TRUE(LocalClassFlags(u"TstPlain", &flags));
  EXPECT_EQ(0u, flags & 0x30u);
  // Only the placeholder of the new class exists.
  ASSERT_TRUE(LocalClassFlags(u"TstFresh", &flags));
  EXPECT_EQ(0x20000u, flags & 0x20000u);
}

}  // namespace
}  // namespace importtest
