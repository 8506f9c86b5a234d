// The schema comparison: the rules of equality on definitions built here,
// and the whole comparison of T0 (A) and T1 (E) of the sample network over
// the directory protocol.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "agentaccess/discipline.h"
#include "agentaccess/schema.h"
#include "dirclient/servers.h"
#include "fixture.h"
#include "globals.h"
#include "mergestate.h"
#include "resources.h"
#include "schema_compare.h"
#include "tree/codes.h"
#include "tree/dsutil.h"
#include "tree/oid.h"
#include "tree/protocol.h"
#include "tree/tkc.h"
#include "tree/unitext.h"

namespace grafttest {
namespace {

using graftkit::WireSchema;

// One access template of a class as a test writes it. Make copies both names into the record's
// WireTemplate, so nothing in the record points back here.
struct Template {
  std::u16string entry;
  std::u16string attribute;
  uint32_t privileges;
};

// A definition as a test gives it: a class when syntax is kClassSyntax.
struct Def {
  std::u16string name;
  uint32_t flags = 0;
  // The default makes a Def with just a name and flags a class; an attribute has to give its own
  // syntax, such as kAttr.
  uint32_t syntax = graftkit::kClassSyntax;
  // Indexed like WireSchema's rules: 0 holds the superclasses, 1 the containment, 4 the optional
  // attributes. A list left out stays empty.
  std::vector<std::u16string> rules[graftkit::kRuleLists] = {};
  std::vector<Template> templates = {};
  // Two definitions that don't mention an identifier share this one, so the identifier is a
  // difference only where a case sets it.
  uint8_t identifier = 1;
  uint32_t lower = 0;
  uint32_t upper = 0;
};

// The pointer is borrowed from the string. With a literal as argument the string is a temporary
// that lives until the end of the full expression, so the result may be passed to a call but not
// stored.
const uint16_t* U(const std::u16string& text) {
  return reinterpret_cast<const uint16_t*>(text.c_str());
}

// Cuts each 16-bit unit to a char, which suits the ASCII names used here. A null pointer gives an
// empty string.
std::string Narrow(const uint16_t* text) {
  std::string out;
  for (; text != nullptr && *text != 0; ++text) out += static_cast<char>(*text);
  return out;
}

// Tracked memory, as the reads make it.
WireSchema* Make(const Def& def) {
  void* block = nullptr;
  // EXPECT rather than ASSERT, because gtest's ASSERT macros can't be used in a function that
  // returns a value.
  EXPECT_EQ(graftkit::LocalAlloc(&block, sizeof(WireSchema), GRF_TAG(90)), 0);
  auto* record = static_cast<WireSchema*>(block);
  DSunicpy(record->name, U(def.name));
  record->flags = def.flags;
  record->syntax = def.syntax;
  record->lower = def.lower;
  record->upper = def.upper;
  // Only the first byte differs between test definitions.
  record->identifier[0] = def.identifier;
  for (int r = 0; r < graftkit::kRuleLists; ++r) {
    graftkit::WireRule& rule = record->rules[r];
    // Nothing is set for an empty list, nor is the record's next pointer set here. Make relies on
    // LocalAlloc handing out zeroed memory for these, and for the counts that are incremented
    // below.
    if (def.rules[r].empty()) continue;
    EXPECT_EQ(graftkit::LocalAlloc(&block, def.rules[r].size() * sizeof(uint16_t*), GRF_TAG(90)),
              0);
    rule.names = static_cast<uint16_t**>(block);
    for (const std::u16string& name : def.rules[r]) {
      // A duplicate for each name gives the record its own strings, so that the comparison can
      // drop a single entry and the list can be freed without touching the Def.
      rule.names[rule.count++] = graftkit::unidup(U(name));
    }
  }
  if (!def.templates.empty()) {
    EXPECT_EQ(graftkit::LocalAlloc(&block, def.templates.size() * sizeof(graftkit::WireTemplate),
                                   GRF_TAG(90)),
              0);
    record->templates.entries = static_cast<graftkit::WireTemplate*>(block);
    for (const Template& t : def.templates) {
      record->templates.entries[record->templates.count++] = {
          graftkit::unidup(U(t.entry)), graftkit::unidup(U(t.attribute)), t.privileges};
    }
  }
  return record;
}

// A list in the given order (the reads link newest first; order does not
// matter to the comparison).
WireSchema* List(const std::vector<Def>& defs) {
  WireSchema* head = nullptr;
  // Walking backwards and linking at the head keeps the given order: for {A, B}, B is linked first
  // and A is then put in front of it.
  for (auto it = defs.rbegin(); it != defs.rend(); ++it) {
    WireSchema* record = Make(*it);
    record->next = head;
    head = record;
  }
  return head;
}

// The names left, each with what is left of its rule lists and templates.
std::vector<std::string> Left(const WireSchema* list) {
  // A class left with one optional attribute reads "Cls 4:Phone": the name, then the rule list's
  // index and the entry. A template shows as " t:" and its entry name alone, so two that differ in
  // privileges look the same here.
  std::vector<std::string> out;
  for (; list != nullptr; list = list->next) {
    std::string line = Narrow(list->name);
    for (int r = 0; r < graftkit::kRuleLists; ++r) {
      for (int i = 0; i < list->rules[r].count; ++i) {
        line += " " + std::to_string(r) + ":" + Narrow(list->rules[r].names[i]);
      }
    }
    for (int i = 0; i < list->templates.count; ++i) {
      line += " t:" + Narrow(list->templates.entries[i].entryName);
    }
    out.push_back(line);
  }
  return out;
}

using NameList = std::vector<std::string>;
constexpr uint32_t kAttr = 27;  // an attribute's syntax

using SchemaRules = ChannelTest;

// Each case builds two lists, removes what is equal and compares the remains on both sides. Class
// flags 0x1 and 0x1 | 0x11C differ only in uncounted bits, so both lists end empty, while an added
// 0x2 keeps the class on both sides. Within a class that stays, equal entries still go: {Mail,
// Phone} against {Fax, mail} leaves Phone and Fax, because Mail matches mail whatever the case or
// position.
TEST_F(SchemaRules, EqualDefinitionsGoAndDifferencesStay) {
  const std::u16string aux = u"Auxiliary Class Flag";
  struct Case {
    // Printed with a failed expectation, to tell which row it came from.
    const char* what;
    std::vector<Def> source, target;
    // Written in the form Left produces, in list order. An empty list means that no definition
    // remains on that side.
    NameList sourceLeft, targetLeft;
  } cases[] = {
      {"class bits that never count",
       {{u"Cls", 0x1}}, {{u"Cls", 0x1 | 0x11C}}, {}, {}},
      {"attribute bits that never count",
       {{u"Att", 0x1, kAttr}}, {{u"Att", 0x1 | 0x3F93C, kAttr}}, {}, {}},
      {"a class bit that counts",
       {{u"Cls", 0x1}}, {{u"Cls", 0x1 | 0x2}}, {"Cls"}, {"Cls"}},
      {"an attribute bit that counts",
       {{u"Att", 0x1, kAttr}}, {{u"Att", 0x0, kAttr}}, {"Att"}, {"Att"}},
      {"exception rows' bits, the names case-blind",
       {{u"Surname", 0x1, kAttr}, {u"timezone", 0x40, kAttr}, {u"Tree Root", 0x2},
        {u"Permanent Config Parms", 0x441 | 0x2, kAttr}},
       {{u"Surname", 0x0, kAttr}, {u"Timezone", 0x0, kAttr}, {u"Tree Root", 0x0},
        {u"Permanent Config Parms", 0x0, kAttr}},
       {"Permanent Config Parms"}, {"Permanent Config Parms"}},
      {"a row's bits for another name",
       {{u"Revision", 0x1, kAttr}}, {{u"Revision", 0x0, kAttr}}, {"Revision"}, {"Revision"}},
      {"containment exceptions on one side only",
       {{u"Cls", 0, graftkit::kClassSyntax, {{u"Top"}, {u"Tree Root", u"[Anything]", u"O"}}}},
       {{u"Cls", 0, graftkit::kClassSyntax, {{u"Top"}, {u"[Nothing]", u"o"}}}}, {}, {}},
      {"rule entries and names that differ in case",
       {{u"CLS", 0, graftkit::kClassSyntax, {{}, {}, {u"CN"}, {u"Ou"}, {u"mail", u"L"}}}},
       {{u"cls", 0, graftkit::kClassSyntax, {{}, {}, {u"cn"}, {u"OU"}, {u"l", u"MAIL"}}}}, {},
       {}},
      {"rule entries that differ stay, the equal ones go",
       {{u"Cls", 0, graftkit::kClassSyntax, {{u"Top"}, {}, {u"CN"}, {}, {u"Mail", u"Phone"}}}},
       {{u"Cls", 0, graftkit::kClassSyntax, {{u"Top"}, {}, {u"CN"}, {}, {u"Fax", u"mail"}}}},
       {"Cls 4:Phone"}, {"Cls 4:Fax"}},
      {"an auxiliary class on one tree only",
       {{u"Mix", 0, graftkit::kClassSyntax, {{u"Top"}, {}, {}, {}, {aux}}}},
       {{u"Mix", 0, graftkit::kClassSyntax, {{u"Top"}, {}, {}, {}, {}}}},
       {"Mix 4:Auxiliary Class Flag"}, {"Mix"}},
      {"templates: equal ones go, other privileges stay",
       {{u"Cls", 0, graftkit::kClassSyntax, {}, {{u"[Root]", u"CN", 2}, {u"[Self]", u"ACL", 4}}}},
       {{u"Cls", 0, graftkit::kClassSyntax, {}, {{u"[self]", u"acl", 4}, {u"[Root]", u"CN", 3}}}},
       {"Cls t:[Root]"}, {"Cls t:[Root]"}},
      {"identifier, syntax and bounds count",
       {{u"Oid", 0, kAttr, {}, {}, 1}, {u"Syn", 0, kAttr}, {u"Low", 0, kAttr, {}, {}, 1, 5},
        {u"Up", 0, kAttr, {}, {}, 1, 0, 9}},
       {{u"Oid", 0, kAttr, {}, {}, 2}, {u"Syn", 0, kAttr + 1}, {u"Low", 0, kAttr},
        {u"Up", 0, kAttr}},
       {"Oid", "Syn", "Low", "Up"}, {"Oid", "Syn", "Low", "Up"}},
      {"Partition and the pseudo classes are equal whenever both have them",
       {{u"Partition", 0x1}, {u"[Anything]", 0x1}}, {{u"partition", 0x2}, {u"[Anything]", 0x0}},
       {}, {}},
      {"definitions on one side only",
       {{u"Both", 0, kAttr}, {u"OnlySource", 0, kAttr}},
       {{u"OnlyTarget", 0, kAttr}, {u"Both", 0, kAttr}},
       {"OnlySource"}, {"OnlyTarget"}},
  };
  for (const Case& c : cases) {
    WireSchema* source = List(c.source);
    WireSchema* target = List(c.target);
    // What the reads do to every class.
    for (WireSchema* list : {source, target}) {
      for (WireSchema* r = list; r != nullptr; r = r->next) {
        // The syntax test keeps attributes out. It matters for the rows with an auxiliary class,
        // whose containment has to be gone before the lists are compared.
        if (r->syntax == graftkit::kClassSyntax) graftkit::CheckAuxClass(r);
      }
    }
    // The heads are passed by address because the first record of either list may be among those
    // removed.
    EXPECT_EQ(graftkit::RemoveWireSchemaDups(&source, &target), 0) << c.what;
    EXPECT_EQ(Left(source), c.sourceLeft) << c.what;
    EXPECT_EQ(Left(target), c.targetLeft) << c.what;
    // Whatever the comparison left is still owned here. In rows where everything was equal the
    // head is already null, and the call has to accept that.
    graftkit::FreeWireSchemaList(&source);
    graftkit::FreeWireSchemaList(&target);
    EXPECT_EQ(source, nullptr);
  }
}

// Checks the two clean-up steps on their own, then the removal of the pseudo classes.
TEST_F(SchemaRules, ReadClassesAreCleanedOfDuplicatesAndAuxiliaryContainment) {
  WireSchema* list = List({{u"Mix", 0, graftkit::kClassSyntax,
                            {{u"Top", u"top"}, {u"O", u"OU"}, {}, {u"CN", u"Cn", u"cn"},
                             {u"Auxiliary Class Flag", u"L"}}},
                           {u"Plain", 0, graftkit::kClassSyntax, {{}, {u"O", u"o", u"OU"}}}});
  // Both steps run on each record, in list order. Mix names the auxiliary flag and loses its
  // containment {O, OU}; Plain doesn't and keeps it, with O and o folded into one.
  for (WireSchema* r = list; r != nullptr; r = r->next) {
    graftkit::CheckAuxClass(r);
    graftkit::RemoveDuplicateRules(r);
  }
  // The first spelling of a duplicate survives: CN, Cn and cn leave CN, and Top, top leave Top.
  EXPECT_EQ(Left(list),
            (NameList{"Mix 0:Top 3:CN 4:Auxiliary Class Flag 4:L", "Plain 1:O 1:OU"}));
  EXPECT_EQ(list->rules[graftkit::kContainmentRule].names, nullptr);  // emptied: freed
  EXPECT_EQ(graftkit::CheckSchemaWithExceptions(list->next, 1, 0), 0);
  graftkit::FreeWireSchemaList(&list);

  // The pseudo names stand first and last, so the removal has to move the head as well as unlink a
  // later record. The second is in lower case and has an attribute's syntax, which shows that
  // neither case nor syntax matters.
  WireSchema* special = List({{u"[Nothing]"}, {u"Keep"}, {u"[anything]", 0, kAttr}});
  graftkit::RemoveSpeicalSchema(&special);
  EXPECT_EQ(Left(special), (NameList{"Keep"}));
  graftkit::FreeWireSchemaList(&special);
}

// The excused bits depend on the name. For Transitive Vector 0x440 against 0 counts as equal, but
// 0x441 doesn't, since bit 0x1 is left over. For Other even 0x40 is a difference, while 0x3F93C is
// not, because those attribute bits are not counted in the first place.
TEST_F(SchemaRules, AFlagsExceptionNeedsItsName) {
  struct Case {
    const char16_t* name;
    uint32_t a, b;
    // 1 when the two flag words count as equal for this name, 0 when they don't.
    int equal;
  } cases[] = {{u"Transitive Vector", 0x440, 0x0, 1}, {u"TRANSITIVE VECTOR", 0x400, 0x0, 1},
               {u"Transitive Vector", 0x441, 0x0, 0}, {u"Other", 0x40, 0x0, 0},
               {u"Other", 0x3F93C, 0x0, 1}};
  for (const Case& c : cases) {
    EXPECT_EQ(graftkit::CheckFlagsWithExceptions(reinterpret_cast<const uint16_t*>(c.name), c.a,
                                                 c.b, graftkit::kAttributeBitsNeverCounted,
                                                 graftkit::AttributeExceptions()),
              c.equal);
  }
}

// Both trees logged in: T0 on A (the source), T1 on E (the target).
class CompareTrees : public ChannelTest {
 protected:
  void SetUp() override {
    ChannelTest::SetUp();
    // The source context is a global of the program. It is kept here and put back in TearDown, so
    // that later tests find it as it was.
    saved_ = graftkit::SourceTreeContext;
    const std::u16string base = u"." TREE_SAMPLE_T0 ".";
    // The login goes into the global because CompareSchemas is given the target context alone and
    // finds the source there.
    ASSERT_EQ(TreeLoginContext(U(base), U(u"admin.Org"), toolharness::UnitPassword().c_str(),
                               &graftkit::SourceTreeContext, nullptr),
              0);
    // The port comes first, high byte before low: 0x21 * 256 + 0x4C = 8524. The four address bytes
    // follow.
    const unsigned char e[6] = {0x21, 0x4C, 127, 0, 0, 1};  // 127.0.0.1:8524
    ASSERT_EQ(TKCCreateContext(nullptr, &target_), 0);
    ASSERT_EQ(TKCConnectToAddress(target_, TKC_TRANSPORT_ANY, TKC_ADDRESS_TCP, 6, e), 0);
    // TKCLogin takes a context and a password but no name, so the context has to stand on the
    // user's entry before the login.
    ASSERT_EQ(TKCResolveName(target_, 0, U(u".admin.TOrg." TREE_SAMPLE_T1 ".")), 0);
    ASSERT_EQ(TKCLogin(target_, toolharness::UnitPassword().c_str()), 0);
    // Start from a known value; a comparison that finds a difference is expected to leave 1 here.
    graftkit::MergeThrottleStep = 0;
  }
  void TearDown() override {
    // A count of zero withdraws an answer that a test planned on E but never used up, which would
    // otherwise hit the next test's read.
    TreeServerAnswerNext(toolharness::UnitNetwork().e, TREE_VERB_READ_CLASS_DEFS, 0, 0);
    TKCFreeContext(target_);
    // Freed before the global is overwritten, since the handle of this test's login is kept
    // nowhere else.
    TKCFreeContext(graftkit::SourceTreeContext);
    graftkit::SourceTreeContext = saved_;
    ChannelTest::TearDown();
  }
  int32_t saved_ = -1;
  int32_t target_ = -1;
};

TEST_F(CompareTrees, EqualSchemasAnswerNoDifference) {
  // Neither of the two answers, so the 0 below must have been written by the comparison.
  int differ = -1;
  EXPECT_EQ(graftkit::CompareSchemas(&channel_, &differ, 0, target_), 0);
  EXPECT_EQ(differ, 0);
  EXPECT_EQ(Mail().Take(kClient), (Lines{M(51), M(91), M(92), M(446), "P:|0|9|1|Graftor"}));
}

// A class A's schema has and E's lacks, made through the agent with its
// own optional attributes and removed again: the class alone is more than a
// reply of 8 KiB holds (each attribute's name takes 70 bytes there).
class OneSided : public CompareTrees {
 protected:
  // Enough to pass the first reply size but not the doubled one: 130 * 70 = 9100 bytes, against
  // 8192 and 16384.
  static constexpr int kWideAttributes = 130;
  void SetUp() override {
    CompareTrees::SetUp();
    // One ID list per rule, in the order of the rule lists: superclass, containment, two lists
    // that take CN, and the optional attributes, which are filled in while they are created.
    uint32_t* rules[5] = {nullptr, nullptr, nullptr, nullptr, nullptr};
    ASSERT_EQ(SetLock(), 0);
    SchemaH top, organization, cn;
    // The first argument selects the kind of definition: true for the classes Top and
    // Organization, false for the attribute CN. The result is kept instead of asserted at once,
    // because a failed ASSERT would return with the lock still held.
    const bool named = top.use(true, U(u"Top")) == 0 &&
                       organization.use(true, U(u"Organization")) == 0 &&
                       cn.use(false, U(u"CN")) == 0;
    if (named) {
      AddIDToList(top.id(), &rules[0]);
      AddIDToList(organization.id(), &rules[1]);
      AddIDToList(cn.id(), &rules[2]);
      AddIDToList(cn.id(), &rules[3]);
    }
    ClrLock();
    ASSERT_TRUE(named);
    // Everything is created in one transaction. The first nonzero status leaves the lambda, and
    // Write then aborts the whole of it.
    const int written = Write([&] {
      for (int n = 0; n < kWideAttributes; ++n) {
        TIMESTAMP ts{};
        if (int st = mnlGetSchemaSyncTimeStamps(1, &ts)) return st;
        // Adding 100000000 and cutting the leading 1 pads with zeros: n = 7 gives "100000007" and
        // then "00000007". All names thus have 24 letters and 8 digits, 66 bytes in UTF-16 with
        // the terminator, and take equal room in a reply.
        std::string digits = std::to_string(100000000 + n).substr(1);  // 8 digits
        const std::u16string name =
            u"cmpWideOptionalAttribute" + std::u16string(digits.begin(), digits.end());
        // Tag 0x06, the length, then the content bytes. The last two carry n in groups of seven
        // bits, with the high bit marking that more follows: n = 129 becomes 0x81, 0x01. One byte
        // would not do for 130 distinct values.
        const uint8_t oid[DS_OID_SIZE] = {0x06, 4, 0x2A, 0x7F,
                                          static_cast<uint8_t>(0x80 | (n >> 7)),
                                          static_cast<uint8_t>(n & 0x7F)};
        unsigned int id = 0;
        int st = CreateAttributeDefinition(U(name), 5, 0, 9, 0, 0, oid, -1, &ts, &id);
        if (st != 0) return st;
        // TearDown removes the definitions by these IDs.
        attributes_.push_back(id);
        AddIDToList(id, &rules[4]);
      }
      TIMESTAMP ts{};
      if (int st = mnlGetSchemaSyncTimeStamps(1, &ts)) return st;
      // One content byte shorter than the attributes' identifiers, so it can't coincide with any
      // of them.
      const uint8_t oid[DS_OID_SIZE] = {0x06, 3, 0x2A, 0x7F, 0x11};
      return CreateClassDefinition(U(u"cmpWide"), 5, 0, rules, nullptr, oid, -1, &ts, &id_);
    });
    // Freed before the status is asserted, so a failed write doesn't leak the lists.
    for (uint32_t* list : rules) DMFree(list);
    ASSERT_EQ(written, 0);
  }
  void TearDown() override {
    // The class first: it names the attributes.
    if (id_ != 0) attributes_.insert(attributes_.begin(), id_);
    // EXPECT lets the base TearDown run even when the removal fails. A failure part way aborts the
    // transaction, so no definition is removed then.
    EXPECT_EQ(Write([&] {
                for (unsigned int id : attributes_) {
                  TIMESTAMP ts{};
                  unsigned int out = 0;
                  if (int st = mnlGetSchemaSyncTimeStamps(1, &ts)) return st;
                  if (int st = RemoveSchemaDefinition(id, &out, &ts)) return st;
                }
                return 0;
              }),
              0);
    CompareTrees::TearDown();
  }
  // Runs the change under the exclusive lock and inside a schema transaction, which is committed
  // when the change returns 0 and aborted otherwise. The change must report errors by its return
  // value; one that only records a gtest failure would still be committed.
  template <class Change>
  static int Write(Change change) {
    int st = SetLockExclusive();
    if (st != 0) return st;
    st = SchemaH::beginTransaction();
    if (st == 0) st = change();
    if (st == 0) {
      st = SchemaH::endTransaction();
    } else {
      SchemaH::abortTransaction();
      AbortTransaction();
    }
    // Released on success and failure alike. Its own status is returned only when all before it
    // went well, so the first error is the one reported.
    const int cleared = ClrLock();
    return st != 0 ? st : cleared;
  }
  unsigned int id_ = 0;
  std::vector<unsigned int> attributes_;
};

// With the wide class on A alone, the comparison itself succeeds with 0; the difference is told
// through the out parameter and the messages to the client.
TEST_F(OneSided, ADefinitionOnOneTreeOnlyIsADifference) {
  const int32_t a = toolharness::UnitNetwork().a;
  ASSERT_EQ(TreeServerClearLog(a), 0);
  int differ = -1;
  EXPECT_EQ(graftkit::CompareSchemas(&channel_, &differ, 0, target_), 0);
  EXPECT_EQ(differ, 1);
  // The difference ends the exchange: nothing follows the end.
  EXPECT_EQ(Mail().WaitForEnd(kClient),
            (Lines{M(51), M(91), M(92), M(446), M(247), M(747), "S:-1: END"}));
  // SetUp set it to 0, so this value comes from the comparison just made.
  EXPECT_EQ(graftkit::MergeThrottleStep, 1);
}

TEST_F(OneSided, AClassLargerThanTheRoomIsReadAgainInTwiceTheRoom) {
  const int32_t a = toolharness::UnitNetwork().a;
  ASSERT_EQ(TreeServerClearLog(a), 0);
  WireSchema* classes = nullptr;
  ASSERT_EQ(graftkit::BuildClassList(graftkit::SourceTreeContext, &classes), 0);
  // A's first portions in 8 KiB, the refusal at the wide class, then the
  // whole read again in 16 KiB: more than one read of verb 15.
  TreeServerLogItem items[256];
  uint32_t count = 0;
  ASSERT_EQ(TreeServerGetLog(a, 0, 256, items, &count), 0);
  int reads = 0;
  // The comparison yields 0 or 1, so the sum counts the reads of class definitions among all
  // logged requests.
  for (uint32_t i = 0; i < count; ++i) reads += items[i].verb == TREE_VERB_READ_CLASS_DEFS;
  // At least one portion, the refused read and the read in the larger room.
  EXPECT_GE(reads, 3);
  int seen = 0;
  for (const WireSchema* r = classes; r != nullptr; r = r->next) {
    if (Narrow(r->name) != "cmpWide") continue;
    ++seen;
    EXPECT_EQ(r->rules[graftkit::kOptionalRule].count, kWideAttributes);
  }
  // Exactly one: starting over must not leave the class in the list twice.
  EXPECT_EQ(seen, 1);
  graftkit::FreeWireSchemaList(&classes);
}

TEST_F(CompareTrees, AReadErrorIsTheResultAndNothingIsKept) {
  int differ = -1;
  // One planned error for E's next read of class definitions, so it is the target's side that
  // fails.
  TreeServerAnswerNext(toolharness::UnitNetwork().e, TREE_VERB_READ_CLASS_DEFS,
                       DS_ERR_BAD_REPLY, 1);
  EXPECT_EQ(graftkit::CompareSchemas(&channel_, &differ, 0, target_), DS_ERR_BAD_REPLY);
  // Set to 0 although it began as -1: a failed read is reported by the return value, not as a
  // difference.
  EXPECT_EQ(differ, 0);
  // Message 446, which the successful comparison sends, is absent: the failure comes before that
  // point. The closing progress line is sent all the same.
  EXPECT_EQ(Mail().Take(kClient), (Lines{M(51), M(91), M(92), "P:|0|9|1|Graftor"}));
}

}  // namespace
}  // namespace grafttest
