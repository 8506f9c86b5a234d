/*
 * Checks the comparison of names held as 16-bit units and the completion of a name with its tree.
 * Most tests walk a table of inputs with the expected result, and a failing row prints its input
 * narrowed to char. The comparisons answer 1 or 0. EnsureFullDN answers a DS_ code and rewrites
 * the caller's buffer, so its tests look at both the code and the text left behind.
 */
#include "tree/names.h"
#include "tree/codes.h"
#include "tree/unitext.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

namespace {

// The result points into the string's own storage. A temporary, as in u(u"a"), lives until the end
// of the full expression, which is long enough for the call it is passed to but not for a pointer
// kept afterwards.
const uint16_t* u(const std::u16string& s) { return reinterpret_cast<const uint16_t*>(s.c_str()); }

TEST(NamesTest, RelativeNames) {
  struct Case {
    std::u16string a, b;
    int same;
  } cases[] = {
      {u"admin", u"ADMIN", 1},
      {u"CN=admin", u"admin", 1},           // a type counts only on both sides
      {u"CN=admin", u"cn=Admin", 1},
      {u"CN=admin", u"OU=admin", 0},
      {u"CN=a+OU=b", u"OU=b+CN=a", 1},      // parts in any order
      {u"CN=a+OU=b", u"CN=a", 0},
      {u"a\\.b", u"A\\.B", 1},
      {u"a\\.b", u"a.b", 0},                // an escaped dot is part of the value
      {u"a\\+b", u"a+b", 0},
      {u"a\\x", u"ax", 1},                  // an escape before a plain letter is not kept
      {u"\u00C9t\u00E9", u"\u00E9T\u00C9", 1},
      {u"", u"", 1},
      {u"admin", u"admins", 0},
  };
  for (const Case& c : cases)
    EXPECT_EQ(c.same, SameRDN(DotDelims, u(c.a), u(c.b))) << std::string(c.a.begin(), c.a.end());
  // A missing name or a missing delimiter table gives 0. The second call passes equal names, so
  // only the null table can cause its answer.
  EXPECT_EQ(0, SameRDN(DotDelims, nullptr, u(u"a")));
  EXPECT_EQ(0, SameRDN(nullptr, u(u"a"), u(u"a")));
}

TEST(NamesTest, DistinguishedNames) {
  struct Case {
    std::u16string a, b;
    int same;
  } cases[] = {
      {u"CN=admin.O=org", u"admin.org", 1},
      {u".admin.org.TREE.", u"admin.org.tree", 1},  // outer separators do not count
      {u"admin.org", u"org.admin", 0},              // order of the relative names does
      {u"admin.org", u"admin.org.x", 0},
      {u"a\\.b.org", u"a\\.b.ORG", 1},
      {u"a.b.org", u"a\\.b.org", 0},
      {u"x\\.", u"x\\", 0},                         // the escaped trailing dot stays
  };
  for (const Case& c : cases)
    EXPECT_EQ(c.same, SameDN(DotDelims, u(c.a), u(c.b))) << std::string(c.a.begin(), c.a.end());
}

TEST(NamesTest, SchemaNameKind) {
  struct Case {
    uint32_t kindA, kindB;
    std::u16string a, b;
    int same;
  } cases[] = {
      {DS_NAME_KIND_SCHEMA, DS_NAME_KIND_SCHEMA, u"Tree Root", u"tree root", 1},
      {DS_NAME_KIND_SCHEMA, DS_NAME_KIND_SCHEMA, u"Tree Root", u"Tree_Root", 0},
      {DS_NAME_KIND_SCHEMA, DS_NAME_KIND_SCHEMA, u"CN=Top", u"Top", 0},  // one text, no types
      {DS_NAME_KIND_SCHEMA, DS_NAME_KIND_SCHEMA, u"", u"", 1},
      {DS_NAME_KIND_SCHEMA, 1, u"Top", u"Top", 0},                       // kinds differ
      {7, 7, u"Top", u"Top", 0},                                         // unknown kind
  };
  for (const Case& c : cases)
    EXPECT_EQ(c.same, SameNameString(c.kindA, u(c.a), c.kindB, u(c.b))) << std::string(c.a.begin(), c.a.end());
  EXPECT_EQ(0, SameNameString(DS_NAME_KIND_SCHEMA, nullptr, DS_NAME_KIND_SCHEMA, u(u"a")));
  // The comparison ignores case, so this row alone would accept another capitalisation of the
  // constant; the next two checks fix the exact spelling.
  EXPECT_EQ(1, SameNameString(DS_NAME_KIND_SCHEMA, anythingName, DS_NAME_KIND_SCHEMA, u(u"[ANYTHING]")));
  EXPECT_EQ(std::u16string(u"[Anything]"), reinterpret_cast<const char16_t*>(anythingName));
  EXPECT_EQ(std::u16string(u"[Nothing]"), reinterpret_cast<const char16_t*>(nothingName));
}

TEST(NamesTest, TypelessTableDiffersOnlyInItsTypeUnit) {
  // Units 1 to 8 must agree, so the unit at DELIMS_TYPED, which must differ, lies outside that
  // range.
  for (int i = 1; i < 9; ++i) EXPECT_EQ(DotDelims[i], TypelessDotDelims[i]) << i;
  EXPECT_EQ(1, DotDelims[DELIMS_TYPED]);
  EXPECT_EQ(0, TypelessDotDelims[DELIMS_TYPED]);
  EXPECT_EQ(1, SameDN(TypelessDotDelims, u(u"CN=a.O=b"), u(u"a.b")));
}

TEST(NamesTest, EnsureFullDNAppendsTheTreeOnce) {
  struct Case {
    // A tree already at the end is recognised without regard to case and keeps its spelling. A
    // last part typed O does not count as the tree, while one typed T does. The rows that fail
    // repeat the name in full, because a refused name must stay as it was.
    std::u16string name, tree, full;
    int rc;
  } cases[] = {
      {u".OU=Graft.O=TOrg", u"SRCTREE", u".OU=Graft.O=TOrg.SRCTREE.", DS_OK},
      {u"OU=Graft.O=TOrg.", u"SRCTREE", u".OU=Graft.O=TOrg.SRCTREE.", DS_OK},
      {u".OU=Graft.O=TOrg.SRCTREE.", u"SRCTREE", u".OU=Graft.O=TOrg.SRCTREE.", DS_OK},
      {u".OU=Graft.O=TOrg.srctree", u"SRCTREE", u".OU=Graft.O=TOrg.srctree.", DS_OK},
      {u".OU=Graft.T=SRCTREE", u"SRCTREE", u".OU=Graft.T=SRCTREE.", DS_OK},
      {u".O=SRCTREE", u"SRCTREE", u".O=SRCTREE.SRCTREE.", DS_OK},  // an organisation, not the tree
      {u"", u"T1", u".T1.", DS_OK},
      {u".", u"T1", u".T1.", DS_OK},
      {u".a\\.", u"T1", u".a\\..T1.", DS_OK},  // the escaped dot is part of the value
      {u".a\\", u"T1", u".a\\", DS_ERR_INVALID},
      {u".a", u"T.1", u".a", DS_ERR_BAD_ARGUMENT},
      {u".a", u"", u".a", DS_ERR_BAD_ARGUMENT},
  };
  for (const Case& c : cases) {
    // The filler is not zero, so a result written without its terminator would show extra units in
    // the comparison below.
    std::vector<uint16_t> buf(DS_FULL_NAME_UNITS, 0xAAAA);
    std::copy(c.name.begin(), c.name.end(), buf.begin());
    // The copy moves only the name's own units, so the terminator has to be written separately.
    buf[c.name.size()] = 0;
    EXPECT_EQ(c.rc, EnsureFullDN(buf.data(), u(c.tree))) << std::string(c.name.begin(), c.name.end());
    EXPECT_EQ(c.full, reinterpret_cast<const char16_t*>(buf.data())) << std::string(c.name.begin(), c.name.end());
  }
  EXPECT_EQ(DS_ERR_BAD_ARGUMENT, EnsureFullDN(nullptr, u(u"T")));
}

TEST(NamesTest, EnsureFullDNStaysInsideItsBuffer) {
  // Exactly the buffer's units, so the sanitizer sees any unit past it.
  auto run = [](const std::u16string& name, const std::u16string& tree, std::u16string* out) {
    std::unique_ptr<uint16_t[]> buf(new uint16_t[DS_FULL_NAME_UNITS]);
    // Units after the name become zero. A name of DS_FULL_NAME_UNITS units leaves no room for one,
    // which is how the last case gets a buffer without a terminator.
    for (size_t i = 0; i < DS_FULL_NAME_UNITS; ++i) buf[i] = i < name.size() ? name[i] : 0;
    int rc = EnsureFullDN(buf.get(), u(tree));
    // The count stops at the end of the buffer, so an unterminated result is not read past it.
    size_t n = 0;
    while (n < DS_FULL_NAME_UNITS && buf[n]) ++n;
    out->assign(reinterpret_cast<const char16_t*>(buf.get()), n);
    return rc;
  };
  std::u16string out;
  // ".x...x." plus "T." fills the 257 units with the terminator.
  std::u16string fits = u"." + std::u16string(252, u'x') + u".";
  // 1 + 252 + 1 units of name, 2 for "T." and the terminator make 257.
  EXPECT_EQ(DS_OK, run(fits, u"T", &out));
  EXPECT_EQ(256u, out.size());
  // One more x makes 258 units, so the call must refuse and leave the name unchanged.
  std::u16string over = u"." + std::u16string(253, u'x') + u".";
  EXPECT_EQ(DS_ERR_BUFFER_TOO_SMALL, run(over, u"T", &out));
  EXPECT_EQ(over, out);
  // No terminator anywhere in the buffer.
  std::u16string full(DS_FULL_NAME_UNITS, u'x');
  EXPECT_EQ(DS_ERR_INVALID, run(full, u"T", &out));
}

}  // namespace
