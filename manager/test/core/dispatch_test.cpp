// The dispatcher: the error element that closes every answer, its
// description, requests without parameters, actions that are not methods,
// and the GetList answer.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "core/error_reply.h"
#include "harness.h"
#include "kel/service_module.h"
#include "tulvanemgr/tulvanemgr.h"

namespace mgrtest {
namespace {

TEST(ErrorText, CataloguesAndMessageNumbersByCode) {
  struct Row {
    uint32_t code;
    const char* catalogue;
    uint32_t message;
  };
  // Up to 0xEB4ED04F the message is 432 plus the low byte: 0x06 gives 438 and 0x4F gives 511. From
  // 0xEB4ED050 on, the index is the code minus 0xEB4ED050: 0x69 - 0x50 = 25, and 0xFF - 0x50 =
  // 175. The rows sit on both sides of each boundary, so a shift by one shows up; codes outside
  // the range have no catalogue at all.
  const Row rows[] = {
      {0, "common", 432},
      {0xEB4ED000, "common", 432},
      {0xEB4ED006, "common", 438},
      {0xEB4ED04F, "common", 511},
      {0xEB4ED050, "TulvaneMgr", 0},   // index 0 of the message table
      {0xEB4ED051, "TulvaneMgr", 1},
      {0xEB4ED069, "TulvaneMgr", 25},
      {0xEB4ED06A, "TulvaneMgr", 0},   // indexes 26 to 29 hold 0
      {0xEB4ED06D, "TulvaneMgr", 0},
      {0xEB4ED06E, "TulvaneMgr", 30},  // beyond the table: the index itself
      {0xEB4ED0FF, "TulvaneMgr", 175},
      {0xEB4ED100, nullptr, 0},
      {static_cast<uint32_t>(-601), nullptr, 0},
  };
  for (const Row& r : rows) {
    ErrorText t = ErrorTextFor(r.code);
    if (r.catalogue == nullptr) {
      EXPECT_EQ(t.catalogue, nullptr) << std::hex << r.code;
      continue;
    }
    ASSERT_NE(t.catalogue, nullptr) << std::hex << r.code;
    EXPECT_STREQ(t.catalogue, r.catalogue) << std::hex << r.code;
    EXPECT_EQ(t.message, r.message) << std::hex << r.code;
  }
}

TEST(BuiltInTable, TwentyFiveTextsBetweenEmptyEnds) {
  MessageTable* t = TulvaneMgrGetBuiltInMsgTable();
  ASSERT_NE(t, nullptr);
  EXPECT_STREQ(t->module, "TulvaneMgr");
  EXPECT_STREQ(t->version, "2.0");
  EXPECT_STREQ(t->language, "en");
  EXPECT_STREQ(t->country, "");
  // count gives the number of texts, not of slots: they sit at 1 to 25, with a null on either
  // side. The position is the index used by ErrorTextFor, so "Invalid Treelink context" at 1
  // belongs to 0xEB4ED051.
  ASSERT_EQ(t->count, 25);
  EXPECT_EQ(t->messages[0], nullptr);
  EXPECT_EQ(t->messages[26], nullptr);
  EXPECT_STREQ(t->messages[1], "Invalid Treelink context");
  EXPECT_STREQ(t->messages[12], "Invalid data store object");
  EXPECT_STREQ(t->messages[25], "No connection table");
}

class Dispatch : public ::testing::Test {
 protected:
  void SetUp() override {
    // Only these two texts are added to the common catalogue here: 432 for success and 443 for
    // 0xEB4ED00B, since 432 + 11 = 443.
    LangMgr().AddMessage("common", "en", 432, "Success");
    LangMgr().AddMessage("common", "en", 443, "No such event");
  }
};

TEST_F(Dispatch, ErrorElementCarriesSignedCodeAndDescription) {
  // The explicit length of 27 keeps the terminating zero in the string: the text has 26
  // characters, and the answer's description carries the zero as well. Built from the literal
  // alone, the string would stop at 26 and the comparison would fail.
  const std::string fallback("No error message available\0", 27);
  struct Row {
    const char* name;
    std::vector<Child> children;
    std::optional<int32_t> connection;
    int32_t code;
    std::string description;
  };
  // The same code appears with and without a connection to show that the catalogue text depends on
  // having one; even success falls back without it. -347156469 is 0xEB4ED00B read as a signed
  // number, the form in which the element carries it.
  const Row rows[] = {
      {"success with a connection: message 432 of common",
       {{"TVR:EventName", "kastrin.tulvane.tvtoolsmgr.loadtvtool"}}, 3, 0, "Success"},
      {"success without a connection: fallback",
       {{"TVR:EventName", "kastrin.tulvane.tvtoolsmgr.loadtvtool"}}, std::nullopt, 0, fallback},
      {"toolbox code with a connection: its common text",
       {{"TVR:EventName", "kastrin.no.such.method"}}, 3, -347156469, "No such event"},
      {"toolbox code without a connection: fallback",
       {{"TVR:EventName", "kastrin.no.such.method"}}, std::nullopt, -347156469, fallback},
      {"missing parameter",
       {}, std::nullopt, static_cast<int32_t>(0xEB4ED009), fallback},
  };
  for (const Row& r : rows) {
    Answer a = Tools("geteventpriority", r.children, r.connection);
    ASSERT_TRUE(a.answered()) << r.name;
    EXPECT_EQ(a.code(), r.code) << r.name;
    EXPECT_EQ(a.description(), r.description) << r.name;
    KelDOMElement p = a.params;
    EXPECT_EQ(Utf8(p.getAttribute(KelString("xmlns:TVX"))), "tvx.dtd") << r.name;
  }
}

TEST_F(Dispatch, ARequestWithoutParametersGetsThemAttached) {
  // The event is published with no parameters set, so the element read back below was attached
  // while it was handled. The answer in it is the code for an absent event name, which shows that
  // the method itself ran.
  KelEvent ev(KelGetObject(0x400e4, KelNameToTag("tester")));
  ev.setAction(KelString("kastrin.tulvane.tvtoolsmgr.geteventtask"));
  ev.publish();
  KelDOMElement p = ev.getParameters();
  ASSERT_TRUE(p != nullptr);
  EXPECT_EQ(Utf8(p.getNodeName()), "params");
  Answer a{p};
  ASSERT_TRUE(a.answered());
  EXPECT_EQ(a.code(), static_cast<int32_t>(0xEB4ED009));
}

TEST_F(Dispatch, AnActionThatIsNoMethodGetsNoAnswer) {
  // One character short, one too long, and a different case: a method is found only by its exact
  // name, not by a prefix or regardless of case.
  for (const char* action : {"kastrin.tulvane.tvtoolsmgr.geteventpriorit",
                             "kastrin.tulvane.tvtoolsmgr.geteventpriorityx",
                             "KASTRIN.tulvane.tvtoolsmgr.geteventpriority"}) {
    KelEvent ev(KelGetObject(0x400e4, KelNameToTag("tester")));
    ev.setAction(KelString(action));
    KelDOMElement p(ev.getObject(0x40010));
    ev.setParameters(p);
    Bridge()->eventHandler(ev);  // straight to the dispatcher, as if subscribed
    EXPECT_FALSE((Answer{ev.getParameters()}.answered())) << action;
  }
}

TEST_F(Dispatch, GetListAnswersFourItemsAndAClosingElement) {
  KelDOMElement p = KelRequestInformationList(KelNameToTag("TulvaneMgr"));
  ASSERT_TRUE(p != nullptr);
  KelDOMElement list = p.get(0x40023);
  ASSERT_TRUE(list != nullptr);
  KelDOMNodeList items = list.getElementsByTagName(KelString("Item"));
  ASSERT_EQ(items.getLength(), 4);
  const char* demos[] = {"Demo Service", "DLL", "Init Func", "Destroy Func"};
  for (int i = 0; i < 4; ++i) {
    KelDOMElement item(items.item(i));
    EXPECT_EQ(Utf8(item.getString(KelString("Demo"))), demos[i]);
  }
  Answer a{p};
  ASSERT_TRUE(a.answered());
  EXPECT_EQ(a.code(), 0);
  // The request names no connection, so even success gets the fallback text, again with its
  // terminating zero.
  EXPECT_EQ(a.description(), std::string("No error message available\0", 27));
}

// At start the manager names to the SOAP service the methods that may be
// answered on the HTTP stack's listener thread: its own that touch neither
// the directory nor a password. Every other method leaves that thread.
TEST(ListenerMethods, TheManagerNamesOnlyItsMethodsThatNeverWait) {
  const std::vector<std::string> named = ListenerMethodsNamed();
  const auto has = [&](const std::string& method) {
    return std::find(named.begin(), named.end(), method) != named.end();
  };
  // The exact count makes an added or dropped method fail here, even one that neither list below
  // mentions. Change it only after checking that the method cannot block the listener thread.
  EXPECT_EQ(named.size(), 18u);
  for (const char* quick : {"kastrin.tulvane.tvtoolsmgr.listregisteredtvtools",
                            "kastrin.tulvane.tvtoolsmgr.geteventtask",
                            "kastrin.tulvane.connmgr.setlanguageinfo",
                            "kastrin.tulvane.connmgr.isloggedin"}) {
    EXPECT_TRUE(has(quick)) << quick;
  }
  // These must stay off the list: a single one of them answered on the listener thread could hold
  // up the other requests that thread serves.
  for (const char* waits :
       {"kastrin.tulvane.connmgr.treelinklogin", "kastrin.tulvane.connmgr.treelinklogout",
        "kastrin.tulvane.connmgr.serverinfo", "kastrin.tulvane.connmgr.getlogininfo",
        "kastrin.tulvane.rbs.checkAccess", "kastrin.tulvane.tvtoolsmgr.loadtvtool",
        "kastrin.tulvane.tvtoolsmgr.acquireDBWriteMutex", "kastrin.tulvane.datamgr.begin",
        "kastrin.tulvane.preparetoshutdown"}) {
    EXPECT_FALSE(has(waits)) << waits;
  }
  // Each is a method of the manager's that a client reaches without a role.
  for (const std::string& method : named) {
    const Answer task = Tools("geteventtask", {{"TVR:EventName", method}});
    ASSERT_TRUE(task.answered()) << method;
    const std::string text = task.text("TVR:Task").value_or("<none>");
    EXPECT_TRUE(text == "Public" || text == "Internal") << method << ": " << text;
  }
}

}  // namespace
}  // namespace mgrtest
