/*
 * Binds identities and names to connection numbers in a table that outlives a single call, then
 * reads, replaces and clears them. The table is shared by the tests, so each uses a number of its
 * own and clears that entry before it ends.
 */
#include "tree/codes.h"
#include "tree/conntbl.h"

#include <gtest/gtest.h>

#include <string>

namespace {

const uint16_t kAdmin[] = {'a', 'd', 'm', 'i', 'n', 0};

TEST(ConnTableTest, BindReadReplaceAndClear) {
  uint64_t identity = 0;
  uint16_t name[CONNTBL_NAME_MAX];
  uint32_t length = 99;
  // The capacity is counted in UTF-16 units, and a missing entry leaves every output as it was.
  EXPECT_EQ(DS_ERR_NO_SUCH_ENTRY, ConnTblGetConnIdentity(7, &identity, name, 256, &length));
  EXPECT_EQ(0u, identity);  // a failed lookup leaves the caller's 0
  EXPECT_EQ(99u, length);

  ASSERT_EQ(0, ConnTblSetConnIdentity(7, 0x8001, kAdmin));
  ASSERT_EQ(0, ConnTblGetConnIdentity(7, &identity, name, 256, &length));
  EXPECT_EQ(0x8001u, identity);
  EXPECT_EQ(5u, length);
  EXPECT_EQ(std::u16string(u"admin"), std::u16string(reinterpret_cast<char16_t*>(name)));
  EXPECT_EQ(DS_ERR_NO_SUCH_ENTRY, ConnTblGetConnIdentity(8, &identity, nullptr, 0, nullptr));

  // Setting a bound connection replaces both parts: the null name reads back with length 0, not as
  // the earlier "admin".
  ASSERT_EQ(0, ConnTblSetConnIdentity(7, CONNTBL_IDENTITY_SERVER_ADMIN, nullptr));
  ASSERT_EQ(0, ConnTblGetConnIdentity(7, &identity, name, 256, &length));
  EXPECT_EQ(CONNTBL_IDENTITY_SERVER_ADMIN, identity);
  EXPECT_EQ(0u, length);

  EXPECT_EQ(0, ConnTblClearConnIdentity(7));
  EXPECT_EQ(DS_ERR_NO_SUCH_ENTRY, ConnTblClearConnIdentity(7));
  EXPECT_EQ(DS_ERR_NO_SUCH_ENTRY, ConnTblGetConnIdentity(7, &identity, nullptr, 0, nullptr));
}

TEST(ConnTableTest, NameSizesAndBadArguments) {
  ASSERT_EQ(0, ConnTblSetConnIdentity(3, 42, kAdmin));
  uint64_t identity = 0;
  // Five letters and the terminator need 6 units, so a capacity of 5 is one short although the
  // reported length is 5.
  uint16_t name[6];
  uint32_t length = 0;
  EXPECT_EQ(DS_ERR_BUFFER_TOO_SMALL, ConnTblGetConnIdentity(3, &identity, name, 5, &length));
  EXPECT_EQ(0u, identity);
  EXPECT_EQ(5u, length);  // tells what is needed
  EXPECT_EQ(0, ConnTblGetConnIdentity(3, &identity, name, 6, &length));
  EXPECT_EQ(0, ConnTblGetConnIdentity(3, &identity, nullptr, 0, nullptr));  // identity only

  EXPECT_EQ(DS_ERR_BAD_ARGUMENT, ConnTblSetConnIdentity(-1, 1, nullptr));
  std::u16string tooLong(CONNTBL_NAME_MAX, u'n');
  EXPECT_EQ(DS_ERR_BAD_ARGUMENT,
            ConnTblSetConnIdentity(3, 1, reinterpret_cast<const uint16_t*>(tooLong.c_str())));
  // The terminator takes one of the CONNTBL_NAME_MAX units, so this is the longest name accepted.
  std::u16string longest(CONNTBL_NAME_MAX - 1, u'n');
  EXPECT_EQ(0, ConnTblSetConnIdentity(3, 1, reinterpret_cast<const uint16_t*>(longest.c_str())));
  ConnTblClearConnIdentity(3);
}

}  // namespace
