// The merge tool over /SOAP against one running arbolithd on the sample
// network, as an administrator's client uses it: the immediate reply, then
// the run's messages collected with "envelix.poll" until the end, questions
// answered with "envelix.answer". Every test of the program shares the one
// server: the rename renames the tree back to its name.
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "netprobe_client.h"
#include "suite_fixture.h"

namespace e2e {
namespace {

#define GRAFTOR(name) "kastrin.tulvane.graftor." name

const std::map<int, std::string>& Texts() {
  static const std::map<int, std::string> texts = {
#define GRAFTKIT_TEXT(number, text) {number, text},
#include "graftkit_texts.inc"
#undef GRAFTKIT_TEXT
  };
  return texts;
}

std::string M(int number, const std::vector<std::string>& args = {}) {
  return MessageLine(Texts(), number, args);
}

using Lines = std::vector<std::string>;

constexpr long kNotTheStarter = static_cast<int32_t>(0xEB4ED01E);

const char* const kTree = "TULVANE_TREE";

// A run's lines hold one end mark and one end.
void ExpectOneEnd(const Lines& lines) {
  EXPECT_EQ(std::count_if(lines.begin(), lines.end(),
                          [](const std::string& l) { return l.rfind(M(747), 0) == 0; }),
            1)
      << ::testing::PrintToString(lines);
  EXPECT_EQ(std::count_if(lines.begin(), lines.end(),
                          [](const std::string& l) {
                            return l.size() >= 4 && l.substr(l.size() - 4) == " END";
                          }),
            1)
      << ::testing::PrintToString(lines);
}

class MergeE2eTest : public SuiteFixture<MergeE2eTest> {
 protected:
  static void SetUpTestSuite() {
    suite_.Start(nullptr, [](Server& s) {
      OnSampleNetwork(s);
      for (std::string& setting : s.settings)
        if (setting.rfind("q7r.server.libdir", 0) == 0) setting += std::string(":") + ARBOCON_DIR;
    });
  }

  // What the server answers for its tree and A's agent's tree name, the
  // code the administrator's login there: "tree NAME agent NAME (code 0)".
  static std::string Tree(const std::string& server) { return NetProbe(*server_, "tree " + server); }
  static std::string TreeIs(const std::string& name) {
    return "tree " + name + " agent " + name + " (code 0)";
  }

  // A rename request run to its end (the questions answered in turn with
  // `answers`, its last one for the rest): the immediate code 0, one end
  // mark and one end.
  static Lines Rename(ToolClient& c, const std::string& name,
                      const std::vector<bool>& answers = {true}) {
    size_t asked = 0;
    Immediate now = c.Call(GRAFTOR("RenameTree"),
                           "<GRAFTOR:newTreeName>" + name + "</GRAFTOR:newTreeName>");
    EXPECT_EQ(now.code, 0) << now.body;
    Lines lines;
    while (!c.ended()) {
      if (!c.CollectUntilQuestion()) break;
      if (!c.Answer(answers[std::min(asked++, answers.size() - 1)])) break;
    }
    EXPECT_TRUE(c.ended()) << c.failure();
    lines = c.Take();
    EXPECT_EQ(std::count(lines.begin(), lines.end(), M(747)), 1)
        << ::testing::PrintToString(lines);
    EXPECT_EQ(std::count_if(lines.begin(), lines.end(),
                            [](const std::string& l) { return l.size() >= 4 &&
                                                              l.substr(l.size() - 4) == " END"; }),
              1);
    return lines;
  }
};

TEST_F(MergeE2eTest, RenameCheckAnswersAtOnceThenEndsExactlyOnce) {
  ToolClient& c = Admin();
  Immediate now = c.Call(GRAFTOR("PrepareForRenameTree"),
                         "<GRAFTOR:newTreeName>NEWTREE</GRAFTOR:newTreeName>");
  EXPECT_EQ(now.status, 200) << now.body;
  ASSERT_TRUE(now.hasCode) << now.body;
  EXPECT_EQ(now.code, 0);
  ASSERT_TRUE(c.CollectUntilEnd()) << c.failure();
  Lines lines = c.Take();
  // The check changes nothing: the tree is ready, and keeps its name.
  ASSERT_EQ(lines.size(), 5u) << ::testing::PrintToString(lines);
  EXPECT_EQ(lines[0].rfind("M:Operation performed by user: ", 0), 0u) << lines[0];
  EXPECT_EQ(Lines(lines.begin() + 1, lines.end()),
            (Lines{M(734), M(256), M(737), M(747) + " END"}));
  EXPECT_EQ(Tree("local"), TreeIs(kTree));
}

// Renamed and renamed back: each time question 258 answered Yes, every
// server told with a progress reply, message 417; then A's agent, A, B and
// C answer the new name and the administrator still logs in on B and C.
TEST_F(MergeE2eTest, RenameReachesEveryServerAndRenamesBack) {
  for (const std::string name : {"E2E_RENAMED", kTree}) {
    ToolClient& c = Admin();  // a login of the tree as it is named now
    const Lines lines = Rename(c, name);
    ASSERT_GE(lines.size(), 6u) << ::testing::PrintToString(lines);
    EXPECT_EQ(Lines(lines.begin() + 1, lines.begin() + 5),
              (Lines{M(734), M(256), M(257), "Q:" + M(258).substr(2)}));
    const std::string announcing = M(460).substr(2) + ": " + M(466).substr(2) + " ";
    EXPECT_NE(std::find_if(lines.begin(), lines.end(),
                           [&](const std::string& l) {
                             return l.rfind("P:", 0) == 0 && l.find(announcing) != std::string::npos;
                           }),
              lines.end())
        << ::testing::PrintToString(lines);
    EXPECT_EQ(lines[lines.size() - 3], M(417));
    EXPECT_EQ(lines[lines.size() - 2], M(747));
    EXPECT_TRUE(IsStatus(lines.back(), -1)) << lines.back();
    // C holds "O=Org" only as a subordinate reference: his login there is
    // verified where he is held.
    for (const char* server : {"local", "CN=B.O=Org", "CN=C.O=Org"}) {
      EXPECT_EQ(Tree(server), TreeIs(name)) << server;
    }
  }
}

// Refusals before anything changes: a name an advertised tree has (255), a
// No at question 258 (746), and a user without the right to change the
// tree root (36 with the error's name, the end carrying the code).
TEST_F(MergeE2eTest, RefusedRenamesLeaveTheNameAsItWas) {
  const Lines taken = Rename(Admin(), "srctree");
  ASSERT_GE(taken.size(), 3u);
  EXPECT_EQ(Lines(taken.end() - 3, taken.end() - 1), (Lines{M(255), M(747)}));
  EXPECT_TRUE(IsStatus(taken.back(), -1)) << taken.back();

  const Lines declined = Rename(Admin(), "DECLINED_NAME", {false});
  ASSERT_GE(declined.size(), 3u);
  EXPECT_EQ(Lines(declined.end() - 3, declined.end() - 1), (Lines{M(746), M(747)}));
  EXPECT_TRUE(IsStatus(declined.back(), -1)) << declined.back();

  clients_.push_back(std::make_unique<ToolClient>(*server_, kUserName, kUserPassword));
  const Lines refused = Rename(*clients_.back(), "USER_NAME");
  ASSERT_EQ(refused.size(), 5u) << ::testing::PrintToString(refused);
  EXPECT_EQ(refused[0].rfind("M:Operation performed by user: ", 0), 0u) << refused[0];
  EXPECT_EQ(Lines(refused.begin() + 1, refused.end() - 1),
            (Lines{M(734), M(36, {"DS: ERR_NO_ACCESS"}), M(747)}));
  EXPECT_TRUE(IsStatus(refused.back(), -672)) << refused.back();
  EXPECT_EQ(Tree("local"), TreeIs(kTree));
}

// D's object without its addresses: the rename names it (259) and asks
// again (263); No there leaves the name as it was. D's addresses are given
// back after.
TEST_F(MergeE2eTest, AServerWithoutAnAddressIsNamedBeforeTheRename) {
  const std::string d = std::string("CN=D.O=Org.") + kTree;
  const std::string mark = "arbocon: addresses " + d + " off code 0:";
  const std::string off = server_->Console("arbocon quiet addresses " + d + " off", mark);
  ASSERT_NE(off.find(mark), std::string::npos) << server_->out();
  const std::string held = off.substr(off.find(mark) + mark.size());
  ASSERT_FALSE(held.empty());

  const Lines lines = Rename(Admin(), "NO_D_TREE", {true, false});
  const std::string back = "arbocon: addresses " + d + " on code ";
  EXPECT_NE(server_->Console("arbocon quiet addresses " + d + " on" + held, back).find(back + "0"),
            std::string::npos)
      << server_->out();
  const auto at = std::find(lines.begin(), lines.end(), M(259, {std::string("D.Org.") + kTree}));
  ASSERT_NE(at, lines.end()) << ::testing::PrintToString(lines);
  EXPECT_EQ(Lines(at + 1, lines.end() - 1),
            (Lines{M(262), "Q:" + M(263).substr(2), M(746), M(747)}));
  EXPECT_TRUE(IsStatus(lines.back(), -1)) << lines.back();
  EXPECT_EQ(Tree("local"), TreeIs(kTree));
}

TEST_F(MergeE2eTest, MissingItemsAndAStrangersCancelAreRefused) {
  ToolClient& c = Admin();
  Immediate now = c.Call(GRAFTOR("PrepareForRenameTree"));
  ASSERT_TRUE(now.hasCode) << now.body;
  EXPECT_EQ(now.code, -702);
  now = c.Call(GRAFTOR("cancelOperation"));
  ASSERT_TRUE(now.hasCode) << now.body;
  EXPECT_EQ(now.code, kNotTheStarter);
}

#ifdef ARBOCON_DIR
// The merge check (PrepareForMergeTree) against one server on the merge
// layout: each blocker planted through the console, refused with its
// message and one end, and taken away again; without one the trees are
// ready. The tree T1 ("SRCTREE", E alone) is the target.
class MergeLayoutE2eTest : public SuiteFixture<MergeLayoutE2eTest> {
 protected:
  static constexpr const char* kTargetPassword = "e2e-srctree-pw";
  static void SetUpTestSuite() {
    suite_.Start(nullptr, [](Server& s) {
      s.console = true;
      s.settings = {"q7r.network = sample-merge",
                    std::string("q7r.network.SRCTREE.password = ") + kTargetPassword,
                    std::string("q7r.server.libdir = ") + E2E_BUILD_DIR + "/lib:" + ARBOCON_DIR};
    });
  }

  // A console line the server answers with its code 0.
  static void Say(const std::string& line, const std::string& answer) {
    const std::string said = server_->Console(line, answer);
    EXPECT_NE(said.find(answer + "0"), std::string::npos) << line << ": " << said;
  }

  // A check run to its end: the immediate code 0, one end mark, one end.
  Lines Check() {
    ToolClient& c = Admin();
    Immediate now = c.Call(GRAFTOR("PrepareForMergeTree"),
                           "<GRAFTOR:targetTreeName>SRCTREE</GRAFTOR:targetTreeName>"
                           "<GRAFTOR:targetTreeUser>admin.TOrg</GRAFTOR:targetTreeUser>"
                           "<GRAFTOR:targetTreeUserPassword>" +
                               std::string(kTargetPassword) +
                               "</GRAFTOR:targetTreeUserPassword>");
    EXPECT_TRUE(now.hasCode) << now.body;
    EXPECT_EQ(now.code, 0) << now.body;
    EXPECT_TRUE(c.CollectUntilEnd()) << c.failure();
    const Lines lines = c.Take();
    ExpectOneEnd(lines);
    return lines;
  }
};

TEST_F(MergeLayoutE2eTest, EachBlockerIsRefusedAndWithoutOneTheTreesAreReady) {
  const std::string encrypt = "arbocon quiet encrypt T=TULVANE_TREE ";
  const std::string encrypted = "arbocon: encrypt code ";
  // T1's root child "O=TOrg" and its creation stamp: the clashes are
  // planted below T0's root and taken away as a deletion leaves them (not
  // present), which the check's walk passes by.
  const std::string orgStamp = "stamp E O=TOrg.T=SRCTREE ";
  const std::string stamped = server_->Console(orgStamp, "(code ");
  const size_t from = stamped.find(orgStamp), to = stamped.find(" (code 0)");
  ASSERT_TRUE(from != std::string::npos && to != std::string::npos) << stamped;
  const std::string stamp = stamped.substr(from + orgStamp.size(), to - from - orgStamp.size());
  const std::string root = std::string("T=") + kTree;
  const std::string planted = "below " + root + " (code ";
  // Damage kind 29: the entry made non-present, its values kept.
  auto unplant = [&](const std::string& rdn) { return "damage A 29 " + rdn + "." + root; };
  auto unplanted = [&](const std::string& rdn) { return unplant(rdn) + " (code "; };
  struct Case {
    const char* what;
    std::string plant, planted, unplant, unplanted;
    std::vector<std::string> shown;  // the refusal's line: one of these
  } cases[] = {
      {"A 2 s ahead of T1", "server E clock -2", "(code ", "server E clock 0", "(code ",
       {M(10, {"2"}), M(10, {"3"})}},
      {"T1 302 s ahead", "server E clock 302", "(code ", "server E clock 0", "(code ",
       {M(34, {"302"}), M(34, {"301"})}},
      {"B off", "server B off", "(code ", "server B on", "(code ",
       {M(21, {"B.Org.TULVANE_TREE"})}},
      {"encrypted replication on T0's root", encrypt + "1", encrypted, encrypt + "0", encrypted,
       {M(763) + ": 1"}},
      {"a root child named as T1's", "plant A " + root + " O=TOrg Organization", planted,
       unplant("O=TOrg"), unplanted("O=TOrg"), {M(75, {"TOrg"})}},
      {"a root child stamped as T1's", "plant A " + root + " O=Twin Organization " + stamp,
       planted, unplant("O=Twin"), unplanted("O=Twin"), {M(78, {"O=Twin", "TOrg"})}},
  };
  for (const Case& k : cases) {
    Say(k.plant, k.planted);
    const Lines lines = Check();
    ASSERT_GE(lines.size(), 3u) << k.what;
    EXPECT_NE(std::find_first_of(lines.begin(), lines.end(), k.shown.begin(), k.shown.end()),
              lines.end())
        << k.what << ": " << ::testing::PrintToString(lines);
    EXPECT_EQ(lines[lines.size() - 2], M(747)) << k.what;
    EXPECT_TRUE(IsStatus(lines.back(), -1)) << k.what << ": " << lines.back();
    Say(k.unplant, k.unplanted);
  }
  const Lines ready = Check();
  ASSERT_GE(ready.size(), 4u);
  EXPECT_EQ(ready[0].rfind("M:Operation performed by user: ", 0), 0u) << ready[0];
  EXPECT_EQ(Lines(ready.end() - 3, ready.end()), (Lines{M(382), M(739), M(747) + " END"}))
      << ::testing::PrintToString(ready);
}

#endif  // ARBOCON_DIR

// The merge of the local tree into SRCTREE changes both trees for good: a
// server of its own, on the merge layout, on the virtual clock with timed
// synchronisation rounds.
class MergeJoinE2eTest : public SuiteFixture<MergeJoinE2eTest> {
 protected:
  static void SetUpTestSuite() {
    std::random_device random;
    for (int i = 0; i < 16; ++i) targetPassword_ += "0123456789abcdef"[random() % 16];
    suite_.Start(nullptr, [](Server& s) {
      OnSampleNetwork(s);
      s.settings.front() = "q7r.network = sample-merge";
      s.settings.push_back("q7r.network.SRCTREE.password = " + targetPassword_);
      s.settings.push_back("q7r.clock.virtual = 1");
      s.settings.push_back("q7r.sync.interval = 30");
    });
  }
  static inline std::string targetPassword_;
};

// Question 97 answered Yes: the preparation, the join and the completion;
// A, B and C then answer SRCTREE; 353 and one end.
TEST_F(MergeJoinE2eTest, MergeTreeYesJoinsTheTargetTree) {
  ToolClient& c = Admin();
  Immediate now = c.Call(GRAFTOR("MergeTree"),
                         "<GRAFTOR:targetTreeName>SRCTREE</GRAFTOR:targetTreeName>"
                         "<GRAFTOR:targetTreeUser>admin.TOrg</GRAFTOR:targetTreeUser>"
                         "<GRAFTOR:targetTreeUserPassword>" + targetPassword_ +
                             "</GRAFTOR:targetTreeUserPassword>");
  ASSERT_TRUE(now.hasCode) << now.body;
  EXPECT_EQ(now.code, 0);
  while (!c.ended()) {
    if (!c.CollectUntilQuestion()) break;
    if (!c.Answer(true)) break;
  }
  EXPECT_TRUE(c.ended()) << c.failure();
  const Lines lines = c.Take();
  ASSERT_GE(lines.size(), 3u);
  EXPECT_NE(std::find(lines.begin(), lines.end(), "Q:" + M(97).substr(2)), lines.end())
      << ::testing::PrintToString(lines);
  EXPECT_EQ(lines[lines.size() - 3], M(353)) << ::testing::PrintToString(lines);
  EXPECT_EQ(lines[lines.size() - 2], M(747));
  EXPECT_TRUE(IsStatus(lines.back(), -1)) << lines.back();
  EXPECT_EQ(std::count(lines.begin(), lines.end(), M(747)), 1);
  for (const char* server : {"local", "CN=B.O=Org", "CN=C.O=Org"}) {
    EXPECT_EQ(NetProbe(*server_, std::string("tree ") + server)
                  .rfind("tree SRCTREE agent SRCTREE (code ", 0),
              0u)
        << server;
  }
}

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

// A console line the server answers with code 0; the answer's line.
std::string Said(Server& server, const std::string& line, const std::string& answer) {
  const std::string said = server.Console(line, answer);
  EXPECT_NE(said.find(answer + "0"), std::string::npos) << line << ": " << said;
  return said;
}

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
  return "<GRAFTOR:targetTreeName>SRCTREE</GRAFTOR:targetTreeName>"
         "<GRAFTOR:targetTreeUser>admin.TOrg</GRAFTOR:targetTreeUser>"
         "<GRAFTOR:targetTreeUserPassword>" +
         targetPassword + "</GRAFTOR:targetTreeUserPassword><GRAFTOR:targetTreeContainer>" +
         container + "</GRAFTOR:targetTreeContainer>";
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
// left as they were. A plant the console cannot take away comes after the
// cases it would hide.
class GraftCheckE2eTest : public SuiteFixture<GraftCheckE2eTest> {
 protected:
  static constexpr const char* kTargetPassword = "e2e-graft-srctree-pw";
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
  const Lines ready = Check();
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
  for (const Case& k : cases) {
    for (const std::string& line : k.plant) Said(*server_, line, "(code ");
    const Lines lines = Check(k.container);
    ASSERT_GE(lines.size(), 3u) << k.what;
    EXPECT_TRUE(Shows(lines, k.shown)) << k.what << ": " << ::testing::PrintToString(lines);
    EXPECT_FALSE(Shows(lines, M(741))) << k.what;
    EXPECT_EQ(lines[lines.size() - 2], M(747)) << k.what;
    EXPECT_TRUE(IsStatus(lines.back(), -1)) << k.what << ": " << lines.back();
    if (!k.unplant.empty()) Said(*server_, k.unplant, "(code ");
    EXPECT_EQ(GraftState(*server_), before) << k.what;
  }
}

// The graft itself changes both trees for good: a server of its own.
// First the runs that leave them as they were (No; E's partition busy at
// the graft's request), then Yes.
class GraftTreeE2eTest : public SuiteFixture<GraftTreeE2eTest> {
 protected:
  static void SetUpTestSuite() {
    std::random_device random;
    for (int i = 0; i < 16; ++i) targetPassword_ += "0123456789abcdef"[random() % 16];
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
  static inline std::string targetPassword_;
};

TEST_F(GraftTreeE2eTest, NoAndABusyTargetChangeNothingThenYesGraftsTheTree) {
  const std::string before = GraftState(*server_);
  EXPECT_EQ(before.rfind("tree GTREE agent GTREE (code 0) | ", 0), 0u) << before;

  const Lines no = Graft(false);
  ASSERT_GE(no.size(), 3u);
  EXPECT_EQ(Lines(no.end() - 3, no.end() - 1), (Lines{"Q:" + M(463).substr(2), M(747)}))
      << ::testing::PrintToString(no);
  EXPECT_TRUE(IsStatus(no.back(), -1)) << no.back();
  EXPECT_EQ(GraftState(*server_), before);

  // Set while question 463 waits: the check's own requests are done.
  const Lines busy = Graft(true, [] { Said(*server_, "server E answer 89 -654 1", "(code "); });
  ASSERT_GE(busy.size(), 5u);
  EXPECT_EQ(Lines(busy.end() - 5, busy.end() - 1),
            (Lines{M(23, {Texts().at(530)}), M(352), M(68), M(747)}))
      << ::testing::PrintToString(busy);
  EXPECT_TRUE(IsStatus(busy.back(), -1)) << busy.back();
  EXPECT_EQ(GraftState(*server_), before);

  // Yes, E answering the graft's request once with -649: the request
  // again, of the same size, with twice the room for the reply; only E was
  // asked.
  const std::string rootStamp = StampOf(*server_, "G", kGraftRoot);
  const Lines yes = Graft(true, [] { Said(*server_, "server E answer 89 -649 1", "(code "); });
  ASSERT_GE(yes.size(), 3u);
  EXPECT_TRUE(Shows(yes, "Q:" + M(463).substr(2))) << ::testing::PrintToString(yes);
  EXPECT_EQ(Lines(yes.end() - 3, yes.end()), (Lines{M(464), M(742), M(747) + " END"}))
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
  EXPECT_EQ(NetProbe(*server_, "tree local").rfind("tree SRCTREE agent SRCTREE (code ", 0), 0u);
  EXPECT_EQ(StampOf(*server_, "G", kGrafted), rootStamp);
  EXPECT_NE(StampOf(*server_, "G", kGraftRoot).find("(code -601)"), std::string::npos);
  EXPECT_NE(StampOf(*server_, "E", kGrafted).find("(code 0)"), std::string::npos);
}

#endif  // ARBOCON_DIR

}  // namespace
}  // namespace e2e
