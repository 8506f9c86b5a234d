// Name forms and scope coverage of the access check.
#include <gtest/gtest.h>

#include "rbs/dn_forms.h"
#include "rbs/scope.h"
#include "support/directory_fixture.h"

namespace tvtest {
namespace {

using tvrbs::getFullUntypedDN;

// Each row pairs an input name with the full form expected for it: types such as "CN=" dropped, a
// leading and a closing dot present. With withTree set, "admin.org" becomes ".admin.org.TREE.";
// with it clear, the tree name is not added, and a name already in full form comes back unchanged.
TEST(RbsNameForms, FullUntypedForms) {
  struct Case {
    const char* name;
    bool withTree;
    const char* full;
  } cases[] = {
      {"CN=admin.O=org", true, ".admin.org.TREE."},
      {"CN=admin.O=org", false, ".admin.org."},
      {"admin.org", true, ".admin.org.TREE."},
      {".admin.org.TREE.", false, ".admin.org.TREE."},
      {"CN=srv1.O=org.T=TREE", false, ".srv1.org.TREE."},
      {"CN=a\\.b.O=org", true, ".a\\.b.org.TREE."},  // an escaped "." stays in the value
      {"CN=a\\.", false, ".a\\.."},                  // an escaped closing "." is not one
      {"CN=a\\\\.", false, ".a\\\\."},               // an escaped backslash is
      {"", false, "."},
      {"", true, ".TREE."},
      {".", false, "."},
  };
  for (const Case& c : cases) {
    std::u16string full;
    ASSERT_TRUE(getFullUntypedDN(U16(c.name), c.withTree, u"TREE", full)) << c.name;
    EXPECT_EQ(U8(full), c.full) << c.name;
  }
  std::u16string full;
  // The two added dots count toward the limit: 510 letters plus 2 dots give 512, still accepted,
  // while 511 letters would need 513.
  EXPECT_TRUE(getFullUntypedDN(std::u16string(510, u'a'), false, u"", full));   // 512 units
  EXPECT_FALSE(getFullUntypedDN(std::u16string(511, u'a'), false, u"", full));  // refused
}

TEST(RbsNameForms, ComponentsAndContainers) {
  // The value ends at the first unescaped dot and keeps its escapes, so "a\\.b" comes back with
  // its backslash.
  EXPECT_EQ(U8(tvrbs::FirstComponentValue(u"CN=Manage Servers.OU=tasks.O=org")), "Manage Servers");
  EXPECT_EQ(U8(tvrbs::FirstComponentValue(u"CN=a\\.b.O=org")), "a\\.b");
  EXPECT_EQ(U8(tvrbs::FirstComponentValue(u"plain.org")), "plain");
  struct Case {
    const char* user;
    const char* container;  // null: none
  } cases[] = {
      {".admin.ou.org.TREE.", ".ou.org.TREE."},
      {".ad\\.min.ou.org.TREE.", ".ou.org.TREE."},
      {".admin.", "."},
      {".admin", nullptr},
  };
  for (const Case& c : cases) {
    std::u16string container;
    bool found = tvrbs::ContainerOf(U16(c.user), container);
    // A container needs a dot after the first component. ".admin." has one and yields ".", whereas
    // ".admin" has none and must report false.
    EXPECT_EQ(found, c.container != nullptr) << c.user;
    if (found) EXPECT_EQ(U8(container), c.container) << c.user;
  }
}

// The rows fix two rules. An inheriting scope covers its own name and names below it, whether or
// not the request inherits. A scope that does not inherit covers just its own name, and then only
// for a request that does inherit; a name below it stays uncovered even so.
TEST(RbsScope, CoverageOfTargets) {
  struct Case {
    const char* scope;
    bool inherits;
    const char* target;
    bool requestInherits;
    bool covered;
  } cases[] = {
      {".org.TREE.", true, ".srv.org.TREE.", false, true},
      {".org.TREE.", true, ".org.TREE.", false, true},
      {".ORG.tree.", true, ".srv.org.TREE.", false, true},  // case ignored
      {".org.TREE.", true, ".org2.TREE.", true, false},
      {".org.TREE.", true, ".xorg.TREE.", true, false},        // whole components only
      {".org.TREE.", true, ".", true, false},                  // the root
      {".org.TREE.", true, ".org.TREE.x.TREE.", true, false},  // only a match at the end counts
      {".TREE.", true, ".srv.org.TREE.", false, true},
      {"", true, ".anything.", false, true},
      {".org.TREE.", false, ".org.TREE.", true, true},
      {".org.TREE.", false, ".org.TREE.", false, false},
      {".org.TREE.", false, ".srv.org.TREE.", true, false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(tvrbs::isWithinScope(U16(c.scope), c.inherits, U16(c.target), c.requestInherits),
              c.covered)
        << c.scope << " " << c.target;
  }
}

}  // namespace
}  // namespace tvtest
