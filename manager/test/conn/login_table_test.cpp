// The login table (lookup and removal by a case-blind type prefix, the
// parameters copied with their lengths, the null-terminated array) and the
// wide-text copy to UCS-2.
#include <gtest/gtest.h>

#include <cstddef>
#include <string>
#include <vector>

#include "conn/login_table.h"

namespace {

using tvconn::LoginInfo;
using tvconn::LoginTable;

// Walks to the null entry that ends the array, so an empty table must still hand out an array
// holding that one null.
size_t Count(const LoginTable& table) {
  size_t n = 0;
  for (LoginInfo* const* p = table.Entries(); *p != nullptr; ++p) ++n;
  return n;
}

TEST(LoginTable, FindsAndRemovesByCaseBlindTypePrefix) {
  LoginTable table;
  EXPECT_EQ(Count(table), 0u);
  EXPECT_EQ(table.Find("treelink"), nullptr);
  EXPECT_FALSE(table.Remove("treelink"));

  const char user[] = {'a', '\0', 'b'};  // copied with its length, NUL included
  ASSERT_TRUE(table.Add(user, sizeof user, "pw", 2, "TreeLink"));
  // A null pointer with length 0 is accepted as a parameter and reads back as empty text.
  ASSERT_TRUE(table.Add("x", 1, nullptr, 0, "ldap"));
  ASSERT_EQ(Count(table), 2u);

  LoginInfo* found = table.Find("TREELINK");
  ASSERT_NE(found, nullptr);
  EXPECT_EQ(found->param1, std::string(user, sizeof user));
  EXPECT_EQ(found->param2, "pw");
  // The query sets how much is compared: the 4 characters of "tree" match the start of "TreeLink",
  // while the 9 of "treelinks" exceed its 8.
  EXPECT_EQ(table.Find("tree"), found);  // compared over the query's length
  EXPECT_EQ(table.Find("treelinks"), nullptr);
  EXPECT_EQ(table.Find("LDAP")->param1, "x");
  EXPECT_TRUE(table.Find("LDAP")->param2.empty());

  EXPECT_TRUE(table.Remove("treeLINK"));
  EXPECT_EQ(table.Find("treelink"), nullptr);
  ASSERT_EQ(Count(table), 1u);
  // Removal leaves no hole: ldap now stands in slot 0 and the null follows it directly.
  EXPECT_EQ(table.Entries()[0]->type, "ldap");
  EXPECT_EQ(table.Entries()[1], nullptr);
}

TEST(LoginTable, KnownTypesBeginWithTreelinkOrLdap) {
  struct Case {
    const char* type;
    bool known;
  } cases[] = {{"treelink", true}, {"TreeLink2", true}, {"LDAP", true},   {"ldaps", true},
               {"tree", false},    {"lda", false},      {"xtreelink", false}, {"", false}};
  // Here the known word is the prefix and the tested type may be longer, the reverse of Find:
  // "TreeLink2" passes while "tree" fails.
  for (const Case& c : cases) EXPECT_EQ(LoginTable::IsKnownType(c.type), c.known) << c.type;
}

TEST(Wcstouni, KeepsTheLow16BitsOfEachCharacterAndTerminates) {
  const wchar_t source[] = {L'a', 0x00E9, 0xFFFF, static_cast<wchar_t>(0x1F600), 0};
  // Five units are written, so the sixth keeps 0xAAAA unless the copy runs past its terminator.
  // 0x1F600 is cut to 0xF600, not split into a surrogate pair.
  std::vector<unsigned short> target(6, 0xAAAA);
  EXPECT_EQ(tvconn::wcstouni(target.data(), source), target.data());
  EXPECT_EQ(target, (std::vector<unsigned short>{u'a', 0x00E9, 0xFFFF, 0xF600, 0, 0xAAAA}));

  unsigned short empty[2] = {0xAAAA, 0xAAAA};
  tvconn::wcstouni(empty, L"");
  EXPECT_EQ(empty[0], 0);
  EXPECT_EQ(empty[1], 0xAAAA);
}

}  // namespace
