// Sessions, catalogue selection and the function interface.
#include <algorithm>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include <atomic>
#include <thread>

#include "sessions.h"
#include "state.h"
#include "test_util.h"
#include "text_cache.h"

namespace {

using glossartest::kToolTable;
using glossartest::Lang;
using glossartest::ModuleTest;
using glossartest::ScratchDir;
using glossartest::Utf8Message;

class SessionTest : public ModuleTest {
 protected:
  void SetUp() override {
    // The base class has to start the module first, because registering a path before that returns
    // GLS_ERR_NOT_INITIALISED.
    ModuleTest::SetUp();
    ASSERT_EQ(TVBLMRegisterResourcePath(dir.path().c_str()), 0);
  }
  // Checks the return code against the expected one and hands back the handle. Tests that expect a
  // refusal ignore the handle. The ID is taken by value so that its address can be passed on.
  TVBLMSession Open(const char* module, LanguageID id, const char* charset = "UTF-8",
                    int expect = 0) {
    TVBLMSession s = 0;
    EXPECT_EQ(TVBLMOpenSessionWithLangID(&id, charset, module, &s), expect) << module;
    return s;
  }
  // Gives the language the session is really served in, which can differ from the one asked for: a
  // request for de that falls back to the built-in table reports en.
  LanguageID Served(TVBLMSession s) {
    LanguageID id{};
    EXPECT_EQ(TVBLMGetSessionLangID(s, &id), 0);
    return id;
  }
  // As a member it outlives TearDown, so the directory object is still there while the module is
  // shut down.
  ScratchDir dir;
};

TEST_F(SessionTest, SharesOneSessionPerModuleLanguageAndCharsetAndCountsItsUses) {
  TVBLMRegisterBuiltInMsgTable("tool", &kToolTable);
  TVBLMSession a = Open("tool", Lang("en"), "UTF-8");
  // Module, language and charset are all compared without regard to case, so this is a second use
  // of the first session and not a new one.
  TVBLMSession b = Open("TOOL", Lang("EN"), "utf-8");
  TVBLMSession other = Open("tool", Lang("en"), "ISO-8859-1");
  EXPECT_EQ(a, b);
  EXPECT_NE(a, other);
  EXPECT_EQ(TVBLMCloseSession(a), 0);
  EXPECT_EQ(Utf8Message(a, 1), "Built-in one");  // one use is left
  EXPECT_EQ(TVBLMCloseSession(b), 0);
  // Two opens allow two closes. The second one removed the session, so the handle is unknown from
  // here on, for closing as well as for reading.
  EXPECT_EQ(TVBLMCloseSession(a), GLS_ERR_BAD_SESSION);
  EXPECT_EQ(Utf8Message(a, 1), "error -7896");
  EXPECT_EQ(TVBLMCloseSession(other), 0);
}

TEST_F(SessionTest, RefusesHandlesThatNameNoOpenSession) {
  TVBLMRegisterBuiltInMsgTable("tool", &kToolTable);
  TVBLMSession open = Open("tool", Lang("en"));
  char text[64];
  uint64_t size = sizeof text;
  uint16_t units[8];
  // The values are zero, the reserved no-session value, the neighbour of a real handle, a real
  // handle with one high bit flipped, and a plain address. Each must be rejected by lookup,
  // without being followed as a pointer.
  for (TVBLMSession forged : {TVBLMSession{0}, TVBLM_NO_SESSION, open + 1, open ^ (TVBLMSession{1} << 40),
                              static_cast<TVBLMSession>(reinterpret_cast<uintptr_t>(&open))}) {
    // The size is both input and output, so it is set again before each call. Otherwise a result
    // left by the previous call would act as the buffer size.
    size = sizeof text;
    EXPECT_EQ(TVBLMRequestUTF8Message(forged, 1, &size, text), GLS_ERR_BAD_SESSION);
    size = sizeof text;
    EXPECT_EQ(vpFormatMessages(forged, 0, &size, text, "x", 0, "", nullptr), GLS_ERR_BAD_SESSION);
    size = sizeof units;
    EXPECT_EQ(TVBLMConvertLocalToUnicode(forged, 0, 0, "x", &size, units), GLS_ERR_BAD_SESSION);
    EXPECT_EQ(TVBLMCloseSession(forged), GLS_ERR_BAD_SESSION);
  }
  TVBLMCloseSession(open);
}

// Both directories hold a file of the same name, so the text shows which one was searched first.
// This follows the order of the registry's path list, where a new directory goes to the front.
TEST_F(SessionTest, PrefersTheMostRecentlyRegisteredResourceDirectory) {
  ScratchDir later;
  dir.Catalogue("cat_de.xlf", "de", "1.0", {{1, "from the first directory"}});
  later.Catalogue("cat_de.xlf", "de", "1.0", {{1, "from the later directory"}});
  TVBLMRegisterResourcePath(later.path().c_str());
  TVBLMSession s = Open("cat", Lang("de"));
  EXPECT_EQ(Utf8Message(s, 1), "from the later directory");
  TVBLMCloseSession(s);
}

// Which source serves a request for de, given the built-in table's version
// and the catalogue file's version.
TEST_F(SessionTest, LoadsACatalogueOnlyWhenItsMajorVersionMatchesTheBuiltInTable) {
  struct Case {
    const char* tableVersion;
    const char* fileVersion;  // null: a file whose version cannot be read
    bool catalogueServes;
  } cases[] = {{"2.0", "2.7", true},  {"2.0", "3.0", false}, {"0.0", "0.0", false},
               {"0.0", "2.0", false}, {"2.0", nullptr, false}};
  // The registry keeps the address of a table and not a copy, so each case needs an element of its
  // own that stays in place.
  static MessageTable tables[std::size(cases)];
  int n = 0;
  for (const Case& c : cases) {
    tables[n] = MessageTable{"", c.tableVersion, "en", "", 3, glossartest::kToolTexts};
    // A fresh module name per case keeps the files and records of earlier cases out of the result.
    std::string module = "ver" + std::to_string(n);
    TVBLMRegisterBuiltInMsgTable(module.c_str(), &tables[n++]);
    if (c.fileVersion != nullptr) {
      dir.Catalogue(module + "_de.xlf", "de", c.fileVersion, {{1, "Deutsch eins"}});
    } else {
      dir.Raw(module + "_de.xlf", "not a catalogue");
    }
    TVBLMSession s = Open(module.c_str(), Lang("de"));
    EXPECT_STREQ(Served(s).language, c.catalogueServes ? "de" : "en") << module;
    EXPECT_EQ(Utf8Message(s, 1), c.catalogueServes ? "Deutsch eins" : "Built-in one") << module;
    // The file stays registered either way.
    LanguageID de = Lang("de");
    EXPECT_TRUE(TVBLMIsLanguageAvailable(module.c_str(), &de));
    TVBLMCloseSession(s);
    TVBLMDeregisterBuiltInMsgTable(module.c_str());
  }
}

TEST_F(SessionTest, FindsACatalogueThatAppearsAfterAFailedOpen) {
  // The failed open must leave nothing behind that says the module is missing, or the open after
  // the file is written would fail too.
  Open("late", Lang("fr"), "UTF-8", GLS_ERR_MODULE_UNAVAILABLE);
  dir.Catalogue("late_fr.xlf", "fr", "1.0", {{1, "un"}});
  TVBLMSession s = Open("late", Lang("fr"));
  EXPECT_EQ(Utf8Message(s, 1), "un");
  // The catalogue has no text 2. The session stays usable, and just this request fails.
  EXPECT_EQ(Utf8Message(s, 2), "error -7888");
  TVBLMCloseSession(s);
}

// A text once looked up is kept for the next request, and never outlives a
// change of what serves it: a built-in table registered anew or dropped, or
// a session of another catalogue.
TEST_F(SessionTest, KeptTextsFollowTheirTableAndCatalogue) {
  // Index 0 is a null filler, because message numbers start at 1 and are used directly as the
  // index.
  static const char* const kNewTexts[] = {nullptr, "New one", "New two", "New three"};
  static const MessageTable kNewTable = {"kept", "2.0", "en", "", 3, kNewTexts};
  TVBLMRegisterBuiltInMsgTable("kept", &kToolTable);
  TVBLMSession en = Open("kept", Lang("en"));
  TVBLMSession fr = Open("kept", Lang("fr"));  // no catalogue: the built-in table serves
  EXPECT_EQ(Utf8Message(en, 1), "Built-in one");
  // The first request has put the text into the store. An unchanged count after the same request
  // shows that no second entry was made for it.
  size_t kept = TVBkeptTextCount();
  EXPECT_GE(kept, 1u);
  EXPECT_EQ(Utf8Message(en, 1), "Built-in one");
  EXPECT_EQ(TVBkeptTextCount(), kept);  // found, not looked up again

  TVBLMRegisterBuiltInMsgTable("kept", &kNewTable);
  // This session was opened before the table was replaced. It must neither hold on to the old
  // table nor return the text kept from it.
  EXPECT_EQ(Utf8Message(en, 1), "New one");
  EXPECT_EQ(Utf8Message(fr, 1), "New one");
  TVBLMDeregisterBuiltInMsgTable("kept");
  // With the table gone the kept text must be gone too, otherwise the session would go on
  // answering from a table its owner may already have released.
  EXPECT_EQ(Utf8Message(en, 1), "error " + std::to_string(GLS_ERR_NO_TEXT));

  // A session of a catalogue finds the catalogue's text, not the one kept
  // for the built-in table under the same number.
  TVBLMRegisterBuiltInMsgTable("kept", &kToolTable);
  EXPECT_EQ(Utf8Message(fr, 1), "Built-in one");
  TVBLMCloseSession(fr);
  // The major version has to match that of kToolTable, or the built-in table would go on serving
  // fr.
  dir.Catalogue("kept_fr.xlf", "fr", "2.0", {{1, "un"}});
  fr = Open("kept", Lang("fr"));
  EXPECT_EQ(Utf8Message(fr, 1), "un");
  // Both sessions ask the same module for number 1 and get different texts, so a kept text has to
  // be tied to its source as well as to its number.
  EXPECT_EQ(Utf8Message(en, 1), "Built-in one");
  TVBLMCloseSession(fr);
  TVBLMCloseSession(en);
  TVBLMDeregisterBuiltInMsgTable("kept");
}

// The file x_de.xlf is there to be found by mistake: "x*" put into the pattern would give
// "x*_de*.xlf", which matches it. The refusal looks to the caller like a module that does not
// exist.
TEST_F(SessionTest, NeverSearchesFilesForModuleNamesWithPathsOrWildcards) {
  dir.Catalogue("x_de.xlf", "de", "1.0", {{1, "x"}});
  for (const char* module : {"*", "x*", "?_de", "../x"}) {
    Open(module, Lang("de"), "UTF-8", GLS_ERR_MODULE_UNAVAILABLE);
  }
}

TEST_F(SessionTest, ServesEveryMessageNumberOfABuiltInTableAndRefusesTheRest) {
  TVBLMRegisterBuiltInMsgTable("tool", &kToolTable);
  TVBLMSession s = Open("tool", Lang("en"));
  // The table holds the numbers 1 to 3. Both neighbours and a negative number are checked, since a
  // wrong bound would read outside the array of texts. The code differs from -7888, which is
  // returned when no table is there at all.
  EXPECT_EQ(Utf8Message(s, 0), "error -7994");
  EXPECT_EQ(Utf8Message(s, 3), "Built-in three");
  EXPECT_EQ(Utf8Message(s, 4), "error -7994");
  EXPECT_EQ(Utf8Message(s, -1), "error -7994");
  TVBLMCloseSession(s);
}

TEST_F(SessionTest, StopsReadingATableOnceItIsDropped) {
  TVBLMRegisterBuiltInMsgTable("tool", &kToolTable);
  TVBLMSession s = Open("tool", Lang("en"));
  const char* pointer = nullptr;
  EXPECT_EQ(TVBLMRequestUTF8MessagePtr(s, 2, &pointer), 0);
  // The same address means that the caller gets the table's own text and not a copy, so the
  // pointer is good for as long as the table is.
  EXPECT_EQ(pointer, glossartest::kToolTexts[2]);
  ASSERT_EQ(TVBLMDeregisterBuiltInMsgTable("tool"), 0);
  EXPECT_EQ(Utf8Message(s, 1), "error -7888");  // the session stays, the texts are gone
  TVBLMRegisterBuiltInMsgTable("tool", &kToolTable);
  // The open session looks its table up through the module again, so a new registration brings the
  // texts back without another open.
  EXPECT_EQ(Utf8Message(s, 1), "Built-in one");
  TVBLMCloseSession(s);
}

TEST_F(SessionTest, DummyModuleConvertsButHasNoTexts) {
  // This module name needs neither a table nor a catalogue, and even a language that has no files
  // is accepted. Such a session is there for its charset.
  TVBLMSession s = Open("DummyModuleName", Lang("xx", "YY"), "ISO-8859-1");
  EXPECT_EQ(Utf8Message(s, 1), "error -7888");
  uint16_t units[8];
  uint64_t size = sizeof units;
  ASSERT_EQ(TVBLMConvertLocalToUnicode(s, 0, 0, "\xE9t\xE9", &size, units), 0);
  // Three characters become three 16-bit units, and the size is given in bytes without a
  // terminator: 3 * 2 = 6.
  EXPECT_EQ(size, 6u);
  EXPECT_EQ(units[0], 0x00E9);
  TVBLMCloseSession(s);
}

TEST_F(SessionTest, DropsTheCountryWhenOnlyTheLanguageHasACatalogue) {
  dir.Catalogue("cat_de.xlf", "de", "1.0", {{1, "eins"}});
  TVBLMSession s = Open("cat", Lang("de", "CH"));
  // The session reports what was found, de without a country, and not the de-CH that was asked
  // for.
  EXPECT_STREQ(Served(s).language, "de");
  EXPECT_STREQ(Served(s).country, "");
  TVBLMCloseSession(s);
}

TEST_F(SessionTest, DeliversUtf8OnlyWithRoomForTwoMoreBytes) {
  TVBLMRegisterBuiltInMsgTable("tool", &kToolTable);
  TVBLMSession s = Open("tool", Lang("en"));
  const std::string text = "Built-in one";
  char buffer[64];
  // The text has 12 bytes. A size of 13 would hold it with one terminating zero but is still
  // refused, and 14 is the smallest size accepted.
  uint64_t size = text.size() + 1;
  EXPECT_EQ(TVBLMRequestUTF8Message(s, 1, &size, buffer), GLS_ERR_BUFFER_TOO_SMALL);
  // The size reported on failure is the bare text length, 12. A caller that allocates exactly this
  // much fails again and has to add the two bytes.
  EXPECT_EQ(size, text.size());
  size = text.size() + 2;
  ASSERT_EQ(TVBLMRequestUTF8Message(s, 1, &size, buffer), 0);
  EXPECT_EQ(size, text.size());
  EXPECT_STREQ(buffer, text.c_str());
  TVBLMCloseSession(s);
}

TEST_F(SessionTest, DeliversMessagesInTheSessionCharset) {
  // The literal is split before the "e" because a hex escape takes in every hex digit that
  // follows, and "\x9Fe" would be read as one number.
  dir.Catalogue("cat_de.xlf", "de", "1.0", {{1, "Gr\xC3\xBC\xC3\x9F" "e"}});
  struct Case {
    const char* charset;
    std::string bytes;
  } cases[] = {{"UTF-8", "Gr\xC3\xBC\xC3\x9F" "e"},
               {"ISO-8859-1", "Gr\xFC\xDF" "e"},
               {"UNICODE-1-1", std::string("G\0r\0\xFC\0\xDF\0e\0", 10)}};
  for (const Case& c : cases) {
    TVBLMSession s = Open("cat", Lang("de"), c.charset);
    char buffer[64];
    uint64_t size = sizeof buffer;
    ASSERT_EQ(TVBLMRequestMessage(s, 1, &size, buffer), 0) << c.charset;
    EXPECT_EQ(std::string(buffer, size), c.bytes) << c.charset;
    size = 3;  // too small in every charset: the needed size comes back
    EXPECT_EQ(TVBLMRequestMessage(s, 1, &size, buffer), GLS_ERR_BUFFER_TOO_SMALL) << c.charset;
    // The same text needs 7 bytes in UTF-8, 5 in ISO-8859-1 and 10 in UNICODE-1-1, so the size
    // must be worked out after conversion and not from the stored text.
    EXPECT_EQ(size, c.bytes.size()) << c.charset;
    TVBLMCloseSession(s);
  }
}

TEST_F(SessionTest, ErrorMessagesComeOnlyForMappedCodes) {
  // Code -601 maps to message number 219, which is why the catalogue holds its text under that
  // number.
  dir.Catalogue("common_en.xlf", "en", "1.0", {{219, "No such entry."}});
  TVBLMSession s = Open("common", Lang("en"));
  char buffer[64];
  uint64_t size = sizeof buffer;
  ASSERT_EQ(TVBLMRequestErrorMessage(s, -601, &size, buffer), 0);
  EXPECT_EQ(std::string(buffer, size), "No such entry.");
  size = sizeof buffer;
  // The module's own codes lie outside the mapped ranges and map to 0, so there is no text to
  // fetch. The size is set to 0 to tell the caller that nothing was delivered.
  EXPECT_EQ(TVBLMRequestErrorMessage(s, GLS_ERR_BAD_SESSION, &size, buffer),
            GLS_ERR_NO_ERROR_MESSAGE);
  EXPECT_EQ(size, 0u);
  TVBLMCloseSession(s);
}

TEST_F(SessionTest, FormatsIntoTheSessionCharsetAndReportsWhatDoesNotFit) {
  TVBLMSession s = Open("DummyModuleName", Lang("en"), "UNICODE-1-1");
  // In this charset 500 characters take 1000 bytes. As with plain messages two more bytes are
  // required, so 1000 is refused and 1002 is enough, and both calls report 1000.
  std::string format(500, 'a');
  std::vector<char> out(1000);
  uint64_t size = out.size();
  EXPECT_EQ(vpFormatMessages(s, 0, &size, out.data(), format.c_str(), 0, "", nullptr),
            GLS_ERR_BUFFER_TOO_SMALL);
  EXPECT_EQ(size, 1000u);
  size = 1002;
  out.resize(1002);
  EXPECT_EQ(vpFormatMessages(s, 0, &size, out.data(), format.c_str(), 0, "", nullptr), 0);
  EXPECT_EQ(size, 1000u);
  TVBLMCloseSession(s);

  TVBLMSession utf8 = Open("DummyModuleName", Lang("de"), "UTF-8");
  int32_t count = 3;
  // Strings are passed as they are and integers by address. The type letters "sd" describe the
  // arguments in this order, while the number in brackets picks one, so "%d[2] %s[1]" prints the
  // second argument first.
  const void* args[] = {"Bäume", &count};
  size = out.size();
  ASSERT_EQ(vpFormatMessages(utf8, 0, &size, out.data(), "%d[2] %s[1]", 2, "sd", args), 0);
  EXPECT_EQ(std::string(out.data(), size), "3 Bäume");
  // A placeholder beyond the arguments or of another type is refused.
  size = out.size();
  EXPECT_NE(vpFormatMessages(utf8, 0, &size, out.data(), "%s[3]", 2, "sd", args), 0);
  size = out.size();
  // Argument 2 exists but is an integer. Reading it as a string would follow a number as if it
  // were an address.
  EXPECT_NE(vpFormatMessages(utf8, 0, &size, out.data(), "%s[2]", 2, "sd", args), 0);
  TVBLMCloseSession(utf8);
}

TEST_F(SessionTest, FormatsToUcs2WithoutASession) {
  uint16_t out[16];
  uint64_t size = sizeof out;
  const void* args[] = {"x"};
  // This call accepts TVBLM_NO_SESSION, which vpFormatMessages refuses, since the output is UCS-2
  // whatever a session's charset may be. The result "<x>" has three units, or 6 bytes.
  ASSERT_EQ(vpFormatMessagesToUCS2(TVBLM_NO_SESSION, 0, &size, out, "<%s[1]>", 1, "s", args), 0);
  EXPECT_EQ(size, 6u);
  EXPECT_EQ(out[1], 'x');
}

TEST_F(SessionTest, ListsCatalogueFileLanguagesOnceEach) {
  dir.Catalogue("files_de.xlf", "de", "1.0", {{1, "a"}});
  dir.Catalogue("files_de_AT.xlf", "de", "1.0", {{1, "b"}}, "AT");
  // This file has the same language and country as the one before, so three files make two entries
  // in the list.
  dir.Catalogue("files_de_AT_old.xlf", "de", "1.0", {{1, "c"}}, "AT");
  LanguageID* list = nullptr;
  // The module was never registered or opened, so the languages have to come from searching the
  // resource directories.
  ASSERT_EQ(TVBLMListAvailableLanguages("files", &list), 0);
  std::vector<std::string> got;
  for (LanguageID* p = list; p->language[0] != '\0'; ++p) {
    got.push_back(std::string(p->language) + "/" + p->country);
  }
  TVBLMFree(list);
  EXPECT_EQ(got, (std::vector<std::string>{"de/", "de/AT"}));
  // A file for de with a country does not make de-CH available, nor de alone.
  LanguageID deCH = Lang("de", "CH"), de = Lang("de"), deAT = Lang("de", "AT");
  // Availability asks for an exact match among catalogues. It is stricter than opening, where a
  // request for de-CH can drop the country and be served by de.
  EXPECT_FALSE(TVBLMIsLanguageAvailable("files", &deCH));
  EXPECT_TRUE(TVBLMIsLanguageAvailable("files", &deAT));
  EXPECT_TRUE(TVBLMIsLanguageAvailable("files", &de));
}

// A language ID becomes part of a catalogue file name pattern ("cat_de*.xlf")
// and the key of sessions and catalogue records: every entry point refuses one
// that is not two ASCII letters, with a country that is empty or two letters,
// before any file is looked for. "d" would otherwise find cat_de.xlf and
// register it as the catalogue of a language "d".
TEST_F(SessionTest, RefusesLanguageIDsThatAreNotTwoLetters) {
  dir.Catalogue("cat_de.xlf", "de", "2.0", {{1, "Eins"}});
  TVBLMRegisterBuiltInMsgTable("cat", &kToolTable);
  // Fills the fields byte by byte, so that the third place can hold a letter where the terminating
  // zero belongs. The rest of the ID stays zero.
  auto raw = [](std::initializer_list<char> language, std::initializer_list<char> country) {
    LanguageID id{};
    std::copy(language.begin(), language.end(), id.language);
    std::copy(country.begin(), country.end(), id.country);
    return id;
  };
  const struct {
    const char* what;
    LanguageID id;
    const char* served;  // null: refused
  } cases[] = {
      {"de", Lang("de"), "de"},
      {"upper case", Lang("DE"), "DE"},
      {"country without a catalogue", Lang("de", "AT"), "de"},
      {"language without a catalogue", Lang("fr"), "en"},
      {"mixed case with country", Lang("eN", "Gb"), "en"},
      {"one letter", Lang("d"), nullptr},
      {"empty", Lang(""), nullptr},
      {"star", Lang("*"), nullptr},
      {"letter and star", Lang("d*"), nullptr},
      {"question mark", Lang("?e"), nullptr},
      {"dot", Lang("d."), nullptr},
      {"separator", Lang("d_"), nullptr},
      {"digit", Lang("1e"), nullptr},
      {"non-ASCII", Lang("\xC3\xA9"), nullptr},
      {"no terminator", raw({'d', 'e', 'u'}, {}), nullptr},
      {"one-letter country", Lang("de", "A"), nullptr},
      {"country with a star", Lang("de", "A*"), nullptr},
      {"country with a question mark", Lang("de", "?T"), nullptr},
      {"country with a digit", Lang("de", "A1"), nullptr},
      {"country without a terminator", raw({'d', 'e'}, {'A', 'T', 'X'}), nullptr},
  };
  // Tables outlive the loop: a wrongly registered one must stay readable.
  std::vector<MessageTable> tables(std::size(cases), kToolTable);
  for (size_t i = 0; i < std::size(cases); ++i) {
    const auto& c = cases[i];
    SCOPED_TRACE(c.what);
    // Starts at a value other than 0, so the check below shows that a refused open writes the
    // handle and does not just leave it alone.
    TVBLMSession s = 7;
    const int rc = TVBLMOpenSessionWithLangID(&c.id, "UTF-8", "cat", &s);
    if (c.served != nullptr) {
      ASSERT_EQ(rc, 0);
      // Ignores case, because the request for "DE" may be served by a record registered as "de".
      EXPECT_STRCASEEQ(Served(s).language, c.served);
      TVBLMCloseSession(s);
      continue;
    }
    EXPECT_EQ(rc, GLS_ERR_BAD_LANGUAGE_ID);
    EXPECT_EQ(s, 0u);
    EXPECT_FALSE(TVBLMIsLanguageAvailable("cat", &c.id));
    // The good entry stands before the bad one on purpose: the list has to be checked as a whole
    // before its first entry is registered. The check for fr at the end would find it otherwise.
    // An entry with a null path closes the list.
    const TVBLMMsgFile files[] = {{Lang("fr"), "/nowhere/cat_fr.xlf"}, {c.id, "/nowhere/x.xlf"},
                                  {LanguageID{}, nullptr}};
    EXPECT_EQ(TVBLMRegisterMsgFiles("cat", files), GLS_ERR_BAD_LANGUAGE_ID);
    MessageTable& table = tables[i];
    std::memcpy(table.language, c.id.language, sizeof c.id.language);
    std::memcpy(table.country, c.id.country, sizeof c.id.country);
    // A language without terminator is left out here, but a three-letter country such as "ATX" is
    // still tried on the table.
    if (c.id.language[2] == '\0') {  // the table's fields have room for a fourth byte
      EXPECT_EQ(TVBLMRegisterBuiltInMsgTable("table", &table), GLS_ERR_BAD_LANGUAGE_ID);
    }
  }
  // Nothing was registered on the way: no file under a wrong language, and
  // not even the good file of a list that held a bad one.
  LanguageID* list = nullptr;
  ASSERT_EQ(TVBLMListAvailableLanguages("cat", &list), 0);
  std::vector<std::string> got;
  for (LanguageID* p = list; p->language[0] != '\0'; ++p) {
    got.push_back(std::string(p->language) + "/" + p->country);
  }
  TVBLMFree(list);
  // The built-in language comes first, then the one catalogue that the successful opens for de
  // found on disk. The refused IDs must leave no further entry.
  EXPECT_EQ(got, (std::vector<std::string>{"en/", "de/"}));
  LanguageID fr = Lang("fr");
  EXPECT_FALSE(TVBLMIsLanguageAvailable("cat", &fr));
  ASSERT_EQ(TVBLMListAvailableLanguages("table", &list), 0);
  // For a module nobody registered this call succeeds with an empty list, which still has to be
  // freed. The registry's own ListAvailableLangs returns GLS_ERR_UNKNOWN_MODULE in that case.
  EXPECT_EQ(list[0].language[0], '\0') << "no table was registered";
  TVBLMFree(list);
}

// The language provider stands in for the toolbox manager here.
struct ProviderAnswer {
  std::vector<std::string> languages;
  std::vector<std::string> charsets;
};
// The provider is a plain function without access to the test, so a test leaves its answer here
// before it opens a session by connection.
ProviderAnswer g_answer;

// Copies the answer into fixed rows and ends each list with an empty one. A language row has 6
// bytes, just enough for "de-AT" and its zero. The lists must stay short enough to leave a row for
// the end mark.
int TestProvider(uint32_t, void*, char (*languages)[6], char (*charsets)[36]) {
  size_t i = 0;
  for (; i < g_answer.languages.size(); ++i) std::snprintf(languages[i], 6, "%s", g_answer.languages[i].c_str());
  languages[i][0] = '\0';
  for (i = 0; i < g_answer.charsets.size(); ++i) std::snprintf(charsets[i], 36, "%s", g_answer.charsets[i].c_str());
  charsets[i][0] = '\0';
  return 0;
}

// The languages are tried in the order given: de-AT has no catalogue of its own but is served by
// de, so fr is not reached. When none of them can be served, the built-in table answers in en. The
// charset is the first one offered, or UTF-8 when the provider names none.
TEST_F(SessionTest, OpensByConnectionInTheFirstAvailableLanguage) {
  TVBLMSetLangProviderCB(TestProvider);
  TVBLMRegisterBuiltInMsgTable("tool", &kToolTable);
  dir.Catalogue("tool_de.xlf", "de", "2.0", {{1, "Eingebaut eins"}});
  struct Case {
    ProviderAnswer answer;
    const char* language;
    const char* charset;
  } cases[] = {{{{}, {}}, "en", "UTF-8"},
               {{{"de-AT", "fr"}, {"ISO-8859-1", "UTF-8"}}, "de", "ISO-8859-1"},
               {{{"fr", "es"}, {}}, "en", "UTF-8"},
               // Texts that are not language IDs are passed over.
               {{{"*", "d", "e?", "d*-AT", "de-A?", "de"}, {}}, "de", "UTF-8"}};
  for (const Case& c : cases) {
    g_answer = c.answer;
    TVBLMSession s = 0;
    ASSERT_EQ(TVBLMOpenSession(7, "tool", &s), 0);
    EXPECT_STREQ(Served(s).language, c.language);
    char charset[36];
    TVBLMGetSessionCharSet(s, charset, sizeof charset);
    EXPECT_STREQ(charset, c.charset);
    TVBLMCloseSession(s);
  }
}

// Stands before every disk read of the module: another thread tries each of
// the module's locks, so a lock it cannot take is one the reader holds (no
// other thread uses the module here).
std::atomic<int> g_diskReads{0};
std::atomic<int> g_readsUnderALock{0};

void ProbeLocksAtRead() {
  ++g_diskReads;
  // Joining this thread before returning keeps the probe inside the read, so the reader still
  // holds whatever it held when the hook was called.
  std::thread([] {
    for (Pmx_Mutex_t* lock : {TVBsessionMutex, TVBresPathMutex, TVBregistryMutex}) {
      // A result of 0 means the lock was free and is now taken. It has to be released at once, or
      // the reader would block on it later.
      if (Pmx_MutexTryAcquire(lock) == 0) {
        Pmx_MutexRelease(lock);
      } else {
        ++g_readsUnderALock;
      }
    }
  }).join();
}

// Resets the counters before it installs the hook, and removes the hook when the scope ends, so
// each probe counts just the reads made during its own lifetime.
struct LockProbe {
  LockProbe() {
    g_diskReads = 0;
    g_readsUnderALock = 0;
    TVBbeforeDiskRead = ProbeLocksAtRead;
  }
  ~LockProbe() { TVBbeforeDiskRead = nullptr; }
};

// Directories are listed and catalogue files read with none of the module's
// locks held, so a slow disk holds up no other client's open, lookup or
// close (a crowd of connections asking for languages without catalogue
// included); what each open serves stays as it was.
TEST_F(SessionTest, ReadsTheDiskWithNoLockHeld) {
  TVBLMSetLangProviderCB(TestProvider);
  TVBLMRegisterBuiltInMsgTable("tool", &kToolTable);
  dir.Catalogue("tool_de.xlf", "de", "2.0", {{1, "Eins"}});
  dir.Catalogue("cat_fr.xlf", "fr", "1.0", {{1, "un"}});
  dir.Catalogue("byconn_it.xlf", "it", "1.0", {{1, "uno"}});
  auto byID = [this](const char* module, LanguageID id) { return Open(module, id); };
  // Captures nothing, since the answer travels through the global. The empty charset list makes
  // the session use UTF-8, which the text comparison below relies on.
  auto byConnection = [](const char* module, std::vector<std::string> languages) {
    g_answer = {std::move(languages), {}};
    TVBLMSession s = 0;
    EXPECT_EQ(TVBLMOpenSession(7, module, &s), 0);
    return s;
  };
  struct Case {
    const char* what;
    std::function<TVBLMSession()> open;
    const char* served;
    const char* text;
  } cases[] = {
      {"a language without catalogue", [&] { return byID("tool", Lang("xq", "QQ")); }, "en",
       "Built-in one"},
      {"a catalogue found and loaded", [&] { return byID("tool", Lang("de")); }, "de", "Eins"},
      {"a module of catalogue files only", [&] { return byID("cat", Lang("fr")); }, "fr", "un"},
      {"by connection, no language with catalogue",
       [&] { return byConnection("tool", {"xq-QQ", "zz"}); }, "en", "Built-in one"},
      {"by connection, a catalogue found",
       [&] { return byConnection("byconn", {"zz", "it-CH"}); }, "it", "uno"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    TVBLMSession s = 0;
    {
      LockProbe probe;
      s = c.open();
      // Proves that the hook ran at all. Without a single disk read, the zero checked next would
      // say nothing about the locks.
      EXPECT_GT(g_diskReads.load(), 0);
      EXPECT_EQ(g_readsUnderALock.load(), 0);
    }
    EXPECT_STREQ(Served(s).language, c.served);
    EXPECT_EQ(Utf8Message(s, 1), c.text);
    TVBLMCloseSession(s);
  }
  // Listing languages searches the directories by a path of its own, so it is probed separately,
  // with the counters back at zero.
  LockProbe probe;
  LanguageID* list = nullptr;
  ASSERT_EQ(TVBLMListAvailableLanguages("cat", &list), 0);
  EXPECT_STREQ(list[0].language, "fr");
  TVBLMFree(list);
  EXPECT_GT(g_diskReads.load(), 0);
  EXPECT_EQ(g_readsUnderALock.load(), 0);
}

// Uses no fixture, so the module is not started. This relies on every test that started it having
// shut it down again. The availability call has no error code to give and answers false.
TEST(NotStarted, EveryCallAnswersNotInitialised) {
  LanguageID en = Lang("en");
  TVBLMSession s = 0;
  EXPECT_FALSE(TVBLMIsLanguageAvailable("tool", &en));
  EXPECT_EQ(TVBLMOpenSessionWithLangID(&en, "UTF-8", "tool", &s), GLS_ERR_NOT_INITIALISED);
  EXPECT_EQ(TVBLMRegisterResourcePath("/x"), GLS_ERR_NOT_INITIALISED);
  EXPECT_EQ(TVBLMCloseSession(1), GLS_ERR_NOT_INITIALISED);
  LanguageID* list = nullptr;
  EXPECT_EQ(TVBLMListAvailableLanguages("tool", &list), GLS_ERR_NOT_INITIALISED);
}

}  // namespace

namespace {

// Many threads share, use and close one session; the counts must come out
// even and no thread may see a freed record.
TEST_F(SessionTest, SharedSessionsSurviveConcurrentUse) {
  TVBLMRegisterBuiltInMsgTable("tool", &kToolTable);
  std::vector<std::thread> threads;
  std::atomic<int> failures{0};
  // Makes 1600 opens and as many closes on one key. The session can drop to no uses and be created
  // anew at any moment, so removal is tested against opening as well as against reading.
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 200; ++i) {
        LanguageID en = Lang("en");
        TVBLMSession s = 0;
        if (TVBLMOpenSessionWithLangID(&en, "UTF-8", "tool", &s) != 0) ++failures;
        if (Utf8Message(s, 2) != "Built-in two %s[1]") ++failures;
        char out[64];
        uint64_t size = sizeof out;
        const void* args[] = {"x"};
        if (vpFormatMessages(s, 0, &size, out, "%s[1]", 1, "s", args) != 0) ++failures;
        if (TVBLMCloseSession(s) != 0) ++failures;
      }
    });
  }
  for (std::thread& t : threads) t.join();
  EXPECT_EQ(failures.load(), 0);
  // A lost increment shows up as a failed call in some thread, a lost decrement as a record left
  // over here.
  EXPECT_EQ(TVBsessionTableHandle->count(), 0);
}

}  // namespace

namespace {

// Opens that meet while the catalogue is searched for and read outside the
// locks still end in one shared record, and the catalogue is loaded once.
TEST_F(SessionTest, OpensThatMeetOnACatalogueShareOneRecord) {
  dir.Catalogue("met_fr.xlf", "fr", "1.0", {{1, "un"}});
  constexpr int kThreads = 8;
  // Sized before the threads start and not changed afterwards, so each thread can write its own
  // element without a lock. An open that fails leaves a handle that the checks below do not
  // accept.
  std::vector<TVBLMSession> handles(kThreads);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&handles, t] {
      LanguageID fr = Lang("fr");
      TVBLMOpenSessionWithLangID(&fr, "UTF-8", "met", &handles[t]);
    });
  }
  for (std::thread& t : threads) t.join();
  // One record now carries eight uses, one for each thread, so it takes eight successful closes to
  // bring the count back to 0.
  EXPECT_EQ(TVBsessionTableHandle->count(), 1);
  for (TVBLMSession s : handles) {
    EXPECT_EQ(s, handles[0]);
    EXPECT_EQ(Utf8Message(s, 1), "un");
  }
  for (TVBLMSession s : handles) EXPECT_EQ(TVBLMCloseSession(s), 0);
  EXPECT_EQ(TVBsessionTableHandle->count(), 0);
}

}  // namespace
