// Sessions, system names, the reading of the language manager's codes and the
// paths where no answer comes.
#include <string.h>

#include <atomic>
#include <thread>
#include <vector>

#include "fixture.h"
#include "kel/process.h"
#include "kelobj/library.h"
#include "xml_dump.h"

namespace tvmsgtest {
namespace {

// Connections 7 and 1 lead to different languages, so three opens make two sessions: the first is
// used twice, the second once.
TEST_F(MsgTest, SessionsAreSharedByLanguageAndClosedPerUse) {
  void* a = Open(7);
  void* b = Open(7);
  void* other = Open(1);
  EXPECT_EQ(a, b);
  EXPECT_NE(a, other);
  // The fake notes a request before it adds its answer, so no "GLSMGR:LMSessionH" child shows
  // here.
  EXPECT_EQ(lm.LastRequest("openSession"),
            "<GLSMGR:Connection>1</GLSMGR:Connection>"
            "<GLSMGR:ModuleName>vaultkit</GLSMGR:ModuleName>");
  EXPECT_EQ(lm.OpenSessions(), 2);
  EXPECT_EQ(closeSession(a), 0);
  // The first close only lowers the use count from 2 to 1; the session goes with the second close.
  EXPECT_EQ(lm.OpenSessions(), 2);
  EXPECT_EQ(closeSession(b), 0);
  EXPECT_EQ(closeSession(other), 0);
  EXPECT_EQ(lm.OpenSessions(), 0);
  // A closed (stale) handle is refused by the language manager.
  EXPECT_EQ(closeSession(a), -7896);
  unsigned int length = 64;
  char text[64];
  EXPECT_EQ(getMessageString(a, 1, &length, text), -7896);
}

TEST_F(MsgTest, SessionLanguageComesFromConnectionOrExplicitID) {
  char text[64];
  unsigned int length = sizeof text;
  void* german = Open(7);
  ASSERT_EQ(getMessageString(german, 1, &length, text), 0);
  EXPECT_STREQ(text, "Sicherung");

  void* english = nullptr;
  // The fake cuts "en-US" to "en", the key its message tables use, so message 1 is the English
  // text.
  ASSERT_EQ(openSessionWithLangID("en-US", "UTF-8", "vaultkit", &english), 0);
  EXPECT_EQ(lm.LastRequest("openSession"),
            "<GLSMGR:LangID>en-US</GLSMGR:LangID><GLSMGR:CharSet>UTF-8</GLSMGR:CharSet>"
            "<GLSMGR:ModuleName>vaultkit</GLSMGR:ModuleName>");
  length = sizeof text;
  ASSERT_EQ(getMessageString(english, 1, &length, text), 0);
  EXPECT_STREQ(text, "123456789");
  closeSession(german);
  closeSession(english);
}

TEST_F(MsgTest, OpenFailuresLeaveANullSession) {
  // A pointer that is not null to start with shows that the failing open itself writes the null.
  void* session = reinterpret_cast<void*>(1);
  EXPECT_EQ(openSession(1, "nosuchmodule", &session), -7889);
  EXPECT_EQ(session, nullptr);
  session = reinterpret_cast<void*>(1);
  // The fake takes language IDs of 2 or 5 characters; "*" has one, which gives -7895.
  EXPECT_EQ(openSessionWithLangID("*", "UTF-8", "vaultkit", &session), -7895);
  EXPECT_EQ(session, nullptr);
}

TEST_F(MsgTest, SystemCharSetAndLocale) {
  lm.SetSystem("EUC-JP", "ja_JP");
  char charset[TVMSG_SYSNAME_MAX] = "untouched";
  char locale[TVMSG_SYSNAME_MAX];
  EXPECT_EQ(getSysCharSet(charset), 0);
  EXPECT_EQ(getSysLocale(locale), 0);
  EXPECT_STREQ(charset, "EUC-JP");
  EXPECT_STREQ(locale, "ja_JP");

  // A name that would not fit the callers' fixed buffers is refused.
  lm.SetSystem(std::string(TVMSG_SYSNAME_MAX, 'x'), "en_US");
  // The buffer still holds "EUC-JP", so the marker is put back; 10 bytes are nine letters and the
  // terminator. A name of TVMSG_SYSNAME_MAX characters leaves no room for its own terminator.
  memcpy(charset, "untouched", 10);
  EXPECT_EQ(getSysCharSet(charset), TVMSG_E_BUFFER_TOO_SMALL);
  EXPECT_STREQ(charset, "untouched");
}

// The language manager's code as the library reads it from an answer.
TEST(LangMgrErrorTest, ReadsTheCodeAttribute) {
  struct Case {
    const char* code;  // null: "GLSMGR:XError" without "ErrorCode"
    int expected;
  };
  // Reading stops at the first character that is no digit, and a leading plus sign is accepted.
  const Case cases[] = {{"-7896", -7896}, {"-7891 and more", -7891}, {"+12", 12},
                        {nullptr, TVMSG_E_BAD_ANSWER}};
  for (const Case& c : cases) {
    KelDOMElement answer(KelGetObject(0x40010, 0));
    answer.setNodeName(KelString("params"));
    KelDOMElement error(answer.set(KelString("GLSMGR:XError")));
    if (c.code != nullptr) error.setAttribute(KelString("ErrorCode"), KelString(c.code));
    EXPECT_EQ(msgAPIGetLangMgrError(answer), c.expected) << (c.code ? c.code : "none");
  }
  // An answer without "GLSMGR:XError" counts as success, even with no children, while a null
  // answer does not.
  KelDOMElement plain(KelGetObject(0x40010, 0));
  EXPECT_EQ(msgAPIGetLangMgrError(plain), 0);
  EXPECT_EQ(msgAPIGetLangMgrError(KelDOMElement()), TVMSG_E_BAD_ANSWER);
}

// What a caller sees when the language manager is missing, silent, drops the
// answer or fails.
TEST(NoAnswerTest, MissingAnswersReadAsTheLibraryDefines) {
  char text[16] = "untouched";
  unsigned int length = sizeof text;
  void* session = reinterpret_cast<void*>(1);

  // Nobody subscribed: no error, no handle.
  EXPECT_EQ(openSession(1, "vaultkit", &session), 0);
  EXPECT_EQ(session, nullptr);
  EXPECT_EQ(getMessageString(nullptr, 1, &length, text), 0);
  EXPECT_STREQ(text, "untouched");

  FakeLangMgr lm;
  lm.AddMessage("vaultkit", "en", 1, "text");
  lm.SetMode(FakeLangMgr::Mode::kSilent);
  EXPECT_EQ(openSession(1, "vaultkit", &session), 0);
  EXPECT_EQ(session, nullptr);

  lm.SetMode(FakeLangMgr::Mode::kDropParams);
  EXPECT_EQ(openSession(1, "vaultkit", &session), TVMSG_E_BAD_ANSWER);
  // The mode takes effect before any handle is looked up, so 5 need not be an open session.
  EXPECT_EQ(closeSession(reinterpret_cast<void*>(5)), TVMSG_E_BAD_ANSWER);

  lm.SetMode(FakeLangMgr::Mode::kErrorWithoutCode);
  EXPECT_EQ(getMessageString(nullptr, 1, &length, text), TVMSG_E_BAD_ANSWER);

  lm.SetMode(FakeLangMgr::Mode::kFixedError, -7887);
  EXPECT_EQ(openSession(1, "vaultkit", &session), -7887);
  EXPECT_EQ(getSysLocale(text), -7887);
  EXPECT_STREQ(text, "untouched");
  EXPECT_EQ(length, sizeof text);
}

// Seen as a caller sees it: through the slot Init answers and libpmx's own
// counts, never through the library's globals.
TEST(ModuleTest, InitTakesAMemoryTagAndCleanReleasesIt) {
  // Later counts are compared with this one, as other users may have started libpmx already.
  unsigned before = 0, running = 0, after = 0;
  ASSERT_EQ(Pmx_StartupCount(nullptr, &before), PMX_OK);
  Pmx_MemTag_t** slot = Init(0);
  ASSERT_NE(slot, nullptr);
  // The tag is copied because Clean sets the slot to null, and the copy is needed to ask about the
  // freed tag.
  Pmx_MemTag_t* tag = *slot;
  ASSERT_NE(tag, nullptr);
  uint64_t blocks = 1, bytes = 1;
  EXPECT_EQ(Pmx_MemTagStats(tag, &blocks, &bytes), PMX_OK) << "a live tag of libpmx";
  EXPECT_EQ(blocks, 0u);
  EXPECT_EQ(Pmx_StartupCount(nullptr, &running), PMX_OK);
  EXPECT_EQ(running, before + 1);

  Clean();
  EXPECT_EQ(*slot, nullptr);
  EXPECT_EQ(Pmx_MemTagStats(tag, &blocks, &bytes), PMX_ERR_BAD_HANDLE) << "the tag is freed";
  EXPECT_EQ(Pmx_StartupCount(nullptr, &after), PMX_OK);
  EXPECT_EQ(after, before) << "libpmx is stopped for the module";
}

TEST(ModuleTest, TextLengths) {
  // The literal is split because "\x9Fe" would be read as a single escape. The lengths are bytes,
  // not characters: 2 + 2 + 2 + 1 = 7 for five letters.
  char text[] = "Gr\xC3\xB6\xC3\x9F" "e";
  std::u16string wide = u"abc";
  EXPECT_EQ(loclen(text), 7);
  EXPECT_EQ(utf8len(text), 7);
  EXPECT_EQ(unilen(U16(wide)), 3);
}

}  // namespace
}  // namespace tvmsgtest

namespace tvmsgtest {
namespace {

// Workers of several clients at once each get their own language's texts.
TEST_F(MsgTest, ThreadsUseTheLibraryAtOnce) {
  std::vector<std::thread> workers;
  std::atomic<int> wrong{0};
  for (int t = 0; t < 4; ++t) {
    // t is copied, since the loop changes it while the worker runs; the rest is captured by
    // reference, which holds because the workers are joined before the test ends.
    workers.emplace_back([&, t] {
      const int connection = t % 2 == 0 ? 7 : 1;
      const char* expected = t % 2 == 0 ? "Copy Sicherung of 7" : "Copy 123456789 of 7";
      for (int i = 0; i < 25; ++i) {
        void* s = nullptr;
        char text[64];
        int length = sizeof text;
        // Argument 1 of type "m" becomes the session's own message 1 and argument 7 is printed as
        // it is, so a language taken from another thread's session would show in the text.
        if (openSession(connection, "vaultkit", &s) != 0 ||
            formatMessageStringWithID(s, &length, text, false, "md", 3, 1, 7) != 0 ||
            strcmp(text, expected) != 0 || closeSession(s) != 0) {
          ++wrong;
        }
      }
    });
  }
  for (std::thread& w : workers) w.join();
  EXPECT_EQ(wrong.load(), 0);
  EXPECT_EQ(lm.OpenSessions(), 0);
}

}  // namespace
}  // namespace tvmsgtest
