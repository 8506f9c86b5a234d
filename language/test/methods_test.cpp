// The nineteen methods, reached as events through the object library. A
// small subscriber plays the toolbox manager's part ("requestLangInfo").
#include <cstring>
#include <string>
#include <vector>

#include "envelix/envelix.h"
#include "kel/service_module.h"
#include "params.h"
#include "test_util.h"

namespace {

using glossartest::ErrorOf;
using glossartest::kToolTable;
using glossartest::ModuleTest;
using glossartest::Publish;
using glossartest::ScratchDir;
using glossartest::TextOf;

// Answers "kastrin.glossar.requestLangInfo" with fixed lists.
class FakeManager : public KelObject {
 public:
  FakeManager()
      : KelObject(static_cast<KelDummy*>(nullptr), reinterpret_cast<KelDummy*>(0x40006)) {}
  unsigned long isBridge() const override { return 0; }
  // The answer goes into the event's own parameters, where the publisher reads it. With both lists
  // empty nothing is added, which stands for a manager that knows no client languages.
  void eventHandler(KelEvent& event) override {
    KelDOMElement params = event.getParameters();
    lastConnection = params.get(KelString("GLSMGR:Connection")).getLong();
    for (size_t i = 0; i < languages.size(); ++i) {
      params.set(KelString("GLSMGR:LangID"), KelString(languages[i].c_str()), static_cast<int>(i));
    }
    for (size_t i = 0; i < charsets.size(); ++i) {
      params.set(KelString("GLSMGR:CharSet"), KelString(charsets[i].c_str()), static_cast<int>(i));
    }
  }
  std::vector<std::string> languages;
  std::vector<std::string> charsets;
  long lastConnection = 0;
};

using Fill = std::function<void(KelDOMElement&)>;

void Text(KelDOMElement& p, const char* name, const std::string& value) {
  p.set(KelString(name), KelString(value.c_str()));
}
void Number(KelDOMElement& p, const char* name, long value) { p.set(KelString(name), value); }
// Sends bytes with an explicit length, so zero bytes inside UCS-2 data survive; a text made from a
// C string would end at the first one.
void Binary(KelDOMElement& p, const char* name, const std::string& bytes) {
  KelBinary b(KelGetObject(0x40001, 0));
  b.setNodeName(KelString(name));
  b.write(reinterpret_cast<signed char*>(const_cast<char*>(bytes.data())), 0,
          static_cast<int>(bytes.size()));
  b.close();
  p.set(static_cast<KelDOMElement const&>(b));
}
// The units' bytes as they lie in memory, in host byte order and without a terminator: u"ok!"
// becomes 6 bytes.
std::string Ucs2(const std::u16string& text) {
  return std::string(reinterpret_cast<const char*>(text.data()), text.size() * 2);
}

// Fixture for calling the module by event. It adds a fake toolbox manager and a registered scratch
// directory, plus short helpers to publish a method, open a session and read back what the session
// serves.
class MethodTest : public ModuleTest {
 protected:
  void SetUp() override {
    ModuleTest::SetUp();
    KelEvent filter(KelGetObject(0x400E4, 0));
    filter.set(KelString("kastrin.glossar.requestLangInfo"));
    KelProcess::getDispatcher().subscribe(manager, filter);
    // The directory is registered empty. Tests write their catalogues later and still have them
    // found, because SearchCatalogue lists the directories during the open.
    ASSERT_EQ(ErrorOf(Call("registerResourcePath",
                           [&](KelDOMElement& p) { Text(p, "GLSMGR:ResourcePath", dir.path()); })),
              0);
  }
  void TearDown() override {
    // The dispatcher must forget the manager while it still exists: it is a member of the fixture
    // and is destroyed with it.
    KelProcess::getDispatcher().unsubscribe(manager);
    ModuleTest::TearDown();
  }

  // The owner names the publisher. Some registrations are refused by owner, so tests that depend
  // on it pass their own instead of the default.
  KelDOMElement Call(const std::string& method, const Fill& fill, const char* owner = "tulvanemsg") {
    return Publish("kastrin.glossar." + method, fill, owner);
  }

  // Opens a session by language ID; 0 on failure.
  TVBLMSession Open(const char* module, const char* lang, const char* charset = "UTF-8") {
    KelDOMElement answer = Call("openSession", [&](KelDOMElement& p) {
      Text(p, "GLSMGR:ModuleName", module);
      Text(p, "GLSMGR:LangID", lang);
      Text(p, "GLSMGR:CharSet", charset);
    });
    KelDOMElement handle = answer.get(KelString("GLSMGR:LMSessionH"));
    // An absent handle element is how a refused open shows; 0 stands for it here, a value
    // NewHandle does not issue.
    return handle == nullptr ? 0 : static_cast<TVBLMSession>(handle.getLong());
  }

  LanguageID Served(TVBLMSession s) {
    LanguageID id{};
    TVBLMGetSessionLangID(s, &id);
    return id;
  }
  std::string Charset(TVBLMSession s) {
    char charset[36] = "";
    TVBLMGetSessionCharSet(s, charset, sizeof charset);
    return charset;
  }
  void RegisterTool() {
    ASSERT_EQ(ErrorOf(Call("registerBuiltInMsgTable", [](KelDOMElement& p) {
                Text(p, "GLSMGR:ModuleName", "tool");
                Number(p, "GLSMGR:BuiltInMsgTable", reinterpret_cast<long>(&kToolTable));
              }, "mendkit")),
              0);
  }

  FakeManager manager;
  ScratchDir dir;
};

// ---- dispatch ----

TEST_F(MethodTest, AnEventWithoutParametersGetsItsErrorInANewParamsElement) {
  KelEvent event(KelGetObject(0x400E4, 0));
  event.setAction(KelString("kastrin.glossar.openSession"));
  event.publish();
  // The event was published without parameters, so an element found here was made by the handler
  // to carry its error.
  KelDOMElement params = event.getParameters();
  ASSERT_NE(params, nullptr);
  EXPECT_EQ(Utf8Of(params.getNodeName()), "params");
  EXPECT_EQ(ErrorOf(params), GLS_ERR_MISSING_PARAMETER);
  EXPECT_EQ(Utf8Of(params.get(KelString("GLSMGR:XError")).getString(KelString("ErrorDescription"))),
            "Check kelintl.h or glossar.h for the meaning of the error.");
}

TEST_F(MethodTest, AnswersGetListWithItsFourLabelledItems) {
  KelDOMElement params = KelRequestInformationList(KelNameToTag("langmgr"));
  ASSERT_NE(params, nullptr);
  EXPECT_EQ(ErrorOf(params), 0);
  KelDOMNodeList labels = params.getElementsByTagName(KelString("Glossar"));
  ASSERT_EQ(labels.getLength(), 4);
  const char* expected[] = {"Language Manager Service", "DLL", "Init Func", "Destroy Func"};
  for (int i = 0; i < 4; ++i) {
    EXPECT_EQ(Utf8Of(KelDOMElement(labels.item(i)).getString()), expected[i]);
  }
  EXPECT_EQ(params.getElementsByTagName(KelString("Value")).getLength(), 4);
}

TEST_F(MethodTest, LeavesMethodsItDoesNotServeUnanswered) {
  KelEvent event(KelGetObject(0x400E4, 0));
  event.setAction(KelString("kastrin.glossar.requestLangInfo"));
  KelDOMElement params(KelGetObject(0x40010, 0));
  event.setParameters(params);
  // Handing the event straight to the bridge leaves the dispatcher out, so the fake manager cannot
  // answer and a child element could come only from the module.
  bridge->eventHandler(event);
  EXPECT_FALSE(params.hasChildNodes());
}

// ---- sessions ----

TEST_F(MethodTest, OpenSessionChecksItsParameters) {
  // A row has one parameter missing, too long or unknown, and expects the code for that.
  struct Case {
    const char* name;
    Fill fill;
    int code;
  } cases[] = {
      {"no module", [](KelDOMElement& p) { Text(p, "GLSMGR:LangID", "en"); Text(p, "GLSMGR:CharSet", "UTF-8"); },
       GLS_ERR_MISSING_PARAMETER},
      {"no charset", [](KelDOMElement& p) { Text(p, "GLSMGR:LangID", "en"); Text(p, "GLSMGR:ModuleName", "tool"); },
       GLS_ERR_MISSING_PARAMETER},
      {"long charset",
       [](KelDOMElement& p) {
         Text(p, "GLSMGR:LangID", "en");
         // A charset is held in 36 chars with its terminator, so 35 fit and 36 is the first length
         // refused.
         Text(p, "GLSMGR:CharSet", std::string(36, 'c'));
         Text(p, "GLSMGR:ModuleName", "tool");
       },
       GLS_ERR_BAD_CHARSET},
      {"long module",
       [](KelDOMElement& p) {
         Text(p, "GLSMGR:LangID", "en");
         Text(p, "GLSMGR:CharSet", "UTF-8");
         // The same edge for the module name: 255 characters fit in its 256 chars, 256 do not.
         Text(p, "GLSMGR:ModuleName", std::string(256, 'm'));
       },
       GLS_ERR_BAD_MODULE_NAME},
      {"unknown module",
       [](KelDOMElement& p) {
         Text(p, "GLSMGR:LangID", "en");
         Text(p, "GLSMGR:CharSet", "UTF-8");
         Text(p, "GLSMGR:ModuleName", "nothing");
       },
       GLS_ERR_MODULE_UNAVAILABLE},
  };
  for (const Case& c : cases) {
    KelDOMElement answer = Call("openSession", c.fill);
    EXPECT_EQ(ErrorOf(answer), c.code) << c.name;
    EXPECT_EQ(answer.get(KelString("GLSMGR:LMSessionH")), nullptr) << c.name;
  }
}

TEST_F(MethodTest, OpensByConnectionSkippingClientItemsThatDoNotFit) {
  dir.Catalogue("tool_fr.xlf", "fr", "2.0", {{1, "Un"}});
  // Cutting "zh-Hant-TW" down to fit would wrongly choose this one.
  dir.Catalogue("tool_zh.xlf", "zh", "2.0", {{1, "Yi"}});
  RegisterTool();
  // Walked in order: "*" is no language, "zh-Hant-TW" does not fit a LanguageID, de-DE has neither
  // catalogue nor table here, and fr has a catalogue, so fr serves.
  manager.languages = {"*", "zh-Hant-TW", "de-DE", "fr"};
  // The first charset has 40 characters, over the 35 that fit, so the second one is taken.
  manager.charsets = {std::string(40, 'x'), "ISO-8859-15"};
  KelDOMElement answer = Call("openSession", [](KelDOMElement& p) {
    Number(p, "Connection", 42);
    Text(p, "GLSMGR:LangID", "de");  // ignored: the connection decides
    Text(p, "GLSMGR:CharSet", "UTF-8");
    Text(p, "GLSMGR:ModuleName", "tool");
  });
  ASSERT_EQ(ErrorOf(answer), 0);
  EXPECT_EQ(manager.lastConnection, 42);
  auto s = static_cast<TVBLMSession>(answer.get(KelString("GLSMGR:LMSessionH")).getLong());
  EXPECT_STREQ(Served(s).language, "fr");
  EXPECT_EQ(Charset(s), "ISO-8859-15");
  TVBLMCloseSession(s);
}

TEST_F(MethodTest, OpensInEnglishWhenTheManagerKnowsNoLanguages) {
  RegisterTool();
  // Neither list is set and the request names no language or charset, so the answer shows the
  // defaults: English and UTF-8.
  KelDOMElement answer = Call("openSession", [](KelDOMElement& p) {
    Number(p, "GLSMGR:Connection", 3);
    Text(p, "GLSMGR:ModuleName", "tool");
  });
  ASSERT_EQ(ErrorOf(answer), 0);
  auto s = static_cast<TVBLMSession>(answer.get(KelString("GLSMGR:LMSessionH")).getLong());
  EXPECT_STREQ(Served(s).language, "en");
  EXPECT_EQ(Charset(s), "UTF-8");
  TVBLMCloseSession(s);
}

TEST_F(MethodTest, OpenByLanguageDropsAnUnavailableCountry) {
  dir.Catalogue("cat_de.xlf", "de", "1.0", {{1, "eins"}});
  TVBLMSession s = Open("cat", "de-AT");
  ASSERT_NE(s, 0u);
  EXPECT_STREQ(Served(s).language, "de");
  EXPECT_STREQ(Served(s).country, "");
  TVBLMCloseSession(s);
}

TEST_F(MethodTest, ClosesASharedSessionOncePerOpen) {
  RegisterTool();
  // The second open raises the count of the first record instead of making a new one, which the
  // equal handles show.
  TVBLMSession a = Open("tool", "en"), b = Open("tool", "en");
  ASSERT_EQ(a, b);
  auto close = [&] {
    return ErrorOf(Call("closeSession", [&](KelDOMElement& p) {
      Number(p, "GLSMGR:LMSessionH", static_cast<long>(a));
    }));
  };
  EXPECT_EQ(close(), 0);
  EXPECT_EQ(close(), 0);
  // Two opens allow two closes. The second brought the count to 0 and freed the record, so the
  // number now names nothing.
  EXPECT_EQ(close(), GLS_ERR_BAD_SESSION);
  EXPECT_EQ(ErrorOf(Call("closeSession", [](KelDOMElement&) {})), GLS_ERR_MISSING_PARAMETER);
}

// ---- messages ----

TEST_F(MethodTest, RequestMessageRetriesOnceWithTheReportedSize) {
  std::string longText(1500, 'w');
  // The literal is split before the e because a hex escape takes in whatever hex digits follow:
  // \x9F and e would become one escape.
  dir.Catalogue("big_en.xlf", "en", "1.0", {{1, longText}, {2, "Gr\xC3\xBC\xC3\x9F" "e"}});
  TVBLMSession s = Open("big", "en");
  KelDOMElement answer = Call("requestMessage", [&](KelDOMElement& p) {
    Number(p, "GLSMGR:LMSessionH", static_cast<long>(s));
    Number(p, "GLSMGR:MessageID", 1);
    p.set(KelString("GLSMGR:OutputUTF8"));
  });
  ASSERT_EQ(ErrorOf(answer), 0);
  EXPECT_EQ(TextOf(answer.get(KelString("GLSMGR:Message"))), longText);
  EXPECT_EQ(answer.get(KelString("GLSMGR:Length")).getLong(), 1500);

  // Another charset makes another session. In UNICODE-1-1 the five characters of Grüße come back
  // as UCS-2, hence the length of 10 bytes.
  TVBLMSession wide = Open("big", "en", "UNICODE-1-1");
  answer = Call("requestMessage", [&](KelDOMElement& p) {
    Number(p, "GLSMGR:LMSessionH", static_cast<long>(wide));
    Number(p, "GLSMGR:MessageID", 2);
  });
  EXPECT_EQ(TextOf(answer.get(KelString("GLSMGR:Message"))), Ucs2(u"Grüße"));
  EXPECT_EQ(answer.get(KelString("GLSMGR:Length")).getLong(), 10);

  // First a handle the table has not issued, then a good handle with message 7, which the
  // catalogue lacks and for which no built-in table exists.
  for (auto [h, code] : {std::pair<long, int>{static_cast<long>(s) + 99, GLS_ERR_BAD_SESSION},
                         {static_cast<long>(s), GLS_ERR_NO_TEXT}}) {
    long handle = h;
    answer = Call("requestMessage", [&](KelDOMElement& p) {
      Number(p, "GLSMGR:LMSessionH", handle);
      Number(p, "GLSMGR:MessageID", 7);
    });
    EXPECT_EQ(ErrorOf(answer), code);
    EXPECT_EQ(answer.get(KelString("GLSMGR:Message")), nullptr);
  }
}

TEST_F(MethodTest, RequestErrorMessageMapsDirectoryCodes) {
  dir.Catalogue("common_de.xlf", "de", "2.0", {{219, "Eintrag nicht gefunden."}});
  TVBLMSession s = Open("common", "de");
  auto request = [&](long code) {
    return Call("requestErrorMessage", [&](KelDOMElement& p) {
      Number(p, "GLSMGR:LMSessionH", static_cast<long>(s));
      Number(p, "GLSMGR:ErrorCode", code);
    });
  };
  KelDOMElement answer = request(-601);
  ASSERT_EQ(ErrorOf(answer), 0);
  EXPECT_EQ(TextOf(answer.get(KelString("GLSMGR:Message"))), "Eintrag nicht gefunden.");
  // Two ways to fail: this code has no message assigned to it, while -602 leads to a message that
  // the catalogue does not hold.
  EXPECT_EQ(ErrorOf(request(GLS_ERR_BAD_SESSION)), GLS_ERR_NO_ERROR_MESSAGE);
  EXPECT_EQ(ErrorOf(request(-602)), GLS_ERR_NO_TEXT);
}

// ---- formatting ----

struct Arg {
  // The letter sent as the type attribute; "m" marks a message number and "e" an error code, whose
  // texts are looked up.
  const char* type;
  std::string value;
  // True for UCS-2 values, which may hold zero bytes and so cannot travel as text.
  bool binary = false;
};

// Adds a German session on "tool" whose messages come from two places, so the formatting tests can
// use texts, message numbers and error codes as arguments.
class FormatTest : public MethodTest {
 protected:
  void SetUp() override {
    MethodTest::SetUp();
    RegisterTool();
    // Error code arguments take their text from "common", not from the session's own module.
    dir.Catalogue("common_de.xlf", "de", "2.0", {{219, "Eintrag fehlt"}});
    // The file has just message 2. A request for 3 finds nothing in it and falls through to the
    // built-in table, as in LookupMessage.
    dir.Catalogue("tool_de.xlf", "de", "2.0", {{2, "Zwei"}});
    session = Open("tool", "de");
    ASSERT_NE(session, 0u);
  }
  void TearDown() override {
    TVBLMCloseSession(session);
    MethodTest::TearDown();
  }
  // Publishes formatMessages with the arguments in list order, which gives them their numbers:
  // args[0] is what %s[1] names. A handle of 0 means the fixture's session; another value, such as
  // -1, is sent as it is.
  KelDOMElement Format(const std::string& format, const std::vector<Arg>& args, bool ucs2 = false,
                       long handle = 0) {
    return Call("formatMessages", [&](KelDOMElement& p) {
      Number(p, "GLSMGR:LMSessionH", handle != 0 ? handle : static_cast<long>(session));
      p.setBool(KelString("GLSMGR:AddXMLTags"), 0);
      if (ucs2) p.set(KelString("GLSMGR:OutputUCS2"));
      Text(p, "GLSMGR:Format", format);
      for (size_t i = 0; i < args.size(); ++i) {
        KelDOMElement arg;
        if (args[i].binary) {
          KelBinary b(KelGetObject(0x40001, 0));
          b.setNodeName(KelString("GLSMGR:Argument"));
          b.write(reinterpret_cast<signed char*>(const_cast<char*>(args[i].value.data())), 0,
                  static_cast<int>(args[i].value.size()));
          b.close();
          p.set(static_cast<KelDOMElement const&>(b));
          arg = b;
        } else {
          // The call adds an empty element and returns it, so text and type go onto the node
          // already inside the parameters.
          arg = KelDOMElement(p.set(KelString("GLSMGR:Argument")));
          arg.setString(KelString(args[i].value.c_str()));
        }
        arg.setAttribute(KelString("type"), KelString(args[i].type));
      }
    });
  }
  TVBLMSession session = 0;
};

TEST_F(FormatTest, FormatsEachArgumentKind) {
  // Arguments are picked by number, not by their order in the format: "%d[2] %l[1]" puts 42 before
  // -5000000000, a value that needs more than 32 bits. A number text is read up to its first
  // foreign character, so "-2.5x" counts as -2.5. Message 0 gives an empty text, and an unknown
  // type such as "x" leaves an empty slot that still uses up its number.
  struct Case {
    std::string format;
    std::vector<Arg> args;
    std::string expected;
  } cases[] = {
      {"%s[1]-%s[2]", {{"s", "Bäume"}, {"c", "x"}}, "Bäume-x"},
      {"%d[2] %l[1]", {{"l", "-5000000000"}, {"d", "42"}}, "42 -5000000000"},
      {"%f[1]", {{"f", "-2.5x"}}, "-2,500000"},  // de: decimal comma
      {"%U[1]", {{"U", Ucs2(u"Ωmega"), true}}, "Ωmega"},
      {"[%s[1]]", {{"m", "0"}}, "[]"},
      {"%s[1]", {{"m", "2"}}, "Zwei"},
      {"%s[1]", {{"m", "3"}}, "Built-in three"},
      {"%s[1]", {{"e", "-601"}}, "Eintrag fehlt"},
      {"%s[2]", {{"x", "ignored"}, {"s", "after a null slot"}}, "after a null slot"},
      {"%s[1]", {{"s", std::string(3000, 'z')}}, std::string(3000, 'z')},  // grows past 1000
  };
  for (const Case& c : cases) {
    KelDOMElement answer = Format(c.format, c.args);
    ASSERT_EQ(ErrorOf(answer), 0) << c.format;
    EXPECT_EQ(TextOf(answer.get(KelString("GLSMGR:Message"))), c.expected) << c.format;
    // Length is in bytes, without a terminator: "Bäume-x" has seven characters but counts 8, as ä
    // takes two bytes in UTF-8.
    EXPECT_EQ(answer.get(KelString("GLSMGR:Length")).getLong(), static_cast<long>(c.expected.size()));
  }
}

TEST_F(FormatTest, RefusesBadArgumentsAndFormats) {
  // A type must be exactly one letter, so "ss" and an empty one are refused, unlike the unknown
  // single letter "x". Message 9 lies beyond the table's count, and the catalogue does not have it
  // either.
  struct Case {
    std::string format;
    std::vector<Arg> args;
    int code;
  } cases[] = {
      {"%s[1]", {{"ss", "a"}}, GLS_ERR_MISSING_PARAMETER},
      {"%s[1]", {{"", "a"}}, GLS_ERR_MISSING_PARAMETER},
      {"%s[1]", {{"e", "-7896"}}, GLS_ERR_NO_ERROR_MESSAGE},
      {"%s[1]", {{"m", "9"}}, GLS_ERR_MESSAGE_RANGE},
      {"", {}, GLS_ERR_NO_FORMAT},
  };
  for (const Case& c : cases) EXPECT_EQ(ErrorOf(Format(c.format, c.args)), c.code) << c.format;
  // A placeholder beyond the arguments or of another type is an error, not a read.
  EXPECT_NE(ErrorOf(Format("%s[2]", {{"s", "one"}})), 0);
  EXPECT_NE(ErrorOf(Format("%d[1]", {{"s", "one"}})), 0);
  EXPECT_NE(ErrorOf(Format("%s[1]", {{"x", "null slot"}})), 0);
  // Built by hand because Format sends GLSMGR:AddXMLTags, which this call leaves out.
  EXPECT_EQ(ErrorOf(Call("formatMessages", [&](KelDOMElement& p) {
              Number(p, "GLSMGR:LMSessionH", static_cast<long>(session));
              Text(p, "GLSMGR:Format", "x");
            })),
            GLS_ERR_MISSING_PARAMETER);
}

TEST_F(FormatTest, FormatsToUcs2WithoutASessionExceptForMessageArguments) {
  // The handle -1 names no session. Text arguments need none, and "ok!" comes back as 6 bytes of
  // UCS-2.
  KelDOMElement answer = Format("%s[1]!", {{"s", "ok"}}, true, -1);
  ASSERT_EQ(ErrorOf(answer), 0);
  EXPECT_EQ(TextOf(answer.get(KelString("GLSMGR:Message"))), Ucs2(u"ok!"));
  // A message number means nothing without the session's module, so here the missing session is an
  // error.
  EXPECT_EQ(ErrorOf(Format("%s[1]", {{"m", "2"}}, true, -1)), GLS_ERR_BAD_SESSION);
}

// ---- conversions ----

struct Conversion {
  const char* method;
  const char* charset;  // the session's, or null for the two without a session
  const char* input;    // "GLSMGR:Local", "GLSMGR:Unicode" or "GLSMGR:Utf8"
  std::string value;
  // Whether the input is sent as a text element or as raw bytes; in the table the UTF-8 inputs are
  // texts and the others are bytes.
  bool inputIsText;
  const char* output;
  std::string expected;
};

TEST_F(MethodTest, ConvertsBetweenCodePagesUcs2AndUtf8) {
  // Results are compared byte for byte. Some rows grow: six Chinese characters are 12 bytes in
  // UCS-2 and 18 in UTF-8, and "abc" turns from 3 bytes into 6.
  const Conversion cases[] = {
      {"convertLocalToUnicode", "ISO-8859-1", "GLSMGR:Local", "Gr\xFC\xDF" "e", false, "GLSMGR:Unicode", Ucs2(u"Grüße")},
      {"convertLocalToUnicode", "SHIFT_JIS", "GLSMGR:Local", "\x93\xFA\x96\x7B", false, "GLSMGR:Unicode", Ucs2(u"日本")},
      {"convertUnicodeToLocal", "GBK", "GLSMGR:Unicode", Ucs2(u"中文"), false, "GLSMGR:Local", "\xD6\xD0\xCE\xC4"},
      // No-map: "&" stands in for what the code page lacks.
      {"convertUnicodeToLocal", "ISO-8859-1", "GLSMGR:Unicode", Ucs2(u"a€b"), false, "GLSMGR:Local", "a&b"},
      // Output sized for the code page's worst case: 3 bytes per unit.
      {"convertUnicodeToLocal", "UTF-8", "GLSMGR:Unicode", Ucs2(u"中文中文中文"), false, "GLSMGR:Local",
       "中文中文中文"},
      {"convertUnicodeToUtf8", nullptr, "GLSMGR:Unicode", Ucs2(u"Ωx"), false, "GLSMGR:Utf8", "Ωx"},
      {"convertUtf8ToUnicode", nullptr, "GLSMGR:Utf8", "Ωx", true, "GLSMGR:Unicode", Ucs2(u"Ωx")},
      {"convertLocalToUtf8", "ISO-8859-1", "GLSMGR:Local", "\xE9t\xE9", false, "GLSMGR:Utf8", "été"},
      {"convertUtf8ToLocal", "ISO-8859-1", "GLSMGR:Utf8", "été", true, "GLSMGR:Local", "\xE9t\xE9"},
      // Two bytes per character: more than the input's length.
      {"convertUtf8ToLocal", "UNICODE-1-1", "GLSMGR:Utf8", "abc", true, "GLSMGR:Local", Ucs2(u"abc")},
  };
  for (const Conversion& c : cases) {
    // DummyModuleName opens without catalogue or table, which suits a test where the charset alone
    // matters. Rows without a charset call the two methods that take no session.
    TVBLMSession s = c.charset ? Open("DummyModuleName", "en", c.charset) : 0;
    KelDOMElement answer = Call(c.method, [&](KelDOMElement& p) {
      if (c.charset) Number(p, "GLSMGR:LMSessionH", static_cast<long>(s));
      if (c.inputIsText) Text(p, c.input, c.value);
      else Binary(p, c.input, c.value);
    });
    std::string label = std::string(c.method) + " " + (c.charset ? c.charset : "");
    ASSERT_EQ(ErrorOf(answer), 0) << label;
    EXPECT_EQ(TextOf(answer.get(KelString(c.output))), c.expected) << label;
    EXPECT_EQ(answer.get(KelString("GLSMGR:Length")).getLong(), static_cast<long>(c.expected.size()))
        << label;
    if (s != 0) TVBLMCloseSession(s);
  }
}

TEST_F(MethodTest, ConversionsRefuseMissingInputAndUnknownSessions) {
  const char* withSession[] = {"convertLocalToUnicode", "convertUnicodeToLocal", "convertLocalToUtf8",
                               "convertUtf8ToLocal"};
  for (const char* method : withSession) {
    // All three inputs are sent so that one request suits the four methods, and the unknown handle
    // is what gets reported.
    EXPECT_EQ(ErrorOf(Call(method, [](KelDOMElement& p) {
                Number(p, "GLSMGR:LMSessionH", 12345);
                Binary(p, "GLSMGR:Local", "x");
                Binary(p, "GLSMGR:Unicode", "x\0");
                Text(p, "GLSMGR:Utf8", "x");
              })),
              GLS_ERR_BAD_SESSION)
        << method;
    // Here the input is missing and the handle is made up as well. The missing parameter is the
    // error reported, so it is checked before the session.
    EXPECT_EQ(ErrorOf(Call(method, [](KelDOMElement& p) { Number(p, "GLSMGR:LMSessionH", 1); })),
              GLS_ERR_MISSING_PARAMETER)
        << method;
  }
  EXPECT_EQ(ErrorOf(Call("convertUtf8ToUnicode", [](KelDOMElement& p) { Text(p, "GLSMGR:Utf8", ""); })),
            GLS_ERR_MISSING_PARAMETER);
  EXPECT_EQ(ErrorOf(Call("convertUnicodeToUtf8", [](KelDOMElement&) {})), GLS_ERR_MISSING_PARAMETER);
  TVBLMSession s = Open("DummyModuleName", "en", "ISO-8859-1");
  // An explicit no-map character replaces the default.
  KelDOMElement answer = Call("convertUnicodeToLocal", [&](KelDOMElement& p) {
    Number(p, "GLSMGR:LMSessionH", static_cast<long>(s));
    Binary(p, "GLSMGR:Unicode", Ucs2(u"a€"));
    Text(p, "GLSMGR:NoMap", "#");
  });
  EXPECT_EQ(TextOf(answer.get(KelString("GLSMGR:Local"))), "a#");
  TVBLMCloseSession(s);
}

// ---- registrations and languages ----

TEST_F(MethodTest, RegistersBuiltInTablesOnlyForPublishersInsideTheProcess) {
  auto registerAs = [](const char* owner, const Fill& fill) {
    return ErrorOf(Publish("kastrin.glossar.registerBuiltInMsgTable", fill, owner));
  };
  Fill full = [](KelDOMElement& p) {
    Text(p, "GLSMGR:ModuleName", "tool");
    Number(p, "GLSMGR:BuiltInMsgTable", reinterpret_cast<long>(&kToolTable));
  };
  // Asks for en-GB although the table is plain en: a language counts as available when it is there
  // without the country.
  auto available = [&] {
    return Call("isLanguageAvailable", [](KelDOMElement& p) {
             Text(p, "GLSMGR:ModuleName", "tool");
             Text(p, "GLSMGR:LangID", "en-GB");
           }).get(KelString("GLSMGR:Available")).getBool();
  };
  // The table is passed as an address, which has meaning only inside this process. A request under
  // the owner "Envelix" is refused, and the check after it shows that nothing was registered.
  EXPECT_EQ(registerAs("Envelix", full), GLS_ERR_MISSING_PARAMETER);
  EXPECT_FALSE(available());
  EXPECT_EQ(registerAs("mendkit", [](KelDOMElement& p) { Text(p, "GLSMGR:ModuleName", "tool"); }),
            GLS_ERR_MISSING_PARAMETER);
  EXPECT_EQ(registerAs("mendkit", full), 0);
  EXPECT_TRUE(available());

  // Dropped before its module goes away: no session reads it afterwards.
  TVBLMSession s = Open("tool", "en");
  EXPECT_EQ(glossartest::Utf8Message(s, 1), "Built-in one");
  auto deregister = [](const char* owner, const char* module) {
    return ErrorOf(Publish("kastrin.glossar.deregisterBuiltInMsgTable",
                           [&](KelDOMElement& p) { Text(p, "GLSMGR:ModuleName", module); }, owner));
  };
  EXPECT_EQ(deregister("Envelix", "tool"), GLS_ERR_MISSING_PARAMETER);
  EXPECT_EQ(deregister("TulvaneMgr", "tool"), 0);
  // The session is still open but its module has lost its table, so the lookup ends with an error
  // code, which the helper returns as text.
  EXPECT_EQ(glossartest::Utf8Message(s, 1), "error -7888");
  EXPECT_EQ(deregister("TulvaneMgr", "never"), GLS_ERR_UNKNOWN_MODULE);
  TVBLMCloseSession(s);
}

TEST_F(MethodTest, RegistersMessageFilesOnlyWhenEveryPairIsValid) {
  dir.Catalogue("a.xlf", "de", "1.0", {{1, "eins"}});
  dir.Catalogue("b.xlf", "fr", "1.0", {{1, "un"}});
  auto pairs = [&](std::vector<std::pair<std::string, std::string>> list) {
    // Copies the list by value because the returned function outlives the parameter; the capture
    // of this is for the scratch directory.
    return [=, this](KelDOMElement& p) {
      Text(p, "GLSMGR:ModuleName", "files");
      for (const auto& [lang, file] : list) {
        KelDOMElement pair(p.set(KelString("GLSMGR:LangFilePair")));
        Text(pair, "GLSMGR:LangID", lang);
        Text(pair, "GLSMGR:MessageFile", dir.path() + "/" + file);
      }
    };
  };
  auto languages = [&] {
    KelDOMElement answer =
        Call("listAvailableLanguages", [](KelDOMElement& p) { Text(p, "GLSMGR:ModuleName", "files"); });
    std::vector<std::string> ids;
    for (int i = 0;; ++i) {
      KelDOMElement id = answer.get(KelString("GLSMGR:LangID"), i);
      if (id == nullptr) break;
      ids.push_back(Utf8Of(id.getString()));
    }
    return ids;
  };
  // The bad ID stands between two good pairs; the empty list afterwards shows that the pair before
  // it was not registered on its own.
  EXPECT_EQ(ErrorOf(Call("registerMsgFiles", pairs({{"de", "a.xlf"}, {"deu", "b.xlf"}, {"fr", "b.xlf"}}))),
            GLS_ERR_BAD_LANGUAGE_ID);
  EXPECT_TRUE(languages().empty());
  EXPECT_EQ(ErrorOf(Call("registerMsgFiles", pairs({})) ), GLS_ERR_MISSING_PARAMETER);
  EXPECT_EQ(ErrorOf(Call("registerMsgFiles", pairs({{"de", "a.xlf"}}), "Envelix")),
            GLS_ERR_MISSING_PARAMETER);
  EXPECT_EQ(ErrorOf(Call("registerMsgFiles", pairs({{"de-AT", "a.xlf"}, {"fr", "b.xlf"}}))), 0);
  EXPECT_EQ(languages(), (std::vector<std::string>{"fr", "de-AT"}));
  // The file behind this is b.xlf, a name that SearchCatalogue's pattern would not match; it is
  // found by its registered path.
  TVBLMSession s = Open("files", "fr");
  EXPECT_EQ(glossartest::Utf8Message(s, 1), "un");
  TVBLMCloseSession(s);
}

// Language IDs arrive as texts: two ASCII letters, optionally "-" or "_" and a
// two-letter country. Every method that reads one refuses any other text
// before a catalogue file is looked for.
TEST_F(MethodTest, LanguageIDTextsAreTwoLettersAndAnOptionalCountry) {
  dir.Catalogue("tool_de.xlf", "de", "2.0", {{1, "Eingebaut eins"}});
  RegisterTool();
  // Wildcards get rows of their own because the language becomes part of the file pattern that
  // SearchCatalogue lists with; "d*" would match catalogues nobody asked for. The accepted fr has
  // no catalogue, so the built-in en serves it.
  const struct {
    const char* text;
    const char* served;  // null: refused
  } cases[] = {
      {"de", "de"},      {"DE", "DE"},      {"de-AT", "de"},   {"de_AT", "de"},
      {"fr", "en"},      {"d", nullptr},    {"*", nullptr},    {"d*", nullptr},
      {"d?", nullptr},   {"de-", nullptr},  {"de-A", nullptr}, {"de-A*", nullptr},
      {"de AT", nullptr}, {"deXAT", nullptr}, {"de-ATX", nullptr}, {"d-AT", nullptr},
      {"\xC3\xA9", nullptr}, {"de-\xC3\x84", nullptr}, {"12", nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    KelDOMElement opened = Call("openSession", [&](KelDOMElement& p) {
      Text(p, "GLSMGR:ModuleName", "tool");
      Text(p, "GLSMGR:LangID", c.text);
      Text(p, "GLSMGR:CharSet", "UTF-8");
    });
    KelDOMElement handle = opened.get(KelString("GLSMGR:LMSessionH"));
    KelDOMElement available = Call("isLanguageAvailable", [&](KelDOMElement& p) {
      Text(p, "GLSMGR:ModuleName", "tool");
      Text(p, "GLSMGR:LangID", c.text);
    });
    KelDOMElement registered = Call("registerMsgFiles", [&](KelDOMElement& p) {
      // A different module, so these registrations do not show up in the list of "tool" checked at
      // the end.
      Text(p, "GLSMGR:ModuleName", "other");
      KelDOMElement pair(p.set(KelString("GLSMGR:LangFilePair")));
      Text(pair, "GLSMGR:LangID", c.text);
      Text(pair, "GLSMGR:MessageFile", dir.path() + "/tool_de.xlf");
    });
    if (c.served != nullptr) {
      EXPECT_EQ(ErrorOf(opened), 0);
      ASSERT_NE(handle, nullptr);
      const TVBLMSession s = static_cast<TVBLMSession>(handle.getLong());
      EXPECT_STRCASEEQ(Served(s).language, c.served);
      TVBLMCloseSession(s);
      EXPECT_EQ(ErrorOf(available), 0);
      EXPECT_EQ(ErrorOf(registered), 0);
    } else {
      EXPECT_EQ(ErrorOf(opened), GLS_ERR_BAD_LANGUAGE_ID);
      EXPECT_EQ(handle, nullptr);
      EXPECT_EQ(ErrorOf(available), GLS_ERR_BAD_LANGUAGE_ID);
      EXPECT_EQ(ErrorOf(registered), GLS_ERR_BAD_LANGUAGE_ID);
    }
  }
  LanguageID* list = nullptr;
  ASSERT_EQ(TVBLMListAvailableLanguages("tool", &list), 0);
  std::vector<std::string> got;
  for (LanguageID* p = list; p->language[0] != '\0'; ++p) got.push_back(LangIDText(*p));
  // The list belongs to the caller and goes back through the module's own free.
  TVBLMFree(list);
  // The table's en and the one catalogue's de, with no trace of the refused texts and no second
  // entry for DE or de-AT.
  EXPECT_EQ(got, (std::vector<std::string>{"en", "de"}));
}

TEST_F(MethodTest, AnswersLanguageQueries) {
  RegisterTool();
  auto available = [&](const char* module, const char* lang) {
    return Call("isLanguageAvailable", [&](KelDOMElement& p) {
      Text(p, "GLSMGR:ModuleName", module);
      Text(p, "GLSMGR:LangID", lang);
    });
  };
  EXPECT_TRUE(available("tool", "en").get(KelString("GLSMGR:Available")).getBool());
  // A language that is not there is an ordinary answer, false without an error; a malformed one or
  // an empty module name is refused.
  KelDOMElement no = available("tool", "de");
  EXPECT_EQ(ErrorOf(no), 0);
  EXPECT_FALSE(no.get(KelString("GLSMGR:Available")).getBool());
  EXPECT_EQ(ErrorOf(available("tool", "deu")), GLS_ERR_BAD_LANGUAGE_ID);
  EXPECT_EQ(ErrorOf(available("", "de")), GLS_ERR_BAD_MODULE_NAME);

  KelDOMElement none =
      Call("listAvailableLanguages", [](KelDOMElement& p) { Text(p, "GLSMGR:ModuleName", "unknown"); });
  EXPECT_EQ(ErrorOf(none), 0);
  EXPECT_EQ(none.get(KelString("GLSMGR:LangID")), nullptr);
  EXPECT_EQ(ErrorOf(Call("listAvailableLanguages", [](KelDOMElement&) {})), GLS_ERR_MISSING_PARAMETER);
}

TEST_F(MethodTest, AnswersTheSystemCharsetAndLocale) {
  // The values depend on the machine that runs the test, so they are checked just for being there.
  for (auto [method, element] : {std::pair{"getSystemCharSet", "GLSMGR:SystemCharSet"},
                                 std::pair{"getSystemLocale", "GLSMGR:SystemLocale"}}) {
    KelDOMElement answer = Call(method, [](KelDOMElement&) {});
    EXPECT_EQ(ErrorOf(answer), 0);
    EXPECT_FALSE(Utf8Of(answer.get(KelString(element)).getString()).empty()) << method;
  }
  EXPECT_EQ(ErrorOf(Call("registerResourcePath", [](KelDOMElement&) {})), GLS_ERR_MISSING_PARAMETER);
}

// The catalogues that ship with the toolbox, end to end.
TEST_F(MethodTest, ServesTheShippedCommonCatalogueInTheClientsLanguage) {
  Call("registerResourcePath", [](KelDOMElement& p) { Text(p, "GLSMGR:ResourcePath", GLOSSAR_RES_DIR); });
  manager.languages = {"de-DE", "en"};
  // The second member tells which language to expect: 0 for German, 1 for English. With Italian
  // first in the list the session falls to English.
  for (auto [languages, count] : {std::pair{std::vector<std::string>{"de-DE", "en"}, 0},
                                  std::pair{std::vector<std::string>{"it", "en"}, 1}}) {
    manager.languages = languages;
    KelDOMElement answer = Call("openSession", [](KelDOMElement& p) {
      Number(p, "Connection", 5);
      Text(p, "GLSMGR:ModuleName", "common");
    });
    ASSERT_EQ(ErrorOf(answer), 0);
    auto s = static_cast<TVBLMSession>(answer.get(KelString("GLSMGR:LMSessionH")).getLong());
    EXPECT_STREQ(Served(s).language, count == 0 ? "de" : "en");
    char text[512];
    // Goes in as the room in bytes and comes back as the length of the text.
    uint64_t size = sizeof text;
    EXPECT_EQ(TVBLMRequestUTF8ErrorMessage(s, -601, &size, text), 0);
    EXPECT_GT(size, 0u);
    TVBLMCloseSession(s);
  }
}

}  // namespace

namespace {

// The SOAP service asks for the text of its refusal of an item: message 520
// of "common" in the language of the client's connection, the names put in
// as sent, in UTF-8 whatever the client's charset. Without the names there
// is no text (the service then refuses in English), and never an error
// reply of the language manager's own.
TEST_F(MethodTest, AnswersTheSoapServicesRefusalTextInTheConnectionsLanguage) {
  // The item fills %U[1] and the action %U[2]; the expected sentence below names them in that
  // order.
  dir.Catalogue("common_de.xlf", "de", "2.0",
                {{520, "Parameter %U[1] abgelehnt: %U[2] nimmt keinen Parameter dieses Namens"}});
  manager.languages = {"de"};
  // With this charset ä would be one byte; the reply is expected to hold its two UTF-8 bytes all
  // the same.
  manager.charsets = {"ISO-8859-1"};
  const auto ask = [](const Fill& fill) {
    return Publish(kEnvelixRefusalTextAction, fill, "EnvelixTexts");
  };
  KelDOMElement answer = ask([](KelDOMElement& p) {
    Number(p, "Connection", 7);
    Text(p, "Action", "envelix.poll");
    Text(p, "Item", "W\xc3\xa4it");
  });
  KelDOMElement text = answer.get(KelString("Text"));
  ASSERT_TRUE(text != nullptr);
  EXPECT_EQ(Utf8Of(text.getString()),
            "Parameter W\xc3\xa4it abgelehnt: envelix.poll nimmt keinen Parameter dieses Namens");
  EXPECT_EQ(manager.lastConnection, 7);
  EXPECT_EQ(ErrorOf(answer), 0);

  // The item is left out, so there is nothing to fill the first placeholder with; the reply has
  // neither text nor error.
  KelDOMElement unnamed = ask([](KelDOMElement& p) {
    Number(p, "Connection", 7);
    Text(p, "Action", "envelix.poll");
  });
  EXPECT_TRUE(unnamed.get(KelString("Text")) == nullptr);
  EXPECT_EQ(ErrorOf(unnamed), 0);
}

}  // namespace
