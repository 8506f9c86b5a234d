// DSsprintf's positional conversions and limits; calendar conversion.
#include "tree/codes.h"
#include "tree/dsutil.h"

#include <gtest/gtest.h>

#include <cstring>
#include <ctime>
#include <functional>
#include <memory>
#include <string>

namespace {

// Each case wraps its call in a lambda, because variadic arguments of differing types cannot be
// kept in a table. The loop supplies the buffer, and one case narrows the size itself to test an
// exact fit.
TEST(FormatTest, PositionalAndPlainConversions) {
  using Call = std::function<int(char*, size_t)>;
  struct Case {
    const char* what;
    Call call;
    const char* text;
  } cases[] = {
      {"message texts name their arguments",
       [](char* b, size_t n) {
         // The bracketed number is the argument's position, counted from 1, and is consumed with
         // the conversion: 0xAB under %x[2] prints as "ab" with no bracket left.
         return DSsprintf(b, n, "Locale: %d[1], Logical File: %x[2], Type: %x[3]", 7, 0xABu, 0x1Fu);
       },
       "Locale: 7, Logical File: ab, Type: 1f"},
      {"in any order, and twice", [](char* b, size_t n) { return DSsprintf(b, n, "%s[2]-%d[1]-%s[2]", -4, "b"); },
       "b--4-b"},
      {"plain conversions take the next argument",
       [](char* b, size_t n) { return DSsprintf(b, n, "%02d/%02d %s", 3, 9, "x"); }, "03/09 x"},
      {"a plain one after a named one takes the one after it",
       [](char* b, size_t n) { return DSsprintf(b, n, "%d[2] %d[1] %d", 1, 2); }, "2 1 2"},
      {"brackets that name nothing are text", [](char* b, size_t n) { return DSsprintf(b, n, "%d[x] %d[]", 5, 6); },
       "5[x] 6[]"},
      {"%% and flags",
       [](char* b, size_t n) { return DSsprintf(b, n, "100%% %-4s| %+d %#x %5.2s|", "ab", 3, 255u, "xyz"); },
       "100% ab  | +3 0xff    xy|"},
      {"long arguments",
       [](char* b, size_t n) { return DSsprintf(b, n, "%ld %llu[2]", -5L, 18446744073709551615ull); },
       "-5 18446744073709551615"},
      {"a null text", [](char* b, size_t n) { return DSsprintf(b, n, "[%s]", static_cast<const char*>(nullptr)); },
       "[(null)]"},
      {"exactly filling the buffer", [](char* b, size_t) { return DSsprintf(b, 6, "%s", "fiver"); }, "fiver"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    char buf[128];
    // The result is the text's length without the terminator, so "fiver" gives 5 although it needs
    // 6 bytes.
    EXPECT_EQ(static_cast<int>(std::strlen(c.text)), c.call(buf, sizeof buf));
    EXPECT_STREQ(c.text, buf);
  }
}

// The calls run while the table is being built and share one buffer, so the loop can check just
// their codes. The emptied text is checked afterwards, on separate calls.
TEST(FormatTest, BrokenFormatsAndShortBuffersLeaveAnEmptyText) {
  char buf[16];
  struct Case {
    const char* what;
    int rc;
  } cases[] = {
      {"an argument never named", DSsprintf(buf, sizeof buf, "%d[1] %d[3]", 1, 2, 3)},
      {"one argument, two kinds", DSsprintf(buf, sizeof buf, "%d[1] %s[1]", 1)},
      {"a position above 32", DSsprintf(buf, sizeof buf, "%d[33]", 1)},
      {"a huge position", DSsprintf(buf, sizeof buf, "%d[99999999999]", 1)},
      {"position 0", DSsprintf(buf, sizeof buf, "%d[0]", 1)},
      {"%n is not formatting", DSsprintf(buf, sizeof buf, "%n", nullptr)},
      {"an unknown conversion", DSsprintf(buf, sizeof buf, "%U[1]", u"x")},
      {"a floating conversion", DSsprintf(buf, sizeof buf, "%f", 1.0)},
      {"a star width", DSsprintf(buf, sizeof buf, "%*d", 3, 1)},
      {"a width of four digits", DSsprintf(buf, sizeof buf, "%1000d", 1)},
      {"a lone % at the end", DSsprintf(buf, sizeof buf, "abc%")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(DS_ERR_INVALID, c.rc);
  }
  // Old text is put in first, so that the empty string seen after the refusal must come from the
  // call.
  std::strcpy(buf, "old");
  // Six letters and the terminator need 7 bytes, one more than the 6 given.
  EXPECT_EQ(DS_ERR_BUFFER_TOO_SMALL, DSsprintf(buf, 6, "%s", "sixsix"));
  EXPECT_STREQ("", buf);
  EXPECT_EQ(DS_ERR_BAD_ARGUMENT, DSsprintf(buf, 0, "x"));
  EXPECT_EQ(DS_ERR_BAD_ARGUMENT, DSsprintf(nullptr, 4, "x"));
  EXPECT_EQ(DS_ERR_BAD_ARGUMENT, DSsprintf(buf, sizeof buf, nullptr));

  // A text far longer than the buffer: refused, nothing written past it.
  std::unique_ptr<char[]> exact(new char[8]);
  std::string longText(5000, 'z');
  // The heap block is exactly as large as the size passed, so a memory checker can catch a write
  // even one byte past it.
  EXPECT_EQ(DS_ERR_BUFFER_TOO_SMALL, DSsprintf(exact.get(), 8, "%s", longText.c_str()));
  EXPECT_STREQ("", exact.get());
}

TEST(TimeTest, CalendarFieldsInUtcAndLocalTime) {
  struct Case {
    // The seconds are unsigned, so the last case, the largest 32-bit value, has to land in 2106
    // and not before 1970.
    uint32_t seconds;
    // Months count from 1, years from 1900, weekdays from Sunday as 0 and days of the year from 0.
    // For 2000-02-29 that gives month 2, year 100, weekday 2 and yearDay 31 + 28 = 59.
    TMCalendar utc;  // second, minute, hour, day, month, year, weekday, yearDay
  } cases[] = {
      {0, {0, 0, 0, 1, 1, 70, 4, 0}},
      {951782400, {0, 0, 0, 29, 2, 100, 2, 59}},           // 2000-02-29, a Tuesday
      {1700000000, {20, 13, 22, 14, 11, 123, 2, 317}},     // 2023-11-14 22:13:20
      {4294967295u, {15, 28, 6, 7, 2, 206, 0, 37}},        // 2106-02-07 06:28:15
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.seconds);
    TMCalendar got;
    ASSERT_EQ(DS_OK, TMConvertSeconds(c.seconds, TM_UTC, &got));
    // The whole structure is compared byte by byte, so a field added to TMCalendar takes part
    // without a change here, but padding bytes would take part too.
    EXPECT_EQ(0, std::memcmp(&c.utc, &got, sizeof got))
        << got.year << "-" << got.month << "-" << got.day << " " << got.hour << ":" << got.minute << ":"
        << got.second << " w" << got.weekday << " y" << got.yearDay;

    // Local time is the process's zone, whatever it is.
    time_t t = static_cast<time_t>(c.seconds);
    // The C library's answer for the same instant is the yardstick, which keeps the test
    // independent of the machine's zone.
    struct tm local;
    ASSERT_NE(nullptr, localtime_r(&t, &local));
    ASSERT_EQ(DS_OK, TMConvertSeconds(c.seconds, TM_LOCAL_TIME, &got));
    EXPECT_EQ(local.tm_hour, got.hour);
    EXPECT_EQ(local.tm_mday, got.day);
    // tm_mon counts months from 0 and TMCalendar from 1, hence the + 1; both count years from
    // 1900.
    EXPECT_EQ(local.tm_mon + 1, got.month);
    EXPECT_EQ(local.tm_year, got.year);
  }
  TMCalendar got;
  // 2 is neither of the two zone selectors, and it is refused even though the target is good.
  EXPECT_EQ(DS_ERR_BAD_ARGUMENT, TMConvertSeconds(0, 2, &got));
  EXPECT_EQ(DS_ERR_BAD_ARGUMENT, TMConvertSeconds(0, TM_UTC, nullptr));
}

}  // namespace
