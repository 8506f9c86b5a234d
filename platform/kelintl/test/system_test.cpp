/*
 * Checks how the system code page and locale follow from LC_ALL, and how the getters refuse a
 * small or a null buffer.
 */
#include <gtest/gtest.h>

#include <cstdlib>

#include "kelintl/kelintl.h"

namespace {

// The settings are read by the first KIInit after all users have left.
TEST(System, CodePageAndLocaleFromTheEnvironment) {
  // The part after the dot is the code page, a modifier such as @euro is dropped, and fr_FR
  // without a code page gives ISO-8859-1.
  const struct {
    const char* lcAll;
    const char* charset;
    const char* locale;
  } cases[] = {
      {"de_AT.ISO-8859-15@euro", "ISO-8859-15", "de_AT"},
      {"ja_JP.SHIFT_JIS", "SHIFT_JIS", "ja_JP"},
      {"fr_FR", "ISO-8859-1", "fr_FR"},
      {"C.UTF-8", "UTF-8", "en_US"},
      {"POSIX", "UTF-8", "en_US"},
  };
  for (const auto& c : cases) {
    setenv("LC_ALL", c.lcAll, 1);
    ASSERT_EQ(KIInit(), KI_SUCCESS);
    char charset[48];
    char locale[32];
    EXPECT_EQ(KIGetSystemCharSet(charset, sizeof charset), KI_SUCCESS);
    EXPECT_EQ(KIGetSystemLocale(locale, sizeof locale), KI_SUCCESS);
    EXPECT_STREQ(charset, c.charset) << c.lcAll;
    EXPECT_STREQ(locale, c.locale) << c.lcAll;
    // Without this the next row's KIInit would not read the new value.
    KIClean();
  }
  unsetenv("LC_ALL");
}

TEST(System, TooSmallBuffer) {
  ASSERT_EQ(KIInit(), KI_SUCCESS);
  // Prefilled, so that the empty string below proves the getter cleared it.
  char out[3] = "xx";
  EXPECT_EQ(KIGetSystemLocale(out, sizeof out), KI_ERR_BUFFER_TOO_SMALL);
  EXPECT_STREQ(out, "");
  EXPECT_EQ(KIGetSystemCharSet(nullptr, 10), KI_ERR_BAD_PARAMETER);
  KIClean();
}

}  // namespace
