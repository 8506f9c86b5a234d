// The built-in schema: the records the agent serves and the definitions a
// new set gets from them.
#include <gtest/gtest.h>

#include <filesystem>
#include <set>
#include <string>

#include "../builtin_schema.h"
#include "fixture.h"
#include "tree/codes.h"
#include "tree/oid.h"
#include "treestore/datadir.h"
#include "treestore/entries.h"
#include "treestore/schema.h"
#include "treestore/seed.h"
#include "treestore/status.h"
#include "treestore/types.h"

namespace treeagent::test {
namespace {

using treestore::AttributeDef;
using treestore::ClassDef;
using treestore::DataDir;
using treestore::kNoSuchEntry;
using treestore::kOk;
using treestore::kRuleContainment;
using treestore::kRuleCount;
using treestore::kRuleMandatory;
using treestore::kRuleOptional;
using treestore::kRuleSuper;
using treestore::kSfClass;
using treestore::kSfContainer;
using treestore::kSfNonRemovable;
using treestore::kSynBackLink;
using treestore::kSynCIString;
using treestore::kSynClassName;
using treestore::kSynDistName;
using treestore::kSynInteger;
using treestore::kSynNetAddress;
using treestore::kSynObjectACL;
using treestore::kSynOctetString;
using treestore::kSynPath;
using treestore::kSynReplicaPointer;
using treestore::kSynTimeStamp;
using treestore::Schema;
using treestore::Store;
using treestore::StoreOptions;

// Copies up to the first zero unit, so the input must be non-null and zero-terminated. The result
// can be compared directly with the u"" literals in the tests.
std::u16string Name(const uint16_t* units) {
  std::u16string s;
  for (size_t i = 0; units[i]; ++i) s += char16_t(units[i]);
  return s;
}

// Rule lists end at 0xFFFFFFFF, not at zero, so a zero inside a list would be kept as a number. A
// list holding just the terminator gives an empty vector.
std::vector<uint32_t> List(const uint32_t* p) {
  std::vector<uint32_t> out;
  for (; *p != 0xFFFFFFFFu; ++p) out.push_back(*p);
  return out;
}

using BuiltInRecordsTest = CiaTest;

// Asks for every number from 0 to 247 both as an attribute and as a class. The two kinds share one
// number range, so a number taken by both, or by neither from 7 on, fails.
TEST_F(BuiltInRecordsTest, EveryNicknameOfTheRangeIsExactlyOneRecord) {
  for (int n = 0; n < 248; ++n) {
    SCOPED_TRACE(n);
    const ATTRDEF* a = nullptr;
    const CLASSDEF* c = nullptr;
    int sa = cia_->staticAttrDef(0, n, &a);
    int sc = cia_->staticClassDef(0, n, &c);
    // Both lookups must refuse here. The continue keeps the checks below away from a and c, which
    // are still null for these numbers.
    if (n < 7) {  // the fixed entries of the schema partition, not definitions
      EXPECT_EQ(sa, DS_ERR_NO_SUCH_ENTRY);
      EXPECT_EQ(sc, DS_ERR_NO_SUCH_ENTRY);
      continue;
    }
    // Comparing the two results with != is an exclusive or: one lookup has to succeed and the
    // other has to fail. It is an ASSERT because the lines below read through the pointer of
    // whichever lookup succeeded.
    ASSERT_TRUE((sa == 0) != (sc == 0)) << sa << " " << sc;
    uint32_t nickname = sa == 0 ? a->nickname : c->nickname;
    const uint16_t* name = sa == 0 ? a->name : c->name;
    const char* oid = sa == 0 ? a->oid : c->oid;
    EXPECT_EQ(nickname, uint32_t(n));
    EXPECT_FALSE(Name(name).empty());
    // The text OID must be one the encoder accepts, since a set stores OIDs in encoded form. The
    // buffer is sized by DS_OID_SIZE.
    uint8_t encoded[DS_OID_SIZE];
    EXPECT_EQ(DSEncodeASN1oid(oid, encoded), 0) << oid;
  }
}

// Pins numbers to names, so renumbering a row in the built-in tables breaks this test even if the
// tables still agree with each other.
TEST_F(BuiltInRecordsTest, NicknamesKeepTheMeaningTheToolsGiveThem) {
  struct Case {
    int nickname;
    bool isClass;
    const char16_t* name;
    uint32_t syntax;  // attributes only
  } cases[] = {
      {8, false, u"ACL", kSynObjectACL},
      {12, false, u"Back Link", kSynBackLink},
      {39, false, u"Synchronized Up To", kSynTimeStamp},
      {61, false, u"Network Address", kSynNetAddress},
      {64, false, u"Object Class", kSynClassName},
      {88, false, u"Private Key", kSynOctetString},
      {90, false, u"Public Key", kSynOctetString},
      {94, false, u"Replica", kSynReplicaPointer},
      {104, false, u"Status", kSynInteger},
      {147, false, u"Obituary", kSynOctetString},
      {148, false, u"Reference", kSynDistName},
      {176, false, u"DS Revision", kSynInteger},
      {178, false, u"Equivalent To Me", kSynDistName},
      {194, false, u"GUID", kSynOctetString},
      {205, false, u"federationControl", kSynPath},
      {212, false, u"creatorsName", kSynCIString},
      {232, false, u"Persistent Data", kSynOctetString},
      {238, false, u"Root Reference", kSynDistName},
      {130, true, u"YCP Server", 0},
      {135, true, u"Partition", 0},
      {143, true, u"Top", 0},
      {144, true, u"Unknown", 0},
      {200, true, u"Domain", 0},
      {209, true, u"federationBoundary", 0},
  };
  // Class rows carry 0 as syntax, and that 0 is not compared. An attribute row has to match in
  // both name and syntax.
  for (const Case& k : cases) {
    SCOPED_TRACE(k.nickname);
    if (k.isClass) {
      const CLASSDEF* c;
      ASSERT_EQ(cia_->staticClassDef(0, k.nickname, &c), 0);
      EXPECT_EQ(Name(c->name), k.name);
    } else {
      const ATTRDEF* a;
      ASSERT_EQ(cia_->staticAttrDef(0, k.nickname, &a), 0);
      EXPECT_EQ(Name(a->name), k.name);
      EXPECT_EQ(a->syntax, k.syntax);
    }
  }
  // The federation rows are those the schema tool adds to older agents.
  const ATTRDEF* fed;
  // Here the flags and the OID are compared as exact values, so a change to either in the row for
  // 208 shows up at once.
  ASSERT_EQ(cia_->staticAttrDef(0, 208, &fed), 0);
  EXPECT_EQ(fed->flags, 0x800A40u);
  EXPECT_STREQ(fed->oid, "2.16.840.1.187001.1.141.4.1");
}

TEST_F(BuiltInRecordsTest, PrintManagerClassRequiresTheDatabaseVolumeName) {
  const CLASSDEF* qelp = nullptr;
  // Starting from -1 makes nickname 0 the lowest candidate. Each round passes the nickname just
  // found as prev, and the first non-zero status ends the walk.
  for (int prev = -1;;) {
    const CLASSDEF* c;
    if (cia_->nextStaticClassDef(0, prev, &c) != 0) break;
    // The pointer is used after further calls to nextStaticClassDef, so the test relies on a
    // returned record staying in place while the walk goes on.
    if (Name(c->name) == u"QELP Manager") qelp = c;
    prev = int(c->nickname);
  }
  ASSERT_NE(qelp, nullptr);
  bool found = false;
  // The numbers in a built-in rule list are nicknames, not IDs of a set, which is why they can go
  // straight back into staticAttrDef. A mandatory number that does not name an attribute stops the
  // test.
  for (uint32_t n : List(qelp->rules[RULE_MANDATORY])) {
    const ATTRDEF* a;
    ASSERT_EQ(cia_->staticAttrDef(0, int(n), &a), 0);
    found = found || Name(a->name) == u"Database Volume Name";
  }
  EXPECT_TRUE(found);
}

// Reaches the records in two ways: by walking the nicknames, and by index from 248 on for rows
// without a nickname. Together they must give the reported count, so a row reachable by neither
// way, or by both, would show as a difference.
TEST_F(BuiltInRecordsTest, NextWalksRisingNicknamesAndIndexReachesThePlainRows) {
  for (bool classes : {false, true}) {
    SCOPED_TRACE(classes);
    int walked = 0, prev = -1;
    for (;;) {
      // Set only when the status is 0. The check of st below leaves the loop before an unset value
      // could be read.
      uint32_t nickname;
      int st;
      if (classes) {
        const CLASSDEF* c;
        st = cia_->nextStaticClassDef(0, prev, &c);
        if (st == 0) nickname = c->nickname;
      } else {
        const ATTRDEF* a;
        st = cia_->nextStaticAttrDef(0, prev, &a);
        if (st == 0) nickname = a->nickname;
      }
      if (st != 0) {
        EXPECT_EQ(st, DS_ERR_NO_SUCH_ENTRY);
        break;
      }
      // Strict growth means that no nickname is handed out twice. With the limit of 248 below, it
      // also keeps the plain rows out of the walk.
      EXPECT_GT(int(nickname), prev);
      EXPECT_LT(nickname, 248u);
      prev = int(nickname);
      ++walked;
    }
    int count = classes ? cia_->staticClassDefCount(0) : cia_->staticAttrDefCount(0);
    int plain = 0;
    // Index 248 is the first plain row, 249 the second, and so on. The loop stops at the first
    // index that is refused, so plain ends up as the number of such rows.
    for (;; ++plain) {
      const ATTRDEF* a;
      const CLASSDEF* c;
      int st = classes ? cia_->staticClassDef(0, 248 + plain, &c)
                       : cia_->staticAttrDef(0, 248 + plain, &a);
      if (st != 0) break;
      // 0xFFFFFFFF in the nickname field marks a row without a nickname. Only the pointer of the
      // kind being tested was filled, hence the choice by classes.
      EXPECT_EQ(classes ? c->nickname : a->nickname, 0xFFFFFFFFu);
    }
    EXPECT_EQ(walked + plain, count);
  }
  const ATTRDEF* a;
  // Nickname 64 exists with 0 as first argument, as the test above shows, so the refusal here
  // comes from the 1. The last check passes valid numbers and a null result pointer.
  EXPECT_EQ(cia_->staticAttrDef(1, 64, &a), DS_ERR_BAD_ARGUMENT);
  EXPECT_EQ(cia_->staticAttrDefCount(3), DS_ERR_BAD_ARGUMENT);
  EXPECT_EQ(cia_->nextStaticAttrDef(0, -1, nullptr), DS_ERR_BAD_ARGUMENT);
}

TEST_F(BuiltInRecordsTest, NicknamesOfReservedAttributesAnswerTheirReservedIDs) {
  // 61449 lies far outside the range 0 to 247 and still has an ID and, as checked last, a syntax.
  struct Case {
    int nickname;
    uint32_t id;
  } cases[] = {{232, 0xFF000008u}, {238, 0xFF000010u}, {61449, 0xFF00000Bu}};
  // No lock needed: the answer does not depend on the set.
  for (const Case& k : cases) EXPECT_EQ(cia_->nickNameToID(k.nickname), k.id) << k.nickname;
  EXPECT_EQ(cia_->nickNameSyntax(61449), uint32_t(kSynOctetString));
}

// ---- installation ---------------------------------------------------------------

class BuiltInInstallTest : public ::testing::Test {
 protected:
  // Leaves an empty, newly created set: nothing is seeded here, so a test that needs existing
  // definitions has to add them before the install.
  void SetUp() override {
    // mkdtemp replaces the X characters in place, so it needs a writable string. The changed
    // string is then the directory's real name.
    std::string tmpl = (std::filesystem::temp_directory_path() / "builtin-XXXXXX").string();
    ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
    root_ = tmpl;
    ASSERT_EQ(DataDir::open(root_ + "/data", true, &dir_), kOk);
    StoreOptions o;
    o.create = true;
    ASSERT_EQ(Store::open(*dir_, "", o, &store_), kOk);
  }
  // The store was opened on the data directory and is therefore released first. The files are
  // removed last, and the error_code form keeps a failed removal from throwing.
  void TearDown() override {
    store_.reset();
    dir_.reset();
    std::error_code ec;
    std::filesystem::remove_all(root_, ec);
  }
  // Turns a nickname into the ID this set gave the definition, for comparison with stored rules. A
  // failed lookup is recorded with EXPECT, because ASSERT cannot be used in a function that
  // returns a value, so the test runs on after it.
  uint32_t Nick(int n) {
    uint32_t id = 0;
    EXPECT_EQ(Schema(*store_).findByNickname(n, &id), kOk) << n;
    return id;
  }
  std::string root_;
  // Declared before store_, so that it is also destroyed after it if the members go without
  // TearDown.
  std::unique_ptr<DataDir> dir_;
  std::unique_ptr<Store> store_;
};

TEST_F(BuiltInInstallTest, NewSetGetsEveryRowOnceAsTheLoadersWriteIt) {
  // Starts at -1, so a count that was not written cannot pass for a real one, not even for 0.
  int added = -1;
  ASSERT_EQ(InstallBuiltInSchema(*store_, &added), kOk);
  // The set was empty, so every row of both tables counts as added.
  EXPECT_EQ(added, int(BuiltInAttributes().size() + BuiltInClasses().size()));
  Schema schema(*store_);
  // Nick is called for its own check; the returned ID is not needed. The range starts at 7 because
  // the numbers below it are no definitions.
  for (int n = 7; n < 248; ++n) Nick(n);

  // Looks rows up by name, since a row without a nickname could not be found through Nick. The
  // first argument of findByName is false for attributes and true for classes.
  for (const BuiltInAttribute& row : BuiltInAttributes()) {
    uint32_t id;
    ASSERT_EQ(schema.findByName(false, row.name, &id), kOk);
    AttributeDef d;
    ASSERT_EQ(schema.readAttribute(id, &d), kOk);
    // Full equality is right here because the install itself created the definition. The alignment
    // test below compares only the table's own bits.
    EXPECT_EQ(d.flags, LoadedAttributeFlags(row));
    EXPECT_NE(d.flags & kSfNonRemovable, 0u);
    uint32_t lower, upper;
    BuiltInBounds(row, &lower, &upper);
    EXPECT_EQ(d.lower, lower);
    EXPECT_EQ(d.upper, upper);
    char text[80];
    // The set holds the OID encoded, so it is turned back into text before it is compared with the
    // row.
    ASSERT_EQ(DSDecodeASN1oid(d.oid.data(), text, sizeof text), 0);
    EXPECT_STREQ(text, row.oid);
  }
  // Rules hold the set's IDs, self-containment included.
  ClassDef top, ou;
  ASSERT_EQ(schema.readClass(Nick(143), &top), kOk);
  // The vectors are compared in order, so the rules must keep the order of the table as well as
  // its members.
  EXPECT_EQ(top.rules[kRuleMandatory], std::vector<uint32_t>{Nick(64)});
  EXPECT_EQ(top.rules[kRuleOptional],
            (std::vector<uint32_t>{Nick(245), Nick(148), Nick(8), Nick(36)}));
  EXPECT_EQ(top.flags, uint32_t(kSfNonRemovable | kSfClass));
  ASSERT_EQ(schema.readClass(Nick(134), &ou), kOk);
  // Class 134 names itself as a container, so its own ID has to appear in its rules, next to that
  // of 131.
  EXPECT_EQ(ou.rules[kRuleContainment], (std::vector<uint32_t>{Nick(131), Nick(134)}));
  EXPECT_EQ(ou.rules[kRuleSuper], std::vector<uint32_t>{Nick(143)});

  // Running the install again on a complete set must find each row present and add none.
  ASSERT_EQ(InstallBuiltInSchema(*store_, &added), kOk);
  EXPECT_EQ(added, 0);
}

TEST_F(BuiltInInstallTest, SameNamedDefinitionWithoutNicknameTakesTheRowsOne) {
  Schema schema(*store_);
  // Has the name and syntax of the built-in row for nickname 64 but no nickname of its own. The
  // install should adopt this definition instead of making a second one.
  AttributeDef mine;
  mine.name = u"Object Class";
  mine.syntax = kSynClassName;
  ASSERT_EQ(schema.createAttribute(&mine), kOk);
  // A user definition holding a built-in nickname under another name keeps it.
  AttributeDef other;
  other.name = u"Site Colour";
  other.syntax = kSynCIString;
  // 90 is the nickname of the built-in "Public Key", used here by a definition with another name.
  other.nickname = 90;
  ASSERT_EQ(schema.createAttribute(&other), kOk);

  int added = 0;
  ASSERT_EQ(InstallBuiltInSchema(*store_, &added), kOk);
  // The adopted definition keeps its ID and gains the nickname, so references to that ID stay
  // good.
  EXPECT_EQ(Nick(64), mine.id);
  EXPECT_EQ(Nick(90), other.id);
  uint32_t id;
  EXPECT_EQ(schema.findByName(false, u"Public Key", &id), kNoSuchEntry);
  // Two rows are not counted: "Object Class" was adopted, and "Public Key" was left out because
  // its nickname was taken.
  EXPECT_EQ(added, int(BuiltInAttributes().size() + BuiltInClasses().size()) - 2);
}

// A set seeded with the store's base schema before the install, and a
// built-in definition planted with wrong fields, take the table's fields;
// user definitions (no nickname, or a built-in nickname under another name)
// keep theirs, and a second install changes nothing.
TEST_F(BuiltInInstallTest, InstallAlignsBuiltInsTheSetHadAndLeavesUserOnes) {
  ASSERT_EQ(SeedSchema(*store_), kOk);
  Schema schema(*store_);
  // The bounds 5 and 0 differ from the 0 and 0xFFFFFFFF expected after the install, so a field
  // that was not aligned would be noticed.
  AttributeDef grace;  // nickname 37, every field wrong
  grace.name = u"Login Grace Limit";
  grace.nickname = 37;
  grace.syntax = kSynOctetString;
  grace.lower = 5;
  grace.upper = 0;
  ASSERT_EQ(schema.createAttribute(&grace), kOk);
  AttributeDef colour;  // a user definition holding a built-in nickname
  colour.name = u"Site Colour";
  colour.nickname = 7;
  colour.syntax = kSynCIString;
  ASSERT_EQ(schema.createAttribute(&colour), kOk);
  ClassDef site;  // a user class without nickname
  site.name = u"Site";
  site.flags = kSfContainer;
  uint32_t org = 0;
  // Rules in a set hold IDs, so the ID of the seeded "Organization" must be known before the class
  // that refers to it is created.
  ASSERT_EQ(schema.findByName(true, u"Organization", &org), kOk);
  site.rules[kRuleContainment] = {org};
  ASSERT_EQ(schema.createClass(&site), kOk);
  uint32_t plainId = 0;  // a stand-in row without nickname, seeded with bound 0
  ASSERT_EQ(schema.findByName(false, u"Member", &plainId), kOk);
  AttributeDef plainBefore;
  ASSERT_EQ(schema.readAttribute(plainId, &plainBefore), kOk);
  // Makes sure the seeded bound is really 0. Otherwise the later comparison could pass without
  // showing that the row was left alone.
  ASSERT_EQ(plainBefore.upper, 0u);

  ASSERT_EQ(InstallBuiltInSchema(*store_), kOk);

  for (int nickname : {37, 64, 94}) {
    SCOPED_TRACE(nickname);
    const BuiltInAttribute& row = *BuiltInAttributeOf(nickname);
    AttributeDef d;
    ASSERT_EQ(schema.readAttribute(Nick(nickname), &d), kOk);
    EXPECT_EQ(d.syntax, row.syntax);
    // Masks with the table's flags: every bit of the table must be set, while further bits in the
    // set are accepted.
    EXPECT_EQ(d.flags & LoadedAttributeFlags(row), LoadedAttributeFlags(row));
    EXPECT_EQ(d.lower, 0u);
    EXPECT_EQ(d.upper, 0xFFFFFFFFu);
    char text[80];
    ASSERT_EQ(DSDecodeASN1oid(d.oid.data(), text, sizeof text), 0);
    EXPECT_STREQ(text, row.oid);
  }
  // Seeded classes lacked the non-removable flag.
  for (int nickname : {131, 134, 143}) {
    SCOPED_TRACE(nickname);
    const BuiltInClass& row = *BuiltInClassOf(nickname);
    ClassDef d;
    ASSERT_EQ(schema.readClass(Nick(nickname), &d), kOk);
    EXPECT_EQ(d.flags & LoadedClassFlags(row), LoadedClassFlags(row));
    for (int r = 0; r < kRuleCount; ++r) {
      std::vector<uint32_t> builtIn;
      // The table lists nicknames and the set lists IDs, so each number is translated before the
      // lists are compared.
      for (const uint32_t* p = row.rules[r]; *p != 0xFFFFFFFFu; ++p) builtIn.push_back(Nick(int(*p)));
      // Must come before std::equal, which reads as many elements from the second list as the
      // first one has. The table's list has to be a prefix: for {a, b}, a stored {a, b, c} passes
      // and {a, c, b} fails.
      ASSERT_GE(d.rules[size_t(r)].size(), builtIn.size()) << r;
      EXPECT_TRUE(std::equal(builtIn.begin(), builtIn.end(), d.rules[size_t(r)].begin())) << r;
    }
  }
  // The organisation's seeded optional attributes stay after the table's.
  ClassDef orgDef;
  ASSERT_EQ(schema.readClass(org, &orgDef), kOk);
  uint32_t roles = 0;
  ASSERT_EQ(schema.findByName(false, u"rbsAssignedRoles", &roles), kOk);
  EXPECT_NE(std::find(orgDef.rules[kRuleOptional].begin(), orgDef.rules[kRuleOptional].end(), roles),
            orgDef.rules[kRuleOptional].end());

  // User definitions and rows without a nickname are as they were.
  AttributeDef colourAfter, plainAfter;
  ClassDef siteAfter;
  // Reads by ID, so a renamed definition would still be found and then fail the comparison.
  // Comparing the encoded forms covers every field that gets stored, not just a chosen few.
  ASSERT_EQ(schema.readAttribute(colour.id, &colourAfter), kOk);
  ASSERT_EQ(schema.readAttribute(plainId, &plainAfter), kOk);
  ASSERT_EQ(schema.readClass(site.id, &siteAfter), kOk);
  EXPECT_EQ(EncodeAttributeDef(colourAfter), EncodeAttributeDef(colour));
  EXPECT_EQ(EncodeAttributeDef(plainAfter), EncodeAttributeDef(plainBefore));
  EXPECT_EQ(EncodeClassDef(siteAfter), EncodeClassDef(site));

  // Aligned once, the set stays as it is.
  uint64_t changes = store_->changeCount();
  int added = -1;
  ASSERT_EQ(InstallBuiltInSchema(*store_, &added), kOk);
  EXPECT_EQ(added, 0);
  EXPECT_EQ(store_->changeCount(), changes);
}

}  // namespace
}  // namespace treeagent::test
