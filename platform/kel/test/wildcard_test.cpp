// Wildcard subscriptions: every action, or every action under a prefix,
// delivered after the exact subscribers on the publisher's thread; never the
// library's own actions; ended by unsubscribe like exact subscriptions.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "kel/kel.h"
#include "kel/service_module.h"
#include "kel/subscriber_enum.h"

namespace {

// Publishes events and compares a log of who received them, and in what order, with the expected
// list. The handlers run a replaceable callback that by default logs service, a star for a
// wildcard delivery, and action name. The two ids here are the library's own check actions: the
// first lets a subscriber refuse an event before delivery, the second lets it list the exact
// subscribers about to receive it. The fixture starts the library for each test and owns the
// handlers, which must be unsubscribed before they are destroyed.
constexpr int kCheckPublish = 0x40122;
constexpr int kCheckDeliver = 0x40123;

class Handler : public KelObject {
 public:
  explicit Handler(const char* service)
      : KelObject(nullptr, reinterpret_cast<KelDummy*>(0x40006)) {
    setService(KelNameToTag(service));
  }
  unsigned long isBridge() const override { return 0; }
  void eventHandler(KelEvent& ev) override {
    if (on) on(ev);
  }
  // Tests replace this between publishes without any lock, so no delivery to the handler may be
  // running at that moment.
  std::function<void(KelEvent&)> on;
};

// A null prefix leaves the filter element null, which subscribes to every action; otherwise the
// prefix travels as the element's own text.
void SubscribeWildcard(KelObject& o, const char* prefix) {
  KelDOMElement filter;
  if (prefix != nullptr) {
    filter = KelDOMElement(KelGetObject(0x40010, 0));
    filter.setString(KelString(prefix));
  }
  KelFilter none;
  KelProcess::getDispatcher().subscribePrim(o, filter, none, none, kKelSubscribeWildcards);
}

KelEvent Event(const char* action) {
  KelEvent ev(KelGetObject(0x400E4, KelNameToTag("tester")));
  ev.setAction(KelString(action));
  ev.setParameters(KelDOMElement(KelGetObject(0x40010, 0)));
  return ev;
}

// An action without a name is shown by its id, as in "#28672". Characters are narrowed one by one,
// which is enough for the ASCII names used here.
std::string Name(KelEvent& ev) {
  KelString n = ev.getActionName();
  if (n == nullptr) return "#" + std::to_string(ev.getActionID());
  int len = n.length();
  std::string out(static_cast<size_t>(len), '\0');
  for (int i = 0; i < len; ++i) out[static_cast<size_t>(i)] = static_cast<char>(n.charAt(i));
  return out;
}

class Wildcards : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_EQ(Kel::init(0, 2, nullptr), 0); }
  void TearDown() override {
    // The callbacks point to logs that are locals of the test body and are already gone here, so
    // deliveries have to end first.
    for (auto& h : handlers_) KelProcess::getDispatcher().unsubscribe(*h);
    KelProcess::getCurrThread()->clearErrors();
    Kel::destroy();
  }
  Handler& Make(const char* service, std::vector<std::string>* log) {
    // Each handler is allocated on its own, so the references given out stay valid when the vector
    // grows.
    handlers_.push_back(std::make_unique<Handler>(service));
    Handler& h = *handlers_.back();
    h.on = [log, service](KelEvent& ev) {
      log->push_back(std::string(service) + (ev.callingWildcards() ? "*" : "") + ":" + Name(ev));
    };
    return h;
  }
  std::vector<std::unique_ptr<Handler>> handlers_;
};

TEST_F(Wildcards, DeliveredAfterExactSubscribersByPrefixWithTheFlagSet) {
  std::vector<std::string> log;
  // The wildcard subscriptions are made before the exact ones, so the expected order cannot come
  // from subscription order alone.
  Handler& all = Make("all", &log);
  SubscribeWildcard(all, nullptr);
  Handler& tools = Make("tools", &log);
  SubscribeWildcard(tools, "kastrin.tool.");
  Handler& exact = Make("exact", &log);
  KelProcess::getDispatcher().subscribe(exact, KelNameToTag("kastrin.tool.run"));
  // Subscribed both ways: once per subscription.
  KelProcess::getDispatcher().subscribe(all, KelNameToTag("kastrin.tool.run"));

  KelEvent run = Event("kastrin.tool.run");
  run.setCallingWildcards();  // the publisher's value does not leak into deliveries
  std::thread::id publisher = std::this_thread::get_id();
  std::thread::id seen;
  tools.on = [&](KelEvent& ev) {
    seen = std::this_thread::get_id();
    log.push_back("tools*:" + Name(ev));
  };
  run.publish();
  EXPECT_EQ(seen, publisher);
  // The flag set by the publisher is back after publishing, although the exact deliveries in
  // between saw it cleared.
  EXPECT_TRUE(run.callingWildcards());
  EXPECT_EQ(log, (std::vector<std::string>{"exact:kastrin.tool.run", "all:kastrin.tool.run",
                                           "all*:kastrin.tool.run", "tools*:kastrin.tool.run"}));

  struct Case {
    const char* action;
    std::vector<std::string> want;
  };
  // With the prefix "kastrin.tool.", an action equal to the prefix matches, while "kastrin.too" is
  // too short and "kastrin.toolbox.x" differs at the last dot.
  const Case cases[] = {
      {"kastrin.toolbox.x", {"all*:kastrin.toolbox.x"}},  // a prefix is text, not a segment
      {"kastrin.tool.", {"all*:kastrin.tool.", "tools*:kastrin.tool."}},
      {"kastrin.too", {"all*:kastrin.too"}},
      {"other", {"all*:other"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.action);
    log.clear();
    Event(c.action).publish();
    EXPECT_EQ(log, c.want);
  }
  // A numeric action without a name reaches only the every-action subscriber.
  log.clear();
  KelEvent numeric(KelGetObject(0x400E4, 0));
  numeric.setAction(0x7000);
  numeric.publish();
  EXPECT_EQ(log, (std::vector<std::string>{"all*:#28672"}));
}

TEST_F(Wildcards, LibraryActionsNeverReachThemAndTheDeliveryCheckListsExactSubscribersOnly) {
  std::vector<std::string> log;
  Handler& all = Make("all", &log);
  SubscribeWildcard(all, nullptr);
  // A numeric tag's name starts with an underscore, as in "_262434", so this prefix would match
  // the library's check actions if they were offered to wildcards.
  SubscribeWildcard(all, "_");
  Handler& checker = Make("checker", &log);
  std::vector<int> enumerated;
  checker.on = [&](KelEvent& check) {
    log.push_back("check:" + std::to_string(check.getActionID()));
    // Only the delivery check is read for an enumerator number; the publish check ends here.
    if (check.getActionID() != kCheckDeliver) return;
    long number = check.getParameters().get(kKelSubscriberEnumeratorTag).getInteger();
    KelSubscriberEnumerator* en = KelFindSubscriberEnumerator(number);
    ASSERT_NE(en, nullptr);
    for (KelSubscriberEntry* e = en->first(); e != nullptr; e = en->next()) {
      enumerated.push_back(e->subscriber()->getService());
      // The caller owns each entry. Deleting it before the next step is fine because the
      // enumerator, not the entry, moves the walk on.
      delete e;
    }
  };
  KelProcess::getDispatcher().subscribe(checker, kCheckPublish);
  KelProcess::getDispatcher().subscribe(checker, kCheckDeliver);
  Handler& exact = Make("exact", &log);
  KelProcess::getDispatcher().subscribe(exact, KelNameToTag("kastrin.checked"));

  Event("kastrin.checked").publish();
  EXPECT_EQ(log, (std::vector<std::string>{"check:262434", "check:262435", "exact:kastrin.checked",
                                           "all*:kastrin.checked"}));
  // The service of "all" is missing although it receives the event too, because its subscription
  // is a wildcard.
  EXPECT_EQ(enumerated, (std::vector<int>{KelNameToTag("exact")}));

  // Only wildcard subscribers: no delivery check.
  log.clear();
  Event("kastrin.unwatched").publish();
  EXPECT_EQ(log, (std::vector<std::string>{"check:262434", "all*:kastrin.unwatched"}));

  // The information-list request goes to its service only.
  log.clear();
  exact.on = [&](KelEvent& ev) { log.push_back("exact:#" + std::to_string(ev.getActionID())); };
  KelRequestInformationList(KelNameToTag("exact"));
  // One line in total means that neither the wildcard subscriber nor the checker saw the request.
  ASSERT_EQ(log.size(), 1u);
  EXPECT_EQ(log[0].rfind("exact:#", 0), 0u);
}

TEST_F(Wildcards, RefusedOrTerminatedEventsGoNoFurther) {
  std::vector<std::string> log;
  Handler& checker = Make("checker", &log);
  checker.on = [](KelEvent& check) {
    KelEvent target(check.getEventObject());
    // Refusing means terminating the event being checked, which the check carries as its event
    // object, not the check itself.
    if (Name(target) == "kastrin.refused") target.terminatedBy(0);
  };
  KelProcess::getDispatcher().subscribe(checker, kCheckPublish);
  Handler& exact = Make("exact", &log);
  exact.on = [&](KelEvent& ev) {
    log.push_back("exact:" + Name(ev));
    ev.terminatedBy(0);
  };
  KelProcess::getDispatcher().subscribe(exact, KelNameToTag("kastrin.stopped"));
  Handler& first = Make("first", &log);
  SubscribeWildcard(first, nullptr);
  Handler& second = Make("second", &log);
  SubscribeWildcard(second, nullptr);

  Event("kastrin.refused").publish();
  Event("kastrin.stopped").publish();
  // From here the first wildcard subscriber ends the event, so the second one must not see it.
  first.on = [&](KelEvent& ev) {
    log.push_back("first*:" + Name(ev));
    ev.terminatedBy(0);
  };
  Event("kastrin.free").publish();
  EXPECT_EQ(log, (std::vector<std::string>{"exact:kastrin.stopped", "first*:kastrin.free"}));
}

TEST_F(Wildcards, UnsubscribeEndsThemAndHandlersRunWithoutALock) {
  std::vector<std::string> log;
  Handler& all = Make("all", &log);
  SubscribeWildcard(all, nullptr);
  KelProcess::getDispatcher().subscribe(all, KelNameToTag("kastrin.a"));
  // Removing one exact action leaves the wildcard subscription.
  KelProcess::getDispatcher().unsubscribe(all, KelNameToTag("kastrin.a"));
  Event("kastrin.a").publish();
  EXPECT_EQ(log, (std::vector<std::string>{"all*:kastrin.a"}));

  // A handler that publishes, subscribes and unsubscribes itself: no lock is
  // held, and it gets nothing more.
  Handler& late = Make("late", &log);
  int calls = 0;
  // On the first "kastrin.b" the nested event comes back to this handler, which ignores it, and
  // "late" is not subscribed yet. The second "kastrin.b" finds no subscriber, as "late" asks for
  // "kastrin.n". The last publish therefore gives the only log line.
  all.on = [&](KelEvent& ev) {
    if (Name(ev) != "kastrin.b") return;
    ++calls;
    Event("kastrin.nested").publish();
    SubscribeWildcard(late, "kastrin.n");
    // Called inside the handler's own delivery, so it must return without waiting for that
    // delivery to finish.
    KelProcess::getDispatcher().unsubscribe(all);
  };
  log.clear();
  Event("kastrin.b").publish();
  Event("kastrin.b").publish();
  Event("kastrin.nested").publish();
  EXPECT_EQ(calls, 1);
  EXPECT_EQ(log, (std::vector<std::string>{"late*:kastrin.nested"}));

  // Unsubscribing from another thread waits for a running delivery.
  std::promise<void> entered, release;
  std::shared_future<void> go = release.get_future().share();
  late.on = [&](KelEvent&) {
    // A promise can be set only once, so this callback allows for a single delivery.
    entered.set_value();
    go.wait();
  };
  auto publishing = std::async(std::launch::async, [] { Event("kastrin.n").publish(); });
  // Unsubscribing may start only once the handler is known to be running; otherwise there might be
  // nothing to wait for.
  entered.get_future().wait();
  std::atomic<bool> done{false};
  auto leaving = std::async(std::launch::async, [&] {
    KelProcess::getDispatcher().unsubscribe(late);
    done = true;
  });
  EXPECT_EQ(leaving.wait_for(std::chrono::milliseconds(100)), std::future_status::timeout);
  EXPECT_FALSE(done);
  // The handler has to be let go before either result is fetched, since both threads are held up
  // by it.
  release.set_value();
  leaving.get();
  publishing.get();
  late.on = [&](KelEvent&) { log.push_back("late again"); };
  Event("kastrin.n").publish();
  // The log still holds just the line from before, as the blocking callback wrote nothing and the
  // new one was never called.
  EXPECT_EQ(log, (std::vector<std::string>{"late*:kastrin.nested"}));
}

}  // namespace
