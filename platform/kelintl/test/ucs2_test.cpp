/*
 * Checks the UCS-2 string functions on short literals: length, copy, append and comparison, all
 * working in 16-bit units up to a zero unit.
 */
#include <gtest/gtest.h>

#include "kelintl/kelintl.h"
#include "test_util.h"

namespace {

TEST(Ucs2, StringFunctions) {
  KIUnit buf[16] = {};
  EXPECT_EQ(KIUCS2strlen(units(u"")), 0u);
  EXPECT_EQ(KIUCS2strlen(units(u"\u4E2Dab")), 3u);
  EXPECT_EQ(KIUCS2strcpy(buf, units(u"ab")), buf);
  EXPECT_EQ(KIUCS2strcat(buf, units(u"\u00E9")), buf);
  EXPECT_EQ(u16(buf), u"ab\u00E9");
  // Replaces the three units already in buf, and returns a status where KIUCS2strcpy returns the
  // destination.
  EXPECT_EQ(KIMsgCpy(buf, units(u"x")), KI_SUCCESS);
  EXPECT_EQ(u16(buf), u"x");
  EXPECT_EQ(KIMsgCpy(nullptr, units(u"x")), KI_ERR_BAD_PARAMETER);
  // Compared as unsigned units: U+FFFF sorts after 'a'.
  EXPECT_EQ(KIUCS2strcmp(units(u"ab"), units(u"ab")), 0);
  EXPECT_LT(KIUCS2strcmp(units(u"a"), units(u"ab")), 0);
  EXPECT_GT(KIUCS2strcmp(units(u"\uFFFF"), units(u"a")), 0);
}

}  // namespace
