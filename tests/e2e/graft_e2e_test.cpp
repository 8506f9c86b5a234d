// The merge tool's graft over /SOAP against arbolithd on the graft layout,
// as an administrator's client uses it: the immediate reply, then the run's
// messages collected with "envelix.poll" until the end, questions answered
// with "envelix.answer".
#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "graftkit_lines.h"
#include "kept_stores.h"
#include "netprobe_client.h"
#include "soap.h"
#include "suite_fixture.h"

namespace e2e {
namespace {

#ifdef ARBOCON_DIR
// The graft layout in a server of its own: G the local server (GTREE, one
// server), SRCTREE's "OU=Graft.O=TOrg" on E the container, F on and reached
// first; the console and the probe within reach, on the virtual clock with
// timed synchronisation rounds.
void OnGraftLayout(Server& s, const std::string& targetPassword) {
  s.console = true;
  s.settings = {"q7r.network = sample-graft", "q7r.network.SRCTREE.password = " + targetPassword,
                std::string("q7r.server.libdir = ") + E2E_BUILD_DIR + "/lib:" + ARBOCON_DIR + ":" +
                    E2E_PROBE_DIR,
                "q7r.clock.virtual = 1", "q7r.sync.interval = 5"};
}

const char* const kGraftRoot = "T=GTREE";
const char* const kGrafted = "DC=GTREE.OU=Graft.O=TOrg.T=SRCTREE";
const char* const kGraftedAdmin = "admin.GOrg.DC=GTREE.OU=Graft.O=TOrg";

// The creation stamp line of an entry on a simulated server, with its code.
std::string StampOf(Server& server, const std::string& host, const std::string& name) {
  const std::string mark = "arbolithd: stamp " + host + " " + name + " ";
  const std::string line = server.Console("stamp " + host + " " + name, mark);
  const size_t at = line.find(mark);
  return at == std::string::npos ? "no answer" : line.substr(at + mark.size());
}

// What the graft changes, read from outside: the tree G and its agent
// answer, G's root's stamp, and whether E holds the grafted name.
std::string GraftState(Server& server) {
  return NetProbe(server, "tree local") + " | " + StampOf(server, "G", kGraftRoot) + " | " +
         StampOf(server, "E", kGrafted);
}

std::string GraftItems(const std::string& targetPassword,
                       const std::string& container = "OU=Graft.O=TOrg") {
  return TargetTreeItems(targetPassword) + "<GRAFTOR:targetTreeContainer>" + container +
         "</GRAFTOR:targetTreeContainer>";
}

// A graft request run to its end: the immediate code 0, `whileAsked` run
// while a question waits before it is answered with `yes`, one end mark
// and one end.
Lines RunGraft(ToolClient& c, const char* method, const std::string& items, bool yes = true,
               const std::function<void()>& whileAsked = {}) {
  const Immediate now = c.Call(method, items);
  EXPECT_TRUE(now.hasCode) << now.body;
  EXPECT_EQ(now.code, 0) << now.body;
  while (!c.ended()) {
    if (!c.CollectUntilQuestion()) break;
    if (whileAsked) whileAsked();
    if (!c.Answer(yes)) break;
  }
  EXPECT_TRUE(c.ended()) << c.failure();
  const Lines lines = c.Take();
  ExpectOneEnd(lines);
  return lines;
}

bool Shows(const Lines& lines, const std::string& line) {
  return std::find(lines.begin(), lines.end(), line) != lines.end();
}

// The graft check (PrepareForGraftTree) on one server: each blocker planted
// through the console is refused with its message and one end, both trees
// left as they were (every store of both as it was kept before the run).
// A plant the console cannot take away comes after the cases it would hide.
class GraftCheckE2eTest : public SuiteFixture<GraftCheckE2eTest> {
 protected:
  static constexpr const char* kTargetPassword = "e2e-graft-srctree-pw";
  // The servers of both trees: GTREE's G, SRCTREE's E and F.
  static inline const std::vector<std::string> kStores = {"G", "E", "F"};
  static void SetUpTestSuite() {
    suite_.Start(nullptr, [](Server& s) { OnGraftLayout(s, kTargetPassword); });
  }
  ToolClient& GraftAdmin() {
    clients_.push_back(std::make_unique<ToolClient>(*server_, "admin.GOrg", server_->password));
    return *clients_.back();
  }
  Lines Check(const std::string& container = "OU=Graft.O=TOrg") {
    return RunGraft(GraftAdmin(), GRAFTOR("PrepareForGraftTree"),
                    GraftItems(kTargetPassword, container));
  }
};

// The graft and its check as an ordinary user of the local tree, unasked:
// his source login refused for want of rights (-672) and one end, every
// store of both trees as it was.
TEST_F(GraftCheckE2eTest, AnOrdinaryUserIsRefusedAndNothingChanges) {
  Said(*server_, "sync", "(code ");
  const std::string before = GraftState(*server_);
  KeepStores(*server_, kStores);
  // The check takes no Xclude: it asks nothing.
  for (const auto& [method, xclude] : {std::pair{GRAFTOR("PrepareForGraftTree"), ""},
                                       std::pair{GRAFTOR("GraftTree"), "<GRAFTOR:Xclude/>"}}) {
    clients_.push_back(std::make_unique<ToolClient>(*server_, "user.GOrg", kUserPassword));
    const Lines lines = RunGraft(*clients_.back(), method, GraftItems(kTargetPassword) + xclude);
    ASSERT_GE(lines.size(), 2u) << method;
    EXPECT_NE(std::find(lines.begin(), lines.end(), "M:(Error: -672)"), lines.end())
        << method << ": " << ::testing::PrintToString(lines);
    EXPECT_TRUE(IsStatus(lines.back(), -672)) << method << ": " << lines.back();
  }
  EXPECT_EQ(ChangedStores(*server_, kStores), "");
  EXPECT_EQ(GraftState(*server_), before);
}

// Container names a client may send, taken as text: each is refused before
// anything changes, with its own message where the check has one; the run
// ends once.
TEST_F(GraftCheckE2eTest, HostileContainerNamesAreRefusedAndNothingChanges) {
  Said(*server_, "sync", "(code ");
  const std::string before = GraftState(*server_);
  KeepStores(*server_, kStores);
  struct Case {
    std::string container;  // as it stands in the request
    std::string shown;      // a line the refusal shows; empty: any
  } cases[] = {
      {std::string(257, 'C'), M(50, {"256"})},
      {"OU=&lt;b&gt;&amp;.O=TOrg", ""},
      {"OU=Graft..O=TOrg", ""},
      {"OU=Graft.O=TOrg.T=GTREE", ""},
  };
  for (const Case& k : cases) {
    const Lines lines = Check(k.container);
    ASSERT_GE(lines.size(), 2u) << k.container;
    if (!k.shown.empty())
      EXPECT_TRUE(Shows(lines, k.shown)) << k.container << ": " << ::testing::PrintToString(lines);
    EXPECT_FALSE(Shows(lines, M(741))) << k.container << ": " << ::testing::PrintToString(lines);
    EXPECT_FALSE(IsStatus(lines.back(), 0)) << k.container << ": " << lines.back();
  }
  EXPECT_EQ(ChangedStores(*server_, kStores), "");
  EXPECT_EQ(GraftState(*server_), before);
}

TEST_F(GraftCheckE2eTest, EachBlockerIsRefusedAndWithoutOneTheTreesAreReady) {
  const std::string before = GraftState(*server_);
  EXPECT_EQ(before.rfind("tree GTREE agent GTREE (code 0) | ", 0), 0u) << before;
  EXPECT_NE(before.find("(code -601)"), std::string::npos) << before;

  // Without a blocker: ready. The target server is E (F, reached first,
  // holds SRCTREE's root at too low a version): E gets the compatibility
  // request, F none.
  const std::string asked = "server E verb 89", notAsked = "server F verb 89";
  const std::string asked0 = Said(*server_, asked, "(code ");
  const std::string notAsked0 = Said(*server_, notAsked, "(code ");
  Said(*server_, "sync", "(code ");
  KeepStores(*server_, kStores);
  const Lines ready = Check();
  EXPECT_EQ(ChangedStores(*server_, kStores), "");
  ASSERT_GE(ready.size(), 4u);
  EXPECT_EQ(ready[0].rfind("M:Operation performed by user: ", 0), 0u) << ready[0];
  EXPECT_EQ(Lines(ready.end() - 4, ready.end()), (Lines{M(382), M(94), M(741), M(747) + " END"}))
      << ::testing::PrintToString(ready);
  EXPECT_NE(Said(*server_, asked, "(code "), asked0);
  EXPECT_EQ(Said(*server_, notAsked, "(code "), notAsked0);
  EXPECT_EQ(GraftState(*server_), before);

  // A twin of G's root's stamp, and a child of its name, each in a
  // container of its own that stays behind.
  const std::string rootStamp = StampOf(*server_, "G", kGraftRoot);
  const std::string stamp = rootStamp.substr(0, rootStamp.find(' '));
  ASSERT_NE(rootStamp.find("(code 0)"), std::string::npos) << rootStamp;
  // Each blocker is planted and spread before the stores are kept, and
  // compared before it is taken away.
  struct Case {
    const char* what;
    std::vector<std::string> plant;  // console lines, each answered "(code 0)"
    std::string container;
    std::string shown;  // the refusal's line
    std::string unplant;
  } cases[] = {
      {"E 901 s ahead",
       {"server E clock 901"},
       "OU=Graft.O=TOrg",
       M(34, {"901"}),
       "server E clock 0"},
      // One class definition of SRCTREE differs: "Locality" may hold "Device".
      {"one schema definition different",
       {"contain E Device Locality on"},
       "OU=Graft.O=TOrg",
       M(247),
       "contain E Device Locality off"},
      {"a child named like G's root",
       {"plant E O=TOrg.T=SRCTREE OU=Names \"Organizational Unit\"",
        "plant E OU=Names.O=TOrg.T=SRCTREE OU=GTREE \"Organizational Unit\""},
       "OU=Names.O=TOrg",
       M(5, {"GTREE"}),
       ""},
      {"a child with G's root's creation stamp",
       {"plant E O=TOrg.T=SRCTREE OU=Twins \"Organizational Unit\"",
        "plant E OU=Twins.O=TOrg.T=SRCTREE OU=Twin \"Organizational Unit\" " + stamp},
       "OU=Twins.O=TOrg",
       M(30, {kGraftRoot, "Twin"}),
       ""},
      // H's value in G's root ring is not taken away again: it comes last.
      {"a second server in G's root ring",
       {"damage G 20 T=GTREE CN=H.O=GOrg.T=GTREE"},
       "OU=Graft.O=TOrg",
       M(61),
       ""},
  };
  // A round's code: once H is in G's root ring, the -625 of H, which no
  // server plays.
  auto sync = [] { server_->Console("sync", "arbolithd: sync round (code "); };
  for (const Case& k : cases) {
    for (const std::string& line : k.plant) Said(*server_, line, "(code ");
    sync();
    KeepStores(*server_, kStores);
    const Lines lines = Check(k.container);
    ASSERT_GE(lines.size(), 3u) << k.what;
    EXPECT_TRUE(Shows(lines, k.shown)) << k.what << ": " << ::testing::PrintToString(lines);
    EXPECT_FALSE(Shows(lines, M(741))) << k.what;
    EXPECT_EQ(lines[lines.size() - 2], M(747)) << k.what;
    EXPECT_TRUE(IsStatus(lines.back(), -1)) << k.what << ": " << lines.back();
    EXPECT_EQ(ChangedStores(*server_, kStores), "") << k.what;
    if (!k.unplant.empty()) Said(*server_, k.unplant, "(code ");
    sync();
    EXPECT_EQ(GraftState(*server_), before) << k.what;
  }
}

// The graft itself changes both trees for good: a server of its own.
// First the runs that leave them as they were (No; E's partition busy at
// the graft's request), then Yes.
class GraftTreeE2eTest : public SuiteFixture<GraftTreeE2eTest> {
 protected:
  static void SetUpTestSuite() {
    targetPassword_ = DrawnPassword();
    suite_.Start(nullptr, [](Server& s) { OnGraftLayout(s, targetPassword_); });
  }
  Lines Graft(bool yes, const std::function<void()>& whileAsked = {}) {
    clients_.push_back(std::make_unique<ToolClient>(*server_, "admin.GOrg", server_->password));
    return RunGraft(*clients_.back(), GRAFTOR("GraftTree"), GraftItems(targetPassword_), yes,
                    whileAsked);
  }
  // How many values of the attribute an entry holds on a server, as the
  // local server reads them there: "CODE count N".
  static std::string Values(const std::string& host, const std::string& entry,
                            const std::string& attribute) {
    const std::string mark = "arbocon: values " + host + " code ";
    const std::string line =
        server_->Console("arbocon quiet values " + host + " " + entry + " " + attribute, mark);
    const size_t at = line.find(mark);
    return at == std::string::npos ? "no answer" : line.substr(at + mark.size());
  }
  // What the graft left on G, read as new logins on G see it: G's server
  // and agent answer the target tree and G's administrator (now in it)
  // logs in there, as does the target tree's; E's subordinate reference
  // in G's root ring is on; G's root and a name below it, resolved for a
  // readable replica from E (where G's administrator's credential is
  // checked at G), reach G; G's root's "Reference" names each entry whose
  // values named the old root.
  static void ExpectGraftedOnG() {
    EXPECT_EQ(NetProbe(*server_, "tree local"), "tree SRCTREE agent SRCTREE (code 0)");
    const std::string list = "kastrin.tulvane.tvtoolsmgr.listregisteredtvtools";
    for (const auto& [user, password] :
         {std::pair<std::string, std::string>{kGraftedAdmin, server_->password},
          {"admin.TOrg", targetPassword_}}) {
      SoapClient login(*server_, user, password);
      EXPECT_EQ(login.Call(list, "<TVR:NamesOnly>true</TVR:NamesOnly>").status, 200) << user;
    }
    const std::string root = std::string(kGrafted).substr(0, std::string(kGrafted).rfind(".T="));
    EXPECT_EQ(NetProbe(*server_, "replica local " + root + " CN=E.O=TOrg"),
              "replica type 3 state 0 (code 0)");
    for (const std::string& name : {root, "O=GOrg." + root})
      EXPECT_EQ(NetProbe(*server_, "resolve CN=E.O=TOrg " + name),
                "resolve CN=G.O=GOrg." + std::string(kGrafted) + " (code 0)")
          << name;
    const std::string names = NetProbe(*server_, "names local " + root + " Reference");
    EXPECT_NE(names.find("(code 0)"), std::string::npos) << names;
    for (const char* role : {"Tulvane Administrator", "Tulvane Operator"})
      EXPECT_NE(names.find(std::string("CN=") + role + ".CN=Tulvane Roles.O=GOrg." + root),
                std::string::npos)
          << role << ": " << names;
  }
  // The replica check of every replica of G, as the grafted administrator
  // runs it once the rounds are done: no error, success, and G's store as
  // it was kept before it.
  static void ExpectTheReplicaCheckFindsNothing() {
    for (int round = 0; round < 3; ++round) Said(*server_, "sync", "(code ");
    KeepStores(*server_, {"G"});
    ToolClient c(*server_, kGraftedAdmin, server_->password);
    const Immediate now = c.Call("kastrin.tulvane.mendrel.repairEveryReplica");
    ASSERT_EQ(now.code, 0) << now.body;
    ASSERT_TRUE(c.CollectUntilQuestion()) << c.failure();
    Lines lines = c.Take();
    ASSERT_TRUE(c.Answer(true)) << c.failure();
    ASSERT_TRUE(c.CollectUntilEnd()) << c.failure();
    const Lines rest = c.Take();
    lines.insert(lines.end(), rest.begin(), rest.end());
    EXPECT_EQ(std::count_if(lines.begin(), lines.end(),
                            [](const std::string& l) { return l.rfind("M:ERROR", 0) == 0; }),
              0)
        << ::testing::PrintToString(lines);
    EXPECT_NE(std::find_if(lines.begin(), lines.end(),
                           [](const std::string& l) { return l.rfind("S:0:", 0) == 0; }),
              lines.end())
        << ::testing::PrintToString(lines);
    // The check's one write is its own record on the pseudo-server entry:
    // a new value of the repair status attribute (0xFF00000B).
    const std::string changed = ChangedStores(*server_, {"G"});
    const std::string record = "arbolithd: same G: 1 changed since kept, first value ";
    EXPECT_EQ(changed.rfind(record, 0), 0u) << changed;
    const size_t added = changed.find(": new (");
    ASSERT_NE(added, std::string::npos) << changed;
    const size_t attribute = changed.find(',', added) + 1;
    EXPECT_EQ(changed.substr(attribute, changed.find(',', attribute) - attribute),
              std::to_string(0xFF00000Bu))
        << changed;
  }
  static inline std::string targetPassword_;
};

TEST_F(GraftTreeE2eTest, NoAndABusyTargetChangeNothingThenYesGraftsTheTree) {
  const std::string before = GraftState(*server_);
  EXPECT_EQ(before.rfind("tree GTREE agent GTREE (code 0) | ", 0), 0u) << before;

  const Lines no = Graft(false);
  ASSERT_GE(no.size(), 3u);
  EXPECT_EQ(Lines(no.end() - 3, no.end() - 1), (Lines{"Q:" + M(463).substr(2), M(747)}))
      << ::testing::PrintToString(no);
  EXPECT_TRUE(IsStatus(no.back(), kDeclined)) << no.back();
  EXPECT_EQ(GraftState(*server_), before);

  // Set while question 463 waits: the check's own requests are done.
  const Lines busy = Graft(true, [] { Said(*server_, "server E answer 89 -654 1", "(code "); });
  ASSERT_GE(busy.size(), 5u);
  EXPECT_EQ(Lines(busy.end() - 5, busy.end() - 1),
            (Lines{M(23, {GraftkitTexts().at(530)}), M(352), M(68), M(747)}))
      << ::testing::PrintToString(busy);
  EXPECT_TRUE(IsStatus(busy.back(), -1)) << busy.back();
  EXPECT_EQ(GraftState(*server_), before);

  // Yes, E answering the graft's request once with -649: the request
  // again, of the same size, with twice the room for the reply; only E was
  // asked.
  const std::string rootStamp = StampOf(*server_, "G", kGraftRoot);
  const Lines yes = Graft(true, [] { Said(*server_, "server E answer 89 -649 1", "(code "); });
  ASSERT_GE(yes.size(), 4u);
  EXPECT_TRUE(Shows(yes, "Q:" + M(463).substr(2))) << ::testing::PrintToString(yes);
  EXPECT_EQ(Lines(yes.end() - 4, yes.end()), (Lines{M(464), M(742), M(747), "S:0: END"}))
      << ::testing::PrintToString(yes);
  const std::string sent = Said(*server_, "server E verb 89", "(code ");
  const size_t sizes = sent.find(" bytes, reply room ");
  ASSERT_NE(sizes, std::string::npos) << sent;
  const std::string size =
      sent.substr(sent.rfind(' ', sizes - 1) + 1, sizes - sent.rfind(' ', sizes - 1) - 1);
  EXPECT_NE(sent.find(" " + size + " " + size + " bytes, reply room "), std::string::npos) << sent;
  EXPECT_NE(sent.find(" 8192 16384 (code 0)"), std::string::npos) << sent;
  EXPECT_NE(Said(*server_, "server F verb 89", "(code ").find("received 0 "), std::string::npos);

  // G and its agent answer the target tree; G's root, with its stamp, is
  // below the container, and E holds its name.
  EXPECT_EQ(StampOf(*server_, "G", kGrafted), rootStamp);
  EXPECT_NE(StampOf(*server_, "G", kGraftRoot).find("(code -601)"), std::string::npos);
  EXPECT_NE(StampOf(*server_, "E", kGrafted).find("(code 0)"), std::string::npos);
  ExpectGraftedOnG();
  // The grafted tree is healthy: the check finds nothing to mend.
  ExpectTheReplicaCheckFindsNothing();

  // All of it after a restart: G has the target tree's key again, and the
  // restarted clock is not behind the stamps the stores hold.
  server_->httpPort = server_->httpsPort = 0;
  ASSERT_EQ(server_->Stop(), 0) << server_->err();
  std::string why;
  ASSERT_TRUE(server_->Start(&why)) << why;
  ExpectGraftedOnG();
  ExpectTheReplicaCheckFindsNothing();
}

// "GRAFTOR:Xclude" asks nothing: the graft runs on its own, on a server
// of its own since it changes both trees for good.
class GraftXcludeE2eTest : public SuiteFixture<GraftXcludeE2eTest> {
 protected:
  static constexpr const char* kTargetPassword = "e2e-graft-xclude-pw";
  static void SetUpTestSuite() {
    suite_.Start(nullptr, [](Server& s) { OnGraftLayout(s, kTargetPassword); });
  }
};

TEST_F(GraftXcludeE2eTest, XcludeGraftsWithoutAsking) {
  const std::string rootStamp = StampOf(*server_, "G", kGraftRoot);
  clients_.push_back(std::make_unique<ToolClient>(*server_, "admin.GOrg", server_->password));
  const Lines lines = RunGraft(*clients_.back(), GRAFTOR("GraftTree"),
                               GraftItems(kTargetPassword) + "<GRAFTOR:Xclude></GRAFTOR:Xclude>");
  EXPECT_FALSE(Shows(lines, "Q:" + M(463).substr(2))) << ::testing::PrintToString(lines);
  EXPECT_FALSE(Shows(lines, M(95))) << ::testing::PrintToString(lines);
  ASSERT_GE(lines.size(), 4u);
  EXPECT_EQ(Lines(lines.end() - 4, lines.end()), (Lines{M(464), M(742), M(747), "S:0: END"}))
      << ::testing::PrintToString(lines);
  EXPECT_EQ(StampOf(*server_, "G", kGrafted), rootStamp);
  EXPECT_EQ(NetProbe(*server_, "tree local"), "tree SRCTREE agent SRCTREE (code 0)");
}

// The graft layout on a server of the suite's own (a graft changes both
// trees for good): the runs cut short while E makes the subordinate
// reference, each leaving both trees able to graft. `extra` adds settings.
template <typename Suite>
class GraftRecoveryE2e : public SuiteFixture<Suite> {
 protected:
  static void StartServer(const std::vector<std::string>& extra = {}) {
    targetPassword_ = DrawnPassword();
    SuiteFixture<Suite>::suite_.Start(nullptr, [&extra](Server& s) {
      OnGraftLayout(s, targetPassword_);
      s.settings.insert(s.settings.end(), extra.begin(), extra.end());
      s.env["KEL_DEBUG_LOG"] = (s.work() / "debug.log").string();
    });
  }
  // Whether the server's debug log shows a line holding `text` within 120 s.
  static bool DebugLogShows(const std::string& text) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(120);
    do {
      std::ifstream in(server().work() / "debug.log");
      for (std::string line; std::getline(in, line);)
        if (line.find(text) != std::string::npos) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    } while (std::chrono::steady_clock::now() < deadline);
    return false;
  }
  ToolClient& GraftAdmin() {
    this->clients_.push_back(std::make_unique<ToolClient>(
        *SuiteFixture<Suite>::server_, "admin.GOrg", SuiteFixture<Suite>::server_->password));
    return *this->clients_.back();
  }
  static Server& server() { return *SuiteFixture<Suite>::server_; }

  // A graft run up to question 463, then Yes with E holding its requests
  // of verb 89, until E holds the reference request.
  void GraftUntilTheReferenceIsHeld(ToolClient& c) {
    Said(server(), "sync", "(code ");
    const Immediate now = c.Call(GRAFTOR("GraftTree"), GraftItems(targetPassword_));
    ASSERT_TRUE(now.hasCode) << now.body;
    ASSERT_EQ(now.code, 0);
    ASSERT_TRUE(c.CollectUntilQuestion()) << c.failure();
    ASSERT_EQ(c.Take().back(), "Q:" + M(463).substr(2));
    Said(server(), "server E hold 89", "(code ");
    ASSERT_TRUE(c.Answer(true)) << c.failure();
    Said(server(), "server E held 89 1", "(code ");
  }

  // Both trees as they were and able to graft: the check answers them
  // ready (741), and the graft then ends with 464, G serving SRCTREE.
  // (A target's half that no graft followed is ended meanwhile: the
  // check waits while E's partition is busy, and the clock moves on.)
  void ExpectTheTreesGraftAgain(const std::string& before) {
    const Lines ready = RunGraft(GraftAdmin(), GRAFTOR("PrepareForGraftTree"),
                                 GraftItems(targetPassword_));
    ASSERT_GE(ready.size(), 4u);
    EXPECT_EQ(Lines(ready.end() - 4, ready.end()), (Lines{M(382), M(94), M(741), M(747) + " END"}))
        << ::testing::PrintToString(ready);
    EXPECT_EQ(GraftState(server()), before);
    const Lines grafted =
        RunGraft(GraftAdmin(), GRAFTOR("GraftTree"), GraftItems(targetPassword_));
    ASSERT_GE(grafted.size(), 4u);
    EXPECT_EQ(Lines(grafted.end() - 4, grafted.end()), (Lines{M(464), M(742), M(747), "S:0: END"}))
        << ::testing::PrintToString(grafted);
    EXPECT_EQ(NetProbe(server(), "tree local"), "tree SRCTREE agent SRCTREE (code 0)");
  }

  static inline std::string targetPassword_;
};

// A cancel while E makes the subordinate reference: E makes it all the
// same, the agent's graft is not called and the run ends ungrafted (68,
// with no error line: the stop was asked for); the tool takes the reference back, so the trees graft again at once.
class GraftCancelE2eTest : public GraftRecoveryE2e<GraftCancelE2eTest> {
 protected:
  static void SetUpTestSuite() { StartServer(); }
};

TEST_F(GraftCancelE2eTest, ACancelWhileTheTargetMakesItsReferenceLeavesTheTreesApart) {
  const std::string before = GraftState(*server_);
  ToolClient& c = GraftAdmin();
  ASSERT_NO_FATAL_FAILURE(GraftUntilTheReferenceIsHeld(c));
  const Immediate now = c.Call(GRAFTOR("cancelOperation"));
  ASSERT_TRUE(now.hasCode) << now.body;
  EXPECT_EQ(now.code, 0);
  Said(*server_, "server E release 89", "(code ");
  EXPECT_TRUE(c.CollectUntilEnd()) << c.failure();
  const Lines lines = c.Take();
  ExpectOneEnd(lines);
  EXPECT_TRUE(Shows(lines, M(68))) << ::testing::PrintToString(lines);
  EXPECT_FALSE(Shows(lines, M(352))) << ::testing::PrintToString(lines);
  EXPECT_FALSE(Shows(lines, M(464))) << ::testing::PrintToString(lines);
  ExpectTheTreesGraftAgain(before);
}

// The tool unloaded while E holds the graft's claim: past the graft the
// steps that put G back in service run all the same, the run says that the
// module's end stopped it (769, not 765) and ends grafted (464); G serves
// the target tree and the grafted administrator logs in there.
class GraftUnloadedInTheGraftE2eTest : public GraftRecoveryE2e<GraftUnloadedInTheGraftE2eTest> {
 protected:
  static void SetUpTestSuite() { StartServer(); }
};

TEST_F(GraftUnloadedInTheGraftE2eTest, TheServerServesTheGraftedTree) {
  ToolClient& c = GraftAdmin();
  ASSERT_NO_FATAL_FAILURE(GraftUntilTheReferenceIsHeld(c));
  // E holds on: the graft's claim, which follows the reference at once, waits.
  Said(*server_, "server E next 89", "server E next 89 (code ");
  Said(*server_, "server E held 89 1", "server E held 89 1 (code ");
  ToolClient& manager = GraftAdmin();
  Immediate unloaded;
  std::thread unload([&] {
    unloaded = manager.Call("kastrin.tulvane.tvtoolsmgr.unloadtvtool",
                            "<TVR:tvTool>graftkit</TVR:tvTool>");
  });
  // The unload flags the module's end, then waits for the run: E lets the
  // claim go only once the flag is set.
  const bool flagged = DebugLogShows("Merge tvTool end: stopping the running operation");
  Said(*server_, "server E release 89", "server E release 89 (code ");
  const bool ended = c.CollectUntilEnd();
  unload.join();
  ASSERT_TRUE(flagged);
  ASSERT_TRUE(ended) << c.failure();
  const Lines lines = c.Take();
  ExpectOneEnd(lines);
  EXPECT_TRUE(Shows(lines, M(769))) << ::testing::PrintToString(lines);
  EXPECT_FALSE(Shows(lines, M(765))) << ::testing::PrintToString(lines);
  // No line calls the stop an error of the graft.
  EXPECT_FALSE(Shows(lines, M(352))) << ::testing::PrintToString(lines);
  EXPECT_TRUE(Shows(lines, M(464))) << ::testing::PrintToString(lines);
  EXPECT_EQ(unloaded.code, 0) << unloaded.body;
  EXPECT_EQ(NetProbe(*server_, "tree local"), "tree SRCTREE agent SRCTREE (code 0)");
  SoapClient login(*server_, kGraftedAdmin, server_->password);
  EXPECT_EQ(login.Call("kastrin.tulvane.tvtoolsmgr.listregisteredtvtools",
                       "<TVR:NamesOnly>true</TVR:NamesOnly>")
                .status,
            200);
}

// The server killed while E holds the reference request: E never made it.
class GraftKilledAtTheRequestE2eTest : public GraftRecoveryE2e<GraftKilledAtTheRequestE2eTest> {
 protected:
  static void SetUpTestSuite() { StartServer(); }
};

TEST_F(GraftKilledAtTheRequestE2eTest, TheTreesGraftAfterTheRestart) {
  const std::string before = GraftState(*server_);
  ASSERT_NO_FATAL_FAILURE(GraftUntilTheReferenceIsHeld(GraftAdmin()));
  EXPECT_EQ(server_->Kill(), 128 + SIGKILL);
  ASSERT_NO_FATAL_FAILURE(StartAgain(*server_));
  ExpectTheTreesGraftAgain(before);
}

// The server ended as a crash ends it right after E answered the reference
// request, before G's graft: E's pending graft, taken up again when E
// opens, is ended by E within its time limit, and the trees graft.
class GraftKilledAfterTheAnswerE2eTest
    : public GraftRecoveryE2e<GraftKilledAfterTheAnswerE2eTest> {
 protected:
  static constexpr const char* kCrashPoint = "q7r.test.crashpoint = graft";
  static void SetUpTestSuite() { StartServer({kCrashPoint}); }
};

TEST_F(GraftKilledAfterTheAnswerE2eTest, TheTreesGraftAfterTheRestart) {
  const std::string before = GraftState(*server_);
  Said(*server_, "sync", "(code ");
  ASSERT_NO_FATAL_FAILURE(YesUntilTheCrashThenStartAgain(
      *server_, GraftAdmin(), GRAFTOR("GraftTree"), GraftItems(targetPassword_), kCrashPoint));
  ExpectTheTreesGraftAgain(before);
}

#endif  // ARBOCON_DIR

}  // namespace
}  // namespace e2e
