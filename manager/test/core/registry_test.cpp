// The registration document, the registry's replacement rules, the queries
// and the database write token.
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "harness.h"

namespace mgrtest {
namespace {

// The answer to more than malformed documents: requests with missing or empty parameters get it
// too, and so does a registration over the record of a loaded plug-in.
constexpr int32_t kBadDocument = static_cast<int32_t>(0xEB4ED009);
constexpr int32_t kNoSuchTool = static_cast<int32_t>(0xEB4ED00A);
constexpr int32_t kNoSuchEvent = static_cast<int32_t>(0xEB4ED00B);

// The new element belongs to no parent yet; the caller has to add it with set(). `maker` only
// supplies the object it is made from.
KelDOMElement NewElement(KelDOMElement& maker, const char* name) {
  KelDOMElement e(maker.getObject(0x40010));
  e.setNodeName(KelString(name));
  return e;
}

// A registration document as the tool side writes it: tool "sample" with the
// method "kastrin.test.sample.run" (one option, one response). Tests change
// it through `edit` before it is published.
struct Doc {
  // The elements are handles into the published tree, not copies: a test that changes `method` or
  // `option` after construction changes the document that Publish sends.
  KelEvent ev;
  KelDOMElement root, method, option, response;

  // The method is called "kastrin.test.sample.run" whatever the tool is called. A test that needs
  // distinct methods must set "TVR:Event" itself.
  explicit Doc(const char* tool = "sample", const char* action = "registertvtool") {
    ev = KelEvent(KelGetObject(0x400e4, KelNameToTag("sample")));
    ev.setAction(KelString((std::string("kastrin.tulvane.tvtoolsmgr.") + action).c_str()));
    root = KelDOMElement(ev.getObject(0x40010));
    root.setNodeName(KelString("params"));
    root.setAttribute(KelString("xmlns:TVR"), KelString("tvtoolsmgr.dtd"));
    root.set(KelString("TVR:tvToolName"), KelString(tool));
    root.set(KelString("TVR:tvToolVersion"), KelString("1.1"));
    // Descriptions, formats and synopses are given as message numbers and not as text. The
    // listings look the texts up, and answer "no message" for a description or synopsis they
    // cannot find.
    root.set(KelString("TVR:tvToolDescription"), 1604);
    method = NewElement(root, "TVR:tvToolEvent");
    method.setAttribute(KelString("TVR:Event"), KelString("kastrin.test.sample.run"));
    method.setAttribute(KelString("TVR:Priority"), KelString("ONLINE"));
    method.setAttribute(KelString("TVR:Task"), KelString("Basic Repair"));
    method.setAttribute(KelString("TVR:Advanced"), KelString("true"));
    method.set(KelString("TVR:CommandName"), KelString("run"));
    method.set(KelString("TVR:CommandFormat"), 1605);
    method.set(KelString("TVR:Synopsis"), 1606);
    method.set(KelString("TVR:DTD"), KelString("<!ELEMENT params (TEST:objectID)>"));
    option = NewElement(method, "TVR:CommandOption");
    option.setAttribute(KelString("TVR:Type"), KelString("Optional"));
    option.set(KelString("TVR:Flag"), KelString("t"));
    option.set(KelString("TVR:Description"), 426);
    option.set(KelString("TVR:DTDItem"), KelString("TEST:Temp"));
    option.set(KelString("TVR:XORGroup"), KelString("TempGroup"));
    option.set(KelString("TVR:Default"), KelString("present"));
    // Indexing the literal gives one letter for each child: "g" at 0, "2" at 1 and "3" at 2. The
    // listing test expects them back in this order.
    for (int i = 0; i < 3; ++i)
      option.set(KelString("TVR:Dependant"), KelString(std::string(1, "g23"[i]).c_str()), i);
    method.set(option);
    response = NewElement(method, "TVR:ResponseInfo");
    response.set(KelString("TVR:Event"), KelString("kastrin.test.sample.runProgress"));
    // Index 0 is taken here, so tests that want too many display elements add theirs from index 1.
    response.set(KelString("TVR:DisplayElement"), KelString("TEST:Message"), 0);
    method.set(response);
    root.set(method);
    ev.setParameters(root);
  }

  // The answer is read from the event that carried the document, so its parameters are no longer
  // just the request. Each Doc is therefore published once.
  Answer Publish() {
    ev.publish();
    return Answer{ev.getParameters()};
  }
};

class Registry : public ::testing::Test {
 protected:
  void TearDown() override {
    Tools("unloadalltvtools");  // also drops every record
    TakeJournal();
  }
  // The connection of -1 is needed, as the listing is refused without one. Names come in the
  // registry's own order and spelling, which lets tests see where a replaced record ends up.
  static std::vector<std::string> RegisteredNames() {
    Answer a = Tools("listregisteredtvtools", {{"TVR:NamesOnly", "true"}}, -1);
    std::vector<std::string> names;
    KelDOMElement p = a.params;
    for (int i = 0;; ++i) {
      KelDOMElement n = p.get(KelString("TVR:tvTool"), i);
      if (n == nullptr) break;
      names.push_back(Utf8(n.getString()));
    }
    return names;
  }
  // "deregistertvtoolevents" of `tool` with one event element per method.
  static int32_t RemoveMethods(const char* tool, const std::vector<const char*>& methods) {
    // Built by hand so that every method gets an element of its own under the same name, in the
    // order given. That order matters, because removal stops at the first method that is not
    // found.
    KelEvent ev(KelGetObject(0x400e4, KelNameToTag("tester")));
    ev.setAction(KelString("kastrin.tulvane.tvtoolsmgr.deregistertvtoolevents"));
    KelDOMElement p(ev.getObject(0x40010));
    p.set(KelString("TVR:tvToolName"), KelString(tool));
    for (const char* m : methods) {
      KelDOMElement e = NewElement(p, "TVR:tvToolEvent");
      e.setString(KelString(m));
      p.set(e);
    }
    ev.setParameters(p);
    ev.publish();
    return Answer{ev.getParameters()}.code();
  }
  // The answer's code is not looked at: an answer without method elements gives an empty list,
  // whatever the reason. Tests that care about the reason call the listing themselves.
  static std::vector<std::string> MethodNames(const char* tool) {
    Answer a = Tools("listtvtoolevents", {{"TVR:tvToolName", tool}, {"TVR:NamesOnly", "yes"}}, -1);
    std::vector<std::string> names;
    KelDOMElement p = a.params;
    for (int i = 0;; ++i) {
      KelDOMElement n = p.get(KelString("TVR:tvToolEvent"), i);
      if (n == nullptr) break;
      names.push_back(Utf8(n.getString()));
    }
    return names;
  }
};

TEST_F(Registry, DocumentChecksInTheirOrder) {
  struct Row {
    const char* name;
    std::function<void(Doc&)> edit;
    int32_t code;
    // This tells the two stages of reading apart. A fault in the tool's own name, version or
    // description leaves no record, while a fault in its methods is found after the record was
    // made and leaves it there.
    bool registered;  // the tool record exists afterwards
  };
  auto removeChild = [](KelDOMElement& parent, const char* child) {
    KelDOMElement c = parent.get(KelString(child));
    parent.removeChild(c);
  };
  // The rows follow the order of the checks, from the tool down to the display elements. Some sit
  // right at a limit: a task of 99 characters is taken and one of 100 is refused, and "OFFLINE"
  // padded with three spaces to ten characters is no longer a priority.
  const Row rows[] = {
      {"the document as tools write it", [](Doc&) {}, 0, true},
      {"no tool name", [&](Doc& d) { removeChild(d.root, "TVR:tvToolName"); }, kBadDocument, false},
      {"empty version", [](Doc& d) { d.root.set(KelString("TVR:tvToolVersion"), KelString("")); },
       kBadDocument, false},
      {"no description", [&](Doc& d) { removeChild(d.root, "TVR:tvToolDescription"); },
       kBadDocument, false},
      {"no method at all", [&](Doc& d) { d.root.removeChild(d.method); }, kBadDocument, true},
      {"method without name", [](Doc& d) { d.method.removeAttribute(KelString("TVR:Event")); },
       kBadDocument, true},
      {"unknown priority word",
       [](Doc& d) { d.method.setAttribute(KelString("TVR:Priority"), KelString("ANYTIME")); },
       kBadDocument, true},
      {"priority of ten characters",
       [](Doc& d) { d.method.setAttribute(KelString("TVR:Priority"), KelString("OFFLINE   ")); },
       kBadDocument, true},
      {"task of 99 characters",
       [](Doc& d) { d.method.setAttribute(KelString("TVR:Task"), KelString(std::string(99, 'x').c_str())); },
       0, true},
      {"task of 100 characters",
       [](Doc& d) { d.method.setAttribute(KelString("TVR:Task"), KelString(std::string(100, 'x').c_str())); },
       kBadDocument, true},
      {"no command name", [&](Doc& d) { removeChild(d.method, "TVR:CommandName"); }, kBadDocument, true},
      {"synopsis not a number",
       [](Doc& d) { d.method.set(KelString("TVR:Synopsis"), KelString("twelve")); }, kBadDocument, true},
      {"no DTD", [&](Doc& d) { removeChild(d.method, "TVR:DTD"); }, kBadDocument, true},
      {"flag of two letters", [](Doc& d) { d.option.set(KelString("TVR:Flag"), KelString("tt")); },
       kBadDocument, true},
      {"option type not a kind",
       [](Doc& d) { d.option.setAttribute(KelString("TVR:Type"), KelString("Sometimes")); },
       kBadDocument, true},
      {"dependant of two letters",
       [](Doc& d) { d.option.set(KelString("TVR:Dependant"), KelString("g2"), 1); }, kBadDocument, true},
      {"response event without text",
       [](Doc& d) { d.response.set(KelString("TVR:Event"), KelString("")); }, kBadDocument, true},
      {"four display elements",
       [](Doc& d) {
         // Indexes 1 to 3 join the element the constructor put at index 0, which makes four.
         for (int i = 1; i < 4; ++i) d.response.set(KelString("TVR:DisplayElement"), KelString("X"), i);
       },
       kBadDocument, true},
  };
  for (const Row& r : rows) {
    // A fresh document for each row, so that no edit carries over into the next one.
    Doc d;
    r.edit(d);
    Answer a = d.Publish();
    // An assertion, because code() below throws when the answer has no error element to read.
    ASSERT_TRUE(a.answered()) << r.name;
    EXPECT_EQ(a.code(), r.code) << r.name;
    // The handle is given exactly when the registration succeeded, even though a refused document
    // may have left a record behind.
    EXPECT_EQ(a.text("TVR:ToolHandle").has_value(), r.code == 0) << r.name;
    if (r.code == 0) EXPECT_NE(a.text("TVR:ToolHandle"), "0") << r.name;
    EXPECT_EQ(RegisteredNames() == std::vector<std::string>{"sample"}, r.registered) << r.name;
    // Removes what the row left, so that the next one starts from an empty registry. The code is
    // ignored: after some rows there is nothing to remove and the call fails.
    Tools("deregistertvtool", {{"TVR:tvToolName", "sample"}});
  }
}

TEST_F(Registry, WhatWasCompleteBeforeAFailureStays) {
  Doc d;
  // A second method, complete, and a third with a bad priority.
  KelDOMElement second = NewElement(d.root, "TVR:tvToolEvent");
  second.setAttribute(KelString("TVR:Event"), KelString("kastrin.test.sample.two"));
  second.setAttribute(KelString("TVR:Priority"), KelString("OFFLINE"));
  second.set(KelString("TVR:CommandName"), KelString("two"));
  second.set(KelString("TVR:CommandFormat"), 0);
  second.set(KelString("TVR:Synopsis"), 0);
  second.set(KelString("TVR:DTD"), KelString("<!ELEMENT params EMPTY>"));
  d.root.set(second);
  KelDOMElement third = NewElement(d.root, "TVR:tvToolEvent");
  third.setAttribute(KelString("TVR:Event"), KelString("kastrin.test.sample.three"));
  third.setAttribute(KelString("TVR:Priority"), KelString("SOMETIMES"));
  d.root.set(third);
  // Four display elements: the response stays on the first method, nameless.
  for (int i = 1; i < 4; ++i) d.response.set(KelString("TVR:DisplayElement"), KelString("X"), i);
  // Reading stops inside the first method, at its response. The second method is complete but
  // comes later, so it is not registered, as the list of names below shows.
  EXPECT_EQ(d.Publish().code(), kBadDocument);
  EXPECT_EQ(MethodNames("sample"), (std::vector<std::string>{"kastrin.test.sample.run"}));

  Answer full = Tools("listtvtoolevents", {{"TVR:tvToolName", "sample"}, {"TVR:NamesOnly", "false"}}, -1);
  KelDOMElement p = full.params;
  KelDOMElement method = p.get(KelString("TVR:tvToolEvent"));
  ASSERT_TRUE(method != nullptr);
  KelDOMElement response = method.get(KelString("TVR:ResponseInfo"));
  ASSERT_TRUE(response != nullptr);
  EXPECT_EQ(Utf8(response.getString(KelString("TVR:Event"))), "kastrin.test.sample.runProgress");
  // None of the four display elements is kept, not even the first, while the response's event
  // name, read before them, stays.
  EXPECT_TRUE(response.get(KelString("TVR:DisplayElement")) == nullptr);
  // The option was read before the faulty response, so it is still on the method.
  EXPECT_TRUE(method.get(KelString("TVR:CommandOption")) != nullptr);
}

TEST_F(Registry, ReplacementMatchesWholeNamesIgnoringCase) {
  EXPECT_EQ(Doc("mendrel").Publish().code(), 0);
  EXPECT_EQ(Doc("mend").Publish().code(), 0);      // a shorter name is another tool
  EXPECT_EQ(Doc("mendrelx").Publish().code(), 0);  // so is a longer one
  EXPECT_EQ(Doc("MendRel").Publish().code(), 0);   // same name: replaces
  // The replacement does not take the old place. "mendrel" was first; registering "MendRel"
  // removes it and adds the new record at the end, in the new spelling.
  EXPECT_EQ(RegisteredNames(), (std::vector<std::string>{"mend", "mendrelx", "MendRel"}));

  // Two methods of one name in a document: the second replaces the first.
  Doc twice("twice");
  twice.method.setAttribute(KelString("TVR:Event"), KelString("kastrin.test.twice.run"));
  KelDOMElement copy = NewElement(twice.root, "TVR:tvToolEvent");
  copy.setAttribute(KelString("TVR:Event"), KelString("kastrin.test.twice.RUN"));
  copy.setAttribute(KelString("TVR:Priority"), KelString("OFFLINE"));
  copy.set(KelString("TVR:CommandName"), KelString("run2"));
  copy.set(KelString("TVR:CommandFormat"), 0);
  copy.set(KelString("TVR:Synopsis"), 0);
  copy.set(KelString("TVR:DTD"), KelString("<!ELEMENT params EMPTY>"));
  twice.root.set(copy);
  EXPECT_EQ(twice.Publish().code(), 0);
  EXPECT_EQ(MethodNames("twice"), (std::vector<std::string>{"kastrin.test.twice.RUN"}));
  // Asked for in the first method's spelling, the priority is that of the second: OFFLINE and not
  // the ONLINE the first one had.
  Answer p = Tools("geteventpriority", {{"TVR:EventName", "kastrin.test.twice.run"}});
  EXPECT_EQ(p.text("TVR:Priority"), "OFFLINE");
}

TEST_F(Registry, PriorityAndTaskOfRegisteredAndManagerMethods) {
  ASSERT_EQ(Doc().Publish().code(), 0);
  Doc noTask("notask");
  noTask.method.setAttribute(KelString("TVR:Event"), KelString("kastrin.test.notask.run"));
  noTask.method.removeAttribute(KelString("TVR:Task"));
  ASSERT_EQ(noTask.Publish().code(), 0);
  struct Row {
    const char* method;
    int32_t code;
    const char* priority;
    const char* task;
  };
  // The first four methods are the manager's own and are known although no document here registers
  // them. The others come from the two documents above, and one is asked for in capitals to show
  // that case does not count.
  const Row rows[] = {
      {"kastrin.tulvane.tvtoolsmgr.acquireDBWriteMutex", 0, "ONLINE", "Internal"},
      {"kastrin.tulvane.tvtoolsmgr.loadtvtool", 0, "OFFLINE", "Public"},
      {"kastrin.tulvane.loggermgr.setStatusLogModHandle", 0, "OFFLINE", "Internal"},
      {"kastrin.tulvane.rbs.checkAccess", 0, "OFFLINE", "Public"},
      {"KASTRIN.TEST.SAMPLE.RUN", 0, "ONLINE", "Basic Repair"},
      {"kastrin.test.notask.run", 0, "ONLINE", ""},
      {"kastrin.test.sample.ru", kNoSuchEvent, nullptr, nullptr},  // a beginning is not a name
      {"kastrin.tulvane.tvtoolsmgr.load", kNoSuchEvent, nullptr, nullptr},
  };
  for (const Row& r : rows) {
    Answer p = Tools("geteventpriority", {{"TVR:EventName", r.method}});
    Answer t = Tools("geteventtask", {{"TVR:EventName", r.method}});
    EXPECT_EQ(p.code(), r.code) << r.method;
    EXPECT_EQ(t.code(), r.code) << r.method;
    // A failed query must carry no value at all. The loop has to go on to the next row here,
    // because the expected strings are null and must not be compared.
    if (r.code != 0) {
      EXPECT_FALSE(p.text("TVR:Priority")) << r.method;
      EXPECT_FALSE(t.text("TVR:Task")) << r.method;
      continue;
    }
    EXPECT_EQ(p.text("TVR:Priority"), r.priority) << r.method;
    // For "kastrin.test.notask.run" an empty string is expected, which text() returns only if the
    // child is there. A method without a task is thus answered with an empty one, not with a
    // missing one.
    EXPECT_EQ(t.text("TVR:Task"), r.task) << r.method;
  }
}

TEST_F(Registry, ListingsAndDeregistration) {
  ASSERT_EQ(Doc("alpha").Publish().code(), 0);
  ASSERT_EQ(Doc("beta").Publish().code(), 0);
  EXPECT_EQ(RegisteredNames(), (std::vector<std::string>{"alpha", "beta"}));
  // Both the connection and "TVR:NamesOnly" are required; each of these two calls leaves one of
  // them out.
  EXPECT_EQ(Tools("listregisteredtvtools", {{"TVR:NamesOnly", "true"}}).code(), kBadDocument);
  EXPECT_EQ(Tools("listregisteredtvtools", {}, -1).code(), kBadDocument);
  // This query is content with the beginning of a name, so "alp" finds "alpha". Removals are
  // stricter and want the whole name.
  EXPECT_EQ(Tools("istvtoolregistered", {{"TVR:tvToolName", "alp"}}).text("TVR:Registered"), "true");
  EXPECT_EQ(Tools("istvtoolregistered", {{"TVR:tvToolName", "gamma"}}).text("TVR:Registered"), "false");

  // More methods for alpha, then three removals of which the second fails.
  Doc more("alpha", "registertvtoolevents");
  // Sent as "registertvtoolevents", the document adds to the existing record and does not replace
  // it. With "run", "more" and "third" the tool has three methods; a name already present would
  // have replaced its method and left the count as it was.
  more.method.setAttribute(KelString("TVR:Event"), KelString("kastrin.test.sample.more"));
  EXPECT_EQ(more.Publish().code(), 0);
  Doc third("alpha", "registertvtoolevents");
  third.method.setAttribute(KelString("TVR:Event"), KelString("kastrin.test.sample.third"));
  EXPECT_EQ(third.Publish().code(), 0);
  EXPECT_EQ(MethodNames("alpha").size(), 3u);
  Doc none("gamma", "registertvtoolevents");
  EXPECT_EQ(none.Publish().code(), kNoSuchTool);

  // The methods are taken one by one: "run" is removed, "kastrin.test.other" is not found and ends
  // the request, and "third" is never tried. What was removed before the failure is not put back.
  EXPECT_EQ(RemoveMethods("alpha", {"kastrin.test.sample.run", "kastrin.test.other",
                                     "kastrin.test.sample.third"}),
            kNoSuchEvent);
  EXPECT_EQ(MethodNames("alpha"),
            (std::vector<std::string>{"kastrin.test.sample.more", "kastrin.test.sample.third"}));

  EXPECT_EQ(Tools("deregistertvtool", {{"TVR:tvToolName", "alpha"}}).code(), 0);
  EXPECT_EQ(Tools("deregistertvtool", {{"TVR:tvToolName", "alpha"}}).code(), kNoSuchTool);
  EXPECT_EQ(Tools("listtvtoolevents", {{"TVR:tvToolName", "alpha"}, {"TVR:NamesOnly", "true"}}, -1).code(),
            kNoSuchTool);
  // "beta" keeps its record, although its method has the same name as the one removed from
  // "alpha".
  EXPECT_EQ(RegisteredNames(), (std::vector<std::string>{"beta"}));
}

TEST_F(Registry, RemovalsMatchWholeNamesIgnoringCase) {
  ASSERT_EQ(Doc("mendkitextra").Publish().code(), 0);
  struct Step {
    const char* what;
    std::function<int32_t()> remove;
    int32_t code;
    std::vector<std::string> tools;    // registered afterwards
    std::vector<std::string> methods;  // of "mendkitextra" afterwards
  };
  const std::vector<std::string> all{"mendkitextra"};
  const std::vector<std::string> run{"kastrin.test.sample.run"};
  // The steps build on each other, so their order matters. The first three must change nothing,
  // the fourth takes the only method and leaves the tool registered without methods, and the last
  // removes the tool itself.
  const Step steps[] = {
      {"tool by the beginning of its name",
       [] { return Tools("deregistertvtool", {{"TVR:tvToolName", "mend"}}).code(); }, kNoSuchTool,
       all, run},
      {"methods of a tool named by a beginning",
       [] { return RemoveMethods("mendkit", {"kastrin.test.sample.run"}); }, kNoSuchTool, all, run},
      {"method by the beginning of its name",
       [] { return RemoveMethods("MENDKITEXTRA", {"kastrin.test.sample.ru"}); }, kNoSuchEvent, all,
       run},
      {"method by its whole name in another case",
       [] { return RemoveMethods("MendKitExtra", {"KASTRIN.TEST.SAMPLE.RUN"}); }, 0, all, {}},
      {"tool by its whole name in another case",
       [] { return Tools("deregistertvtool", {{"TVR:tvToolName", "MENDKITEXTRA"}}).code(); }, 0,
       {}, {}},
  };
  for (const Step& s : steps) {
    EXPECT_EQ(s.remove(), s.code) << s.what;
    EXPECT_EQ(RegisteredNames(), s.tools) << s.what;
    // After the last step there is no tool left whose methods could be listed.
    if (!s.tools.empty()) EXPECT_EQ(MethodNames("mendkitextra"), s.methods) << s.what;
  }
}

TEST_F(Registry, ALoadedPluginsRecordIsNotRegisteredOver) {
  auto pings = [] { return Call("kastrin.test.goodtool.ping").text("pong") == "goodtool"; };
  ASSERT_EQ(Tools("loadtvtool", {{"TVR:tvTool", "goodtool"}}).code(), 0);
  // Drops the entries of the first start, so that the comparison further down begins with the
  // restart.
  TakeJournal();
  for (const char* name : {"goodtool", "GoodTool"}) {
    Answer a = Doc(name).Publish();
    EXPECT_EQ(a.code(), kBadDocument) << name;
    EXPECT_FALSE(a.text("TVR:ToolHandle")) << name;
  }
  EXPECT_EQ(RegisteredNames(), (std::vector<std::string>{"goodtool"}));
  // The refused documents carried "kastrin.test.sample.run". Finding only the plug-in's own method
  // shows that nothing of them was merged into its record.
  EXPECT_EQ(MethodNames("goodtool"), (std::vector<std::string>{"kastrin.test.goodtool.ping"}));
  EXPECT_EQ(Doc("goodtoolkit").Publish().code(), 0);  // another whole name, another tool

  // The record still leads to the plug-in: loading again destroys it before
  // the new start, unloading destroys it, and nothing of it answers after.
  ASSERT_EQ(Tools("loadtvtool", {{"TVR:tvTool", "goodtool"}}).code(), 0);
  EXPECT_EQ(TakeJournal(), (std::vector<std::string>{"goodtool:destroy", "dereg:goodtool",
                                                     "goodtool:init:none", "reg:goodtool"}));
  // A restart makes a new record, and that one must be protected just like the first.
  ASSERT_EQ(Doc("goodtool").Publish().code(), kBadDocument);
  EXPECT_EQ(Tools("unloadtvtool", {{"TVR:tvTool", "goodtool"}}).code(), 0);
  EXPECT_EQ(TakeJournal(), (std::vector<std::string>{"goodtool:destroy", "dereg:goodtool"}));
  EXPECT_FALSE(pings());
  EXPECT_EQ(RegisteredNames(), (std::vector<std::string>{"goodtoolkit"}));

  // Once unloaded, its name may be registered again.
  EXPECT_EQ(Doc("goodtool").Publish().code(), 0);
  // The reverse order is allowed: a record that came from a document and has no module does not
  // prevent loading the plug-in of that name. Once it is loaded, the name is closed to documents
  // again.
  ASSERT_EQ(Tools("loadtvtool", {{"TVR:tvTool", "goodtool"}}).code(), 0);
  ASSERT_EQ(Doc("goodtool").Publish().code(), kBadDocument);
  EXPECT_EQ(Tools("unloadalltvtools").code(), 0);
  EXPECT_FALSE(pings());
}

TEST_F(Registry, FullListingWithoutTextsSaysNoMessage) {
  ASSERT_EQ(Doc().Publish().code(), 0);
  Answer a = Tools("listregisteredtvtools", {{"TVR:NamesOnly", "false"}}, -1);
  EXPECT_EQ(a.code(), 0);
  KelDOMElement p = a.params;
  KelDOMElement tool = p.get(KelString("TVR:tvTool"));
  ASSERT_TRUE(tool != nullptr);
  EXPECT_EQ(Utf8(tool.getString(KelString("TVR:tvToolName"))), "sample");
  EXPECT_EQ(Utf8(tool.getString(KelString("TVR:tvToolVersion"))), "1.1");
  // A record without module has no catalogue: its texts are not found.
  EXPECT_EQ(Utf8(tool.getString(KelString("TVR:tvToolDescription"))), "no message");
  KelDOMElement method = tool.get(KelString("TVR:tvToolEvent"));
  ASSERT_TRUE(method != nullptr);
  EXPECT_EQ(Utf8(method.getAttribute(KelString("TVR:Priority"))), "ONLINE");
  EXPECT_EQ(Utf8(method.getAttribute(KelString("TVR:Advanced"))), "true");
  // The document sets no "TVR:Hidden", and the listing leaves the attribute out instead of writing
  // it as false.
  EXPECT_FALSE(method.hasAttribute(KelString("TVR:Hidden")));
  EXPECT_TRUE(method.get(KelString("TVR:CommandFormat")) == nullptr);  // no session
  EXPECT_EQ(Utf8(method.getString(KelString("TVR:Synopsis"))), "no message");
  KelDOMElement option = method.get(KelString("TVR:CommandOption"));
  ASSERT_TRUE(option != nullptr);
  EXPECT_EQ(Utf8(option.getAttribute(KelString("TVR:Type"))), "Optional");
  EXPECT_EQ(Utf8(option.getString(KelString("TVR:Flag"))), "t");
  EXPECT_EQ(Utf8(option.getString(KelString("TVR:Default"))), "present");
  EXPECT_EQ(Utf8(option.getString(KelString("TVR:XORGroup"))), "TempGroup");
  // The dependants come back as separate children in the order they were registered: "g", "2",
  // "3".
  for (int i = 0; i < 3; ++i)
    EXPECT_EQ(Utf8(option.get(KelString("TVR:Dependant"), i).getString()), std::string(1, "g23"[i]));
  EXPECT_TRUE(option.get(KelString("TVR:Help")) == nullptr);
}

// Stands where the language manager opens and reads its catalogues (on
// disk): at each text request of a listing, another client asks the
// registry on a thread of its own, and the lookup goes on only once that
// client has its answer. A listing that held the registry lock across its
// texts would keep that client waiting; the bound on the wait only turns
// that hang into a failure.
class RegistryAskedDuringTexts : public KelObject {
 public:
  RegistryAskedDuringTexts() : KelObject(nullptr, reinterpret_cast<KelDummy*>(0x40006)) {
    // Both requests are watched because a listing may get no further than opening the session, and
    // would then never ask for a message.
    for (const char* action : {"kastrin.glossar.openSession", "kastrin.glossar.requestMessage"}) {
      KelEvent filter(KelGetObject(0x400e4, 0));
      filter.set(KelString(action));
      KelProcess::getDispatcher().subscribe(*this, filter);
    }
  }
  ~RegistryAskedDuringTexts() override {
    // Unsubscribing comes first, so that no further event adds a thread while the loop joins them.
    // The joins are required: destroying a std::thread that is still joinable ends the program.
    KelProcess::getDispatcher().unsubscribe(*this);
    for (std::thread& t : others_) t.join();
  }
  unsigned long isBridge() const override { return 0; }
  void eventHandler(KelEvent&) override {
    // After one wait has run out, later texts do not wait again; otherwise a listing with many
    // texts would take 30 seconds for each of them.
    if (held_ != 0) return;
    // Shared with the thread, because after a timeout this handler returns while the thread may
    // still be waiting for its answer and will set the value later.
    auto answered = std::make_shared<std::promise<std::string>>();
    std::future<std::string> answer = answered->get_future();
    // The question has to come from another thread. Asked on the listing's own thread, a
    // re-entrant lock would let it through and hide that the lock is held.
    others_.emplace_back([answered] {
      Answer a = Tools("istvtoolregistered", {{"TVR:tvToolName", "sample"}});
      // The promise needs a value even when the answer has no such child; "none" then counts as a
      // wrong answer.
      answered->set_value(a.text("TVR:Registered").value_or("none"));
    });
    if (answer.wait_for(std::chrono::seconds(30)) != std::future_status::ready) {
      ++held_;
      return;
    }
    ++asked_;
    if (answer.get() != "true") ++wrong_;
  }
  int asked_ = 0, held_ = 0, wrong_ = 0;

 private:
  std::vector<std::thread> others_;
};

// The full listings look their texts up with the registry free: another
// client's registry call is answered meanwhile, at every text.
TEST_F(Registry, AnotherClientsRegistryCallIsAnsweredWhileAListingLooksUpItsTexts) {
  ASSERT_EQ(Doc().Publish().code(), 0);
  const struct Case {
    const char* method;
    std::vector<Child> children;
  } cases[] = {
      {"listregisteredtvtools", {{"TVR:NamesOnly", "false"}}},
      {"listtvtoolevents", {{"TVR:tvToolName", "sample"}, {"TVR:NamesOnly", "false"}}},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.method);
    // One probe for each case, so the counts start at zero, and its destructor joins the helper
    // threads before the next listing begins.
    RegistryAskedDuringTexts probe;
    const Answer a = Tools(k.method, k.children, -1);
    EXPECT_TRUE(a.answered());
    EXPECT_EQ(probe.held_, 0);
    // Without this check the test would also pass if the listing asked for no texts at all and the
    // probe never ran.
    EXPECT_GT(probe.asked_, 0);
    EXPECT_EQ(probe.wrong_, 0);
  }
}

TEST_F(Registry, MissingOrEmptyParametersAreRefused) {
  ASSERT_EQ(Doc().Publish().code(), 0);
  struct Row {
    const char* method;
    std::vector<Child> children;
  };
  // "sample" is registered, so the rows that name it can only be refused for the other parameter.
  // If it were unknown, they could fail for the tool's sake and prove nothing.
  const Row rows[] = {
      {"deregistertvtool", {}},
      {"deregistertvtool", {{"TVR:tvToolName", ""}}},
      {"registertvtoolevents", {}},
      {"deregistertvtoolevents", {}},
      {"deregistertvtoolevents", {{"TVR:tvToolName", "sample"}, {"TVR:tvToolEvent", ""}}},
      {"istvtoolregistered", {}},
      {"listtvtoolevents", {{"TVR:NamesOnly", "true"}}},
      {"listtvtoolevents", {{"TVR:tvToolName", "sample"}}},
      {"geteventtask", {{"TVR:EventName", ""}}},
      {"releaseDBWriteMutex", {}},
      {"loadtvtool", {}},
      {"unloadtvtool", {{"TVR:tvTool", ""}}},
  };
  for (const Row& r : rows) {
    Answer a = Tools(r.method, r.children);
    ASSERT_TRUE(a.answered()) << r.method;
    EXPECT_EQ(a.code(), kBadDocument) << r.method;
  }
  // The refused removals, among them the one with an empty method name, must not have touched the
  // record.
  EXPECT_EQ(MethodNames("sample"), (std::vector<std::string>{"kastrin.test.sample.run"}));
}

TEST_F(Registry, WriteTokenIsHeldByOneWholeName) {
  struct Step {
    const char* method;
    const char* tool;
    int32_t code;
    const char* holder;  // "TVR:CurToolName", when one is expected
  };
  constexpr int32_t kHeld = static_cast<int32_t>(0xEB4ED011);
  constexpr int32_t kNotHeld = static_cast<int32_t>(0xEB4ED012);
  // One token passes through all the steps. "graftor" takes it, and it stays taken through four
  // refused calls, including a second request by "graftor" itself. "GRAFTOR" then gives it back,
  // as case does not count, and only after that can "backup" have it.
  const Step steps[] = {
      {"acquireDBWriteMutex", "graftor", 0, nullptr},
      {"acquireDBWriteMutex", "backup", kHeld, "graftor"},
      {"releaseDBWriteMutex", "backup", kNotHeld, nullptr},
      {"releaseDBWriteMutex", "graft", kNotHeld, nullptr},  // a beginning is not the holder
      {"acquireDBWriteMutex", "graftor", kHeld, "graftor"},  // not re-entrant
      {"releaseDBWriteMutex", "GRAFTOR", 0, nullptr},
      {"releaseDBWriteMutex", "graftor", kNotHeld, nullptr},
      {"acquireDBWriteMutex", "backup", 0, nullptr},
      {"releaseDBWriteMutex", "backup", 0, nullptr},
  };
  for (const Step& s : steps) {
    Answer a = Tools(s.method, {{"TVR:ToolName", s.tool}});
    EXPECT_EQ(a.code(), s.code) << s.method << " " << s.tool;
    // The holder is named only when an acquire is refused. In the other steps the child must be
    // missing altogether, so the comparison is with nullopt and not with an empty string.
    EXPECT_EQ(a.text("TVR:CurToolName"), s.holder ? std::optional<std::string>(s.holder) : std::nullopt)
        << s.method << " " << s.tool;
  }
  // The token is free at this point, so the refusal is due to the missing name alone, and later
  // tests find the token free as well.
  EXPECT_EQ(Tools("acquireDBWriteMutex").code(), kBadDocument);
}

}  // namespace
}  // namespace mgrtest
