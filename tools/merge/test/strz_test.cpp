// The null-safe string helpers as one table per helper.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "strz.h"

namespace {

using graftkit::strzcat;
using graftkit::strzcmp;
using graftkit::strzcpy;
using graftkit::strzlen;
using graftkit::strzncat;
using graftkit::strzncmp;
using graftkit::strzncpy;

// A null source leaves the destination alone and a null destination is returned as null.
TEST(Strz, LengthAndCopies) {
  EXPECT_EQ(strzlen(nullptr), 0u);
  EXPECT_EQ(strzlen("abc"), 3u);
  char d[8] = "xyz";
  EXPECT_EQ(strzcpy(nullptr, "a"), nullptr);
  EXPECT_STREQ(strzcpy(d, nullptr), "xyz");
  EXPECT_STREQ(strzcpy(d, "ab"), "ab");
  struct Case {
    // The size of the destination with its terminator: 3 takes "ab" from "abc", and 1 leaves room
    // for the terminator alone.
    size_t n;
    const char* s;
    const char* out;
  } cases[] = {{1, "abc", ""}, {4, "abc", "abc"}, {3, "abc", "ab"}, {8, "", ""}};
  for (const Case& c : cases) {
    // Filled with z, so a copy without its terminator would show up as trailing letters.
    char buffer[8] = "zzzzzzz";
    EXPECT_STREQ(strzncpy(buffer, c.n, c.s), c.out) << c.n;
  }
  char untouched[4] = "abc";
  // A size of 0 allows not even a terminator, so nothing is written.
  EXPECT_STREQ(strzncpy(untouched, 0, "x"), "abc");
  EXPECT_STREQ(strzncpy(untouched, 4, nullptr), "abc");
}

TEST(Strz, Appends) {
  char d[8] = "ab";
  EXPECT_STREQ(strzcat(d, "cd"), "abcd");
  EXPECT_STREQ(strzcat(d, nullptr), "abcd");
  EXPECT_EQ(strzcat(nullptr, "x"), nullptr);
  struct Case {
    const char* start;
    // The size of the whole buffer, not of the part appended: with 5, "ab" takes just "cd" from
    // "cdef".
    size_t n;
    const char* s;
    const char* out;
  } cases[] = {
      {"ab", 8, "cdef", "abcdef"},
      {"ab", 5, "cdef", "abcd"},  // at most n - 1 bytes
      {"abcd", 5, "e", "abcd"},
      {"", 1, "x", ""},
  };
  for (const Case& c : cases) {
    char buffer[8] = {};
    std::strcpy(buffer, c.start);
    EXPECT_STREQ(strzncat(buffer, c.n, c.s), c.out) << c.start << " " << c.n;
  }
  // No terminator within n bytes: left as it is.
  char full[4] = {'a', 'b', 'c', 'd'};
  strzncat(full, 4, "e");
  // Built with an explicit length, since the array has no terminator.
  EXPECT_EQ(std::string(full, 4), "abcd");
}

TEST(Strz, Comparisons) {
  struct Case {
    const char* a;
    const char* b;
    int sign;
  } cases[] = {{"abc", "abc", 0}, {"abc", "abd", -1}, {"b", "a", 1},    {"ab", "abc", -1},
               {"x", nullptr, 1}, {nullptr, "x", -1}, {nullptr, nullptr, 0}};
  // Compares signs, because the size of a nonzero result is not fixed.
  auto sign = [](int v) { return (v > 0) - (v < 0); };
  for (const Case& c : cases) {
    EXPECT_EQ(sign(strzcmp(c.a, c.b)), c.sign) << (c.a ? c.a : "null") << (c.b ? c.b : "null");
  }
  EXPECT_EQ(strzncmp("abcx", "abcy", 3), 0);
  EXPECT_LT(strzncmp("abcx", "abcy", 4), 0);
  // Null sorts below a string even when no characters are compared.
  EXPECT_EQ(strzncmp("a", nullptr, 0), 1);
}

}  // namespace
