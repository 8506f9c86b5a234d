// The client's language headers: parsing and ordering of header values,
// storing them in the HTTP session and answering the language manager.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "conn/http_language.h"
#include "core/error_sessions.h"
#include "support/conn_test_base.h"

namespace tvtest {
namespace {

using Entries = std::vector<std::string>;

TEST(ConnHeaderValue, ItemsOrderedByLevelWithHeaderOrderForTies) {
  struct Case {
    const char* value;
    bool charset;
    Entries entries;
  } cases[] = {
      {"fr, en;q=0.5", false, {"fr", "en"}},
      {"de,en;q=0.25", false, {"en", "de"}},     // 25 beats the default 10
      {"de;q=0,en;q=0.5", false, {"de", "en"}},  // q=0 keeps level 10
      {"en;q=1,de;q=0.9", false, {"en", "de"}},  // q=1 keeps level 10
      {"de-DE, de;q=0.8", false, {"de-DE", "de"}},
      {"en-US, en", false, {"en-US", "en"}},  // the space after a comma names nothing
      {"zh-Hant-TW", false, {"Hant-TW"}},     // the last hyphen pair wins
      {"en-;q=0.5,fr", false, {"fr", "en"}},
      {",,en,", false, {"en"}},  // empty items take no place
      {"ISO-8859-1,utf-8;q=0.7", true, {"ISO-8859-1", "utf-8"}},
      {"utf-8;q=0.05,latin1;q=0.", true, {"utf-8", "latin1"}},  // 5, then 0
      {"en;q=0.99999999999999999999", false, {"en"}},           // no overflow
  };
  for (const Case& c : cases) {
    EXPECT_EQ(tvconn::LanguageEntries(c.value, c.charset), c.entries) << c.value;
  }
}

TEST(ConnHeaderValue, ItemFieldsAndBoundedParts) {
  tvconn::HttpLanguage item("en-us;q=0.8", false);
  EXPECT_EQ(item.GetLang(), "en");
  EXPECT_EQ(item.GetCountry(), "us");
  EXPECT_EQ(item.GetLevel(), 8);
  // A part of 63 bytes is kept whole; one of 64 is refused, never cut.
  std::string fits(63, 'a'), tooLong(64, 'a');
  EXPECT_EQ(tvconn::LanguageEntries(fits + "-" + fits, false), Entries{fits + "-" + fits});
  EXPECT_EQ(tvconn::LanguageEntries(tooLong + ",de", false), Entries{"de"});
  EXPECT_EQ(tvconn::LanguageEntries("en-" + tooLong + ",de", false), Entries{"de"});
}

class ConnLanguageInfo : public ConnTest {};

TEST_F(ConnLanguageInfo, StoredValuesAndRefusals) {
  int32_t c = wsdouble::OpenSession();
  std::string max(256, 'x'), over(257, 'x');
  struct Case {
    int32_t connection;
    const char* lang;     // null: parameter absent
    const char* charset;  // null: parameter absent
    uint32_t code;
    std::string storedLang, storedCharset;
  } cases[] = {
      {-1, "fr", nullptr, 0xEB4ED006, "<none>", "<none>"},
      {c, nullptr, nullptr, 0xEB4ED006, "<none>", "<none>"},
      {c, "", "", 0xEB4ED006, "<none>", "<none>"},
      {4711, "fr", nullptr, 0xEB4ED007, "<none>", "<none>"},
      {c, "fr, en;q=0.5", nullptr, 0, "fr, en;q=0.5", "<none>"},
      {c, nullptr, "utf-8", 0, "fr, en;q=0.5", "utf-8"},                 // the language stays
      {c, over.c_str(), "latin1", 0xEB4ED006, "fr, en;q=0.5", "utf-8"},  // nothing stored
      {c, max.c_str(), nullptr, 0, max, "utf-8"},
  };
  for (const Case& k : cases) {
    Call call(k.connection);
    if (k.lang) call.params.set(KelString("CM:LanguageID"), KelString(k.lang));
    if (k.charset) call.params.set(KelString("CM:LanguageCharSet"), KelString(k.charset));
    EXPECT_EQ(call.Run(CM_setlanguageinfo), k.code)
        << k.connection << " " << (k.lang ? k.lang : "-");
    EXPECT_EQ(wsdouble::Stored(c, "langID"), k.storedLang);
    EXPECT_EQ(wsdouble::Stored(c, "langCharSet"), k.storedCharset);
  }
}

// The language manager's request: "GLSMGR:Connection", no "Connection".
Call LangRequest(long connection, bool present = true) {
  Call call;
  if (present) call.params.set(KelString("GLSMGR:Connection"), connection);
  return call;
}

std::vector<std::string> Entries_(Call& call, const char* name) {
  std::vector<std::string> out;
  for (int i = 0;; ++i) {
    KelDOMElement e = call.params.get(KelString(name), i);
    if (e == nullptr) return out;
    KelString s = e.getString();
    KelByteArray bytes = s.getBytes();
    out.push_back(static_cast<char*>(bytes) ? static_cast<char*>(bytes) : "");
  }
}

TEST_F(ConnLanguageInfo, RequestAnswersOrderedListsAndTheCharsetOutcome) {
  int32_t c = wsdouble::OpenSession();
  {
    Call set(c);
    set.params.set(KelString("CM:LanguageID"), KelString("fr, en;q=0.5"));
    ASSERT_EQ(set.Run(CM_setlanguageinfo), 0u);
  }
  Call onlyLang = LangRequest(c);
  EXPECT_EQ(onlyLang.Run(CM_requestLangInfo), static_cast<uint32_t>(-5993));
  EXPECT_EQ(Entries_(onlyLang, "GLSMGR:LangID"), (Entries{"fr", "en"}));
  EXPECT_FALSE(onlyLang.Has("GLSMGR:CharSet"));

  std::string longest(253, 'a');
  {
    Call set(c);
    set.params.set(KelString("CM:LanguageCharSet"), KelString(("utf-8;q=0.7," + longest).c_str()));
    EXPECT_EQ(set.Run(CM_setlanguageinfo), 0xEB4ED006);  // 265 bytes: refused
    set.params.set(KelString("CM:LanguageCharSet"), KelString(("x," + longest).c_str()));
    EXPECT_EQ(set.Run(CM_setlanguageinfo), 0u);  // 255 bytes: stored and read back whole
  }
  Call both = LangRequest(c);
  EXPECT_EQ(both.Run(CM_requestLangInfo), 0u);
  EXPECT_EQ(Entries_(both, "GLSMGR:CharSet"), (Entries{"x"}));  // 253 bytes: too long an item

  for (auto [number, present, code] : {std::tuple<long, bool, uint32_t>{0, false, 0xEB4ED006},
                                       {-1, true, 0xEB4ED007},
                                       {4711, true, 0xEB4ED007},
                                       {1L << 40, true, 0xEB4ED006}}) {
    Call bad = LangRequest(number, present);
    EXPECT_EQ(bad.Run(CM_requestLangInfo), code) << number;
    EXPECT_FALSE(bad.Has("GLSMGR:LangID"));
  }
}

// The language sessions behind error descriptions: one per connection and
// catalogue, kept across replies, closed when the connection's HTTP session
// ends or its language settings change, and never kept for a connection
// without an HTTP session.
TEST_F(ConnLanguageInfo, ErrorSessionsFollowTheConnectionAndItsLanguage) {
  ErrorSessionsClean();
  int32_t c = wsdouble::OpenSession();
  auto setLanguage = [&](const char* lang) {
    Call set(c);
    set.params.set(KelString("CM:LanguageID"), KelString(lang));
    EXPECT_EQ(set.Run(CM_setlanguageinfo), 0u) << lang;
  };
  setLanguage("de");
  void* first = tvmgr::SessionForReply(c, "common")->handle();
  EXPECT_EQ(tvmgr::SessionForReply(c, "common")->handle(), first);  // kept
  tvmgr::SessionForReply(c, "TulvaneMgr");
  EXPECT_EQ(OpenMessageSessions(), 2);

  setLanguage("de");  // the same headers again: kept
  EXPECT_EQ(tvmgr::SessionForReply(c, "common")->handle(), first);
  EXPECT_EQ(OpenMessageSessions(), 2);

  {
    // A reply still holds its session while the language changes: it is
    // closed once that reply is done with it.
    std::shared_ptr<tvmgr::ErrorSession> inUse = tvmgr::SessionForReply(c, "common");
    setLanguage("fr");
    EXPECT_EQ(OpenMessageSessions(), 1);
    EXPECT_EQ(tvmgr::KeptSessionCount(), 0u);
  }
  EXPECT_EQ(OpenMessageSessions(), 0);
  EXPECT_NE(tvmgr::SessionForReply(c, "common")->handle(), first);  // a new one
  EXPECT_EQ(OpenMessageSessions(), 1);

  // A failed lookup drops the session it used.
  std::shared_ptr<tvmgr::ErrorSession> failed = tvmgr::SessionForReply(c, "common");
  tvmgr::DropSession(c, failed);
  failed.reset();
  EXPECT_EQ(OpenMessageSessions(), 0);
  tvmgr::SessionForReply(c, "common");

  wsdouble::EndSession(c);  // the HTTP session ends
  EXPECT_EQ(OpenMessageSessions(), 0);
  EXPECT_EQ(tvmgr::KeptSessionCount(), 0u);

  // Without an HTTP session (here: an unknown number, and one that ended)
  // a session serves the one reply.
  for (int32_t other : {4711, c}) {
    EXPECT_NE(tvmgr::SessionForReply(other, "common"), nullptr) << other;
    EXPECT_EQ(OpenMessageSessions(), 0) << other;
  }
  FailNextSession(-5);
  EXPECT_EQ(tvmgr::SessionForReply(wsdouble::OpenSession(), "common"), nullptr);
  ErrorSessionsClean();
}

}  // namespace
}  // namespace tvtest
