/*
 * Tests message formatting, catalogue lookup, error texts and locale detection through the LM
 * functions. The fixture initialises the library for each of its tests and registers a temporary
 * directory as a resource path; a test that needs a catalogue writes it there before opening its
 * session. Small helpers turn a result into one string, either the text or "error" with the code,
 * so that one comparison covers both. The locale test needs no fixture and works on environment
 * variables alone.
 */
#include "verbarium/verbarium.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <string>

namespace {

namespace fs = std::filesystem;

// On success size must have become the text's length, because the string is built from exactly
// that many bytes. The compiler does not check the variadic arguments here, so their types must
// match the format by hand.
std::string Format(uint64_t session, const char* format, ...) {
  char out[256];
  uint32_t size = sizeof out;
  va_list args;
  va_start(args, format);
  int rc = LMvFormatMessages(session, 0, &size, out, format, args);
  va_end(args);
  return rc == 0 ? std::string(out, size) : "error " + std::to_string(rc);
}

class VerbariumTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process ID keeps test runs that overlap out of each other's directory.
    dir_ = fs::temp_directory_path() / ("verbarium_test_" + std::to_string(getpid()));
    fs::create_directories(dir_);
    ASSERT_EQ(LMInit(), 0);
    ASSERT_EQ(LMRegisterResourcePath(dir_.c_str()), 0);
  }
  void TearDown() override {
    // EXPECT does not end the function, so the directory is removed even when LMClean fails.
    EXPECT_EQ(LMClean(), 0);
    fs::remove_all(dir_);
  }
  void Write(const std::string& name, const std::string& text) {
    std::ofstream(dir_ / name) << text;
  }
  // A language ID is six bytes: language, NUL, country from offset 3, NUL. "de\0AT" fills them
  // with the literal's own terminator, and "en\0\0\0" has an empty country.
  uint64_t Open(const char* lang, const char* module, const char* page = "UTF-8") {
    uint64_t session = 0;
    EXPECT_EQ(LMOpenSessionWithLangID(lang, page, module, &session), 0);
    return session;
  }
  std::string Message(uint64_t session, int number) {
    char out[128];
    uint32_t size = sizeof out;
    int rc = LMRequestUTF8Message(session, number, &size, out);
    return rc == 0 ? std::string(out, size) : "error " + std::to_string(rc);
  }
  fs::path dir_;
};

TEST_F(VerbariumTest, PositionalPlaceholdersFollowTheirNumbers) {
  uint64_t s = Open("en\0\0\0", "common");
  const uint16_t wide[] = {'W', 0xE4, 0};
  // The bracketed number picks the argument, so the first placeholder prints the second argument,
  // although a va_list can only be read in passing order.
  EXPECT_EQ(Format(s, "%s[2] then %d[1]", 7, "two"), "two then 7");
  EXPECT_EQ(Format(s, "%02d[1]:%02d[2]:%02d[3]", 0, 0, 5), "00:00:05");
  EXPECT_EQ(Format(s, "%d[1] and again %d[1], 100%%", 3), "3 and again 3, 100%");
  // The 16-bit unit 0xE4 becomes the two UTF-8 bytes C3 A4, and 5000000000 does not fit in 32
  // bits, so %ld has to read a whole long.
  EXPECT_EQ(Format(s, "%U[1]/%08x[2]/%ld[3]", wide, 0x1a, 5000000000L), "W\xC3\xA4/0000001a/5000000000");
  EXPECT_EQ(Format(s, "%s %s", "in", "order"), "in order");
  // A gap leaves the type of later arguments unknown; a clash of types is
  // a broken text. Both are refused rather than guessed.
  EXPECT_EQ(Format(s, "%s[2]", "x", "y"), "error -1");
  EXPECT_EQ(Format(s, "%s[1] %d[1]", "x"), "error -1");
  EXPECT_EQ(Format(s, "%q[1]", 1), "error -1");
  EXPECT_EQ(LMCloseSession(s), 0);
}

TEST_F(VerbariumTest, CataloguesWinOverBuiltInTablesWithCountryFallback) {
  static const char* const texts[] = {nullptr, "One", "Two %s[1]", nullptr};
  static const VerbMessageTable table{"mod", "2.0", "en", "", 2, texts};
  ASSERT_EQ(LMRegisterBuiltInMsgTable("mod", &table), 0);
  // A tab parts number and text, and the file holds a backslash and an n where the message gets a
  // line break. The lines without a number must not disturb the entry between them.
  Write("mod_de.msg", "# German\n2\tZwei %s[1]\\nzweite Zeile\nnot a line\n");

  uint64_t de = Open("de\0AT", "mod");  // no de_AT catalogue: de is used
  EXPECT_EQ(Message(de, 2), "Zwei %s[1]\nzweite Zeile");
  EXPECT_EQ(Message(de, 1), "One");      // missing in the catalogue: built-in
  EXPECT_EQ(Message(de, 3), "error -2");
  uint64_t fr = Open("fr\0\0\0", "mod");
  EXPECT_EQ(Message(fr, 2), "Two %s[1]");

  char small[4];
  uint32_t size = sizeof small;
  // The text needs more than four bytes, so the call fails but still leaves the first three
  // characters and a NUL.
  EXPECT_EQ(LMRequestUTF8Message(fr, 2, &size, small), VERB_ERR_BUFFER);
  EXPECT_STREQ(small, "Two");

  uint64_t none = 0;
  EXPECT_EQ(LMOpenSessionWithLangID("de\0\0\0", "ISO-8859-1", "mod", &none), VERB_ERR_CODEPAGE);
  EXPECT_EQ(LMOpenSessionWithLangID("de\0\0\0", "UTF-8", "unknown", &none), VERB_ERR_NOT_FOUND);
  EXPECT_EQ(LMCloseSession(de), 0);
  EXPECT_EQ(LMCloseSession(fr), 0);
  EXPECT_EQ(LMCloseSession(fr), VERB_ERR_ARGUMENT);
}

TEST_F(VerbariumTest, ErrorTextsComeFromTheCommonCatalogue) {
  Write("common_en.msg", "-6034\tTime vectors differ\n");
  uint64_t s = Open("en\0\0\0", "common");
  char out[64];
  uint32_t size = sizeof out;
  ASSERT_EQ(LMRequestErrorMessage(s, -6034, &size, out), 0);
  EXPECT_STREQ(out, "Time vectors differ");
  size = sizeof out;
  EXPECT_EQ(LMRequestErrorMessage(s, -1, &size, out), VERB_ERR_NOT_FOUND);
  EXPECT_EQ(LMCloseSession(s), 0);
}

TEST(VerbariumLocale, SystemLanguageAndCodePageComeFromTheEnvironment) {
  struct Case { const char* lang; const char* language; const char* country; const char* page; };
  const Case cases[] = {{"de_AT.UTF-8@euro", "de", "AT", "UTF-8"},
                        {"C", "en", "", "UTF-8"},
                        {"fr", "fr", "", "UTF-8"},
                        {"pt_BR.ISO-8859-1", "pt", "BR", "ISO-8859-1"}};
  // Both variables take precedence over LANG, so either one would hide the values set below.
  unsetenv("LC_ALL");
  unsetenv("LC_MESSAGES");
  for (const auto& c : cases) {
    setenv("LANG", c.lang, 1);
    char id[6];
    char page[50];
    ASSERT_EQ(LMGetSystemLangID(id), 0);
    ASSERT_EQ(LMGetSystemCharSet(page), 0);
    EXPECT_STREQ(id, c.language) << c.lang;
    EXPECT_STREQ(id + 3, c.country) << c.lang;
    EXPECT_STREQ(page, c.page) << c.lang;
  }
  unsetenv("LANG");
}

}  // namespace
