// Events and the process dispatcher: the module dispatcher pattern, nested
// synchronous publication, the two checks, the thread's error state, and
// unsubscribing while deliveries run.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <future>
#include <new>
#include <string>
#include <thread>
#include <vector>

#include "kel/kel.h"
#include "kel/service_module.h"
#include "kel/subscriber_enum.h"

namespace {

// A module's real dispatcher: its own implementation object.
class RealDispatcher : public KelObject {
 public:
  // 0x40006 is a number passed through a pointer-typed parameter, not the address of a KelDummy.
  RealDispatcher() : KelObject(nullptr, reinterpret_cast<KelDummy*>(0x40006)) {}
  unsigned long isBridge() const override { return 0; }
  void eventHandler(KelEvent& event) override {
    // Module subscribes before the test has set a handler, so an event may arrive while this is
    // empty; calling an empty std::function would throw.
    if (handler) handler(event);
  }
  std::function<void(KelEvent&)> handler;
};

// A module's bridge dispatcher: a wrapper around the real one.
class BridgeDispatcher : public KelObject {
 public:
  explicit BridgeDispatcher(KelObject const& real) : KelObject(nullptr, nullptr) {
    KelBridgeCopyCtor(this, real);
  }
  void eventHandler(KelEvent& event) override { getRealKelObj()->eventHandler(event); }
};

// One subscribed module: real + bridge, service tag, methods.
struct Module {
  // real stands before bridge because members are built in this order and bridge's initializer
  // uses real. Destruction runs the other way, after the destructor body has unsubscribed, so both
  // outlive the subscription.
  RealDispatcher real;
  BridgeDispatcher bridge{real};

  Module(const char* service, std::vector<std::string> methods, std::vector<int> actions = {}) {
    bridge.setService(KelNameToTag(service));
    for (const std::string& m : methods) {
      KelEvent filter(bridge.getObject(0x400E4));
      filter.set(KelString(m.c_str()));
      KelProcess::getDispatcher().subscribe(bridge, filter);
    }
    for (int a : actions) {
      KelEvent filter(bridge.getObject(0x400E4));
      filter.set(a);
      KelProcess::getDispatcher().subscribe(bridge, filter);
    }
  }
  // unsubscribe returns only after deliveries running on other threads have ended, which is what
  // lets bridge and real be destroyed next.
  ~Module() { KelProcess::getDispatcher().unsubscribe(bridge); }
};

// Builds an event owned by the name tag of owner, with an action and a params element. Handlers
// write their answers into that element, so the publisher reads them from the same event after
// publish.
KelEvent Request(const char* action, const char* owner = "tester") {
  KelEvent ev(KelGetObject(0x400E4, KelNameToTag(owner)));
  ev.setAction(KelString(action));
  KelDOMElement params(ev.getObject(0x40010));
  params.setNodeName(KelString("params"));
  ev.setParameters(params);
  return ev;
}

bool ThreadOk() { return KelProcess::getCurrThread()->errorOK() != 0; }

class Events : public ::testing::Test {
 protected:
  // The error state lives on the thread, and the tests share one, so an error left here would
  // reach the next test.
  void TearDown() override { KelProcess::getCurrThread()->clearErrors(); }
};

TEST_F(Events, PublishIsSynchronousNestedAndAnsweredInTheSameParameters) {
  Module inner("inner", {"kastrin.test.inner"});
  Module outer("outer", {"kastrin.test.outer"});
  std::vector<std::string> order;
  std::thread::id publisher = std::this_thread::get_id();
  inner.real.handler = [&](KelEvent& ev) {
    order.push_back("inner");
    EXPECT_EQ(std::this_thread::get_id(), publisher);
    ev.getParameters().set(KelString("answer"), 42);
  };
  outer.real.handler = [&](KelEvent& ev) {
    order.push_back("outer-begin");
    EXPECT_TRUE(ev.getActionName().equals(KelString("kastrin.test.outer")));
    EXPECT_EQ(ev.getOwner(), KelNameToTag("tester"));
    KelEvent nested = Request("kastrin.test.inner", "outer");
    nested.publish();
    // publish has returned, so inner's answer is already in nested's parameters and can be copied
    // out: 42 travels from inner through outer to the first publisher.
    ev.getParameters().set(KelString("fromInner"), nested.getParameters().get(KelString("answer")).getInteger());
    order.push_back("outer-end");
  };
  KelEvent ev = Request("kastrin.test.outer");
  ev.publish();
  EXPECT_TRUE(ThreadOk());
  EXPECT_EQ(order, (std::vector<std::string>{"outer-begin", "inner", "outer-end"}));
  EXPECT_EQ(ev.getParameters().get(KelString("fromInner")).getInteger(), 42);
  // Nobody subscribed: no answer, no error.
  KelEvent lost = Request("kastrin.test.nobody");
  lost.publish();
  EXPECT_TRUE(lost.getParameters().get(KelString("answer")) == nullptr);
  EXPECT_TRUE(ThreadOk());
}

TEST_F(Events, ChecksRunBeforePublicationAndBeforeDeliveryWithTheSubscribers) {
  Module target("target", {"kastrin.test.checked"});
  Module second("Envelix", {"kastrin.test.checked"});
  Module checker("tulvaneguard", {}, {262434, 262435});
  std::vector<std::string> seen;
  std::vector<int> services;
  checker.real.handler = [&](KelEvent& check) {
    // The check is an event of its own; getEventObject gives the event being judged, whose owner
    // shows who publishes. An entry such as 262434:1 means that this owner is tester.
    KelEvent under(check.getEventObject());
    seen.push_back(std::to_string(check.getActionID()) + ":" +
                   std::to_string(under.getOwner() == KelNameToTag("tester")));
    if (check.getActionID() != 262435) return;
    // The check carries a number, not a pointer; KelFindSubscriberEnumerator turns it into the
    // enumerator on the thread that runs the check.
    long number = check.getParameters().get(0x40126).getInteger();
    KelSubscriberEnumerator* en = KelFindSubscriberEnumerator(number);
    ASSERT_NE(en, nullptr);
    // The number means nothing on another thread.
    KelSubscriberEnumerator* elsewhere = en;
    // elsewhere starts as en, so the null expected below can come only from the lookup on the
    // other thread.
    std::thread([&] { elsewhere = KelFindSubscriberEnumerator(number); }).join();
    EXPECT_EQ(elsewhere, nullptr);
    // Each entry belongs to the caller and is deleted here; the walk goes on through the
    // enumerator, not through the deleted entry.
    for (KelSubscriberEntry* e = en->first(); e != nullptr; e = en->next()) {
      services.push_back(e->subscriber()->getService());
      delete e;
    }
  };
  int delivered = 0;
  target.real.handler = [&](KelEvent&) { ++delivered; };
  second.real.handler = [&](KelEvent&) { ++delivered; };
  KelEvent ev = Request("kastrin.test.checked");
  ev.publish();
  EXPECT_EQ(seen, (std::vector<std::string>{"262434:1", "262435:1"}));
  // target subscribed first and is listed first; the checker is missing because it listens to the
  // two checks, not to this action.
  EXPECT_EQ(services, (std::vector<int>{KelNameToTag("target"), KelNameToTag("Envelix")}));
  EXPECT_EQ(delivered, 2);
  EXPECT_EQ(KelFindSubscriberEnumerator(12345), nullptr);  // a number is not an enumerator
}

TEST_F(Events, ATerminatingCheckStopsDeliveryAndLeavesAnErrorOnTheThread) {
  for (int refused_at : {262434, 262435}) {
    Module target("target", {"kastrin.test.refused"});
    Module checker("tulvaneguard", {}, {262434, 262435});
    checker.real.handler = [&](KelEvent& check) {
      // The handler hears both checks and refuses at just one, so each pass shows that a refusal
      // at that stage alone stops delivery.
      if (check.getActionID() != refused_at) return;
      KelEvent under(check.getEventObject());
      // Terminates the event under check, not the check itself; the reason goes into that event's
      // parameters, where the publisher finds it.
      under.terminatedBy(0);
      under.getParameters().set(KelString("TVX:XError"), 1);
    };
    bool delivered = false;
    target.real.handler = [&](KelEvent&) { delivered = true; };
    KelEvent ev = Request("kastrin.test.refused");
    ev.publish();
    EXPECT_FALSE(delivered) << refused_at;
    EXPECT_TRUE(ev.getParameters().get(KelString("TVX:XError")) != nullptr);
    EXPECT_FALSE(ThreadOk());
    KelProcess::getCurrThread()->clearErrors();
    EXPECT_TRUE(ThreadOk());
  }
}

TEST_F(Events, AHandlerThatTerminatesStopsLaterSubscribers) {
  Module first("first", {"kastrin.test.once"});
  Module second("second", {"kastrin.test.once"});
  // Delivery follows the order of subscription, so first runs before second and can end the event
  // for it.
  first.real.handler = [](KelEvent& ev) { ev.terminatedBy(0); };
  bool reached = false;
  second.real.handler = [&](KelEvent&) { reached = true; };
  KelEvent ev = Request("kastrin.test.once");
  ev.publish();
  EXPECT_FALSE(reached);
}

TEST_F(Events, OnlyTheLibraryRaisesItsOwnActions) {
  Module checker("tulvaneguard", {}, {262434, 262435, 262259});
  int calls = 0;
  checker.real.handler = [&](KelEvent& ev) { calls += ev.getActionID() == 262259 ? 100 : 1; };
  for (int reserved : {262434, 262435, 262259}) {
    KelEvent forged(KelGetObject(0x400E4, 0));
    // A reserved number is not taken over: the action stays 0, and publish treats the event as one
    // without action.
    forged.setAction(reserved);
    EXPECT_EQ(forged.getActionID(), 0) << reserved;
    forged.publish();  // no action: nothing delivered, an error on the thread
    EXPECT_FALSE(ThreadOk());
    KelProcess::getCurrThread()->clearErrors();
  }
  EXPECT_EQ(calls, 0);
}

TEST_F(Events, ErrorStateBelongsToTheThread) {
  KelEvent ev(KelGetObject(0x400E4, 0));
  ev.publish();  // no action
  EXPECT_FALSE(ThreadOk());
  bool other_ok = false;
  std::thread([&] { other_ok = ThreadOk(); }).join();
  EXPECT_TRUE(other_ok);
}

TEST_F(Events, EachPublicationStartsFromACleanErrorState) {
  Module service("service", {"kastrin.test.good", "kastrin.test.failing", "kastrin.test.outer"});
  service.real.handler = [](KelEvent& ev) {
    if (ev.getActionName().equals(KelString("kastrin.test.failing"))) {
      KelProcess::getCurrThread()->setError(7, "refused by the service", 0);
    } else if (ev.getActionName().equals(KelString("kastrin.test.outer"))) {
      // A nested publication that fails, then a nested one that succeeds:
      // each is judged on its own.
      KelEvent(KelGetObject(0x400E4, 0)).publish();
      EXPECT_FALSE(ThreadOk());
      // The last nested publication succeeds and clears the error of the one before it, so outer
      // itself also ends without an error.
      Request("kastrin.test.good").publish();
      EXPECT_TRUE(ThreadOk());
    }
  };
  struct Row {
    const char* name;
    std::function<void()> failBefore;  // leaves an error on the thread
  };
  const Row rows[] = {
      {"event without action", [] { KelEvent(KelGetObject(0x400E4, 0)).publish(); }},
      {"empty event", [] { KelEvent().publish(); }},
      {"error set by a handler", [] { Request("kastrin.test.failing").publish(); }},
  };
  for (const Row& r : rows) {
    for (const char* action : {"kastrin.test.good", "kastrin.test.nobody", "kastrin.test.outer"}) {
      // Runs before each action, so all nine pairs start with an error on the thread.
      // kastrin.test.nobody has no subscriber, which shows that the clearing does not depend on a
      // delivery.
      r.failBefore();
      ASSERT_FALSE(ThreadOk()) << r.name;
      Request(action).publish();
      EXPECT_TRUE(ThreadOk()) << r.name << ", then " << action;
    }
  }
  // A handler's error is the outcome of the publication that reached it.
  Request("kastrin.test.failing").publish();
  EXPECT_FALSE(ThreadOk());
  EXPECT_EQ(KelProcess::getCurrThread()->getErrorID(), 7);
}

TEST_F(Events, InformationListReachesTheServiceByItsTag) {
  Module mod("TulvaneMgr", {"kastrin.test.some"});
  mod.real.handler = [](KelEvent& ev) {
    // The module subscribed only to kastrin.test.some, yet 262259 arrives: this request is
    // addressed by service tag and not by subscription.
    if (ev.getActionID() != 262259) return;
    KelList list(KelGetObject(0x40023, 0));
    KelDOMElement item = list.getOwnerDocument().createElement(KelString("Item"));
    item.set(KelString("Demo"), KelString("Demo Service"));
    list.add(0, item);
    ev.getParameters().set(0x40023, list);
  };
  KelDOMElement params = KelRequestInformationList(KelNameToTag("TulvaneMgr"));
  ASSERT_TRUE(params != nullptr);
  EXPECT_TRUE(params.get(0x40023) != nullptr);
  EXPECT_TRUE(KelRequestInformationList(KelNameToTag("nobody")) == nullptr);
}

TEST_F(Events, UnsubscribeWaitsForADeliveryOnAnotherThread) {
  auto mod = std::make_unique<Module>("slow", std::vector<std::string>{"kastrin.test.slow"});
  std::promise<void> entered;
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  std::atomic<bool> handler_done{false};
  mod->real.handler = [&](KelEvent&) {
    entered.set_value();
    // Holds the delivery open until the test releases it, which fixes the order: delivery running,
    // then unsubscribe, then release.
    released.wait();
    handler_done = true;
  };
  std::thread publisher([] {
    KelEvent ev = Request("kastrin.test.slow");
    ev.publish();
  });
  // unsubscribe must start while the delivery runs; without this wait it could come first, and the
  // handler would not be called.
  entered.get_future().wait();
  std::atomic<bool> unsubscribed{false};
  std::thread unloader([&] {
    KelProcess::getDispatcher().unsubscribe(mod->bridge);
    unsubscribed = true;
  });
  // Gives unloader time to reach unsubscribe. If it starts late the check below still holds, so a
  // slow machine causes no false failure.
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_FALSE(unsubscribed);  // still delivering
  release.set_value();
  // unloader is joined before publisher, so handler_done is checked once unsubscribe has returned,
  // without the publisher's join helping it to be true.
  unloader.join();
  EXPECT_TRUE(handler_done);
  publisher.join();
  // The destructor unsubscribes the same bridge a second time, which must do nothing.
  mod.reset();
}

// A delivery cut short by an exception (a failed allocation on the way) ends
// its flights: unsubscribing from another thread afterwards does not wait for
// a delivery that is gone.
TEST_F(Events, ADeliveryCutShortByAnExceptionLeavesNothingInFlight) {
  auto mod = std::make_unique<Module>("throws", std::vector<std::string>{"kastrin.test.throws"});
  auto later = std::make_unique<Module>("later", std::vector<std::string>{"kastrin.test.throws"});
  int later_calls = 0;
  mod->real.handler = [](KelEvent&) { throw std::bad_alloc(); };
  later->real.handler = [&](KelEvent&) { ++later_calls; };
  bool thrown = false;
  try {
    KelEvent ev = Request("kastrin.test.throws");
    ev.publish();
  } catch (const std::bad_alloc&) {
    thrown = true;
  }
  EXPECT_TRUE(thrown);
  EXPECT_EQ(later_calls, 0);
  // A thread does not wait for deliveries of its own, so another thread is needed to show a
  // leftover one: it would hang here at join.
  std::thread([&] {
    KelProcess::getDispatcher().unsubscribe(mod->bridge);
    KelProcess::getDispatcher().unsubscribe(later->bridge);
  }).join();
  mod.reset();
  later.reset();
}

TEST_F(Events, AHandlerMayUnsubscribeItselfAndGetsNoMoreEvents) {
  auto mod = std::make_unique<Module>("self", std::vector<std::string>{"kastrin.test.self"});
  int calls = 0;
  mod->real.handler = [&](KelEvent&) {
    ++calls;
    KelProcess::getDispatcher().unsubscribe(mod->bridge);  // must not wait for itself
  };
  // The first pass delivers and unsubscribes inside the handler; the second finds no subscriber,
  // so calls stays 1. The destructor of mod later unsubscribes once more.
  for (int i = 0; i < 2; ++i) {
    KelEvent ev = Request("kastrin.test.self");
    ev.publish();
  }
  EXPECT_EQ(calls, 1);
}

TEST_F(Events, ConcurrentPublishersAndSubscribersKeepCounting) {
  Module mod("busy", {"kastrin.test.busy"});
  std::atomic<int> calls{0};
  mod.real.handler = [&](KelEvent& ev) {
    ++calls;
    ev.getParameters().set(KelString("done"), 1);
  };
  std::vector<std::thread> threads;
  // Four publishers with 200 events each make the 800 expected below. The four churn threads
  // subscribe to another action 50 times each: they change the shared tables but add no calls.
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([] {
      for (int i = 0; i < 200; ++i) {
        KelEvent ev = Request("kastrin.test.busy");
        ev.publish();
        EXPECT_EQ(ev.getParameters().get(KelString("done")).getInteger(), 1);
      }
    });
    threads.emplace_back([] {
      for (int i = 0; i < 50; ++i) Module churn("churn", {"kastrin.test.busy.other"});
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(calls.load(), 800);
}

// Subscribers of the very action being published come and go on other
// threads; each is freed as soon as its unsubscribe returns, so a delivery
// that reached one after that would touch freed memory (the sanitizer
// build reports it). Handlers that subscribe and publish from inside a
// delivery exercise the tables that running deliveries still walk.
TEST_F(Events, SubscribersFreedRightAfterUnsubscribeAreNeverCalledAgain) {
  // Subscribed only once its handler is in place, unsubscribed before it goes.
  struct Counted {
    RealDispatcher real;
    BridgeDispatcher bridge{real};
    std::atomic<int> calls{0};
    Counted() {
      // The lambda keeps this, so a Counted must stay where it was built; the test holds it in a
      // unique_ptr or as a local.
      real.handler = [this](KelEvent& ev) {
        calls.fetch_add(1);
        ev.getParameters().set(KelString("seen"), 1);
      };
      KelProcess::getDispatcher().subscribe(bridge, KelNameToTag("kastrin.test.churned"));
    }
    ~Counted() { KelProcess::getDispatcher().unsubscribe(bridge); }
  };
  Module steady("steady", {"kastrin.test.churned"});
  std::atomic<int> steady_calls{0};
  steady.real.handler = [&](KelEvent& ev) {
    steady_calls.fetch_add(1);
    // A nested subscription and publication while this delivery runs.
    Counted nested;
    // nested is still subscribed here and is unsubscribed at the end of this handler, inside the
    // delivery; that works because unsubscribing does not wait for its own thread.
    KelEvent inner = Request("kastrin.test.other", "steady");
    inner.publish();
    ev.getParameters().set(KelString("steady"), 1);
  };
  std::atomic<bool> stop{false};
  std::vector<std::thread> churners;
  for (int t = 0; t < 2; ++t) {
    churners.emplace_back([&] {
      while (!stop.load()) {
        auto c = std::make_unique<Counted>();
        c.reset();  // unsubscribes, then frees
      }
    });
  }
  std::vector<std::thread> publishers;
  for (int t = 0; t < 3; ++t) {
    publishers.emplace_back([] {
      // Three publishers with 300 events each give the 900 expected; steady is subscribed all
      // along, so it misses none whatever the churners do.
      for (int i = 0; i < 300; ++i) {
        KelEvent ev = Request("kastrin.test.churned");
        ev.publish();
        EXPECT_EQ(ev.getParameters().get(KelString("steady")).getInteger(), 1);
      }
    });
  }
  for (auto& t : publishers) t.join();
  // Set only after the publishers are done, so subscribers keep changing for the whole time of
  // publishing.
  stop = true;
  for (auto& t : churners) t.join();
  EXPECT_EQ(steady_calls.load(), 900);
}

// A tool plug-in's pair derives from KelDispatcher; its class is registered
// with the factory under the tag of its bridge class name.
class ToolReal : public KelDispatcher {
 public:
  ToolReal() : KelDispatcher(nullptr, reinterpret_cast<KelDummy*>(0x40006)) {}
  unsigned long isBridge() const override { return 0; }
  int getClassID() const override { return KelNameToTag("toolDispatcher"); }
  KelObject createAnother() const override {
    ++made;
    return KelObject(*new ToolReal);  // a module frees these when it unloads
  }
  void eventHandler(KelEvent& ev) override { ev.getParameters().set(KelString("tool"), 1); }
  static inline int made = 0;
};

class ToolBridge : public KelDispatcher {
 public:
  explicit ToolBridge(KelObject const& real) : KelDispatcher(nullptr, nullptr) {
    KelBridgeCopyCtor(this, real);
  }
  int getClassID() const override { return getRealKelObj()->getClassID(); }
  void eventHandler(KelEvent& ev) override { getRealKelObj()->eventHandler(ev); }
};

TEST_F(Events, ToolPluginPairSubscribesByFilterTextOrChildAndRegistersItsClass) {
  ToolReal real;
  ToolBridge bridge(real);
  bridge.setService(KelNameToTag("mendkit"));
  // The factory gets the addresses of two locals, so the class has to be unregistered before they
  // go out of scope.
  KelFactory::registerClass(&bridge, &real);
  // Registered but not subscribed yet (as the gateway stays): the library's
  // information-list request still reaches it.
  EXPECT_EQ(KelRequestInformationList(KelNameToTag("mendkit")).get(KelString("tool")).getInteger(), 1);
  // Two forms of filter: one names the method by a child, the other by its own text. Both must
  // lead to a delivery.
  KelEvent byChild(bridge.getObject(0x400E4));
  byChild.set(KelString("kastrin.test.tool.a"));
  KelEvent byText(bridge.getObject(0x400E4));
  byText.setString(KelString("kastrin.test.tool.b"));
  KelProcess::getDispatcher().subscribe(bridge, byChild);
  KelProcess::getDispatcher().subscribe(bridge, byText);
  for (const char* method : {"kastrin.test.tool.a", "kastrin.test.tool.b"}) {
    KelEvent ev = Request(method);
    ev.publish();
    EXPECT_EQ(ev.getParameters().get(KelString("tool")).getInteger(), 1) << method;
  }
  ToolReal::made = 0;  // counts this run's objects when the test is repeated in one process
  KelObject another = KelGetObject(KelNameToTag("toolDispatcher"), 0);
  EXPECT_TRUE(another != nullptr);
  EXPECT_EQ(ToolReal::made, 1);
  // The pointer is fetched while another still refers to the object; the wrapper is then emptied
  // before delete, so that it does not touch freed memory when it goes.
  KelObject* made = another.getRealKelObj();
  another = KelObject();
  delete made;
  KelProcess::getDispatcher().unsubscribe(bridge);
  KelFactory::unregisterClass(KelNameToTag("toolDispatcher"));
  EXPECT_TRUE(KelGetObject(KelNameToTag("toolDispatcher"), 0) == nullptr);
}

}  // namespace
