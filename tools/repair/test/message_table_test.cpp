// The built-in message table: its record, texts that clients match exactly
// (misspellings included), and placeholders the formatter understands.
#include <gtest/gtest.h>

#include <cctype>
#include <cstring>
#include <string>

#include "mendkit/mendkit.h"

namespace {

// Checks the built-in message table as clients and the formatter rely on it. Texts are looked up
// by message number directly, so slot 0 stays null and numbering starts at 1. The tests cover the
// record's fields and end slots, then chosen texts character by character, then the placeholder
// syntax of every text present.
TEST(MendkitMessages, RecordAndBounds) {
  const MessageTable* table = mendkitGetBuiltInMsgTable();
  ASSERT_NE(table, nullptr);
  EXPECT_STREQ(table->module, "mendkit");
  EXPECT_STREQ(table->version, "2.0");
  EXPECT_STREQ(table->language, "en");
  EXPECT_STREQ(table->country, "");
  EXPECT_EQ(table->count, MENDKIT_MESSAGE_COUNT);
  EXPECT_EQ(table->messages[0], nullptr);
  // A null slot follows the last message, so the array needs count + 2 pointers.
  EXPECT_EQ(table->messages[table->count + 1], nullptr);
}

TEST(MendkitMessages, ExactTexts) {
  struct Case {
    int number;
    const char* text;
  };
  // Trailing spaces and newlines count in the comparison. Number 5 is an empty text, which is not
  // the same as a missing one: its pointer must not be null.
  const Case cases[] = {
      {1, "The Directory Services Database is closed \nTry running the local database repair"},
      {4, "*** END ***"},
      {5, ""},
      {37, "MENDREL-5.0-045: Could not gain access to Directory Services Another module has "
           "already registered with Arbolith, This could be one of VELD, GRAFTOR, MENDREL, "
           "KALDOR, or HOARDEL"},
      {128, "WARNING \nYou should perform a database repair \nbefore performing a replica repair."},
      {821, "Operation performed by:  %U[1]\n"},
      {1220, "ERROR: Attribute type is not valid schema, ID: %x[1], attribute is purged\n"},
      {1238, "ERROR: Inconsistent value is purged\n"},
      {1421, "ERROR: Operation or update failed with Error: %d[1] "},
      {1544, "ERROR: Coult not cleanup duplicate ACL(%U[1]): \n\tInherited ACL EntryID: %U[2], "
             "Attr ID: %x[3], Privilege: %x[4] \n"},
      {1547, "EXTREF"},
      {1171, "External   "},
      {647, "Unknown Obituary Type"},
      {1604, "Obrelle Arbolith Repair tvTool"},
      {1633, "ERROR: Insufficient disk space or missing files, Errror: %d[1]"},
      {1647, "The requested operation was cancelled"},
      {1651, "The requested operation failed"},
      {1652, "Operation run successfully"},
      {1667, "-x|-l|-t [adv:-g|-2|-3] |-d|[-p|-i]|-f|-e| -o [adv: -h |-b] |-c|-a|-m|-v : adv: "
             "[-u|-s|-k]"},
      {1672, "A database rebuild required,inconsistency found in the reference for entry "
             "%U[1].\n"},
  };
  const MessageTable* table = mendkitGetBuiltInMsgTable();
  for (const Case& c : cases) {
    ASSERT_NE(table->messages[c.number], nullptr) << c.number;
    EXPECT_STREQ(table->messages[c.number], c.text) << c.number;
  }
}

// Every "%" starts "%%" or a conversion with an index: flags and width, one
// letter of d s U x X l, "[n]" with n from 1.
TEST(MendkitMessages, PlaceholdersAreWellFormed) {
  const MessageTable* table = mendkitGetBuiltInMsgTable();
  int texts = 0;
  for (int n = 1; n <= table->count; ++n) {
    const char* text = table->messages[n];
    // Numbers may have gaps; a null slot within the range is no failure.
    if (text == nullptr) continue;
    ++texts;
    // The search resumes where the last check stopped, so after "%U[1]" it starts at the bracket
    // and goes on to a following "%U[2]".
    for (const char* p = std::strchr(text, '%'); p != nullptr; p = std::strchr(p, '%')) {
      ++p;
      // Both signs are stepped over, or the second would be taken for the start of a conversion.
      if (*p == '%') {
        ++p;
        continue;
      }
      while (*p == '0' || *p == '-' || std::isdigit(static_cast<unsigned char>(*p))) ++p;
      ASSERT_NE(std::strchr("dsUxXl", *p), nullptr) << n << ": " << text;
      ++p;
      ASSERT_EQ(*p, '[') << n << ": " << text;
      // Only the first digit is tested: "[10]" passes, "[0]" and "[01]" fail.
      ASSERT_TRUE(std::isdigit(static_cast<unsigned char>(p[1])) && p[1] != '0') << n;
    }
  }
  // Without this floor a table of null slots would pass, as the loop would check nothing.
  EXPECT_GT(texts, 400);
}

}  // namespace
