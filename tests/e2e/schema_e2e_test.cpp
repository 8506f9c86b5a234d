// The schema tool over /SOAP against arbolithd on the sample network, as an
// administrator's client uses it: the immediate reply, then the run's
// messages collected with "envelix.poll" until the end. Each suite's server
// is built with the schema fixture it needs ("q7r.test.schema"); the console
// tells what the simulated servers received (verbs) and how often the local
// agent's schema slots were called, and holds a verb's requests so that a
// run can be caught while it waits on its source.
#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "suite_fixture.h"
#include "treestore/datadir.h"

namespace e2e {
namespace {

#define ORTHANE(name) "kastrin.tulvane.orthane." name

const std::map<int, std::string>& Texts() {
  static const std::map<int, std::string> texts = {
#define SCHEMAKIT_TEXT(number, text) {number, text},
#include "schemakit_texts.inc"
#undef SCHEMAKIT_TEXT
  };
  return texts;
}

std::string M(int number, const std::vector<std::string>& args = {}) {
  return MessageLine(Texts(), number, args);
}
std::string User() { return M(162, {kAdminName}); }
// The end text's carriage return arrives as the XML character reference.
const std::string kEnd = "M:*** END ***&#13;\n END";
constexpr long kBusy = static_cast<int32_t>(0xEB4ED020);
constexpr long kNoTask = static_cast<int32_t>(0xEB4ED01B);

// The simulated servers' ping (a session verb), held to catch a request
// on its way to the root's master.
constexpr uint32_t kVerbPing = 0x10003;
std::string Hold() { return "hold " + std::to_string(kVerbPing); }
std::string Held() { return "held " + std::to_string(kVerbPing) + " 1"; }
std::string Release() { return "release " + std::to_string(kVerbPing); }

// Verbs of the directory protocol the tool's operations send.
constexpr int kVerbRequestSchema = 39;
constexpr int kVerbControl = 48;
constexpr int kVerbSchemaEpoch = 92;

using Lines = std::vector<std::string>;

bool Has(const Lines& lines, const std::string& line) {
  for (const std::string& l : lines)
    if (l == line) return true;
  return false;
}
// The lines that begin with the text of `number` before its first placeholder.
Lines Starting(const Lines& lines, int number) {
  const std::string text = Texts().at(number);
  const std::string head = "M:" + text.substr(0, text.find('%'));
  Lines out;
  for (const std::string& l : lines)
    if (l.compare(0, head.size(), head) == 0) out.push_back(l);
  return out;
}

// One server with the sample network in `network`'s layout and a schema
// fixture, its console open.
class SchemaServer {
 public:
  bool Start(const std::string& network, const std::string& fixture,
             const std::vector<std::string>& more = {}) {
    return suite_.Start(nullptr, [&](Server& s) {
      s.console = true;
      s.settings = {"q7r.network = " + network};
      if (!fixture.empty()) s.settings.push_back("q7r.test.schema = " + fixture);
      s.settings.insert(s.settings.end(), more.begin(), more.end());
    });
  }
  void Stop() { ExpectCleanStop(suite_); }
  bool started() const { return suite_.started(); }
  const std::string& why() const { return suite_.why(); }
  Server& server() { return suite_.server(); }

  // The console's answer after "arbolithd: " to `line`, waiting for `mark`.
  std::string Console(const std::string& line, const std::string& mark) {
    std::string answer = server().Console(line, mark);
    const std::string prefix = "arbolithd: ";
    size_t at = answer.find(prefix);
    return at == std::string::npos ? "no answer to " + line : answer.substr(at + prefix.size());
  }
  // How many requests of `verb` the server received so far.
  long Verb(const std::string& name, int verb) {
    const std::string mark = "server " + name + " verb " + std::to_string(verb) + " received ";
    std::string answer = Console("server " + name + " verb " + std::to_string(verb), mark);
    if (answer.compare(0, mark.size(), mark) != 0) return -1;
    const std::string rest = answer.substr(mark.size());
    return rest.find("(code 0)") == std::string::npos ? -1 : std::stol(rest);
  }
  // How often the local agent's slot was called so far.
  long Calls(int slot) {
    const std::string mark = "slot " + std::to_string(slot) + " called ";
    std::string answer = Console("calls " + std::to_string(slot), mark);
    return answer.compare(0, mark.size(), mark) == 0 ? std::stol(answer.substr(mark.size())) : -1;
  }
  // The class definitions of a simulated server's store, IDs made names:
  // one class ("flags 0x...; super ...; ..."), or a digest of all.
  std::string Schema(const std::string& name, const std::string& cls = "") {
    const std::string mark = "schema " + name + ": ";
    std::string answer = Console("schema " + name + (cls.empty() ? "" : " \"" + cls + "\""), mark);
    if (answer.compare(0, mark.size(), mark) != 0) return answer;
    answer = answer.substr(mark.size());
    const std::string ok = " (code 0)";
    return answer.ends_with(ok) ? answer.substr(0, answer.size() - ok.size()) : "failed: " + answer;
  }
  // Rounds of every simulated server's syncs.
  void Rounds(int n) {
    for (int i = 0; i < n; ++i)
      EXPECT_EQ(Console("sync", "sync round (code"), "sync round (code 0)");
  }
  // "" when A, B and C hold the same class definitions (of `cls`, else all),
  // else what each holds.
  std::string Disagree(const std::string& cls = "") {
    const std::string a = Schema("A", cls), b = Schema("B", cls), c = Schema("C", cls);
    if (a == b && b == c && a.find("failed") == std::string::npos) return "";
    return "A: " + a + "\nB: " + b + "\nC: " + c;
  }
  // "server NAME WORDS", answered with its code.
  std::string Knob(const std::string& name, const std::string& words) {
    return Console("server " + name + " " + words, "server " + name + " " + words + " (code");
  }

 private:
  SuiteServer suite_;
};

class SchemaE2eBase : public ::testing::Test {
 protected:
  void TearDown() override { clients_.clear(); }

  ToolClient& Admin(SchemaServer& s) {
    clients_.push_back(std::make_unique<ToolClient>(s.server(), kAdminName, s.server().password));
    return *clients_.back();
  }
  // Calls `method`, expects no error in the immediate reply, and collects the run.
  static Lines Run(ToolClient& c, const std::string& method, const std::string& params = "") {
    Immediate now = c.Call(method, params);
    EXPECT_EQ(now.status, 200) << now.body;
    EXPECT_FALSE(now.hasCode) << now.body;
    EXPECT_TRUE(c.CollectUntilEnd()) << c.failure();
    return c.Take();
  }
  static std::string Target(const std::string& source) {
    return "<ORTHANE:TargetTreeName>" + source + "</ORTHANE:TargetTreeName>";
  }

  std::vector<std::unique_ptr<ToolClient>> clients_;
};

// A suite whose tests share one schema server: the suite's own
// SetUpTestSuite starts it as it needs it; each test runs only while it
// serves. `Suite` is the derived fixture, so that each suite has its own.
template <typename Suite>
class SchemaSuite : public SchemaE2eBase {
 protected:
  static void TearDownTestSuite() { server_.Stop(); }
  void SetUp() override { ASSERT_TRUE(server_.started()) << server_.why(); }
  static inline SchemaServer server_;
};

// ---------------------------------------------------------------------------
// The containment fixture: containers that some classes hold while a domain
// may not hold those classes yet.

class SchemaContainmentE2eTest : public SchemaSuite<SchemaContainmentE2eTest> {
 protected:
  static void SetUpTestSuite() { server_.Start("sample", "containment"); }
};

TEST_F(SchemaContainmentE2eTest, ClassesHoldingAContainerGainTheDomainOnce) {
  ToolClient& c = Admin(server_);
  Lines lines = Run(c, ORTHANE("schemaCircularContainment"));
  ASSERT_GE(lines.size(), 5u) << ::testing::PrintToString(lines);
  EXPECT_EQ(Lines(lines.begin(), lines.begin() + 3), (Lines{M(47), User(), M(150)}));
  EXPECT_EQ(Lines(lines.end() - 2, lines.end()), (Lines{M(156), kEnd}));
  // Each class that holds a container the check knows gains the domain, in
  // the order of the class container: the built-in classes, the clustered
  // servers' class of every store (Organization), Region (Organization) and
  // Leaf (Division). Mixin is auxiliary, Division holds the domain already
  // and Loner holds no container.
  Lines gained;
  for (const char* name :
       {"Organization", "Organizational Unit", "User", "Group", "YCP Server", "Domain",
        "rbsCollection", "Country", "Device", "Locality", "Legacy Server", "QELP Manager",
        "Audit:File Object", "QRV:Cluster Server", "Region", "Leaf"})
    gained.push_back(M(151, {name}));
  EXPECT_EQ(Starting(lines, 151), gained);
  EXPECT_EQ(lines.size(), 5u + gained.size()) << ::testing::PrintToString(lines);

  EXPECT_EQ(Run(c, ORTHANE("schemaCircularContainment")),
            (Lines{M(47), User(), M(150), M(156), kEnd}));
}

// ---------------------------------------------------------------------------
// The sample network as it is seeded: A holds the root's master. Classes the
// tool rewrites on A reach B and C by the servers' own rounds.

class SchemaSampleE2eTest : public SchemaSuite<SchemaSampleE2eTest> {
 protected:
  static void SetUpTestSuite() { server_.Start("sample", ""); }
};

TEST_F(SchemaSampleE2eTest, RewrittenClassesReachEveryServer) {
  ASSERT_EQ(server_.Disagree(), "");
  const std::string domainBefore = server_.Schema("B", "domain");
  ToolClient& c = Admin(server_);
  Lines lines = Run(c, ORTHANE("prepGlobalSchemaUpdate"));
  ASSERT_GE(lines.size(), 2u);
  EXPECT_EQ(lines[lines.size() - 2], M(156)) << ::testing::PrintToString(lines);
  server_.Rounds(2);
  EXPECT_EQ(server_.Disagree(), "");
  EXPECT_NE(server_.Schema("B", "domain"), domainBefore);

  lines = Run(c, ORTHANE("schemaCircularContainment"));
  EXPECT_EQ(Lines(lines.end() - 2, lines.end()), (Lines{M(156), kEnd}));
  EXPECT_GT(Starting(lines, 151).size(), 1u) << ::testing::PrintToString(lines);
  server_.Rounds(2);
  EXPECT_EQ(server_.Disagree(), "");
  EXPECT_EQ(server_.Disagree("Organizational Unit"), "");
}

// ---------------------------------------------------------------------------
// The old-level fixture: the global update's definitions as an older agent
// left them. The local server A holds the root's master.

class SchemaOldLevelE2eTest : public SchemaSuite<SchemaOldLevelE2eTest> {
 protected:
  static void SetUpTestSuite() { server_.Start("sample", "old-level"); }
};

TEST_F(SchemaOldLevelE2eTest, GlobalUpdateBringsTheOldLevelUpOnce) {
  ToolClient& c = Admin(server_);
  const long notified = server_.Calls(60);
  Lines lines = Run(c, ORTHANE("prepGlobalSchemaUpdate"));
  EXPECT_EQ(c.dropped(), 0);
  ASSERT_GE(lines.size(), 4u) << ::testing::PrintToString(lines);
  EXPECT_EQ(Lines(lines.begin(), lines.begin() + 2), (Lines{M(41), User()}));
  EXPECT_EQ(Lines(lines.end() - 2, lines.end()), (Lines{M(156), kEnd}));
  const Lines attributes = Starting(lines, 21), classes = Starting(lines, 22);
  EXPECT_FALSE(attributes.empty());
  EXPECT_FALSE(classes.empty());
  // The changed definitions are named; rows 30 and 31 change one
  // attribute's limits and name it once.
  auto named = [](const Lines& shown, const std::string& name) {
    int n = 0;
    for (const std::string& l : shown)
      n += l.size() > name.size() && l.compare(l.size() - name.size(), name.size(), name) == 0;
    return n;
  };
  EXPECT_EQ(named(attributes, "RDN: houseIdentifier"), 1) << ::testing::PrintToString(attributes);
  for (const char* name :
       {"userCertificate", "Obituary", "NSCP:mgrpRFC822mailmember", "LDAP Group"})
    EXPECT_GE(named(attributes, std::string("RDN: ") + name), 1) << name;
  for (const char* name : {"domain", "Country", "QELP Manager", "LDAP Server"})
    EXPECT_GE(named(classes, std::string("RDN: ") + name), 1)
        << name << ::testing::PrintToString(classes);
  EXPECT_EQ(lines.size(), 4 + attributes.size() + classes.size())
      << ::testing::PrintToString(lines);
  EXPECT_EQ(server_.Calls(60), notified + 1);

  // At the current level now: nothing to change, the agent not told.
  EXPECT_EQ(Run(c, ORTHANE("prepGlobalSchemaUpdate")), (Lines{M(41), User(), M(156), kEnd}));
  EXPECT_EQ(server_.Calls(60), notified + 1);
}

// The holder of the root's master asks no one: neither the request nor the
// reset runs, and nothing reaches the other servers.
TEST_F(SchemaOldLevelE2eTest, MasterOfTheRootRefusesRequestAndReset) {
  const long controls = server_.Verb("B", kVerbControl),
             requests = server_.Verb("B", kVerbRequestSchema);
  ToolClient& c = Admin(server_);
  Lines lines = Run(c, ORTHANE("requestSchemaFromTree"));
  EXPECT_TRUE(Has(lines, M(99))) << ::testing::PrintToString(lines);
  EXPECT_TRUE(Has(lines, M(36, {"-667"}))) << ::testing::PrintToString(lines);
  EXPECT_TRUE(IsStatus(lines[lines.size() - 2], -667)) << ::testing::PrintToString(lines);
  EXPECT_EQ(lines.back(), kEnd);
  const long resets = server_.Calls(87);
  lines = Run(c, ORTHANE("resetLocalSchema"));
  EXPECT_TRUE(Has(lines, M(99))) << ::testing::PrintToString(lines);
  EXPECT_TRUE(IsStatus(lines[lines.size() - 2], -667)) << ::testing::PrintToString(lines);
  EXPECT_EQ(server_.Calls(87), resets);
  EXPECT_EQ(server_.Verb("B", kVerbControl), controls);
  EXPECT_EQ(server_.Verb("B", kVerbRequestSchema), requests);
}

// ---------------------------------------------------------------------------
// The import fixture: SRCTREE's server E holds definitions the local schema
// lacks. The client's login is the local tree's, which E does not take (its
// administrator has a password of his own); the request carries nothing for
// SRCTREE, so the import reads E's schema as the public identity.

class SchemaImportE2eTest : public SchemaE2eBase {};

// On a fresh server for each way of naming the source: the definitions the
// local schema lacks are added, and a rerun finds nothing left to write.
TEST_F(SchemaImportE2eTest, ImportFromTheOtherTreeOnceByEachAddress) {
  const std::string source = "CN=E.O=TOrg.T=SRCTREE";
  struct Case {
    const char* target;
    std::string connecting;
  } cases[] = {
      {"127.0.0.1:8524", M(50, {"127.0.0.1:8524"})},
      {"SRCTREE", M(49, {".SRCTREE."})},
      {"00000E1E:00000000000E", M(52, {"00000E1E:00000000000E"})},
  };
  for (const Case& t : cases) {
    SCOPED_TRACE(t.target);
    SchemaServer server;
    ASSERT_TRUE(server.Start("sample", "import")) << server.why();
    ToolClient& c = Admin(server);
    const Lines head{M(98), User(), M(94), t.connecting, M(117, {source})};
    EXPECT_EQ(Run(c, ORTHANE("importRemoteSchema"), Target(t.target)),
              (Lines{head[0], head[1], head[2], head[3], head[4], M(42, {"importCount"}),
                     M(42, {"importNote"}), M(43, {"importItem"}), M(156), kEnd}));
    EXPECT_EQ(Run(c, ORTHANE("importRemoteSchema"), Target(t.target)),
              (Lines{head[0], head[1], head[2], head[3], head[4], M(156), kEnd}));
    clients_.clear();
    server.Stop();
  }
}

// The merge layout's SRCTREE as the source. The server ended after the
// import wrote the new class's placeholder, before the class itself: after
// the restart a rerun writes the class as a clean import does, and says
// so; the rounds bring it to B.
TEST_F(SchemaImportE2eTest, ARerunCompletesTheClassOfAnImportCutShort) {
  SchemaServer server;
  ASSERT_TRUE(server.Start("sample-merge", "import", {"q7r.test.crashpoint = class"}))
      << server.why();
  const std::vector<std::string> settings = server.server().settings;
  {
    ToolClient c(server.server(), kAdminName, server.server().password);
    Immediate now = c.Call(ORTHANE("importRemoteSchema"), Target("SRCTREE"));
    EXPECT_FALSE(now.hasCode) << now.body;
    // The server ends before the run does.
    EXPECT_FALSE(c.CollectUntilEnd()) << ::testing::PrintToString(c.Take());
  }
  ASSERT_EQ(server.server().WaitExit(), treestore::kCrashExitCode) << server.server().out();
  server.server().settings.pop_back();
  std::string why;
  ASSERT_TRUE(server.server().Start(&why)) << why;
  const std::string placeholder = server.Schema("A", "importItem");
  EXPECT_EQ(placeholder.find("flags 0x0000000A;"), std::string::npos) << placeholder;

  ToolClient& c = Admin(server);
  const Lines head{M(98), User(), M(94), M(49, {".SRCTREE."}),
                   M(117, {"CN=E.O=TOrg.T=SRCTREE"})};
  EXPECT_EQ(Run(c, ORTHANE("importRemoteSchema"), Target("SRCTREE")),
            (Lines{head[0], head[1], head[2], head[3], head[4], M(43, {"importItem"}), M(156),
                   kEnd}));
  const std::string written = server.Schema("A", "importItem");
  EXPECT_EQ(written.rfind("flags 0x0000000A; super Top;", 0), 0u) << written;
  EXPECT_NE(written.find("; mandatory CN"), std::string::npos) << written;
  EXPECT_EQ(Run(c, ORTHANE("importRemoteSchema"), Target("SRCTREE")),
            (Lines{head[0], head[1], head[2], head[3], head[4], M(156), kEnd}));
  server.Rounds(2);
  EXPECT_EQ(server.Schema("B", "importItem"), written);
  clients_.clear();
  server.Stop();
}

// ---------------------------------------------------------------------------
// "sample-rw": B holds the root's master, A a read/write replica.

class SchemaReadWriteE2eTest : public SchemaSuite<SchemaReadWriteE2eTest> {
 protected:
  static void SetUpTestSuite() { server_.Start("sample-rw", ""); }
};

// The reset (allowed without the root's master) tells the agent once.
TEST_F(SchemaReadWriteE2eTest, ResetTellsTheAgent) {
  const long resets = server_.Calls(87);
  ToolClient& c = Admin(server_);
  EXPECT_EQ(Run(c, ORTHANE("resetLocalSchema")), (Lines{M(33), User(), M(34), kEnd}));
  EXPECT_EQ(server_.Calls(87), resets + 1);
}

// A's schema made to differ from the master's on B (a class rule of A's
// own, newer than B's copy): the reset, and then the request, put the
// master's copy back on A at once, and the rounds after keep it there.
TEST_F(SchemaReadWriteE2eTest, ResetAndRequestPutTheMastersSchemaBack) {
  const std::string cls = "Organizational Unit";
  const std::string master = server_.Schema("B", cls);
  ASSERT_EQ(master.find("failed"), std::string::npos) << master;
  ToolClient& c = Admin(server_);
  struct Case {
    const char* method;
    Lines run;
  } cases[] = {
      {ORTHANE("resetLocalSchema"), {M(33), User(), M(34), kEnd}},
      {ORTHANE("requestSchemaFromTree"),
       {M(114), User(), M(54, {"TULVANE_TREE"}), M(117, {"CN=B.O=Org.T=TULVANE_TREE"}),
        M(164, {"A.Org.TULVANE_TREE"}), M(34), kEnd}},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.method);
    ASSERT_EQ(server_.Console("contain A \"" + cls + "\" Device on", "contain A"),
              "contain A " + cls + " in Device on (code 0)");
    ASSERT_NE(server_.Schema("A", cls), master);
    EXPECT_EQ(Run(c, k.method), k.run);
    EXPECT_EQ(server_.Schema("A", cls), master);
    server_.Rounds(2);
    EXPECT_EQ(server_.Disagree(cls), "");
    EXPECT_EQ(server_.Schema("B", cls), master);
  }
}

// The request finds the root's master on B, which finds this server by the
// name it is given and records both verbs.
TEST_F(SchemaReadWriteE2eTest, RequestReachesTheMasterOnB) {
  const long controls = server_.Verb("B", kVerbControl),
             requests = server_.Verb("B", kVerbRequestSchema);
  ASSERT_GE(controls, 0);
  ASSERT_GE(requests, 0);
  ToolClient& c = Admin(server_);
  EXPECT_EQ(Run(c, ORTHANE("requestSchemaFromTree")),
            (Lines{M(114), User(), M(54, {"TULVANE_TREE"}), M(117, {"CN=B.O=Org.T=TULVANE_TREE"}),
                   M(164, {"A.Org.TULVANE_TREE"}), M(34), kEnd}));
  EXPECT_EQ(server_.Verb("B", kVerbControl), controls + 1);
  EXPECT_EQ(server_.Verb("B", kVerbRequestSchema), requests + 1);
}

// The epoch finds the root's master on B; its own context, made without a
// login inside the server, authenticates as the local server there.
TEST_F(SchemaReadWriteE2eTest, EpochReachesTheMasterOnB) {
  const long before = server_.Verb("B", kVerbSchemaEpoch);
  ASSERT_GE(before, 0);
  ToolClient& c = Admin(server_);
  EXPECT_EQ(Run(c, ORTHANE("declareSchemaEpoch")),
            (Lines{M(30), User(), M(26, {"CN=B.O=Org.T=TULVANE_TREE"}), M(29), kEnd}));
  EXPECT_EQ(server_.Verb("B", kVerbSchemaEpoch), before + 1);
}

// The ping that reaches B is held, so the request waits there while
// another client asks; it then goes on as a run of its own would.
TEST_F(SchemaReadWriteE2eTest, SecondRequestWhileOneRunsIsBusy) {
  ToolClient& first = Admin(server_);
  const Lines alone = Run(first, ORTHANE("requestSchemaFromTree"));
  ASSERT_EQ(server_.Knob("B", Hold()), "server B " + Hold() + " (code 0)");
  Immediate started = first.Call(ORTHANE("requestSchemaFromTree"));
  EXPECT_FALSE(started.hasCode) << started.body;
  ASSERT_EQ(server_.Knob("B", Held()), "server B " + Held() + " (code 0)");

  ToolClient& second = Admin(server_);
  for (const char* method : {ORTHANE("prepGlobalSchemaUpdate"), ORTHANE("requestSchemaFromTree")}) {
    Immediate busy = second.Call(method);
    EXPECT_EQ(busy.code, kBusy) << busy.body;
    EXPECT_EQ(ElementText(busy.body, "TVX:ErrorDescription"), Texts().at(159)) << busy.body;
  }

  ASSERT_EQ(server_.Knob("B", Release()), "server B " + Release() + " (code 0)");
  ASSERT_TRUE(first.CollectUntilEnd()) << first.failure();
  EXPECT_EQ(first.Take(), alone);
  // The slot is free again; the refused requests left nothing to collect.
  EXPECT_EQ(Run(second, ORTHANE("schemaCircularContainment")).front(), M(47));
}

// Schema operations do not look at the abort word: unloading the tool
// while one waits on a server lets it end whole (its status, then the end
// line) before the tool goes.
TEST_F(SchemaReadWriteE2eTest, UnloadWhileARequestRunsWaitsForItsEnd) {
  ToolClient& c = Admin(server_);
  const Lines alone = Run(c, ORTHANE("requestSchemaFromTree"));
  ASSERT_EQ(server_.Knob("B", Hold()), "server B " + Hold() + " (code 0)");
  Immediate started = c.Call(ORTHANE("requestSchemaFromTree"));
  EXPECT_FALSE(started.hasCode) << started.body;
  ASSERT_EQ(server_.Knob("B", Held()), "server B " + Held() + " (code 0)");

  ToolClient& manager = Admin(server_);
  Immediate unloaded;
  std::thread unload([&] {
    unloaded = manager.Call("kastrin.tulvane.tvtoolsmgr.unloadtvtool",
                            "<TVR:tvTool>schemakit</TVR:tvTool>");
  });
  ASSERT_EQ(server_.Knob("B", Release()), "server B " + Release() + " (code 0)");
  const bool ended = c.CollectUntilEnd();
  unload.join();
  ASSERT_TRUE(ended) << c.failure();
  EXPECT_EQ(c.Take(), alone);
  EXPECT_EQ(unloaded.status, 200) << unloaded.body;
  EXPECT_EQ(unloaded.code, 0) << unloaded.body;
  // The tool is gone: the checker finds no task for its methods until it
  // is loaded again.
  Immediate gone = c.Call(ORTHANE("prepGlobalSchemaUpdate"));
  EXPECT_EQ(gone.code, kNoTask) << gone.body;
  Immediate loaded =
      manager.Call("kastrin.tulvane.tvtoolsmgr.loadtvtool", "<TVR:tvTool>schemakit</TVR:tvTool>");
  EXPECT_EQ(loaded.code, 0) << loaded.body;
  EXPECT_EQ(Run(c, ORTHANE("requestSchemaFromTree")), alone);
}

}  // namespace
}  // namespace e2e
