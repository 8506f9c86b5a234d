// The attribute import: the merge of each kind of difference against a
// source server (read over several pages), the syntax conflict, and hostile
// reply pages.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "agentaccess/attach.h"
#include "agentaccess/schema.h"
#include "dirclient/servers.h"
#include "import_fixture.h"
#include "output.h"
#include "schemaimport/attributes.h"
#include "tree/codes.h"
#include "tree/wire.h"
#include "treestore/types.h"

namespace importtest {
namespace {

namespace ts = treestore;

constexpr uint32_t kCI = ts::kSynCIString, kInt = ts::kSynInteger;

// The lines of one attribute, from its 42 or 100 line up to the next such
// line of any attribute.
std::vector<int> LinesOf(const std::string& name) {
  std::vector<int> out;
  bool in = false;
  for (const Line& l : Lines()) {
    bool head = l.message == 42 || l.message == 100;
    // A heading for another attribute switches collecting off, and lines before the first heading
    // belong to no attribute.
    if (head) in = !l.args.empty() && l.args[0] == name;
    if (in) out.push_back(l.message);
  }
  return out;
}

class AttributeImportTest : public ImportTest {};

// The first function given to Start plants the local schema, the second the source's. Local flags
// use other bits than the wire: single valued is 0x40 here and 0x1 there.
TEST_F(AttributeImportTest, EachDifferenceMergesAsItsRuleSays) {
  Start(
      [](ts::Store& s) {
        PlantAttribute(s, u"Tst Limits", 0, kInt, 3, 20);
        // The source's single valued flag is already present locally and the extra local 0x1 is no
        // reason to change, so no line appears.
        PlantAttribute(s, u"Tst Subset", 0x40 | 0x1, kCI, 0, 0);
        // Wire 0x1 | 0x20 is 0x40 | 0x100 locally. The string flag is taken over, but the
        // attribute stays multi-valued, leaving 0x100.
        PlantAttribute(s, u"Tst RemoteSV", 0, kCI, 0, 0);
        // The opposite case: a source that allows several values clears the local 0x40, without a
        // progress line.
        PlantAttribute(s, u"Tst LocalSV", 0x40, kCI, 0, 0);
        // The last argument is the fourth identifier byte; the source's 2 replaces the local 1.
        PlantAttribute(s, u"Tst OID", 0, kCI, 0, 0, 1);
      },
      [](ts::Store& s) {
        // Source flags as the wire carries them: 0x1 single valued, 0x4
        // nonremovable, 0x20 string.
        PlantAttribute(s, u"Tst New", 0x1, kCI, 1, 64);
        PlantAttribute(s, u"Tst Limits", 0, kInt, 5, 10);
        PlantAttribute(s, u"Tst Subset", 0x1, kCI, 0, 0);
        PlantAttribute(s, u"Tst RemoteSV", 0x1 | 0x20, kCI, 0, 0);
        PlantAttribute(s, u"Tst LocalSV", 0, kCI, 0, 0);
        PlantAttribute(s, u"Tst OID", 0, kCI, 0, 0, 2);
        // A pseudo-class name must not become an attribute, which the last check of this test
        // confirms.
        PlantAttribute(s, u"[Nothing]", 0, kCI, 0, 0);
      });
  // Two definitions a page: the read must follow the iteration.
  ASSERT_EQ(DS_OK, TreeServerSetPageSize(source_, 2));
  // The seven definitions planted at the source need at least four pages of two.
  ASSERT_EQ(0, MergeAttrDefinitions(context_));

  struct Case {
    std::u16string name;
    std::vector<int> lines;  // its progress lines
    LocalAttr after;
  } cases[] = {
      {u"Tst New", {42}, {0x40, kCI, 1, 64, {0x06, 2, 0x2A, 0}}},
      {u"Tst Limits", {100, 45, 147}, {0, kInt, 3, 20, {0x06, 2, 0x2A, 0}}},
      {u"Tst Subset", {}, {0x40 | 0x1, kCI, 0, 0, {0x06, 2, 0x2A, 0}}},
      {u"Tst RemoteSV", {100, 2}, {0x100, kCI, 0, 0, {0x06, 2, 0x2A, 0}}},
      {u"Tst LocalSV", {}, {0, kCI, 0, 0, {0x06, 2, 0x2A, 0}}},
      {u"Tst OID", {100, 44}, {0, kCI, 0, 0, {0x06, 2, 0x2A, 2}}},
  };
  for (const Case& c : cases) {
    std::string n(c.name.begin(), c.name.end());
    SCOPED_TRACE(n);
    EXPECT_EQ(c.lines, LinesOf(n));
    LocalAttr got{};
    ASSERT_TRUE(LocalAttribute(c.name, &got));
    EXPECT_EQ(c.after.flags, got.flags);
    EXPECT_EQ(c.after.syntax, got.syntax);
    EXPECT_EQ(c.after.lower, got.lower);
    EXPECT_EQ(c.after.upper, got.upper);
    EXPECT_EQ(0, std::memcmp(c.after.oid, got.oid, 4));
  }
  EXPECT_EQ((std::vector<std::string>{"3"}), ArgsOf(45));
  EXPECT_EQ((std::vector<std::string>{"20"}), ArgsOf(147));
  EXPECT_EQ((std::vector<std::string>{"06022A0200000000000000000000000000000000000000000000000000000000"}),
            ArgsOf(44));
  LocalAttr none{};
  EXPECT_FALSE(LocalAttribute(u"[Nothing]", &none));
}

TEST_F(AttributeImportTest, SyntaxConflictStopsBeforeAnyWriteButTheSingleValuedCorrection) {
  Start(
      [](ts::Store& s) {
        PlantAttribute(s, u"Tst Clash", 0, kCI, 0, 0);
        PlantAttribute(s, u"Tst LocalSV", 0x40, kCI, 0, 0);
      },
      [](ts::Store& s) {
        PlantAttribute(s, u"Tst Clash", 0, kInt, 0, 0);
        PlantAttribute(s, u"Tst Later", 0, kCI, 0, 0);
        // Last in the reply, so compared first.
        PlantAttribute(s, u"Tst LocalSV", 0, kCI, 0, 0);
      });
  // The conflict is found while comparing, before new attributes are created. Message 118 names
  // the local syntax first, then the source's.
  EXPECT_EQ(kImportSyntaxConflict, MergeAttrDefinitions(context_));
  EXPECT_EQ((std::vector<int>{46, 118, 113, 89}), Messages());
  EXPECT_EQ((std::vector<std::string>{"Tst Clash"}), ArgsOf(46));
  EXPECT_EQ((std::vector<std::string>{std::to_string(SyntaxMessage(kCI)),
                                      std::to_string(SyntaxMessage(kInt))}),
            ArgsOf(118));
  EXPECT_EQ((std::vector<std::string>{"-699"}), ArgsOf(89));
  LocalAttr got{};
  ASSERT_TRUE(LocalAttribute(u"Tst LocalSV", &got));
  // The cleared 0x40 survives the failed import, because this correction is written as soon as its
  // attribute is compared.
  EXPECT_EQ(0u, got.flags);
  EXPECT_FALSE(LocalAttribute(u"Tst Later", &got));
  ASSERT_TRUE(LocalAttribute(u"Tst Clash", &got));
  EXPECT_EQ(kCI, got.syntax);
}

// Reply pages built by hand.
struct Page {
  // `put` and `end` point into this buffer, so a Page must not be copied or its vector resized.
  // `bytes` has to be declared first because their initializers use it.
  std::vector<char> bytes = std::vector<char>(512, 0);
  char* put = bytes.data();
  char* end = bytes.data() + bytes.size();
  void u32(uint32_t v) { ASSERT_EQ(0, WPutInt32(&put, end, v)); }
  // Padding is counted from the start of the page, not from the current entry.
  void align() { ASSERT_EQ(0, WPutAlign32(&put, end, bytes.data())); }
  void name(size_t units) {
    std::u16string n(units, u'a');
    ASSERT_EQ(0, WPutString(&put, end, reinterpret_cast<const uint16_t*>(n.c_str())));
  }
  // Writes one definition in reply order: name, flags, syntax, lower and upper limit, identifier.
  // The sizes are free so that a case can exceed a limit.
  void entry(size_t nameUnits, uint32_t oidBytes) {
    align();
    name(nameUnits);
    align();
    u32(0x1 | 0x400);  // single valued, per replica
    u32(3);
    u32(1);
    u32(9);
    std::vector<char> oid(oidBytes, 0x06);
    ASSERT_EQ(0, WPutData(&put, end, oidBytes, oid.data()));
  }
  uint32_t size() const { return uint32_t(put - bytes.data()); }
};

// Names of 32 units and identifiers of 32 bytes are the largest accepted, and 33 of either is
// refused, each with its own status. The other cases claim more entries than the page holds, use
// another information type or end too early.
TEST(AttributeReplyTest, CountsAndLengthsAreCheckedAgainstTheBytesLeft) {
  struct Case {
    const char* what;
    // `cut` is how many bytes are withheld from the end; 6 is more than the 4 identifier bytes, so
    // the cut reaches beyond them.
    uint32_t type, count, nameUnits, oidBytes, cut;
    int status;
  } cases[] = {
      {"one entry", 1, 1, 32, 32, 0, 0},
      {"count beyond the bytes", 1, 0x40000000, 32, 32, 0, kImportBadReply},
      {"name of 33 units and its end", 1, 1, 33, 32, 0, kImportBadReply},
      {"identifier of 33 bytes", 1, 1, 4, 33, 0, kImportOIDTooLong},
      {"another information type", 4, 1, 4, 4, 0, kImportBadReply},
      {"entry cut short", 1, 1, 4, 4, 6, kImportBadReply},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Page p;
    // The page header is the iteration handle, the information type and the entry count. One entry
    // follows whatever the count claims.
    p.u32(uint32_t(-1));
    p.u32(c.type);
    p.u32(c.count);
    p.entry(c.nameUnits, c.oidBytes);
    uint32_t handle = 0;
    ATTRCOMP* list = nullptr;
    EXPECT_EQ(c.status, ParseAttrReplyPage(p.bytes.data(), p.size() - c.cut, &handle, &list));
    if (c.status == 0) {
      ASSERT_NE(nullptr, list);
      EXPECT_EQ(nullptr, list->next);
      // The parser already returns local flags: wire 0x1 | 0x400 becomes 0x40 | 0x4000.
      EXPECT_EQ(0x40u | 0x4000u, list->flags);
      EXPECT_EQ(3u, list->syntax);
      EXPECT_EQ(1u, list->lower);
      EXPECT_EQ(9u, list->upper);
      EXPECT_EQ(uint32_t(-1), handle);
    } else {
      // A refused page must leave no partial list behind for the caller.
      EXPECT_EQ(nullptr, list);
    }
    FreeAttrList(list);
  }
}

// The eleven known bits are tried one at a time, since the mapping is no plain shift: 0x200 gives
// 0x8000 but 0x400 gives 0x4000. The last row sets every bit from 0x800 up and expects them all to
// be dropped.
TEST(AttributeFlagsTest, WireBitsMapToLocalBits) {
  struct Case {
    uint32_t wire, local;
  } cases[] = {{0x1, 0x40},     {0x2, 0x80},     {0x4, 0x1},       {0x8, 0x200},
               {0x10, 0x400},   {0x20, 0x100},   {0x40, 0x800},    {0x80, 0x1000},
               {0x100, 0x2000}, {0x200, 0x8000}, {0x400, 0x4000},  {0xFFFFF800, 0}};
  for (const Case& c : cases) EXPECT_EQ(c.local, WireToLocalAttrFlags(c.wire)) << c.wire;
  // Syntax 27 gives 146, which is 119 + 27, while 28 gives 119 itself.
  EXPECT_EQ(119, SyntaxMessage(28));
  EXPECT_EQ(146, SyntaxMessage(27));
}

}  // namespace
}  // namespace importtest

namespace importtest {
namespace {

// The special names take the local flags or syntax only when the local
// agent is newer than version 800.
TEST_F(AttributeImportTest, SpecialNamesKeepTheLocalSideAboveVersion800) {
  // The source stays empty because the records are handed straight to MarkAttrModifications.
  Start(
      [](ts::Store& s) {
        PlantAttribute(s, u"Surname", 0x40, kCI, 0, 0);
        PlantAttribute(s, u"NSCP:mgrpRFC822mailmember", 0, kCI, 0, 0);
      },
      [](ts::Store&) {});
  struct Case {
    unsigned int version;
    const char16_t* name;
    uint32_t flags, syntax;
    int status;
    // Despite its name, attrsMatch marks a difference. At version 800 Surname keeps its extra
    // 0x100 and gets kAttrFlags; at 801 its flags become the local 0x40 and nothing is marked.
    uint32_t mergedFlags, mergedSyntax, match;
  } cases[] = {
      {801, u"Surname", 0x40 | 0x100, kCI, 0, 0x40, kCI, 0},
      {800, u"Surname", 0x40 | 0x100, kCI, 0, 0x40 | 0x100, kCI, kAttrFlags},
      {801, u"NSCP:mgrpRFC822mailmember", 0, kInt, 0, 0, kCI, 0},
      {800, u"NSCP:mgrpRFC822mailmember", 0, kInt, kImportSyntaxConflict, 0, kInt, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.version) + " " +
                 std::string(c.name, c.name + std::char_traits<char16_t>::length(c.name)));
    ATTRCOMP rec{};
    std::memcpy(rec.name, c.name, 2 * (std::char_traits<char16_t>::length(c.name) + 1));
    rec.flags = c.flags;
    rec.syntax = c.syntax;
    // The same identifier as the planted attributes have, so that it adds no difference of its
    // own.
    rec.oid[0] = 0x06;
    rec.oid[1] = 2;
    rec.oid[2] = 0x2A;
    // The agent version is an argument, so both sides of the limit can be tried against one local
    // agent.
    EXPECT_EQ(c.status, MarkAttrModifications(c.version, &rec));
    EXPECT_EQ(c.mergedFlags, rec.flags);
    EXPECT_EQ(c.mergedSyntax, rec.syntax);
    EXPECT_EQ(c.match, rec.attrsMatch);
  }
}

}  // namespace
}  // namespace importtest
