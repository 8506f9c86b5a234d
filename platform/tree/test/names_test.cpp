#include "tree/names.h"
#include "tree/unitext.h"

#include <gtest/gtest.h>

#include <string>

namespace {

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

}  // namespace
