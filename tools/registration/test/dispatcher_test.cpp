// The dispatcher pair: what reaches a tool's route, through the bridge too,
// and what never leaves it.
#include <gtest/gtest.h>

#include <strings.h>

#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "kel/service_module.h"
#include "kelobj/utf8.h"
#include "tvregistration/dispatcher.h"
#include "tvregistration/reader.h"
#include "tvregistration/table.h"

namespace {

int g_routed = 0;

// Marks the request it was given; "throw" in the action makes it throw.
void MarkingRoute(KelEvent& request) {
  ++g_routed;
  if (KelUtf8(request.getActionName()).find("throw") != std::string::npos) {
    throw std::runtime_error("route failed");
  }
  request.getParameters().set(KelString("Routed"), KelString("yes"));
}

KelEvent Request(const char* action) {
  KelEvent event(KelGetObject(0x400e4, KelNameToTag("tester")));
  event.setAction(KelString(action));
  KelDOMElement params(event.getObject(0x40010));
  params.setNodeName(KelString("params"));
  event.setParameters(params);
  return event;
}

TEST(ToolDispatcher, RoutesRequestsAndKeepsWhatTheRouteThrows) {
  tvreg::RealDispatcher real("tvregTestDispatcher", MarkingRoute);
  tvreg::Dispatcher bridge(real);
  EXPECT_EQ(real.getClassID(), KelNameToTag("tvregTestDispatcher"));
  EXPECT_EQ(bridge.getClassID(), real.getClassID());
  EXPECT_EQ(bridge.isBridge(), 1u);

  struct Case {
    const char* what;
    bool viaBridge;
    const char* action;
    bool marked;
  } cases[] = {
      {"a request", false, "kastrin.test.tool.run", true},
      {"through the bridge", true, "kastrin.test.tool.run", true},
      {"a route that throws", true, "kastrin.test.tool.throw", false},
  };
  for (const Case& c : cases) {
    g_routed = 0;
    KelEvent event = Request(c.action);
    if (c.viaBridge) {
      bridge.eventHandler(event);
    } else {
      real.eventHandler(event);
    }
    EXPECT_EQ(g_routed, 1) << c.what;
    // The route's copy shares the request: its answer is the request's.
    EXPECT_EQ(event.getParameters().get(KelString("Routed")) != nullptr, c.marked) << c.what;
  }
}

TEST(ToolDispatcher, TheLibrarysListRequestNeverReachesTheRoute) {
  tvreg::RealDispatcher real("tvregTestDispatcher", MarkingRoute);
  tvreg::Dispatcher bridge(real);
  const int service = KelNameToTag("tvregTestService");
  bridge.setService(service);
  KelFactory::registerClass(&bridge, &real);
  g_routed = 0;
  KelDOMElement answer = KelRequestInformationList(service);
  EXPECT_EQ(g_routed, 0);
  if (answer != nullptr) EXPECT_EQ(answer.get(KelString("Routed")), nullptr);
  KelFactory::unregisterClass(real.getClassID());
}

TEST(ToolDispatcher, AnotherMadeByTheLibraryRoutesAlike) {
  tvreg::RealDispatcher real("tvregTestDispatcher", MarkingRoute);
  tvreg::Dispatcher bridge(real);
  KelObject another = bridge.createAnother();
  ASSERT_TRUE(another != nullptr);
  g_routed = 0;
  KelEvent event = Request("kastrin.test.tool.run");
  another.eventHandler(event);
  EXPECT_EQ(g_routed, 1);
}

// A tool's table: one method with a literal DTD (as the merge tool sends
// its), one with a built one and an option item outside it.
constexpr const char* kDtdContent[] = {"name"};
constexpr tvreg::OptionRow kOptions[] = {{'x', "Novalue", 1, "Xclude"}};
constexpr tvreg::EventRow kEvents[] = {
    {"login", "ONLINE", "T", "l", 1, 2, false, {}, {}, {}, "loginProgress", {}, ",",
     "<!ELEMENT params (TT:user, TT:userPassword)><!ELEMENT TT:user (#PCDATA)> "
     "<!ELEMENT TT:userPassword (#PCDATA)>"},
    {"run", "ONLINE", "T", "r", 1, 2, false, kOptions, kDtdContent, {}, "runProgress"},
};
constexpr tvreg::ToolTable kTable{"tt", "tt", "1.1", 1, "kastrin.test.tool.", "TT:", "TT:Message",
                                  kEvents};

TEST(ToolReader, RegisteredItemsAreTheDtdsAndTheOptions) {
  EXPECT_EQ(tvreg::RegisteredItems(kTable, kEvents[0]),
            (std::vector<std::string>{"TT:user", "TT:userPassword"}));
  EXPECT_EQ(tvreg::RegisteredItems(kTable, kEvents[1]),
            (std::vector<std::string>{"TT:name", "TT:Xclude"}));
  EXPECT_EQ(tvreg::EventRowOf(kTable, "kastrin.test.tool.Run"), nullptr);
}

// Every parameter that is not an item the method registers, as written, is
// refused before the route, with -702 naming it: another case, no prefix, a
// typo, another prefix (one bound to the same namespace too), a look-alike,
// another item of the tool's prefix. What the request carries of the
// method's items (a password among them) leaves the answer. Items as
// registered, and "Connection", reach the route; so does any name for an
// action that is not the table's.
TEST(ToolReader, TheDispatcherRefusesEveryNameTheMethodDoesNotRegister) {
  tvreg::RealDispatcher real("tvregTestDispatcher", MarkingRoute, &kTable);
  struct Case {
    const char* action;
    std::vector<std::pair<const char*, const char*>> items;  // name, text
    const char* refused;  // the name the refusal names, null: routed
    const char* registered = nullptr;  // the item it differs from only in case
  } cases[] = {
      {"kastrin.test.tool.run", {{"TT:Xclude", ""}}, nullptr},
      {"kastrin.test.tool.run", {{"Connection", "7"}, {"TT:name", "n"}, {"TT:Xclude", ""}},
       nullptr},
      {"kastrin.test.tool.run", {{"tt:Xclude", ""}}, "tt:Xclude", "TT:Xclude"},
      {"kastrin.test.tool.run", {{"TT:xclude", ""}}, "TT:xclude", "TT:Xclude"},
      {"kastrin.test.tool.run", {{"TT:NAME", ""}}, "TT:NAME", "TT:name"},
      {"kastrin.test.tool.run", {{"Xclude", ""}}, "Xclude"},
      {"kastrin.test.tool.run", {{"TT:Xcludes", ""}}, "TT:Xcludes"},
      {"kastrin.test.tool.run", {{"T:Xclude", ""}}, "T:Xclude"},
      {"kastrin.test.tool.run", {{"TT:XcIude", ""}}, "TT:XcIude"},
      {"kastrin.test.tool.run", {{"TT:other", ""}}, "TT:other"},
      {"kastrin.test.tool.run", {{"TT:Xclude", ""}, {"connection", "7"}}, "connection"},
      {"kastrin.test.tool.run", {{"TT:user", "u"}}, "TT:user"},
      {"kastrin.test.tool.login", {{"TT:user", "u"}, {"tt:USERPASSWORD", "secret"}},
       "tt:USERPASSWORD", "TT:userPassword"},
      {"kastrin.test.tool.login", {{"TT:userPassword", "secret"}, {"TT:stray", ""}}, "TT:stray"},
      {"kastrin.test.tool.other", {{"tt:Xclude", ""}, {"Anything", ""}}, nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.action) + " " + c.items.back().first);
    g_routed = 0;
    KelEvent event = Request(c.action);
    KelDOMElement params = event.getParameters();
    for (const auto& [name, text] : c.items) params.set(KelString(name), KelString(text));
    real.eventHandler(event);
    EXPECT_EQ(g_routed, c.refused != nullptr ? 0 : 1);
    KelDOMElement error = event.getParameters().get(KelString("TVX:XError"));
    ASSERT_EQ(error != nullptr, c.refused != nullptr);
    if (c.refused == nullptr) continue;
    EXPECT_EQ(KelUtf8(error.getAttribute(KelString("TVX:ErrorCode"))), "-702");
    const std::string text = KelUtf8(error.getString(KelString("TVX:ErrorDescription")));
    EXPECT_NE(text.find(std::string("Refused parameter ") + c.refused + ":"), std::string::npos)
        << text;
    if (c.registered != nullptr) {
      EXPECT_NE(text.find(std::string("takes ") + c.registered), std::string::npos) << text;
    }
    // No item of the method stays in the answer, whatever its case.
    for (const std::string& item : tvreg::RegisteredItems(kTable, *tvreg::EventRowOf(kTable, c.action))) {
      for (const auto& [name, text] : c.items) {
        if (strcasecmp(name, item.c_str()) == 0) {
          EXPECT_EQ(event.getParameters().get(KelString(name)), nullptr) << name;
        }
      }
    }
    EXPECT_EQ(KelUtf8(event.getParameters().getString(KelString("TVX:XError"))).find("secret"),
              std::string::npos);
  }
}

}  // namespace
