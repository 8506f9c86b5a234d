// The dispatcher pair: what reaches a tool's route, through the bridge too,
// and what never leaves it.
#include <gtest/gtest.h>

#include <stdexcept>
#include <string>

#include "kel/service_module.h"
#include "kelobj/utf8.h"
#include "tvregistration/dispatcher.h"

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

}  // namespace
