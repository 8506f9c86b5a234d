// The request handlers over a recording module manager: what reaches the
// host, what the reply holds and what is published.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "fixture.h"
#include "reply.h"
#include "tree/codes.h"

namespace svctest {
namespace {

const std::string kEndOnly = "M: END";

// The description is always "about " plus the name, which Row() repeats, so table entries and
// expected rows agree. The handle should be non-zero, since 0 marks a module that is not loaded.
FakeModule Loaded(const std::string& name, uint64_t handle, std::vector<uint64_t> deps = {}) {
  return FakeModule{name, handle, 0, "about " + name, std::move(deps)};
}
// Handle 0 makes it not loaded, and flags 1 sets it apart from the 0 of Loaded(), so a reply shows
// that the flags come from the table.
FakeModule Stopped(const std::string& name) { return FakeModule{name, 0, 1, "about " + name, {}}; }

// Builds the expected row with the tool's own formatter. A change of layout therefore moves both
// sides of a comparison, and only the 199-byte test pins the columns.
std::string Row(const std::string& name, bool running) {
  return svckit::ServiceLine(name.c_str(), ("about " + name).c_str(), running ? 1 : 0);
}

class Handlers : public ServiceTest {};

TEST_F(Handlers, ServiceListNamesConfiguredModulesAsTheHostSpellsThem) {
  // Of the five modules only "tulvane" and "svcsample" match a configured name exactly. The other
  // three have to drop out, and the numbering of the reply has no gaps for them: Service0,
  // Service1.
  host.modules = {Loaded("tulvane", 7), Loaded("webspine", 8), Loaded("SvcBase", 9),
                  Stopped("svcsample"), Stopped("unlisted")};
  KelDOMElement reply = Request("getServiceList", {});
  // "SvcBase" is configured as "svcbase": the list compares with case.
  EXPECT_EQ(List(reply, {"count", "name", "flags", "module"}),
            (Lines{"Services(count=2)", "Service0(name=tulvane,flags=0,module=7)",
                   "Service1(name=svcsample,flags=1,module=0)"}));
  const std::string rows = Row("tulvane", true) + Row("svcsample", false);
  EXPECT_EQ(Text(reply), rows);
  // Each row is published as a line of its own, and only the last one carries " END".
  EXPECT_EQ(Published(), (Lines{"M:" + Row("tulvane", true), "M:" + Row("svcsample", false) + " END"}));
  // One enumeration supplies everything; no module is queried on its own.
  EXPECT_EQ(host.calls, (Lines{"enum"}));
}

TEST_F(Handlers, ServiceListRowIsCutTo199Bytes) {
  const std::string line = svckit::ServiceLine("n", std::string(300, 'd').c_str(), 0);
  EXPECT_EQ(line.size(), 199u);
  // The description starts at index 21, after the name and its padding. That leaves 178 of the 300
  // bytes within the 199-byte limit.
  EXPECT_EQ(line.substr(0, 22), "n                    d");
}

TEST_F(Handlers, ConfigurationFiles) {
  // Both modules are loaded, so which of them appears in a reply depends on the file alone.
  host.modules = {Loaded("svcbase", 9), Loaded("svcsample", 10)};
  const std::string invalid = std::string("M:") + svckit::kInvalidConfig + "\n END";
  // The outcomes show that platforms matter in document order: one without a name refuses the file
  // when it stands before "UNIX" but does no harm after it. The platform name is compared with
  // case, and a module with an empty name is left out of the count.
  struct Case {
    const char* what;
    std::string xml;
    Lines list;  // getServiceList's reply list; empty: the file is refused
  } cases[] = {
      {"another platform first",
       "<c><platform name=\"NT\"><module name=\"svcbase\"/></platform>"
       "<platform name=\"UNIX\"><module name=\"svcsample\"/></platform></c>",
       {"Services(count=1)", "Service0(name=svcsample)"}},
      {"modules at any depth",
       "<c><group><platform name=\"UNIX\"><set><module name=\"svcbase\"/></set>"
       "<module name=\"\"/></platform></group></c>",
       {"Services(count=1)", "Service0(name=svcbase)"}},
      {"a nameless platform before UNIX",
       "<c><platform><module name=\"svcbase\"/></platform>"
       "<platform name=\"UNIX\"><module name=\"svcsample\"/></platform></c>",
       {}},
      {"a nameless platform after UNIX",
       "<c><platform name=\"UNIX\"><module name=\"svcsample\"/></platform><platform/></c>",
       {"Services(count=1)", "Service0(name=svcsample)"}},
      {"no UNIX platform", "<c><platform name=\"unix\"><module name=\"svcbase\"/></platform></c>",
       {}},
      {"malformed", "<c><platform name=\"UNIX\"><module name=\"svcbase\"></c>", {}},
      {"missing", "", {}},
  };
  for (const Case& c : cases) {
    // The "missing" case has an empty text, for which WriteConfig leaves no file behind.
    WriteConfig(c.xml);
    KelDOMElement reply = Request("getServiceList", {});
    EXPECT_EQ(List(reply, {"count", "name"}), c.list) << c.what;
    Lines published = Published();
    // A refused file still gets an answer: the same message goes into the reply and, with " END"
    // after its newline, to the client.
    if (c.list.empty()) {
      EXPECT_EQ(published, Lines{invalid}) << c.what;
      EXPECT_EQ(Text(reply), std::string(svckit::kInvalidConfig) + "\n") << c.what;
    } else {
      // Fatal, because back() below needs an element.
      ASSERT_EQ(published.size(), 1u) << c.what;
      EXPECT_EQ(published.back().substr(published.back().size() - 4), " END") << c.what;
    }
  }
}

// Runs each case against a fresh table and compares three things: the calls made, the single line
// published and the text of the reply. An unconfigured name must produce no call at all, while a
// configured one is always queried first, and the load or unload follows only when the module's
// state calls for it.
TEST_F(Handlers, StartAndStop) {
  struct Case {
    const char* what;
    const char* method;
    std::string name;
    // Forced on both operations, though a case reaches at most one of them.
    int hostResult;  // of the load or unload
    std::string line;
    Lines calls;
  } cases[] = {
      {"start a stopped module", "startService", "svcsample", 0, M(12, {"svcsample"}),
       {"query svcsample", "load svcsample"}},
      {"start in another case acts on the configured name", "startService", "SVCSAMPLE", 0,
       M(12, {"svcsample"}), {"query svcsample", "load svcsample"}},
      {"start a loaded module", "startService", "svcbase", 0, M(10, {"svcbase"}),
       {"query svcbase"}},
      {"a failed start", "startService", "svcsample", DS_ERR_NO_SUCH_ENTRY,
       M(9, {"svcsample", "-601"}), {"query svcsample", "load svcsample"}},
      {"start a configured module the host lacks", "startService", "tulvane", 0,
       M(9, {"tulvane", "-601"}), {"query tulvane"}},
      {"stop a loaded module", "stopService", "svcbase", 0, M(14, {"svcbase"}),
       {"query svcbase", "unload #9"}},
      {"stop a module another holds", "stopService", "svcbase", DS_ERR_BUSY,
       M(13, {"svcbase", "-654"}), {"query svcbase", "unload #9"}},
      {"stop a stopped module", "stopService", "svcsample", 0, M(11, {"svcsample"}),
       {"query svcsample"}},
      {"stop the toolbox", "stopService", "TulVane", 0, M(17, {"tulvane"}), {"query tulvane"}},
      {"stop a module the host lacks", "stopService", "tulvane", 0,
       M(13, {"tulvane", "-601"}), {"query tulvane"}},
      {"an unconfigured module", "startService", "webspine", 0, M(15, {"webspine"}), {}},
      {"an unconfigured module", "stopService", "webspine", 0, M(15, {"webspine"}), {}},
  };
  for (const Case& c : cases) {
    // Rebuilt for each case, because a load or unload changes the handles in the table.
    host.modules = {Loaded("svcbase", 9), Stopped("svcsample"), Loaded("webspine", 8)};
    // Leaves "tulvane" out of the table just for the cases that expect -601 for it, which are
    // those where the host lacks the module. The failed start of "svcsample" also expects -601 but
    // has another name, so it keeps the entry, and so does "TulVane".
    if (c.name != "tulvane" || c.line.find("-601") == std::string::npos) {
      host.modules.push_back(Loaded("tulvane", 7));
    }
    host.calls.clear();
    host.loadResult = host.unloadResult = c.hostResult;
    KelDOMElement reply = Request(c.method, {{"DSService:moduleName", c.name}});
    EXPECT_EQ(host.calls, c.calls) << c.what;
    EXPECT_EQ(Published(), Lines{c.line + " END"}) << c.what;
    // The reply holds the message without the "M:" prefix and without the " END" of the published
    // line.
    EXPECT_EQ("M:" + Text(reply), c.line) << c.what;
  }
}

TEST_F(Handlers, RefusedNamesNeverReachTheHost) {
  // One byte longer than the longest name configured below.
  const std::string longName(32, 'a');
  const std::string veryLong(500, 'b');
  const std::vector<std::string> names = {longName, "../svcbase", "svc/base", "svc\\base",
                                          "svc..base", "svc base", "svcbase\n", "",
                                          veryLong};
  // The 31-byte prefix of the long name is configured on purpose: if the name were cut to 31 bytes
  // instead of refused, it would match and reach the host.
  WriteConfig(ConfigNaming({"svcbase", longName.substr(0, 31)}));
  for (const char* method : {"startService", "stopService", "getModuleInfo"}) {
    for (const std::string& name : names) {
      // The module behind the path-like names is loaded, so a name reduced to "svcbase" would show
      // up as a recorded call.
      host.modules = {Loaded("svcbase", 9)};
      host.calls.clear();
      KelDOMElement reply = Request(method, {{"DSService:moduleName", name}});
      // The message quotes at most the first 64 bytes of the name: the 500-byte name appears as 64
      // letters, the 32-byte one in full.
      const std::string shown = name.substr(0, 64);
      EXPECT_EQ(host.calls, Lines{}) << method << " " << name;
      EXPECT_EQ(Published(), Lines{M(15, {shown}) + " END"}) << method << " " << name;
      EXPECT_EQ("M:" + Text(reply), M(15, {shown})) << method << " " << name;
      EXPECT_EQ(ErrorCode(reply), "-702") << method << " " << name;
      // The refusal's description is its message, in the client's language.
      EXPECT_EQ("M:" + ErrorText(reply) + "\n", M(15, {shown})) << method << " " << name;
    }
  }
}

TEST_F(Handlers, ModuleNameFromTheEventObjectWhenTheParameterIsMissing) {
  host.modules = {Stopped("svcsample")};
  // No child is sent, so the object's text is the only place the name can come from.
  Request("startService", {}, kClient, "svcsample");
  EXPECT_EQ(host.calls, (Lines{"query svcsample", "load svcsample"}));
  EXPECT_EQ(Published(), Lines{M(12, {"svcsample"}) + " END"});
}

TEST_F(Handlers, StopWithoutConnectionStillUnloadsAndAnswersConnectionZero) {
  host.modules = {Loaded("svcbase", 9)};
  // The handler gets no connection here, yet its line is expected under connection 0.
  KelDOMElement reply = Request("stopService", {{"DSService:moduleName", "svcbase"}}, -1);
  EXPECT_EQ(host.calls, (Lines{"query svcbase", "unload #9"}));
  EXPECT_EQ(Published(0), Lines{M(14, {"svcbase"}) + " END"});
  // Start needs the client's connection: nothing happens without it.
  host.calls.clear();
  reply = Request("startService", {{"DSService:moduleName", "svcbase"}}, -1);
  // The stop above left "svcbase" with handle 0, so a start that went ahead would have recorded a
  // query and a load.
  EXPECT_EQ(host.calls, Lines{});
  EXPECT_EQ(Text(reply), "<none>");
}

TEST_F(Handlers, ModuleInfoDescribesTheModuleAndItsDependencies) {
  // "SvcBase" is configured in another case: still shown as configured.
  WriteConfig(ConfigNaming({"svcsample", "SvcBase"}));
  // Handle 99 belongs to no module in the table, so its query fails.
  host.modules = {Loaded("svcsample", 10, {9, 8, 99}), Loaded("svcbase", 9),
                  Loaded("webspine", 8)};
  KelDOMElement reply = Request("getModuleInfo", {{"DSService:moduleName", "svcsample"}});
  // The count is 2 although three handles were returned, since the unknown 99 is dropped. The
  // hyperlink is true for a configured dependency, here matched without regard to case unlike in
  // the service list, and false for "webspine", which the host knows but the configuration does
  // not name.
  EXPECT_EQ(List(reply, {"count", "name", "show_hyperlink", "configurable", "module"}),
            (Lines{"dependencies(count=2)", "dependency0(name=svcbase,show_hyperlink=true)",
                   "dependency1(name=webspine,show_hyperlink=false)",
                   "service(name=svcsample,configurable=cfg-svcsample,module=10)"}));
  // The dependency handles are asked for once with room for 150, then each is resolved by its own
  // query in the order returned, including the one that fails.
  EXPECT_EQ(host.calls, (Lines{"query svcsample", "deps #10 capacity 150", "query #9", "query #8",
                               "query #99"}));
  EXPECT_EQ(Published(), Lines{"M:" + Row("svcsample", true) + " END"});
}

TEST_F(Handlers, ModuleInfoEdgeCases) {
  std::vector<uint64_t> many;
  // Handles 100 to 250, which is 151 in all and one more than the 150 the handler makes room for.
  // None belongs to a module in the table, so the resolved count is 0.
  for (uint64_t h = 100; h < 100 + 151; ++h) many.push_back(h);
  struct Case {
    const char* what;
    std::string name;
    Lines list;
  } cases[] = {
      {"no dependencies", "svcbase",
       {"dependencies(count=0)", "service(name=svcbase)"}},
      {"not loaded: no dependency query", "svcsample", {"service(name=svcsample)"}},
      {"the host does not know it", "tulvane", {}},
      {"more dependencies than the array holds", "webspine",
       {"dependencies(count=0)", "service(name=webspine)"}},
  };
  for (const Case& c : cases) {
    host.modules = {Loaded("svcbase", 9), Stopped("svcsample"), Loaded("webspine", 8, many)};
    WriteConfig(ConfigNaming({"svcbase", "svcsample", "tulvane", "webspine"}));
    // Cleared for each case, so the count after the loop sees only the calls of the last one. The
    // case with too many dependencies must therefore stay last.
    host.calls.clear();
    KelDOMElement reply = Request("getModuleInfo", {{"DSService:moduleName", c.name}});
    EXPECT_EQ(List(reply, {"count", "name"}), c.list) << c.what;
    // An empty list stands for a module that is configured but unknown to the host; it is answered
    // with the same message 15 as an unconfigured one.
    if (c.list.empty()) {
      EXPECT_EQ(Published(), Lines{M(15, {c.name}) + " END"}) << c.what;
      EXPECT_EQ("M:" + Text(reply), M(15, {c.name})) << c.what;
    } else {
      EXPECT_EQ(Published().size(), 1u) << c.what;
    }
  }
  // 151 dependencies: the first 150 are asked about, never more.
  EXPECT_EQ(std::count_if(host.calls.begin(), host.calls.end(),
                          [](const std::string& s) { return s.rfind("query #", 0) == 0; }),
            150);
}

// The module comes from the request's object; a refusal carries -702 and
// says why, and flags that are no number are refused, never taken as 0 (the
// refusal of an item as every tool words it; its line says why).
TEST_F(Handlers, SetStartupActsOnlyOnConfiguredModules) {
  const std::string kNotNumber = ": not a number from 0 to 4294967295";
  // Message 15 without its line end, as the refusal's description.
  auto Refusal = [](const std::string& name) {
    // Drops the leading "M:", which is two characters; the next line drops the newline at the end.
    std::string text = M(15, {name}).substr(2);
    return text.substr(0, text.size() - 1);
  };
  struct Case {
    const char* what;
    const char* object;
    // An empty clear value means that the parameter is not sent at all, which the handler takes as
    // 0: set "1" with no clear is recorded as "flags svcsample 1 0".
    std::string set, clear;
    Lines calls;
    long result;
    Lines published;
    std::string refusal;  // the description; "": not refused
  } cases[] = {
      {"configured", "svcsample", "1", "16", {"flags svcsample 1 16"}, 0, {}, ""},
      {"configured, another case", "SVCSAMPLE", "1", "", {"flags svcsample 1 0"}, 0, {}, ""},
      {"not configured", "webspine", "1", "0", {}, DS_ERR_BAD_ARGUMENT,
       {M(15, {"webspine"}) + " END"}, Refusal("webspine")},
      {"a path", "../svcsample", "1", "0", {}, DS_ERR_BAD_ARGUMENT,
       {M(15, {"../svcsample"}) + " END"}, Refusal("../svcsample")},
      {"no object", nullptr, "1", "0", {}, DS_ERR_BAD_ARGUMENT, {M(15, {""}) + " END"},
       Refusal("")},
      {"negative flags", "svcsample", "-1", "0", {}, DS_ERR_BAD_ARGUMENT,
       {"M:Refused parameter DSService:setFlags" + kNotNumber + " END"},
       "Refused parameter DSService:setFlags"},
      {"a word as flags", "svcsample", "one", "0", {}, DS_ERR_BAD_ARGUMENT,
       {"M:Refused parameter DSService:setFlags" + kNotNumber + " END"},
       "Refused parameter DSService:setFlags"},
      {"flags over 32 bits", "svcsample", "1", "4294967296", {}, DS_ERR_BAD_ARGUMENT,
       {"M:Refused parameter DSService:clearFlags" + kNotNumber + " END"},
       "Refused parameter DSService:clearFlags"},
  };
  for (const Case& c : cases) {
    host.modules = {Stopped("svcsample"), Loaded("webspine", 8)};
    host.calls.clear();
    std::vector<std::pair<std::string, std::string>> children = {{"DSService:setFlags", c.set}};
    if (!c.clear.empty()) children.push_back({"DSService:clearFlags", c.clear});
    KelDOMElement reply = Request("setStartup", children, kClient, c.object);
    EXPECT_EQ(host.calls, c.calls) << c.what;
    EXPECT_EQ(reply.get(KelString("DSService:Result")).getInteger(), c.result) << c.what;
    // A successful change publishes nothing; the client learns of it from the result 0 in the
    // reply.
    EXPECT_EQ(Published(), c.published) << c.what;
    EXPECT_EQ(ErrorCode(reply), c.refusal.empty() ? "" : "-702") << c.what;
    if (!c.refusal.empty()) EXPECT_EQ(ErrorText(reply), c.refusal) << c.what;
  }
}

}  // namespace
}  // namespace svctest
