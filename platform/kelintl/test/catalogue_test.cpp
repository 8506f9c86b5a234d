/*
 * Exercises the message catalogue calls through the public C interface, on files that each test
 * writes into its own temporary directory. One well-formed sample serves the tests for loading and
 * for reading the version, while a table of broken variants drives the refusal test. Besides the
 * return codes, the tests pin down what happens to output arguments on failure: pointers become
 * null and the version buffer becomes an empty string. To make that visible, outputs often hold
 * something else before the failing call.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "kelintl/kelintl.h"
#include "test_util.h"

namespace {

// Holds the edge cases that the loading test looks up: gaps between ids, the highest accepted id
// with an empty text, entities, leading blanks and a line break. The literal is split after \x9F
// because the "e" that follows would otherwise be read as another hexadecimal digit.
const char* const kGood =
    "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
    "<!-- sample -->\n"
    "<catalogue module=\"mendkit\" language=\"de\" country=\"AT\" version=\"2.1\">\n"
    "  <message id=\"1\">Fertig.</message>\n"
    "  <message id=\"7\">  Gr\xC3\xB6\xC3\x9F" "e: %d[1] &amp; &lt;%s[2]&gt;\n</message>\n"
    "  <message id=\"2147483647\"></message>\n"
    "</catalogue>\n";

TEST(Catalogue, LoadsTextsAndHeader) {
  TempDir dir;
  KICatalogue* cat = nullptr;
  // ASSERT stops the test here on failure, since the calls below need a loaded catalogue.
  ASSERT_EQ(KILoadMessages(dir.write("mendkit_de_AT.xlf", kGood).c_str(), &cat), KI_SUCCESS);
  ASSERT_NE(cat, nullptr);

  KICatalogueInfo info{};
  ASSERT_EQ(KIGetCatalogueInfo(cat, &info), KI_SUCCESS);
  EXPECT_STREQ(info.module, "mendkit");
  EXPECT_STREQ(info.language, "de");
  EXPECT_STREQ(info.country, "AT");
  EXPECT_STREQ(info.version, "2.1");
  EXPECT_EQ(info.count, 3u);

  const char* text = nullptr;
  ASSERT_EQ(KIGetMessage(cat, 7, &text), KI_SUCCESS);
  // Entities resolved, leading blanks and the line break kept.
  EXPECT_STREQ(text, "  Gr\xC3\xB6\xC3\x9F" "e: %d[1] & <%s[2]>\n");
  // An empty message is still a stored one: it succeeds with "" where an absent id gives
  // KI_ERR_NO_MESSAGE and null.
  ASSERT_EQ(KIGetMessage(cat, 2147483647u, &text), KI_SUCCESS);
  EXPECT_STREQ(text, "");
  // The text is the stored one: the same address every time.
  const char* again = nullptr;
  KIGetMessage(cat, 1, &text);
  KIGetMessage(cat, 1, &again);
  EXPECT_EQ(text, again);

  // Zero lies below the valid ids, 2 and 8 fall just after stored ones, and the last is the
  // largest 32-bit value. text still points at message 1 when the loop starts, so the null check
  // shows that a failed lookup clears it.
  for (uint32_t missing : {0u, 2u, 8u, 0xFFFFFFFFu}) {
    EXPECT_EQ(KIGetMessage(cat, missing, &text), KI_ERR_NO_MESSAGE) << missing;
    EXPECT_EQ(text, nullptr);
  }
  KIFreeMessages(cat);
}

TEST(Catalogue, VersionIsReadWithoutTheBody) {
  TempDir dir;
  char version[8];
  ASSERT_EQ(KIGetMsgFileVer(dir.write("a.xlf", kGood).c_str(), version, sizeof version), KI_SUCCESS);
  EXPECT_STREQ(version, "2.1");
  // "2.1" needs 4 bytes with its terminator, so 3 is one short. The buffer still holds the version
  // from the call above, which makes the empty string below a real check.
  EXPECT_EQ(KIGetMsgFileVer(dir.write("b.xlf", kGood).c_str(), version, 3), KI_ERR_BUFFER_TOO_SMALL);
  EXPECT_STREQ(version, "");
  EXPECT_EQ(KIGetMsgFileVer((dir.path() + "/none.xlf").c_str(), version, sizeof version),
            KI_ERR_FILE_ACCESS);
  // A root without a usable version gives none, whatever follows it.
  EXPECT_EQ(KIGetMsgFileVer(dir.write("c.xlf", "<catalogue module=\"m\" language=\"en\"/>").c_str(),
                            version, sizeof version),
            KI_ERR_BAD_CATALOGUE);
}

TEST(Catalogue, MissingFileAndBadArguments) {
  TempDir dir;
  // A non-null start value shows that the failed load sets the pointer itself. It is only a marker
  // and must never be dereferenced or freed.
  KICatalogue* cat = reinterpret_cast<KICatalogue*>(1);
  EXPECT_EQ(KILoadMessages((dir.path() + "/absent.xlf").c_str(), &cat), KI_ERR_FILE_ACCESS);
  EXPECT_EQ(cat, nullptr);
  EXPECT_EQ(KILoadMessages(dir.path().c_str(), &cat), KI_ERR_FILE_ACCESS);  // a directory
  EXPECT_EQ(KILoadMessages(nullptr, &cat), KI_ERR_BAD_PARAMETER);
  const char* text;
  EXPECT_EQ(KIGetMessage(nullptr, 1, &text), KI_ERR_BAD_PARAMETER);
  // Nothing to compare here: the test passes if freeing null returns normally.
  KIFreeMessages(nullptr);
}

// Every one of these is refused as a whole, and nothing is handed out.
TEST(Catalogue, HostileAndMalformedFilesAreRefused) {
  // A valid opening and closing tag, so that a case built on them differs from a good file only in
  // the defect it names. Cases about the root element spell out their own.
  const std::string head = "<catalogue module=\"m\" language=\"en\" version=\"2.0\">";
  const std::string tail = "</catalogue>";
  // The label is printed when a check fails, as the file name is the same for all cases. A new
  // case needs only a row here, provided that the expected result is KI_ERR_BAD_CATALOGUE. The id
  // 2147483648 is one above the highest id that the good sample loads.
  const struct {
    const char* what;
    std::string content;
  } cases[] = {
      {"empty file", ""},
      {"not XML", "\x01\x02garbage"},
      {"cut short", head + "<message id=\"1\">abc"},
      {"entity expansion",
       "<!DOCTYPE catalogue [<!ENTITY a \"aaaaaaaa\"><!ENTITY b \"&a;&a;&a;&a;&a;&a;\">]>" + head +
           "<message id=\"1\">&b;</message>" + tail},
      {"external entity",
       "<!DOCTYPE catalogue [<!ENTITY x SYSTEM \"file:///etc/passwd\">]>" + head +
           "<message id=\"1\">&x;</message>" + tail},
      {"external DTD", "<!DOCTYPE catalogue SYSTEM \"http://example.invalid/c.dtd\">" + head + tail},
      {"undeclared entity", head + "<message id=\"1\">&nope;</message>" + tail},
      {"wrong root", "<messages module=\"m\" language=\"en\" version=\"2.0\"/>"},
      {"unknown root attribute",
       "<catalogue module=\"m\" language=\"en\" version=\"2.0\" extra=\"1\">" + tail},
      {"no module", "<catalogue language=\"en\" version=\"2.0\">" + tail},
      {"module too long",
       "<catalogue module=\"" + std::string(256, 'm') + "\" language=\"en\" version=\"2.0\">" + tail},
      {"three-letter language", "<catalogue module=\"m\" language=\"eng\" version=\"2.0\">" + tail},
      {"bad country", "<catalogue module=\"m\" language=\"en\" country=\"U1\" version=\"2.0\">" + tail},
      {"no version", "<catalogue module=\"m\" language=\"en\">" + tail},
      {"version not a number", "<catalogue module=\"m\" language=\"en\" version=\"x.1\">" + tail},
      {"id zero", head + "<message id=\"0\">a</message>" + tail},
      {"negative id", head + "<message id=\"-1\">a</message>" + tail},
      {"id not a number", head + "<message id=\"1a\">a</message>" + tail},
      {"id too large", head + "<message id=\"2147483648\">a</message>" + tail},
      {"no id", head + "<message>a</message>" + tail},
      {"second attribute", head + "<message id=\"1\" lang=\"de\">a</message>" + tail},
      {"duplicate id", head + "<message id=\"3\">a</message><message id=\"3\">b</message>" + tail},
      {"element inside a message", head + "<message id=\"1\">a<b>c</b></message>" + tail},
      {"unknown element", head + "<note/>" + tail},
      {"stray text", head + "hello<message id=\"1\">a</message>" + tail},
      {"junk after the root", head + tail + "<catalogue/>"},
      {"unknown encoding", "<?xml version=\"1.0\" encoding=\"X-NONE\"?>" + head + tail},
      {"too large", head + "<message id=\"1\">" + std::string(16u << 20, 'a') + "</message>" + tail},
  };
  TempDir dir;
  for (const auto& c : cases) {
    // Set again for each case, or the null left by the previous one would satisfy the check below.
    KICatalogue* cat = reinterpret_cast<KICatalogue*>(1);
    std::string file = dir.write("bad.xlf", c.content);
    // EXPECT rather than ASSERT, so one failing case does not hide the results of those after it.
    EXPECT_EQ(KILoadMessages(file.c_str(), &cat), KI_ERR_BAD_CATALOGUE) << c.what;
    EXPECT_EQ(cat, nullptr) << c.what;
  }
}

}  // namespace
