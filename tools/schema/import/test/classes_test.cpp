// The class import against a source server below version 800 (auxiliary
// classes carried as an optional attribute).
#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <ostream>
#include <string>
#include <vector>

#include "agentaccess/attach.h"
#include "agentaccess/discipline.h"
#include "dirclient/servers.h"
#include "import_fixture.h"
#include "output.h"
#include "schemaimport/classes.h"
#include "tree/agent.h"
#include "tree/codes.h"
#include "tree/paramstore.h"
#include "tree/wire.h"
#include "treestore/datadir.h"
#include "treestore/schema.h"
#include "treestore/status.h"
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

  // A rerun finds the new classes equal on both sides (the existing ones
  // keep local rule members the source lacks, and are written again).
  RecordOutput();
  ASSERT_EQ(0, MergeClassDefinitions(context_));
  EXPECT_TRUE(ArgsOf(43).empty());
  const std::vector<std::string> modified = ArgsOf(101);
  for (const char* n : {"TstAux", "TstSuper", "TstSub"})
    EXPECT_EQ(0, std::count(modified.begin(), modified.end(), n)) << n;
}

TEST_F(ClassImportTest, InvertedHierarchyIsRebuiltAndPartitionLosesItsSuperclasses) {
  Start(
      [](ts::Store& s) {
        Attributes(s);
        PlantClass(s, u"TstA", 0, {{u"Top"}, {}, {}, {}, {}});
        PlantClass(s, u"TstB", 0, {{u"TstA"}, {}, {}, {}, {u"Tst A1"}});
      },
      [](ts::Store& s) {
        Attributes(s);
        PlantClass(s, u"TstB", 0, {{u"Top"}, {}, {}, {}, {u"Tst A2"}});
        PlantClass(s, u"TstA", 0, {{u"TstB"}, {}, {}, {}, {}});
        ts::Schema schema(s);
        uint32_t id = 0, a3 = 0;
        ASSERT_EQ(ts::kOk, schema.findByName(true, u"Partition", &id));
        ASSERT_EQ(ts::kOk, schema.findByName(false, u"Tst A3", &a3));
        ts::ClassDef c;
        ASSERT_EQ(ts::kOk, schema.readClass(id, &c));
        c.rules[ts::kRuleOptional].push_back(a3);
        ASSERT_EQ(ts::kOk, schema.updateClass(c));
      });
  ASSERT_EQ(0, MergeClassDefinitions(context_)) << ::testing::PrintToString(ArgsOf(90));
  struct Case {
    std::u16string cls;
    int rule;
    V names;
  } cases[] = {
      // B no longer inherits from A; A now sits below B.
      {u"TstB", RULE_SUPER_CLASSES, {u"Top"}},
      {u"TstB", RULE_OPTIONAL, {u"Tst A1", u"Tst A2"}},
      {u"TstA", RULE_SUPER_CLASSES, {u"Top", u"TstB"}},
      {u"Partition", RULE_SUPER_CLASSES, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.cls.begin(), c.cls.end()) + " rule " + std::to_string(c.rule));
    V got = LocalRule(c.cls, c.rule);
    std::sort(got.begin(), got.end());
    V want = c.names;
    std::sort(want.begin(), want.end());
    EXPECT_EQ(want, got);
  }
  V optional = LocalRule(u"Partition", RULE_OPTIONAL);
  EXPECT_NE(optional.end(), std::find(optional.begin(), optional.end(), u"Tst A3"));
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

// Five new classes below Top, none of them local: five placeholders are
// written, then the five classes, all within one batch of writes. A write
// that fails, in either pass, or a cancel ends the import; what was written
// before it is committed (read through a connection of its own), nothing
// after it is written, and the failed class is reported.
struct StopCase {
  const char* what;
  const char* failingWrite;  // the agent's definition write that fails; null: none
  size_t cancelAtNew;        // the line 43 at which the user cancels; 0: none
  int status;
  size_t placeholders, classes;  // committed, of the five
  size_t announced;              // lines 43
};
void PrintTo(const StopCase& c, std::ostream* os) { *os << c.what; }

class ClassImportStopTest : public ImportTest, public ::testing::WithParamInterface<StopCase> {
 protected:
  void TearDown() override {
    EXPECT_EQ(0, TreeParamSet("q7r.test.agent.definitionwritefail", nullptr));
    EXPECT_EQ(0, DDSCloseLocalAgent());
    EXPECT_EQ(0, DDSOpenLocalAgent());
    ImportTest::TearDown();
  }
  // The committed form of a class: 0 absent, 1 placeholder, 2 class.
  int Committed(ts::Schema& schema, const std::string& name) {
    uint32_t id = 0;
    ts::ClassDef c;
    if (schema.findByName(true, std::u16string(name.begin(), name.end()), &id) != ts::kOk)
      return 0;
    EXPECT_EQ(ts::kOk, schema.readClass(id, &c)) << name;
    return (c.flags & 0x20000u) ? 1 : 2;
  }
};

TEST_P(ClassImportStopTest, WhatWasWrittenStaysWrittenAndNothingAfter) {
  const StopCase& c = GetParam();
  const std::vector<std::string> names = {"TstN1", "TstN2", "TstN3", "TstN4", "TstN5"};
  Start([](ts::Store&) {},
        [&](ts::Store& s) {
          for (const std::string& n : names)
            PlantClass(s, std::u16string(n.begin(), n.end()), 0, {{u"Top"}, {}, {}, {}, {}});
        });
  ASSERT_EQ(0, TreeParamSet("q7r.test.agent.definitionwritefail", c.failingWrite));
  ASSERT_EQ(0, DDSCloseLocalAgent());
  ASSERT_EQ(0, DDSOpenLocalAgent());
  if (c.cancelAtNew) CancelAtLine(43, c.cancelAtNew);

  EXPECT_EQ(c.status, MergeClassDefinitions(context_));
  EXPECT_EQ(0, ChkLock());
  EXPECT_EQ(0, WeAreTransacting);
  const std::vector<std::string> announced = ArgsOf(43);
  ASSERT_EQ(c.announced, announced.size());
  const std::vector<std::string> failed = ArgsOf(87);
  if (c.status && c.announced)
    EXPECT_EQ((std::vector<std::string>{std::to_string(c.status), announced.back()}), failed);
  else
    EXPECT_TRUE(failed.empty()) << ::testing::PrintToString(failed);

  std::unique_ptr<ts::DataDir> dir;
  std::unique_ptr<ts::Store> store;
  ASSERT_EQ(ts::kOk, ts::DataDir::open(root_ + "/local", false, &dir));
  ASSERT_EQ(ts::kOk, ts::Store::open(*dir, "", ts::StoreOptions{}, &store));
  ts::Schema schema(*store);
  size_t placeholders = 0, classes = 0;
  for (const std::string& n : names) {
    const int form = Committed(schema, n);
    placeholders += form == 1;
    classes += form == 2;
    // The written classes are the ones announced, less the one that failed.
    const auto at = std::find(announced.begin(), announced.end(), n);
    const bool written = at != announced.end() && !(c.status && at + 1 == announced.end());
    EXPECT_EQ(written, form == 2) << n;
  }
  EXPECT_EQ(c.placeholders, placeholders);
  EXPECT_EQ(c.classes, classes);
}

INSTANTIATE_TEST_SUITE_P(
    Stops, ClassImportStopTest,
    ::testing::Values(StopCase{"the third placeholder fails", "3", 0, ts::kDibIoFailure, 2, 0, 0},
                      StopCase{"the third class fails", "8", 0, ts::kDibIoFailure, 3, 2, 3},
                      StopCase{"a cancel at the second class", nullptr, 2, 0, 3, 2, 2}),
    [](const ::testing::TestParamInfo<StopCase>& info) {
      return std::string(info.param.failingWrite ? "WriteFails" : "Cancel") +
             std::to_string(info.index);
    });

TEST(ClassReplyTest, CountsAndLengthsAreCheckedAgainstTheBytesLeft) {
  struct Case {
    const char* what;
    uint32_t entries, ruleCount, nameUnits, oidBytes;
    int status;
  } cases[] = {
      {"one entry", 1, 1, 32, 32, 0},
      {"entry count beyond the bytes", 0x20000000, 1, 4, 4, kImportBadReply},
      {"rule count beyond the bytes", 1, 0x10000000, 4, 4, kImportBadReply},
      {"rule name of 33 units", 1, 1, 33, 4, kImportBadReply},
      {"identifier of 33 bytes", 1, 1, 4, 33, kImportOIDTooLong},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::vector<char> bytes(1024, 0);
    char* put = bytes.data();
    char* end = put + bytes.size();
    auto u32 = [&](uint32_t v) { ASSERT_EQ(0, WPutInt32(&put, end, v)); };
    auto align = [&] { ASSERT_EQ(0, WPutAlign32(&put, end, bytes.data())); };
    auto name = [&](size_t units) {
      std::u16string n(units, u'c');
      ASSERT_EQ(0, WPutString(&put, end, reinterpret_cast<const uint16_t*>(n.c_str())));
    };
    u32(uint32_t(-1));
    u32(1);
    u32(c.entries);
    align();
    name(8);
    align();
    u32(0x1 | 0x20);  // container, auxiliary
    std::vector<char> oid(c.oidBytes, 0x06);
    ASSERT_EQ(0, WPutData(&put, end, c.oidBytes, oid.data()));
    for (int r = 0; r < 5; ++r) {
      align();
      u32(r == 4 ? c.ruleCount : 0);
      if (r == 4) {
        align();
        name(c.nameUnits);
      }
    }
    uint32_t handle = 0;
    CLASSCOMP* list = nullptr;
    EXPECT_EQ(c.status, ParseClassReplyPage(bytes.data(), uint32_t(put - bytes.data()), true,
                                            &handle, &list));
    if (c.status == 0) {
      ASSERT_NE(nullptr, list);
      EXPECT_EQ(0x4u | 0x200000u, list->flags);
      EXPECT_EQ(1u, list->rules[4].total);
      EXPECT_EQ(-1, list->nickName);
    }
    FreeClassList(list);
  }
}

}  // namespace
}  // namespace importtest
