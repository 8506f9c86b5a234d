// The dispatcher pair: what reaches a tool's route, through the bridge too,
// and what never leaves it.
#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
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

// A name in another case than registered is refused before the route, with
// -702 naming it, and what the request carries of the method's items (a
// password among them) leaves the answer; names as registered, or unknown
// ones, reach the route.
TEST(ToolReader, TheDispatcherRefusesANameInAnotherCase) {
  tvreg::RealDispatcher real("tvregTestDispatcher", MarkingRoute, &kTable);
  struct Case {
    const char* action;
    const char* item;
    bool refused;
  } cases[] = {
      {"kastrin.test.tool.run", "TT:Xclude", false},
      {"kastrin.test.tool.run", "tt:Xclude", true},
      {"kastrin.test.tool.run", "TT:xclude", true},
      {"kastrin.test.tool.run", "TT:NAME", true},
      {"kastrin.test.tool.run", "TT:other", false},
      {"kastrin.test.tool.login", "tt:user", true},
      {"kastrin.test.tool.other", "tt:Xclude", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.action) + " " + c.item);
    g_routed = 0;
    KelEvent event = Request(c.action);
    KelDOMElement params = event.getParameters();
    params.set(KelString(c.item), KelString(""));
    params.set(KelString("tt:USERPASSWORD"), KelString("secret"));
    real.eventHandler(event);
    EXPECT_EQ(g_routed, c.refused ? 0 : 1);
    KelDOMElement error = event.getParameters().get(KelString("TVX:XError"));
    ASSERT_EQ(error != nullptr, c.refused);
    if (!c.refused) continue;
    EXPECT_EQ(KelUtf8(error.getAttribute(KelString("TVX:ErrorCode"))), "-702");
    EXPECT_NE(KelUtf8(error.getString(KelString("TVX:ErrorDescription"))).find(c.item),
              std::string::npos);
    EXPECT_EQ(event.getParameters().get(KelString(c.item)), nullptr);
    if (std::string(c.action).ends_with("login")) {
      EXPECT_EQ(event.getParameters().get(KelString("tt:USERPASSWORD")), nullptr);
    }
  }
}

}  // namespace
