// The interface slots on names, values and this server's replicas: each
// group is a table of calls with the code and the effect in the store the
// callers rely on; refused calls leave the store as it was.
#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <tuple>
#include <vector>

#include "fixture.h"
#include "tree/agent.h"
#include "tree/codes.h"
#include "tree/dsutil.h"
#include "tree/wire.h"

namespace treeagent::test {
namespace {

constexpr int kIllegalName = -610, kIllegalContainment = -611, kSyntaxInvalidInName = -623,
              kBadNaming = -646, kNoSuchClass = -604, kSyntaxViolation = -613,
              kNoSuchAttribute = -603, kValueData = -731, kNoSuchPartition = -605;

// Makes the terminated 16-bit text the slots take; W(u"CN") has 3 units, the last one 0. The slots
// get a bare pointer into the vector, so keep the result in a variable for as long as that pointer
// is used.
std::vector<unsigned short> W(const std::u16string& s) {
  std::vector<unsigned short> out(s.begin(), s.end());
  out.push_back(0);
  return out;
}

// Lays the words out low byte first, four bytes each, as stored values hold them: Words({0x0201})
// gives 01 02 00 00.
std::vector<uint8_t> Words(std::initializer_list<uint32_t> words) {
  std::vector<uint8_t> out;
  for (uint32_t w : words)
    for (int i = 0; i < 4; ++i) out.push_back(uint8_t(w >> (8 * i)));
  return out;
}

// One value as the store holds it: attribute, flags, data.
using Held = std::tuple<uint32_t, uint32_t, std::vector<uint8_t>>;

// Adds a small schema to the base fixture's entries, made through the same definition slots that
// callers use. The tests compare against the IDs returned here, so the classes and attributes are
// fixed before a test body starts.
class SlotsTest : public CiaTest {
 protected:
  // The base SetUp must come first, since the following lines already use the interface table. The
  // definitions are made under one exclusive hold and one transaction, and in dependency order: a
  // class's rule lists carry IDs that earlier calls returned. The lock is released at the end, so
  // a test body starts unlocked.
  void SetUp() override {
    CiaTest::SetUp();
    Exclusive();
    ASSERT_EQ(cia_->beginTransaction(), 0);
    cn_ = Attr(u"CN", 3);
    ou_ = Attr(u"OU", 3);
    // Syntax 8, an integer, cannot name an entry, while syntax 3 can. Counter gets this attribute
    // as its naming rule so that the naming tests can tell a wrong attribute (kBadNaming) from a
    // wrong syntax (kSyntaxInvalidInName).
    count_ = Attr(u"Count", 8);
    top_class_ = Class(u"Top", {}, {}, {});
    orgUnit_ = Class(u"Organizational Unit", {top_class_}, {}, {ou_});
    // A class that may contain itself is given its own ID afterwards.
    person_ = Class(u"Person", {top_class_}, {orgUnit_}, {cn_});
    // Manager and Sub Unit are given no containment or naming of their own; what the tests find
    // for them must come from Person and Organizational Unit.
    manager_ = Class(u"Manager", {person_}, {}, {});
    subUnit_ = Class(u"Sub Unit", {orgUnit_}, {}, {});
    counter_ = Class(u"Counter", {top_class_}, {orgUnit_}, {count_});
    unknown_ = Class(u"Unknown", {top_class_}, {}, {}, 144);
    ASSERT_EQ(cia_->endTransaction(), 0);
    Unlock();
  }

  // Returns the new attribute's ID. Callers hold the exclusive lock with a transaction open. A
  // failed creation is recorded by EXPECT_EQ and the test goes on with whatever ID came back, 0 if
  // the slot set none.
  unsigned Attr(const std::u16string& name, unsigned syntax, int nickname = -1) {
    unsigned id = 0;
    auto n = W(name);
    EXPECT_EQ(cia_->createAttributeDefinition(n.data(), 0, 0, syntax, 0, 0, nullptr, nickname,
                                              nullptr, &id),
              0);
    return id;
  }

  // Takes the lists by value because it appends to them. The calling rules are those of Attr:
  // exclusive lock held and a transaction open.
  unsigned Class(const std::u16string& name, std::vector<unsigned> super,
                 std::vector<unsigned> containment, std::vector<unsigned> naming,
                 int nickname = -1) {
    // 0xFFFFFFFF ends a rule list, so an empty rule is passed as a list holding just that mark,
    // not as a null pointer.
    super.push_back(0xFFFFFFFF);
    containment.push_back(0xFFFFFFFF);
    naming.push_back(0xFFFFFFFF);
    // The pointers are taken after the end marks are appended, because push_back may move a
    // vector's storage. The places are fixed: superclasses, containment, naming, then two lists
    // left null.
    unsigned* rules[5] = {super.data(), containment.data(), naming.data(), nullptr, nullptr};
    unsigned id = 0;
    auto n = W(name);
    EXPECT_EQ(cia_->createClassDefinition(n.data(), 0, 0xC, rules, nullptr, nullptr, nickname,
                                          nullptr, &id),
              0);
    return id;
  }

  // Every value of an entry, in store order (a shared hold is taken).
  std::vector<Held> All(uint32_t id) {
    std::vector<Held> out;
    // The hold is taken and released in here, which is why the tests call this after their own
    // Unlock.
    Shared();
    Rec e, v;
    EXPECT_EQ(entry().use(&e, id), 0);
    int st = entry().getAttribute(&e, &v);
    while (st == 0) {
      std::vector<uint8_t> d(value().size(&v));
      unsigned long got = 0;
      EXPECT_EQ(value().getData(&v, d.size(), &got, d.data()), 0);
      out.emplace_back(value().attrID(&v), value().flags(&v), d);
      // next stays within the values of one attribute. When it fails, the walk moves to the next
      // attribute, and the loop ends when that fails too.
      st = value().next(&v);
      if (st) st = entry().nextAttribute(&e, &v);
    }
    value().free(&v);
    entry().free(&e);
    Unlock();
    return out;
  }

  unsigned cn_ = 0, ou_ = 0, count_ = 0;
  unsigned top_class_ = 0, orgUnit_ = 0, person_ = 0, manager_ = 0, subUnit_ = 0, counter_ = 0,
           unknown_ = 0;
};

// The parent's superclasses are searched upwards. Person lists Organizational Unit, so Sub Unit,
// derived from it, is accepted as a parent, but Top, which Organizational Unit derives from, is
// not.
TEST_F(SlotsTest, ContainmentFollowsSuperclassesOfBothSides) {
  struct Case {
    const char* what;
    unsigned child, parent;
    int code;
  } cases[] = {
      {"listed parent", person_, orgUnit_, 0},
      {"parent not listed", person_, top_class_, kIllegalContainment},
      {"rule inherited from the superclass", manager_, orgUnit_, 0},
      {"parent's superclass listed", person_, subUnit_, 0},
      {"class without containment", unknown_, orgUnit_, kIllegalContainment},
      {"unknown child class", 0xFEFFFFF0u, orgUnit_, kNoSuchClass},
      {"an attribute is no class", cn_, orgUnit_, kNoSuchClass},
      {"unknown parent class", person_, 12345678u, kNoSuchClass},
  };
  Shared();
  for (const Case& c : cases)
    EXPECT_EQ(cia_->checkContainment(c.child, c.parent), c.code) << c.what;
  Unlock();
  // The same pair returned 0 a moment ago under the shared hold, so the missing lock alone
  // accounts for this code.
  EXPECT_EQ(cia_->checkContainment(person_, orgUnit_), CIA_ERR_LOCK_NOT_HELD);
}

TEST_F(SlotsTest, NamingTextIsCheckedAgainstTheClass) {
  // Two refusals are kept apart. kIllegalName is for text that does not parse as one relative
  // name: no value, a bare dot or equals sign, a backslash at the end. kBadNaming is for text that
  // parses but does not suit the class, such as an untyped value, a repeated part or an attribute
  // outside the naming rule.
  struct Case {
    const char* text;
    unsigned cls;
    int code;
  } cases[] = {
      {"CN=bob", person_, 0},
      {"cn=bob", person_, 0},
      {"CN=a+CN=b", person_, 0},
      {"CN=a\\.b", person_, 0},
      {"CN=bob", manager_, 0},  // naming rule of the superclass
      {"OU=x", person_, kBadNaming},
      {"bob", person_, kBadNaming},  // a naming text is typed
      {"CN=a+CN=a", person_, kBadNaming},
      {"Nothing=x", person_, kBadNaming},
      {"CN=", person_, kIllegalName},
      {"CN=a.b", person_, kIllegalName},
      {"CN=a=b", person_, kIllegalName},
      {"CN=a\\", person_, kIllegalName},
      {"", person_, kIllegalName},
      {"Count=5", counter_, kSyntaxInvalidInName},
      {"Description=x", unknown_, 0},  // any naming syntax names the Unknown class
      {"See Also=x", unknown_, kBadNaming},
      {"CN=bob", 0xFEFFFFF0u, kNoSuchClass},
  };
  Shared();
  for (const Case& c : cases) {
    auto t = W(U(c.text));
    // With a null third argument the slot only checks the text, and then it must be typed: "bob"
    // is refused here, while the next test passes a buffer and has bare text completed.
    EXPECT_EQ(cia_->checkNamingText(t.data(), c.cls, nullptr), c.code) << c.text;
  }
  EXPECT_EQ(cia_->checkNamingText(nullptr, person_, nullptr), DS_ERR_BAD_ARGUMENT);
  Unlock();
}

// Given an output buffer, the slot also writes the typed relative name. Bare "Org" becomes
// "OU=Org" through the class's naming rule, and text that is already typed is checked against that
// rule. Top has no naming rule, so there is nothing to complete "x" with.
TEST_F(SlotsTest, RelativeNameIsBuiltForTheClass) {
  struct Case {
    const char* text;
    unsigned cls;
    int code;
    const char* rdn;
  } cases[] = {
      {"Org", orgUnit_, 0, "OU=Org"},
      {"OU=Org", orgUnit_, 0, "OU=Org"},
      {"a\\.b", person_, 0, "CN=a\\.b"},
      {"CN=x", orgUnit_, kBadNaming, ""},
      {"a+b", person_, kBadNaming, ""},  // one naming attribute, two bare values
      {"x", top_class_, kBadNaming, ""},
      {"x", 0xFEFFFFF0u, kNoSuchClass, ""},
  };
  Shared();
  for (const Case& c : cases) {
    auto t = W(U(c.text));
    unsigned short out[CIA_RDN_UNITS] = {};
    EXPECT_EQ(cia_->checkNamingText(t.data(), c.cls, out), c.code) << c.text;
    // The comparison reads up to the terminator, so it also needs the slot to have written one. A
    // refused text has no output to compare.
    if (c.code == 0) EXPECT_EQ(std::u16string((char16_t*)out), U(c.rdn)) << c.text;
  }
  // The name and its terminator must fit the buffer's CIA_RDN_UNITS.
  unsigned short out[CIA_RDN_UNITS];
  // "CN=" takes 3 units and the terminator 1, so CIA_RDN_UNITS - 4 letters fill the buffer exactly
  // and one letter more is too long.
  auto fits = W(std::u16string(CIA_RDN_UNITS - 4, u'x'));
  EXPECT_EQ(cia_->checkNamingText(fits.data(), person_, out), 0);
  auto over = W(std::u16string(CIA_RDN_UNITS - 3, u'x'));
  EXPECT_EQ(cia_->checkNamingText(over.data(), person_, out), DS_ERR_BUFFER_TOO_SMALL);
  Unlock();
}

TEST_F(SlotsTest, NamingValuesAreAddedFromTheRelativeName) {
  // The whole value list is kept for comparison, because a refusal must not leave a part behind:
  // for "CN=x+OU=y" the good CN=x may not be stored when OU=y fails.
  auto before = All(a_);
  struct Refusal {
    const char* what;
    uint32_t entry;
    unsigned cls;
    const char* rdn;
    int code;
  } refusals[] = {
      {"attribute the class does not name", a_, person_, "OU=x", kBadNaming},
      {"one good part, one bad", a_, person_, "CN=x+OU=y", kBadNaming},
      {"syntax that cannot name", a_, counter_, "Count=5", kSyntaxInvalidInName},
      {"unknown class", a_, 0xFEFFFFF0u, "CN=x", kNoSuchClass},
      {"malformed name", a_, person_, "CN=a.b", kIllegalName},
      {"unknown entry", 0xFEFFFFF0u, person_, "CN=x", DS_ERR_NO_SUCH_ENTRY},
  };
  Exclusive();
  for (const Refusal& r : refusals) {
    auto t = W(U(r.rdn));
    EXPECT_EQ(cia_->addNamingValues(r.entry, r.cls, t.data()), r.code) << r.what;
  }
  EXPECT_EQ(cia_->addNamingValues(a_, person_, nullptr), DS_ERR_BAD_ARGUMENT);
  Unlock();
  EXPECT_EQ(All(a_), before);

  // A shared hold does not allow the write.
  Shared();
  auto rdn = W(u"CN=a+CN=first");
  EXPECT_EQ(cia_->addNamingValues(a_, person_, rdn.data()), CIA_ERR_LOCK_NOT_HELD);
  Unlock();
  EXPECT_EQ(All(a_), before);

  // Both parts become naming values; a second call adds nothing.
  for (int round = 0; round < 2; ++round) {
    Exclusive();
    EXPECT_EQ(cia_->addNamingValues(a_, person_, rdn.data()), 0);
    Unlock();
  }
  auto after = All(a_);
  // Two rounds of two parts leave two new values, not four, so the repeated call found both
  // already there.
  EXPECT_EQ(after.size(), before.size() + 2);
  std::vector<Held> naming;
  for (const Held& h : after)
    if (std::get<0>(h) == cn_) naming.push_back(h);
  ASSERT_EQ(naming.size(), 2u);
  // 0x9 is the present flag 0x8 together with 0x1, which marks a value that names the entry.
  EXPECT_EQ(naming[0], Held(cn_, 0x9, Bytes16(u"a")));
  EXPECT_EQ(naming[1], Held(cn_, 0x9, Bytes16(u"first")));

  // A value the entry already holds is marked, not added again: the Unknown
  // class is named by the existing Description "one".
  Exclusive();
  auto one = W(u"Description=one");
  EXPECT_EQ(cia_->addNamingValues(a_, unknown_, one.data()), 0);
  Unlock();
  auto marked = All(a_);
  EXPECT_EQ(marked.size(), after.size());
  // Description "one" held flags 0x8 before. With the number of values unchanged and one match for
  // 0x9, the mark was put on the existing value.
  EXPECT_EQ(std::count(marked.begin(), marked.end(), Held(description_, 0x9, Bytes16(u"one"))),
            1);
}

TEST_F(SlotsTest, SyntaxTestsAndValueValidation) {
  // single and names are the expected answers of syntaxTest and syntaxCanName. No syntax in the
  // list answers 1 to both, and the unknown number 99 answers 0 to both instead of returning an
  // error code.
  struct Syn {
    unsigned syntax;
    int single, names;
  } syntaxes[] = {{3, 0, 1}, {2, 0, 1}, {5, 0, 1}, {10, 0, 1}, {7, 1, 0}, {21, 1, 0},
                  {1, 0, 0}, {8, 0, 0}, {9, 0, 0}, {16, 0, 0}, {99, 0, 0}};
  for (const Syn& s : syntaxes) {
    EXPECT_EQ(cia_->syntaxTest(s.syntax), s.single) << s.syntax;
    EXPECT_EQ(cia_->syntaxCanName(s.syntax), s.names) << s.syntax;
  }

  // The third word, 6, is the byte length of the address that follows. The address fills 6 of the
  // 8 bytes added next; the last two zeros are padding up to a multiple of 4.
  std::vector<uint8_t> referral = Words({1, 9, 6});
  referral.insert(referral.end(), {0x02, 0x0C, 127, 0, 0, 1, 0, 0});
  // Four words (16 bytes) and the 20-byte referral make a 36-byte value. The variants below differ
  // from it just in what follows the address.
  std::vector<uint8_t> replica = Words({10, 0, 1, 20});
  replica.insert(replica.end(), referral.begin(), referral.end());
  // Three more zeros make 5 bytes of padding after the address, which still passes. The six zeros
  // of tooLong make 8, which does not, and in junk a single non-zero byte is enough for a refusal.
  std::vector<uint8_t> padded = replica;
  padded.insert(padded.end(), {0, 0, 0});
  std::vector<uint8_t> tooLong = replica;
  tooLong.insert(tooLong.end(), {0, 0, 0, 0, 0, 0});
  std::vector<uint8_t> junk = replica;
  junk.push_back(1);
  std::vector<uint8_t> lying = Words({10, 0, 1, 20, 1, 9, 60});  // claims 60 address bytes
  // "ab" with its terminator is 6 bytes; the extra byte makes 7, which is no whole number of
  // 16-bit units.
  std::vector<uint8_t> odd = Bytes16(u"ab");
  odd.push_back(0);
  std::vector<uint8_t> inner = Bytes16(u"ab");
  // Byte 2 is the start of the second unit, so the text becomes a, 0, b, 0: it still ends in a
  // terminator but has another one before it.
  inner.insert(inner.begin() + 2, {0, 0});  // a terminator inside the text
  std::vector<uint8_t> twoTexts = Bytes16(u"a");
  auto more = Bytes16(u"b");
  twoTexts.insert(twoTexts.end(), more.begin(), more.end());
  std::vector<uint8_t> path = Words({1, 77});
  auto p = Bytes16(u"SYS:/x");
  path.insert(path.end(), p.begin(), p.end());
  // A count of 2, then a length and bytes for each element: length 1 with 0xAA, and length 0. The
  // second length follows the single byte directly, without padding, so the value is 13 bytes
  // long.
  std::vector<uint8_t> octets = Words({2, 1});
  octets.push_back(0xAA);
  auto second = Words({0});
  octets.insert(octets.end(), second.begin(), second.end());

  // Bounds on a string count its characters without the terminator: "hello" passes an upper bound
  // of 5 and fails one of 4. For an integer they limit the number itself, and for an octet string
  // its bytes. Upper and lower both 0 set no bounds.
  struct Case {
    const char* what;
    unsigned syntax, upper, lower;
    std::vector<uint8_t> data;
    int code;
  } cases[] = {
      {"string", 3, 0, 0, Bytes16(u"hello"), 0},
      {"string within bounds", 3, 5, 1, Bytes16(u"hello"), 0},
      {"string above its upper bound", 3, 4, 1, Bytes16(u"hello"), kSyntaxViolation},
      {"string below its lower bound", 3, 64, 6, Bytes16(u"hello"), kSyntaxViolation},
      {"upper 0xFFFFFFFF: no bounds", 3, 0xFFFFFFFFu, 9, Bytes16(u"hello"), 0},
      {"odd byte count", 3, 0, 0, odd, kSyntaxViolation},
      {"no terminator", 3, 0, 0, {'a', 0}, kSyntaxViolation},
      {"terminator inside", 3, 0, 0, inner, kSyntaxViolation},
      {"empty string value", 3, 0, 0, {}, kSyntaxViolation},
      {"numeric string", 5, 0, 0, Bytes16(u"12 34"), 0},
      {"numeric string with a letter", 5, 0, 0, Bytes16(u"12a"), kSyntaxViolation},
      {"printable string", 4, 0, 0, Bytes16(u"Room (4)"), 0},
      {"printable string with '*'", 4, 0, 0, Bytes16(u"a*b"), kSyntaxViolation},
      {"case-ignore list", 6, 0, 0, twoTexts, 0},
      {"boolean", 7, 0, 0, Words({1}), 0},
      {"boolean 2", 7, 0, 0, Words({2}), kSyntaxViolation},
      {"integer in bounds", 8, 10, 1, Words({7}), 0},
      {"integer out of bounds", 8, 10, 1, Words({11}), kSyntaxViolation},
      {"integer of 3 bytes", 8, 0, 0, {1, 2, 3}, kSyntaxViolation},
      {"octet string over its bound", 9, 2, 0, {1, 2, 3}, kSyntaxViolation},
      {"network address", 12, 0, 0, Words({9, 2, 0x0201}), kSyntaxViolation},
      {"network address exact", 12, 0, 0, Words({9, 4, 0x04030201}), 0},
      {"octet list", 13, 0, 0, octets, 0},
      {"octet list short", 13, 0, 0, Words({2, 1}), kSyntaxViolation},
      {"path", 15, 0, 0, path, 0},
      {"replica pointer", 16, 0, 0, replica, 0},
      {"replica pointer with padding", 16, 0, 0, padded, 0},
      {"replica pointer with 8 trailing bytes", 16, 0, 0, tooLong, kSyntaxViolation},
      {"replica pointer with a non-zero trailing byte", 16, 0, 0, junk, kSyntaxViolation},
      {"replica pointer with a lying length", 16, 0, 0, lying, kSyntaxViolation},
      {"replica pointer without referral", 16, 0, 0, Words({10, 0, 1, 20}), kSyntaxViolation},
      {"removed ring member: server ID and type word", 16, 0, 0, Words({10, 0}), 0},
      {"replica pointer of one word", 16, 0, 0, Words({10}), kSyntaxViolation},
      {"replica pointer of three words", 16, 0, 0, Words({10, 0, 1}), kSyntaxViolation},
      {"object ACL", 17, 0, 0, Words({1, 2, 3}), 0},
      {"time stamp", 19, 0, 0, Words({1, 2}), 0},
      {"distinguished name", 1, 0, 0, Words({5}), 0},
      {"distinguished name of 8 bytes", 1, 0, 0, Words({5, 6}), kSyntaxViolation},
      {"typed name", 25, 0, 0, Words({0, 1, 5}), 0},
      {"back link short", 23, 0, 0, Words({5}), kSyntaxViolation},
      {"unknown syntax number", 28, 0, 0, Words({5}), DS_ERR_BAD_ARGUMENT},
      {"huge syntax number", 0xFFFFFFFFu, 0, 0, Words({5}), DS_ERR_BAD_ARGUMENT},
  };
  // Empty data goes in as size 0 with a null pointer and is judged as a value, so it is a syntax
  // violation. The call after the loop gives size 4 with a null pointer, which is a wrong call and
  // gets DS_ERR_BAD_ARGUMENT.
  for (const Case& c : cases)
    EXPECT_EQ(cia_->validateValue(0, c.syntax, c.upper, c.lower, c.data.size(),
                                  c.data.empty() ? nullptr : c.data.data()),
              c.code)
        << c.what;
  EXPECT_EQ(cia_->validateValue(0, 3, 0, 0, 4, nullptr), DS_ERR_BAD_ARGUMENT);
}

// Every entry a value refers to, as the store's back references are kept,
// and never a schema ID (a class name, an ACL's protected attribute).
TEST_F(SlotsTest, ValueIDsForEveryIdSyntax) {
  Exclusive();
  ASSERT_EQ(cia_->beginTransaction(), 0);
  // Id List and Obituary share syntax 9 but are read in different ways, so the syntax alone does
  // not decide where the IDs lie. These two are the ones created with a nickname, 14 and 147.
  unsigned dn = Attr(u"Boss", 1), typed = Attr(u"Roles", 25), replica = Attr(u"Ring", 16),
           backLink = Attr(u"Linked", 23), acl = Attr(u"Rights", 17), hold = Attr(u"Holds", 26),
           path = Attr(u"Home", 15), cls = Attr(u"Kind", 20), text = Attr(u"Note", 3),
           list = Attr(u"Id List", 9, 14), obituary = Attr(u"Obituary", 9, 147);
  ASSERT_EQ(cia_->endTransaction(), 0);
  Unlock();
  std::vector<uint8_t> ring = Words({10, 0, 1, 20, 0});
  std::vector<uint8_t> home = Words({1, 77});
  auto p = Bytes16(u"x");
  home.insert(home.end(), p.begin(), p.end());
  // An obituary: type and flags, a stamp, then the words at bytes 16, 20, 24.
  auto obit = [](uint32_t type, uint32_t flags) {
    // Type is the low half of the first word and flags the high half: obit(6, 0x3) starts with
    // 0x00030006. The numbers 31, 32 and 33 differ so that the result shows which word was taken:
    // the first for types 2 and 10, the last for 6 and 12, none for 4.
    return Words({type | flags << 16, 0, 0, 0, 31, 32, 33});
  };
  struct Case {
    const char* what;
    unsigned attr;
    std::vector<uint8_t> data;
    int code;
    std::vector<unsigned> ids;
  } cases[] = {
      {"distinguished name", dn, Words({5}), 0, {5}},
      {"typed name: the entry after two numbers", typed, Words({1, 2, 5}), 0, {5}},
      {"replica pointer: the server, not the remote ID", replica, ring, 0, {10}},
      {"back link: the server, not the remote ID", backLink, Words({11, 99}), 0, {11}},
      {"object ACL: the trustee, not the attribute", acl, Words({12, 0xFF000001u, 7}), 0, {12}},
      {"hold", hold, Words({13, 500}), 0, {13}},
      {"path: the volume", path, home, 0, {77}},
      {"class name: a schema ID", cls, Words({person_}), 0, {}},
      {"plain ID list", list, Words({3, 4, 5}), 0, {3, 4, 5}},
      {"a string holds none", text, Bytes16(u"x"), 0, {}},
      {"obituary moved: the destination", obituary, obit(2, 0x1), 0, {31}},
      {"obituary tree moved: the server", obituary, obit(10, 0), 0, {31}},
      {"obituary back link: the server", obituary, obit(6, 0x3), 0, {33}},
      {"obituary used by: the entry", obituary, obit(12, 0x4), 0, {33}},
      {"obituary old name holds none", obituary, obit(4, 0x2), 0, {}},
      {"obituary moved too short", obituary, Words({2, 0, 0, 0}), kValueData, {}},
      {"typed name too short", typed, Words({1, 2}), kValueData, {}},
      {"ID list of broken words", list, {1, 2, 3, 4, 5}, kValueData, {}},
      {"unknown attribute", 0xFEFFFFF0u, Words({5}), kNoSuchAttribute, {}},
  };
  Shared();
  for (const Case& c : cases) {
    // Both outputs start with values that are wrong on purpose. After a refusal the slot must have
    // set count to 0, or the comparison below would read from address 1, and ids must be something
    // freeAgentMemory accepts.
    unsigned count = 99, *ids = reinterpret_cast<unsigned*>(1);
    EXPECT_EQ(cia_->listValueIDs(c.attr, c.data.size(), c.data.data(), &count, &ids), c.code)
        << c.what;
    EXPECT_EQ(std::vector<unsigned>(ids, ids + count), c.ids) << c.what;
    // The list belongs to the caller once the slot returns and goes back through freeAgentMemory,
    // after the comparison has copied it.
    cia_->freeAgentMemory(ids);
  }
  unsigned count, *ids;
  EXPECT_EQ(cia_->listValueIDs(dn, 4, nullptr, &count, &ids), DS_ERR_BAD_ARGUMENT);
  Unlock();
}

TEST_F(SlotsTest, RewriteFindsTheValueMeant) {
  Exclusive();
  ASSERT_EQ(cia_->beginTransaction(), 0);
  unsigned ring = Attr(u"Replica", 16, 94);
  ASSERT_EQ(cia_->endTransaction(), 0);
  // The first word is the server, 100 or 200, and is what the rewrite later uses to pick the
  // value. The second word holds the type that the test changes from 1 to 3.
  std::vector<uint8_t> first = Words({100, 0, 1, org_, 0}), second = Words({200, 1, 2, 55, 0});
  Rec e;
  ASSERT_EQ(entry().use(&e, org_), 0);
  ASSERT_EQ(entry().insertAttributeValue(&e, ring, 8, nullptr, first.size(), first.data(),
                                         nullptr),
            0);
  ASSERT_EQ(entry().insertAttributeValue(&e, ring, 8, nullptr, second.size(), second.data(),
                                         nullptr),
            0);
  entry().free(&e);
  Unlock();

  // The record points into the caller's vector and copies nothing, so the vector must outlive the
  // slot call. Taking it by non-const reference keeps a temporary from being passed.
  auto record = [](unsigned attr, uint32_t flags, std::vector<uint8_t>& data) {
    CIAValueRecord r{};
    r.attrID = attr;
    r.flags = flags;
    r.size = data.size();
    r.data = data.data();
    return r;
  };
  // The modification stamps of an attribute's values, by their first word
  // (a ring value's server; the first two units of a text).
  auto stamps = [&](unsigned id, unsigned attr) {
    std::map<uint32_t, uint64_t> out;
    Shared();
    Rec e, v;
    EXPECT_EQ(entry().use(&e, id), 0);
    int st = entry().getAttributeOf(&e, &v, attr);
    while (st == 0) {
      uint32_t server = 0;
      unsigned long got = 0;
      // Four bytes are enough for the key, and reading less than the whole value still returns 0.
      // The keys stay distinct because "one", "two" and "three" differ within their first two
      // letters.
      EXPECT_EQ(value().getData(&v, 4, &got, &server), 0);
      out[server] = PackedStamp(value().mts(&v));
      st = value().next(&v);
    }
    value().free(&v);
    entry().free(&e);
    Unlock();
    return out;
  };
  const std::map<uint32_t, uint64_t> stampsBefore = stamps(org_, ring);
  const std::map<uint32_t, uint64_t> textsBefore = stamps(a_, description_);
  // Refusals first: nothing may change.
  auto ringBefore = All(org_);
  auto aBefore = All(a_);
  std::vector<uint8_t> x = Bytes16(u"x");
  // The first record is valid and the second names an unknown attribute. As a's values must come
  // out unchanged, one bad record has to keep the good one from taking effect as well.
  CIAValueRecord bad[2] = {record(description_, 8, x), record(0xFEFFFFF0u, 8, x)};
  CIAValueRecord nullData = record(description_, 8, x);
  nullData.data = nullptr;
  Exclusive();
  EXPECT_EQ(cia_->valueRecordOperation(56, a_, 2, bad, 0), kNoSuchAttribute);
  EXPECT_EQ(cia_->valueRecordOperation(56, a_, 1, &nullData, 0), DS_ERR_BAD_ARGUMENT);
  EXPECT_EQ(cia_->valueRecordOperation(56, a_, 0, bad, 0), DS_ERR_BAD_ARGUMENT);
  EXPECT_EQ(cia_->valueRecordOperation(56, a_, 1, nullptr, 0), DS_ERR_BAD_ARGUMENT);
  EXPECT_EQ(cia_->valueRecordOperation(56, 0xFEFFFFF0u, 1, bad, 0), DS_ERR_NO_SUCH_ENTRY);
  std::vector<uint8_t> shortRing = {1, 2};
  // Two bytes cannot hold the server word that a ring value is looked up by, so the slot has
  // nothing to match and answers kValueData.
  CIAValueRecord shortRec = record(ring, 8, shortRing);
  EXPECT_EQ(cia_->valueRecordOperation(56, org_, 1, &shortRec, 0), kValueData);
  Unlock();
  EXPECT_EQ(All(org_), ringBefore);
  EXPECT_EQ(All(a_), aBefore);

  // A Replica value is found by its server: server 200's becomes a
  // subordinate reference (type 3); server 100's stays.
  std::vector<uint8_t> demoted = Words({200, 3, 2, 55, 0});
  // A value of another attribute by its data: "two" loses its present flag.
  std::vector<uint8_t> two = Bytes16(u"two");
  // Data that no value holds is added.
  std::vector<uint8_t> added = Bytes16(u"three");
  // The record for "two" has 0x800 but not the present flag 0x8. The value ends up with flags 0,
  // so 0x800 is not stored with it.
  CIAValueRecord onA[2] = {record(description_, 0x800, two), record(description_, 8, added)};
  CIAValueRecord onOrg = record(ring, 8, demoted);
  Exclusive();
  EXPECT_EQ(cia_->valueRecordOperation(56, org_, 1, &onOrg, 0), 0);
  EXPECT_EQ(cia_->valueRecordOperation(56, a_, 2, onA, 0), 0);
  // Code 48 takes a partition record, which no entry ID names: nothing changes.
  EXPECT_EQ(cia_->valueRecordOperation(48, org_, 1, &onOrg, 0), CIA_ERR_NO_MORE_PARTITIONS);
  Unlock();
  std::vector<Held> rings;
  for (const Held& h : All(org_))
    if (std::get<0>(h) == ring) rings.push_back(h);
  // Still two values in the same order: the rewrite replaced server 200's value where it stood
  // instead of adding a third.
  EXPECT_EQ(rings, (std::vector<Held>{{ring, 8, first}, {ring, 8, demoted}}));
  // The rewritten ring value is news for the ring: a new stamp; the other
  // keeps its own.
  const std::map<uint32_t, uint64_t> stampsAfter = stamps(org_, ring);
  EXPECT_EQ(stampsAfter.at(100), stampsBefore.at(100));
  EXPECT_GT(stampsAfter.at(200), stampsBefore.at(200));
  // A ring value written back as it is (a designation where this server
  // already is the master) is no news: its stamp and the root's stay.
  auto entryStamp = [&](unsigned id) {
    Shared();
    Rec e;
    EXPECT_EQ(entry().use(&e, id), 0);
    const uint64_t out = PackedStamp(entry().mts(&e));
    entry().free(&e);
    Unlock();
    return out;
  };
  // Taken after the first rewrite, so it is the stamp that writing an identical value must leave
  // alone.
  const uint64_t rootBefore = entryStamp(org_);
  CIAValueRecord same = record(ring, 8, first);
  Exclusive();
  EXPECT_EQ(cia_->valueRecordOperation(56, org_, 1, &same, 0), 0);
  Unlock();
  EXPECT_EQ(stamps(org_, ring), stampsAfter);
  EXPECT_EQ(entryStamp(org_), rootBefore);
  // So is a value made not present; a value left as it was keeps its stamp.
  const std::map<uint32_t, uint64_t> textsAfter = stamps(a_, description_);
  // Builds the key that stamps() uses, the first four bytes as a low-byte-first number: "one" is
  // 6F 00 6E 00 in memory and gives 0x006E006F.
  auto word = [](const std::vector<uint8_t>& text) {
    return uint32_t(text[0]) | uint32_t(text[1]) << 8 | uint32_t(text[2]) << 16 |
           uint32_t(text[3]) << 24;
  };
  EXPECT_EQ(textsAfter.at(word(Bytes16(u"one"))), textsBefore.at(word(Bytes16(u"one"))));
  EXPECT_GT(textsAfter.at(word(two)), textsBefore.at(word(two)));
  std::vector<Held> desc;
  for (const Held& h : All(a_))
    if (std::get<0>(h) == description_) desc.push_back(h);
  // "two" is still in the list with flags 0: losing the present flag keeps the value, its data and
  // its place in the entry.
  EXPECT_EQ(desc, (std::vector<Held>{{description_, 8, Bytes16(u"one")},
                                     {description_, 0, two},
                                     {description_, 8, added}}));
}

// A write through a value handle is a change like any other: the value
// takes a new stamp (what a sync carries to the other replicas, a value made
// not present as a deletion) and the entry's stamp follows; a write that
// leaves the value as it was keeps both stamps, and so does a write after
// the caller set the value's stamp itself in the same transaction.
TEST_F(SlotsTest, AValueHandleWriteTakesANewStamp) {
  // Both texts have three letters, so the change from "one" to "uno" must be noticed by the
  // content and not by the size.
  std::vector<uint8_t> one = Bytes16(u"one"), uno = Bytes16(u"uno");
  // What a write should do to the stamps: leave value and entry as they were, raise both, or keep
  // the value at the stamp the caller set while the entry's stays unchanged.
  enum Stamps { kKept, kNew, kCallers };
  struct Case {
    const char* what;
    // Makes the write through an open value handle. It runs inside the loop's transaction and
    // returns the slot's code, which must be 0.
    std::function<int(Rec&)> write;
    Stamps stamps;
  };
  // In turn on a's first "Description" value ("one").
  const Case cases[] = {
      {"same flags", [&](Rec& v) { return value().setFlags(&v, value().flags(&v)); }, kKept},
      {"same data", [&](Rec& v) { return value().setData(&v, one.size(), one.data()); }, kKept},
      {"new data", [&](Rec& v) { return value().setData(&v, uno.size(), uno.data()); }, kNew},
      {"not present",
       [&](Rec& v) { return value().setFlags(&v, value().flags(&v) & ~uint32_t(8)); }, kNew},
      {"present again after the caller's own stamp",
       [&](Rec& v) {
         // A zero stamp is below what the store would give, so if setFlags put a new stamp on the
         // value, the check for 0 in the kCallers branch would fail.
         const TIMESTAMP zero{0, 0, 0};
         if (int st = value().setMts(&v, &zero)) return st;
         return value().setFlags(&v, value().flags(&v) | 8u);
       },
       kCallers},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Exclusive();
    ASSERT_EQ(cia_->beginTransaction(), 0);
    Rec e, v;
    ASSERT_EQ(entry().use(&e, a_), 0);
    ASSERT_EQ(entry().getAttributeOf(&e, &v, description_), 0);
    const uint64_t valueBefore = PackedStamp(value().mts(&v)),
                   entryBefore = PackedStamp(entry().mts(&e));
    EXPECT_EQ(c.write(v), 0);
    // Read through the same handles and before endTransaction, so the new stamps must be visible
    // at once inside the transaction that made them.
    const uint64_t valueAfter = PackedStamp(value().mts(&v)),
                   entryAfter = PackedStamp(entry().mts(&e));
    EXPECT_EQ(cia_->endTransaction(), 0);
    value().free(&v);
    entry().free(&e);
    Unlock();
    switch (c.stamps) {
      case kKept:
        EXPECT_EQ(valueAfter, valueBefore);
        EXPECT_EQ(entryAfter, entryBefore);
        break;
      case kNew:
        EXPECT_GT(valueAfter, valueBefore);
        EXPECT_GT(entryAfter, entryBefore);
        break;
      case kCallers:
        EXPECT_EQ(valueAfter, 0u);
        EXPECT_EQ(entryAfter, entryBefore);
        break;
    }
  }
  std::vector<Held> desc;
  for (const Held& h : All(a_))
    if (std::get<0>(h) == description_) desc.push_back(h);
  // The cases build on one another: the data became "uno", the present flag was cleared and then
  // set again, so the value ends with flags 8. "two" was not touched.
  EXPECT_EQ(desc, (std::vector<Held>{{description_, 8, uno}, {description_, 8, Bytes16(u"two")}}));
}

// The caller that resets attribute time stamps later than a limit asks for
// the first one again after each reset, until the same attribute comes
// back twice: that walk must meet every stamp above the limit.
TEST_F(SlotsTest, AttributeTimeStampsComeLatestFirst) {
  Exclusive();
  Rec e;
  ASSERT_EQ(entry().use(&e, a_), 0);
  // The stamps are set in an order that is neither ascending nor descending. Seconds decide first
  // and the second field breaks the tie at 700, where 2 comes before 1; this gives 11, 12, 13, 10,
  // 14.
  struct Dts {
    unsigned attr;
    TIMESTAMP ts;
  } stamps[] = {{10, {500, 1, 0}}, {11, {900, 1, 0}}, {12, {700, 2, 0}}, {13, {700, 1, 0}},
                {14, {100, 1, 0}}};
  for (Dts& d : stamps) ASSERT_EQ(entry().setAttributeDTS(&e, d.attr, &d.ts), 0);

  std::vector<unsigned> order;
  unsigned attr = 0;
  TIMESTAMP ts{};
  int st = entry().firstAttributeDTS(&e, &attr, &ts);
  while (st == 0) {
    order.push_back(attr);
    st = entry().nextAttributeDTS(&e, &attr, &ts);
  }
  EXPECT_EQ(st, kNoSuchAttribute);
  EXPECT_EQ(order, (std::vector<unsigned>{11, 12, 13, 10, 14}));
  // nextAttributeDTS takes its position from the attribute passed in. The entry has no stamp for
  // 99, so there is no place to go on from.
  attr = 99;
  EXPECT_EQ(entry().nextAttributeDTS(&e, &attr, &ts), kNoSuchAttribute);

  const uint32_t limit = 600;
  std::vector<unsigned> reset;
  unsigned last = 0xFFFFFFFF;
  // With the limit at 600 the first stamp is 11 (900), then 12 and 13 (both 700), each reset to
  // zero. Then comes 10 (500), which is left alone, so the next call returns 10 again and the loop
  // ends.
  for (;;) {
    ASSERT_EQ(entry().firstAttributeDTS(&e, &attr, &ts), 0);
    if (attr == last) break;
    last = attr;
    if (ts.seconds > limit) {
      TIMESTAMP zero{};
      // The zero stamp takes the attribute out of first place. Without that, the next call would
      // return the same attribute and the walk would stop too early.
      ASSERT_EQ(entry().setAttributeDTS(&e, attr, &zero), 0);
      reset.push_back(attr);
    }
  }
  EXPECT_EQ(reset, (std::vector<unsigned>{11, 12, 13}));
  EXPECT_EQ(attr, 10u);
  entry().free(&e);
  Unlock();
}

TEST_F(SlotsTest, ReplicaTypesServeResolveModes) {
  // Type 2 answers reads but not writes. Type 3 is refused for reading and holding and accepted
  // under mode 0, which asks for nothing special, while type 6 is refused even there.
  struct Case {
    int mode;
    unsigned type;
    int serves;
  } cases[] = {
      {CIA_SERVE_READ, 0, 1},      {CIA_SERVE_READ, 1, 1},      {CIA_SERVE_READ, 2, 1},
      {CIA_SERVE_READ, 3, 0},      {CIA_SERVE_READ, 5, 0},      {CIA_SERVE_WRITE, 1, 1},
      {CIA_SERVE_WRITE, 2, 0},     {CIA_SERVE_WRITE, 4, 1},     {CIA_SERVE_HOLDS, 2, 1},
      {CIA_SERVE_HOLDS, 3, 0},     {CIA_SERVE_HOLDS, 5, 1},     {0x48, 0, 1},
      {0x48, 1, 0},                {0x44, 1, 0},                {0, 3, 1},
      {CIA_SERVE_READ, 0x10002, 1},  // the state bits above the type do not count
      {0, 6, 0},                   {CIA_SERVE_READ, 0xFF, 0},
  };
  for (const Case& c : cases)
    EXPECT_EQ(cia_->replicaServesMode(c.mode, c.type), c.serves)
        << "mode " << c.mode << " type " << c.type;
}

TEST_F(SlotsTest, RootMostEntryOfTheReplicasHeldHere) {
  EXPECT_EQ(cia_->rootMostEntryDepth(), CIA_ERR_LOCK_NOT_HELD);
  Exclusive();
  // The fixture's partition 4 holds the tree root "O=org".
  EXPECT_EQ(cia_->rootMostEntryDepth(), 0);
  EXPECT_EQ(cia_->rootMostEntryID(), org_);
  // A deeper replica does not change it.
  Rec deeper, four;
  // The new partition is rooted at a_, one level below org_. While partition 4 still counts, the
  // smaller depth of 0 wins.
  ASSERT_EQ(store().insertPartition(a_, 1, 0, 0, 0, &deeper), 0);
  EXPECT_EQ(cia_->rootMostEntryDepth(), 0);
  // A subordinate reference of the root holds no entries: the deeper one
  // is root-most now.
  ASSERT_EQ(part().use(&four, 4), 0);
  ASSERT_EQ(part().setType(&four, 3), 0);
  EXPECT_EQ(cia_->rootMostEntryDepth(), 1);
  EXPECT_EQ(cia_->rootMostEntryID(), a_);
  ASSERT_EQ(part().setType(&deeper, 3), 0);
  // With both partitions set to type 3 no candidate is left. The depth slot reports this as an
  // error code; the ID slot has no room for one and answers 0.
  EXPECT_EQ(cia_->rootMostEntryDepth(), kNoSuchPartition);
  EXPECT_EQ(cia_->rootMostEntryID(), 0u);
  part().free(&four);
  part().free(&deeper);
  Unlock();
}

// Names and values in packets: what slot 97 writes slot 95 reads back to
// the same stored value, for every syntax that holds IDs.
TEST_F(SlotsTest, PacketValuesRoundTrip) {
  Exclusive();
  ASSERT_EQ(cia_->beginTransaction(), 0);
  unsigned typed = Attr(u"Roles", 25), ring = Attr(u"Ring", 16), backLink = Attr(u"Linked", 23),
           acl = Attr(u"Rights", 17), kind = Attr(u"Kind", 20), hold = Attr(u"Holds", 26),
           path = Attr(u"Home", 15);
  ASSERT_EQ(cia_->endTransaction(), 0);
  Unlock();
  // The server must be a real entry such as b_, because the packet carries its name, which the
  // reader turns back into an ID. The remote ID 77 belongs to another tree and travels as a plain
  // number.
  std::vector<uint8_t> replica = Words({b_, 0x10001, 3, 77, 1, 9, 6});
  replica.insert(replica.end(), {0x02, 0x0C, 127, 0, 0, 1, 0, 0});
  std::vector<uint8_t> home = Words({1, c_});
  auto p = Bytes16(u"SYS:/x");
  home.insert(home.end(), p.begin(), p.end());
  struct Case {
    const char* what;
    unsigned attr;
    std::vector<uint8_t> stored;
  } cases[] = {
      {"distinguished name", seeAlso_, Words({b_})},
      {"typed name", typed, Words({1, 2, c_})},
      {"replica pointer", ring, replica},
      {"back link", backLink, Words({a_, 4242})},
      {"object ACL with a reserved trustee", acl, Words({0xFF000003u, description_, 6})},
      {"class name", kind, Words({person_})},
      {"hold", hold, Words({b_, 9})},
      {"path", path, home},
      {"string", description_, Bytes16(u"plain")},
  };
  for (const Case& c : cases) {
    char buf[512];
    // writePacketValue moves w past what it wrote, so w then serves as the end of the data for the
    // reader.
    char* w = buf;
    ASSERT_EQ(cia_->writePacketValue(8, &w, buf + sizeof buf, -1, c.attr, c.stored.size(),
                                     c.stored.data()),
              0)
        << c.what;
    const char* r = buf;
    CIAValueRecord rec{};
    // The packet does not say which attribute it is for. The reader takes it from here to know how
    // to decode the value, so it must be set before the call.
    rec.attrID = c.attr;
    ASSERT_EQ(cia_->readPacketValue(16, &r, w, -1, &rec), 0) << c.what;
    // The reader must consume exactly what the writer produced; a byte left over would put the
    // next value of a longer packet out of step.
    EXPECT_EQ(r, w) << c.what;
    EXPECT_EQ(rec.flags & 0x800u, 0x800u);
    const uint8_t* d = static_cast<const uint8_t*>(rec.data);
    EXPECT_EQ(std::vector<uint8_t>(d, d + rec.size), c.stored) << c.what;
    // The slot allocated the decoded value and the record hands it to the caller, so it is
    // released once it has been compared.
    cia_->freeAgentMemory(rec.data);
  }

  // A ring value travels name first, as a reader of another tree's ring
  // takes it: the counted name, type word, number and referral, then the
  // remote root ID and the stored value's padding.
  {
    char wire[512];
    char* w = wire;
    ASSERT_EQ(cia_->writePacketValue(8, &w, wire + sizeof wire, -1, ring, replica.size(),
                                     replica.data()),
              0);
    const char* r = wire;
    uint32_t size = 0, type = 0, number = 0, remote = 0, referralSize = 0;
    uint16_t server[64];
    const char* referral = nullptr;
    ASSERT_EQ(WGetInt32(&r, w, &size), 0);
    // Alignment inside the value counts from its first byte after the length word, not from the
    // start of the buffer, so this position is kept for both WGetAlign32 calls.
    const char* value = r;
    ASSERT_EQ(WGetString(&r, w, 64, server), 0);
    ASSERT_EQ(WGetAlign32(&r, w, value), 0);
    ASSERT_EQ(WGetInt32(&r, w, &type), 0);
    ASSERT_EQ(WGetInt32(&r, w, &number), 0);
    ASSERT_EQ(WGetReferral(&r, w, &referralSize, &referral), 0);
    ASSERT_EQ(WGetAlign32(&r, w, value), 0);
    ASSERT_EQ(WGetInt32(&r, w, &remote), 0);
    EXPECT_EQ(std::u16string(reinterpret_cast<const char16_t*>(server)), u"CN=b.O=org");
    EXPECT_EQ(type, 0x10001u);
    EXPECT_EQ(number, 3u);
    // The stored referral starts after four words, at byte 16, and stops before the two padding
    // bytes: 36 - 16 - 2 = 18 bytes, the three words and the 6-byte address.
    EXPECT_EQ(std::vector<uint8_t>(referral, referral + referralSize),
              std::vector<uint8_t>(replica.begin() + 16, replica.end() - 2));
    EXPECT_EQ(remote, 77u);
    EXPECT_EQ(w - r, 2);  // the padding
    // The length written in front of the value includes the two padding bytes as well.
    EXPECT_EQ(value + size, w);
  }

  // A distinguished name travels as the entry's full name.
  char buf[256];
  char* w = buf;
  std::vector<uint8_t> toB = Words({b_});
  ASSERT_EQ(cia_->writePacketValue(8, &w, buf + sizeof buf, -1, seeAlso_, 4, toB.data()), 0);
  // The length counts bytes and includes the terminator: "CN=b.O=org" is 10 letters and a 0, so
  // 22, and the whole packet value is 26 bytes.
  std::vector<uint8_t> expect = Words({uint32_t(Bytes16(u"CN=b.O=org").size())});
  auto name = Bytes16(u"CN=b.O=org");
  expect.insert(expect.end(), name.begin(), name.end());
  EXPECT_EQ(std::vector<uint8_t>(buf, w), expect);

  // An ACL, stored trustee first, travels privileges first.
  w = buf;
  std::vector<uint8_t> rights = Words({0xFF000003u, description_, 6});
  ASSERT_EQ(cia_->writePacketValue(8, &w, buf + sizeof buf, -1, acl, 12, rights.data()), 0);
  ASSERT_GE(w - buf, 8);
  // Bytes 0 to 3 are the value's length, so its first field starts at 4. It is 6, the last of the
  // three words in storage.
  EXPECT_EQ(std::vector<uint8_t>(buf + 4, buf + 8), Words({6}));
}

TEST_F(SlotsTest, PacketNamesAreWrittenAndResolved) {
  char buf[256];
  char* w = buf;
  ASSERT_EQ(cia_->writePacketName(2, &w, buf + sizeof buf, a_), 0);
  ASSERT_EQ(cia_->writePacketName(4, &w, buf + sizeof buf, a_), 0);
  // 0xFF000003 is a reserved ID with no entry of its own here, yet it can be written as a name and
  // comes back as the same number below.
  ASSERT_EQ(cia_->writePacketName(2, &w, buf + sizeof buf, 0xFF000003u), 0);
  char* before = w;
  EXPECT_EQ(cia_->writePacketName(2, &w, buf + sizeof buf, 0xFEFFFFF0u), DS_ERR_NO_SUCH_ENTRY);
  EXPECT_EQ(cia_->writePacketName(2, &w, w + 8, a_), DS_ERR_BUFFER_TOO_SMALL);
  // Neither the unknown ID nor the 8-byte space moved w, so a caller can carry on from the same
  // position after a refusal.
  EXPECT_EQ(w, before);

  const char* r = buf;
  unsigned id = 0;
  ASSERT_EQ(cia_->readTemplateName(8, &r, w, &id), 0);
  EXPECT_EQ(id, a_);
  ASSERT_EQ(cia_->readTemplateName(8, &r, w, &id), 0);  // the untyped form resolves too
  EXPECT_EQ(id, a_);
  ASSERT_EQ(cia_->readTemplateName(8, &r, w, &id), 0);
  EXPECT_EQ(id, 0xFF000003u);
  EXPECT_EQ(r, w);

  char names[256];
  char* n = names;
  // Appends one counted name and moves n on. ASSERT_EQ is allowed here because the lambda returns
  // nothing; a failure leaves the lambda, not the test.
  auto put = [&](const char* text) {
    auto t = W(U(text));
    ASSERT_EQ(WPutString(&n, names + sizeof names, t.data()), 0);
  };
  put("Description");
  put("Nothing Such");
  put("CN=new.OU=far.O=org");
  r = names;
  ASSERT_EQ(cia_->readTemplateName2(8, &r, n, &id), 0);
  EXPECT_EQ(id, description_);
  const char* at = r;
  // readTemplateName2 looks the text up as an attribute name. On failure r stays at the start of
  // the name, so the test has to step over it by hand.
  EXPECT_EQ(cia_->readTemplateName2(8, &r, n, &id), kNoSuchAttribute);
  EXPECT_EQ(r, at);
  // A 4-byte length, then 12 letters and the terminator at 2 bytes each: 30 bytes. The next name
  // follows directly, with no padding.
  r += 4 + 2 * 13;  // past "Nothing Such"
  at = r;
  // A name the store lacks: refused, unless the caller asks for external
  // references and holds the exclusive lock.
  EXPECT_EQ(cia_->readTemplateName(8, &r, n, &id), DS_ERR_NO_SUCH_ENTRY);
  EXPECT_EQ(cia_->readTemplateName(1, &r, n, &id), CIA_ERR_LOCK_NOT_HELD);
  EXPECT_EQ(r, at);
  Exclusive();
  ASSERT_EQ(cia_->readTemplateName(1, &r, n, &id), 0);
  EXPECT_EQ(r, n);
  unsigned made = id;
  r = at;
  // Mode 8, which refused this name before, now resolves it to the same ID: the reference made by
  // mode 1 is an entry that lookups find.
  ASSERT_EQ(cia_->readTemplateName(8, &r, n, &id), 0);
  EXPECT_EQ(id, made);
  Rec e;
  ASSERT_EQ(entry().use(&e, made), 0);
  // The reference is placed in partition 2, and as nothing is known about the object behind the
  // name, its class is 0xFFFFFFFF.
  EXPECT_EQ(entry().partitionID(&e), 2u);
  EXPECT_EQ(entry().classID(&e), 0xFFFFFFFFu);
  entry().free(&e);
  Unlock();
}

// The mode of a packet slot's last call is kept for tests (the encoding a
// tool chose by the target's version): 513 | 8, then 64 | 8.
TEST_F(SlotsTest, ThePacketSlotsLastModeIsKept) {
  int mode = -1;
  EXPECT_EQ(DDSTestLastSlotMode(96, &mode), DS_ERR_NO_SUCH_ENTRY);
  EXPECT_EQ(DDSTestLastSlotMode(97, nullptr), DS_ERR_BAD_ARGUMENT);
  const std::vector<uint8_t> text = Bytes16(u"x");
  // The two modes, 521 and 72, differ, so the second round shows that the kept mode is replaced by
  // the latest call and not fixed by the first.
  for (int written : {513 | 8, 64 | 8}) {
    char buf[64];
    char* w = buf;
    ASSERT_EQ(cia_->writePacketValue(written, &w, buf + sizeof buf, -1, description_, text.size(),
                                     text.data()),
              0);
    ASSERT_EQ(DDSTestLastSlotMode(97, &mode), DS_OK);
    EXPECT_EQ(mode, written);
  }
  EXPECT_EQ(mode, 64 | 8);
}

// Mode 49 (0x31: external references for missing names, as the tree tools
// read a target's names) inside a transaction that is aborted: the
// reference made for the name goes with it, and the name is missing again.
TEST_F(SlotsTest, AReferenceMadeInAnAbortedTransactionIsGone) {
  // Both names go into one buffer, the full name first and its parent after it. The single read in
  // the transaction takes just the first; the second is there to check that the parent made along
  // with it is gone too.
  char names[128];
  char* n = names;
  auto name = W(U("CN=gone.OU=far.O=org"));
  ASSERT_EQ(WPutString(&n, names + sizeof names, name.data()), 0);
  char* parentAt = n;  // the reference's parent, made with it
  auto parent = W(U("OU=far.O=org"));
  ASSERT_EQ(WPutString(&n, names + sizeof names, parent.data()), 0);
  const char* r = names;
  unsigned id = 0;
  Exclusive();
  ASSERT_EQ(cia_->beginTransaction(), 0);
  ASSERT_EQ(cia_->readTemplateName(49, &r, n, &id), 0);
  EXPECT_EQ(r, parentAt);
  const unsigned made = id;
  Rec e;
  ASSERT_EQ(entry().use(&e, made), 0);
  EXPECT_EQ(entry().partitionID(&e), 2u);
  // The handle is given back before the abort, since the entry it refers to goes away with the
  // transaction.
  entry().free(&e);
  ASSERT_EQ(cia_->abortTransaction(0), 0);
  Unlock();

  Shared();
  for (const char* at : {static_cast<const char*>(names), static_cast<const char*>(parentAt)}) {
    r = at;
    EXPECT_EQ(cia_->readTemplateName(8, &r, n, &id), DS_ERR_NO_SUCH_ENTRY);
    EXPECT_EQ(r, at);
  }
  // The ID noted before the abort must fail as well, so the entry itself is gone and not merely
  // its name.
  EXPECT_EQ(entry().use(&e, made), DS_ERR_NO_SUCH_ENTRY);
  Unlock();
}

TEST_F(SlotsTest, HostilePacketsAreRefused) {
  // Puts the true byte count in front of the value, so that the cases using it fail on the content
  // and not on the length.
  auto field = [](std::vector<uint8_t> bytes) {
    std::vector<char> out;
    auto len = Words({uint32_t(bytes.size())});
    out.insert(out.end(), len.begin(), len.end());
    out.insert(out.end(), bytes.begin(), bytes.end());
    return out;
  };
  std::vector<uint8_t> extra = Bytes16(u"CN=b.O=org");
  // The two bytes are added before field() counts, so they lie within the stated length: the name
  // reads well, but the value does not end where the name does.
  extra.insert(extra.end(), {1, 2});
  std::vector<uint8_t> shortTyped = Words({1});
  std::vector<uint8_t> unterminated = {'C', 0, 'N', 0};
  auto lying = Words({100, 1, 2});  // claims 100 bytes, holds 8
  struct Case {
    const char* what;
    unsigned attr;
    std::vector<char> packet;
    int code;
  } cases[] = {
      {"bytes left over in the value", seeAlso_, field(extra), DS_ERR_INVALID},
      {"name without terminator", seeAlso_, field(unterminated), DS_ERR_BAD_REPLY},
      {"unknown name", seeAlso_, field(Bytes16(u"CN=zz.O=org")), DS_ERR_NO_SUCH_ENTRY},
      {"length past the end", seeAlso_, std::vector<char>(lying.begin(), lying.end()),
       DS_ERR_BAD_REPLY},
      {"unknown attribute", 0xFEFFFFF0u, field(Bytes16(u"x")), kNoSuchAttribute},
      {"shorter than a length", seeAlso_, {1, 2, 3}, DS_ERR_BAD_REPLY},
  };
  auto before = All(a_);
  for (Case& c : cases) {
    const char* r = c.packet.data();
    const char* end = r + c.packet.size();
    // Starts zeroed, so the null data checked below means that a refused packet hands out no
    // memory and the caller has nothing to free.
    CIAValueRecord rec{};
    rec.attrID = c.attr;
    EXPECT_EQ(cia_->readPacketValue(16, &r, end, -1, &rec), c.code) << c.what;
    // The read position must be back at the start of the packet even when the refusal came after
    // the length or the name had been read.
    EXPECT_EQ(r, c.packet.data()) << c.what;
    EXPECT_EQ(rec.data, nullptr) << c.what;
  }
  EXPECT_EQ(All(a_), before);

  char small[8];
  char* w = small;
  std::vector<uint8_t> toB = Words({b_});
  // The name of b_ needs 26 bytes and there are 8. The writer must not leave a partial value, so w
  // stays at the start.
  EXPECT_EQ(cia_->writePacketValue(8, &w, small + sizeof small, -1, seeAlso_, 4, toB.data()),
            DS_ERR_BUFFER_TOO_SMALL);
  EXPECT_EQ(w, small);
  // The buffer is still too small here, yet the codes are about the value: its size of 3 and the
  // null pointer below are noticed before the lack of room.
  EXPECT_EQ(cia_->writePacketValue(8, &w, small + sizeof small, -1, seeAlso_, 3, toB.data()),
            kValueData);
  EXPECT_EQ(cia_->writePacketValue(8, &w, small + sizeof small, -1, seeAlso_, 4, nullptr),
            DS_ERR_BAD_ARGUMENT);
}

}  // namespace
}  // namespace treeagent::test
