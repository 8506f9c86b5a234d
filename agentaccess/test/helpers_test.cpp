// The pure helpers: ACL lists, text and array primitives, bounded
// formatting, and the size checks of packed class definition values.
#include <cstring>

#include "agentaccess/helpers.h"
#include "support.h"
#include "tree/dsutil.h"

namespace {

// One entry as a value, in the order trustee, attribute, privileges.
DSACL Acl(uint32_t trustee, uint32_t attr, uint32_t privileges) {
  return DSACL{trustee, attr, privileges};
}

// Each entry gets its own trustee, 1 to n, under the same attribute 9, so no two share a pair and
// every add appends. The list starts as null and AddACLToList allocates it; the caller frees it
// with DMFree.
DSACL* ListOf(int n) {
  DSACL* list = nullptr;
  for (int i = 0; i < n; ++i) {
    DSACL a = Acl(uint32_t(i + 1), 9, 1);
    EXPECT_EQ(0, AddACLToList(&a, 0, &list));
  }
  return list;
}

TEST(AclList, GrowsInBlocksOfThirtyTwo) {
  // 30 entries and the terminator fit in the first block with one to spare.
  DSACL* list = ListOf(30);
  // Kept only to compare addresses, which tells whether the add moved the list.
  DSACL* before = list;
  DSACL a = Acl(100, 9, 1);
  ASSERT_EQ(0, AddACLToList(&a, 0, &list));
  EXPECT_EQ(before, list);
  EXPECT_EQ(31, ACLListLength(list));

  // The 32nd entry needs a new block; the entries move with it.
  before = list;
  DSACL b = Acl(101, 9, 1);
  ASSERT_EQ(0, AddACLToList(&b, 0, &list));
  EXPECT_NE(before, list);
  EXPECT_EQ(32, ACLListLength(list));
  EXPECT_EQ(1u, list[0].trustee);
  EXPECT_EQ(101u, list[31].trustee);
  // With 32 entries the terminator takes index 32, the 33rd slot, one more than a single block
  // holds.
  EXPECT_EQ(0xFFFFFFFFu, list[32].trustee);
  DMFree(list);
}

TEST(AclList, OneEntryPerPair) {
  DSACL* list = nullptr;
  DSACL a = Acl(1, 2, 0x1);
  ASSERT_EQ(0, AddACLToList(&a, 0, &list));
  DSACL same = Acl(1, 2, 0x4);
  EXPECT_EQ(0, AddACLToList(&same, 0, &list));
  EXPECT_EQ(1, ACLListLength(list));
  EXPECT_EQ(0x1u, list[0].privileges) << "replace 0 changes nothing";
  // A second argument of 1 takes the privileges into account, so 0x1 is found and 0x4 is not; with
  // 0 the trustee and attribute alone decide.
  EXPECT_EQ(1, IsACLInList(&a, 1, list));
  EXPECT_EQ(0, IsACLInList(&same, 1, list));
  EXPECT_EQ(1, IsACLInList(&same, 0, list));

  EXPECT_EQ(0, MergeAddACLToList(&same, 1, &list));
  EXPECT_EQ(0x5u, list[0].privileges) << "merge ORs the privileges in";
  EXPECT_EQ(0, AddACLToList(&same, 1, &list));
  EXPECT_EQ(0x4u, list[0].privileges) << "replace takes them over";
  DMFree(list);

  EXPECT_EQ(0, ACLListLength(nullptr));
  EXPECT_EQ(0, IsACLInList(&a, 0, nullptr));
}

TEST(TextHelpers, Primitives) {
  unsigned short empty[] = {0};
  unsigned short dst[4] = {7, 7, 7, 7};
  EXPECT_EQ(0u, unistrlen(empty));
  unistrcpy(dst, empty);
  EXPECT_EQ(0, dst[0]);
  EXPECT_EQ(7, dst[1]);

  // The digits are uppercased in place, so the argument has to be a writable array.
  unsigned char hex[] = "ff";
  EXPECT_EQ(255u, AsciiHexToInt(hex, 2));
  EXPECT_STREQ("FF", reinterpret_cast<char*>(hex));
  unsigned char mixed[] = "1aB0";
  EXPECT_EQ(0x1AB0u, AsciiHexToInt(mixed, 4));

  unsigned int values[] = {5, 7, 5};
  // 5 stands at index 0 and 2; the last match is the one reported.
  EXPECT_EQ(2, CFindD(5, values, 3));
  EXPECT_EQ(-1, CFindD(9, values, 3));
  EXPECT_EQ('A', Toupper('a'));
  EXPECT_EQ(0xE4, Toupper(0xE4));

  char buffer[8];
  // The full text "abcdef-12345" has 12 characters; eight bytes hold seven of them and the
  // terminator.
  EXPECT_EQ(buffer, Sprintf(sizeof buffer, buffer, "%s-%d", "abcdef", 12345));
  EXPECT_STREQ("abcdef-", buffer) << "bounded by the buffer";

  unsigned int words[4] = {1, 2, 3, 4};
  // The source comes first, then the target. A plain ascending copy would overwrite words[1]
  // before reading it and give 1, 1, 1, 1.
  CMovD(words, words + 1, 3);  // overlapping
  EXPECT_EQ((std::vector<unsigned>{1, 1, 2, 3}), std::vector<unsigned>(words, words + 4));
}

TEST(TextHelpers, CodePageRoundTrip) {
  const unsigned short text[] = {'T', 0xE4, 'e', 0};
  char local[16];
  ASSERT_EQ(0, CUnicodeToLocal(0, text, sizeof local, local));
  unsigned short back[8];
  ASSERT_EQ(0, CLocalToUnicode(0, local, sizeof back, back));
  EXPECT_EQ(0, std::memcmp(text, back, sizeof text));
  // Three characters and their terminator need at least four bytes.
  EXPECT_NE(0, CUnicodeToLocal(0, text, 3, local)) << "bounded by the target";
}

// Packed class definition values: the rule arrays only where the value holds
// them.
std::vector<uint32_t> ClassDef(uint32_t templates, std::vector<std::vector<uint32_t>> rules) {
  std::vector<uint32_t> w(CDV_TEMPLATES, 0);
  w[CDV_TEMPLATE_COUNT] = templates;
  for (size_t k = 0; k < rules.size(); ++k) w[CDV_RULE_COUNTS + k] = uint32_t(rules[k].size());
  // Each template takes three words, left zero here, between the header and the rule arrays.
  w.resize(w.size() + 3 * templates, 0);
  for (auto& r : rules) w.insert(w.end(), r.begin(), r.end());
  return w;
}

TEST(ClassDefRule, ReadsOnlyWithinTheValue) {
  // The rule arrays hold 1, 0, 1, 2 and 1 IDs. RULE_MANDATORY has to reach the fourth, past the
  // two IDs stored before it.
  auto good = ClassDef(1, {{0xA1}, {}, {0xC1}, {0xD1, 0xD2}, {0xE1}});
  const uint32_t* ids = nullptr;
  uint32_t n = 0;
  ASSERT_EQ(0, ClassDefRule(good.data(), good.size() * 4, RULE_MANDATORY, &ids, &n));
  ASSERT_EQ(2u, n);
  EXPECT_EQ(0xD2u, ids[1]);
  ASSERT_EQ(0, ClassDefRule(good.data(), good.size() * 4, RULE_CONTAINMENT, &ids, &n));
  EXPECT_EQ(0u, n);
  ASSERT_EQ(0, ClassDefRule(good.data(), good.size() * 4, 5, &ids, &n));
  EXPECT_EQ(0u, n) << "a rule above 4 finds nothing";

  auto huge = good;
  huge[CDV_RULE_COUNTS + 4] = 0xFFFFFFFF;
  auto manyTemplates = good;
  // 3 x 0x55555556 is 0x100000002, which 32 bits cut to 2, so a 32-bit check would see room for
  // the templates.
  manyTemplates[CDV_TEMPLATE_COUNT] = 0x55555556;  // 3 x this wraps a 32-bit sum
  struct Case {
    const char* what;
    const std::vector<uint32_t>& words;
    size_t bytes;
  } cases[] = {
      {"empty", good, 0},
      {"shorter than its header", good, (CDV_TEMPLATES - 1) * 4},
      {"last array cut", good, good.size() * 4 - 1},
      {"count beyond the value", huge, huge.size() * 4},
      {"template count beyond the value", manyTemplates, manyTemplates.size() * 4},
  };
  for (auto& c : cases) {
    // A marker: the 0 expected below shows that the failing call itself resets the count.
    n = 7;
    EXPECT_EQ(ACCESS_ERR_DAMAGED,
              ClassDefRule(c.words.data(), c.bytes, RULE_SUPER_CLASSES, &ids, &n))
        << c.what;
    EXPECT_EQ(0u, n) << c.what;
  }
}

}  // namespace
