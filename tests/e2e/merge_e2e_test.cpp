// The merge tool over /SOAP against one running arbolithd on the sample
// network, as an administrator's client uses it: the immediate reply, then
// the run's messages collected with "envelix.poll" until the end, questions
// answered with "envelix.answer". Every test of the program shares the one
// server: the rename renames the tree back to its name.
#include <gtest/gtest.h>

#include <signal.h>

#include <algorithm>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "graftkit_lines.h"
#include "kept_stores.h"
#include "netprobe_client.h"
#include "suite_fixture.h"

namespace e2e {
namespace {

constexpr long kNotTheStarter = static_cast<int32_t>(0xEB4ED01E);

// The repair tool after the rounds of a rename or merge: the check of every
// replica ends with success and no error line, and the local repair
// (without questions) with success and a count of 0.
void ExpectTheChecksFindNothing(ToolClient& c) {
  auto errors = [](const Lines& lines) {
    return std::count_if(lines.begin(), lines.end(),
                         [](const std::string& l) { return l.rfind("M:ERROR", 0) == 0; });
  };
  const Immediate every = c.Call("kastrin.tulvane.mendrel.repairEveryReplica");
  ASSERT_EQ(every.code, 0) << every.body;
  ASSERT_TRUE(c.CollectUntilQuestion()) << c.failure();
  ASSERT_TRUE(c.Answer(true)) << c.failure();
  ASSERT_TRUE(c.CollectUntilEnd()) << c.failure();
  const Lines replicas = c.Take();
  EXPECT_EQ(errors(replicas), 0) << ::testing::PrintToString(replicas);
  ASSERT_GE(replicas.size(), 2u);
  EXPECT_EQ(replicas[replicas.size() - 2].rfind("S:0:", 0), 0u)
      << ::testing::PrintToString(replicas);

  const Immediate local = c.Call("kastrin.tulvane.mendrel.repairLocalDatabase",
                                 "<MENDREL:Xclude></MENDREL:Xclude>"
                                 "<MENDREL:SkipDisk></MENDREL:SkipDisk>");
  ASSERT_EQ(local.code, 0) << local.body;
  ASSERT_TRUE(c.CollectUntilEnd()) << c.failure();
  const Lines database = c.Take();
  EXPECT_EQ(errors(database), 0) << ::testing::PrintToString(database);
  EXPECT_NE(std::find(database.begin(), database.end(),
                      "M:Repair process completed, total errors found = 0"),
            database.end())
      << ::testing::PrintToString(database);
  ASSERT_GE(database.size(), 2u);
  EXPECT_EQ(database[database.size() - 2].rfind("S:0:", 0), 0u)
      << ::testing::PrintToString(database);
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
    EXPECT_TRUE(IsStatus(lines.back(), 0)) << lines.back();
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
  EXPECT_TRUE(IsStatus(declined.back(), kDeclined)) << declined.back();

  clients_.push_back(std::make_unique<ToolClient>(*server_, kUserName, kUserPassword));
  const Lines refused = Rename(*clients_.back(), "USER_NAME");
  ASSERT_EQ(refused.size(), 5u) << ::testing::PrintToString(refused);
  EXPECT_EQ(refused[0].rfind("M:Operation performed by user: ", 0), 0u) << refused[0];
  EXPECT_EQ(Lines(refused.begin() + 1, refused.end() - 1),
            (Lines{M(734), M(36, {"DS: ERR_NO_ACCESS"}), M(747)}));
  EXPECT_TRUE(IsStatus(refused.back(), -672)) << refused.back();
  EXPECT_EQ(Tree("local"), TreeIs(kTree));
}

// The agent holds a tree's name in 32 bytes: 17 "Ä" (34 bytes) are refused
// by the check and by the rename as too long (767), nothing renamed; a
// name with characters above U+FFFF, which UCS-2 cannot hold, is refused
// too (750), at 32 bytes and over; 16 "Ä" rename and rename back, and
// after a restart the server serves the tree and its administrator.
TEST_F(MergeE2eTest, ANameOverTheAgents32BytesIsRefusedAnd32BytesRenameAndBack) {
  std::string fits;
  for (int i = 0; i < 16; ++i) fits += "\xC3\x84";
  std::string smiles;
  for (int i = 0; i < 8; ++i) smiles += "\xF0\x9F\x98\x80";
  const struct {
    std::string name;
    std::string says;
  } refused[] = {
      {fits + "\xC3\x84", M(767, {"32"})},
      {smiles, M(750)},
      {smiles + "\xF0\x9F\x98\x80", M(750)},
  };
  for (const auto& k : refused) {
    // The check takes no Xclude: it asks nothing.
    for (const auto& [method, xclude] : {std::pair{GRAFTOR("PrepareForRenameTree"), ""},
                                         std::pair{GRAFTOR("RenameTree"), "<GRAFTOR:Xclude/>"}}) {
      ToolClient& c = Admin();
      const Immediate now = c.Call(method, "<GRAFTOR:newTreeName>" + k.name +
                                               "</GRAFTOR:newTreeName>" + xclude);
      ASSERT_TRUE(now.hasCode) << now.body;
      EXPECT_EQ(now.code, 0) << now.body;
      EXPECT_TRUE(c.CollectUntilEnd()) << c.failure();
      const Lines lines = c.Take();
      ExpectOneEnd(lines);
      EXPECT_NE(std::find(lines.begin(), lines.end(), k.says), lines.end())
          << method << ": " << ::testing::PrintToString(lines);
      EXPECT_FALSE(IsStatus(lines.back(), 0)) << method << ": " << lines.back();
      EXPECT_EQ(Tree("local"), TreeIs(kTree)) << method;
    }
  }
  for (const std::string& name : {fits, std::string(kTree)}) {
    const Lines lines = Rename(Admin(), name);
    ASSERT_GE(lines.size(), 3u);
    EXPECT_EQ(lines[lines.size() - 3], M(417)) << ::testing::PrintToString(lines);
    EXPECT_TRUE(IsStatus(lines.back(), 0)) << lines.back();
    EXPECT_EQ(Tree("local"), TreeIs(name));
  }
  ASSERT_EQ(server_->Stop(), 0) << server_->err();
  StartAgain(*server_);
  EXPECT_EQ(Tree("local"), TreeIs(kTree));
  for (int round = 0; round < 2; ++round) server_->Console("sync", "arbolithd: sync round (code ");
  ExpectTheChecksFindNothing(Admin());
  const Lines check = Rename(Admin(), "srctree");  // the administrator logs in: a check runs
  ASSERT_GE(check.size(), 3u);
  EXPECT_EQ(check[check.size() - 3], M(255)) << ::testing::PrintToString(check);
}

// Whether a run named the servers it has not told (768) with C among them.
bool NamesCAsNotTold(const Lines& lines) {
  const std::string head = M(768, {""});
  return std::any_of(lines.begin(), lines.end(), [&](const std::string& l) {
    return l.rfind(head, 0) == 0 && l.find("C.Org.", head.size()) != std::string::npos;
  });
}

// C off through three renames: the first owes C its name and says so (768);
// a second, cancelled while B holds the connection it makes before the
// change, ends unrenamed (746) and leaves that debt
// as it was, so C, on again, takes the first name; off again, C is owed the
// third rename's name and ends with it. Renamed back, both checks find
// nothing.
TEST_F(MergeE2eTest, AServerOffKeepsWhatItIsOwedAcrossACancelledRename) {
  Said(*server_, "server C off", "(code ");
  const Lines first = Rename(Admin(), "RENAMED1");
  ASSERT_GE(first.size(), 3u);
  EXPECT_TRUE(IsStatus(first.back(), 0)) << first.back();
  EXPECT_TRUE(NamesCAsNotTold(first)) << ::testing::PrintToString(first);

  ToolClient& c = Admin();
  const Immediate now = c.Call(GRAFTOR("RenameTree"),
                               "<GRAFTOR:newTreeName>RENAMED2</GRAFTOR:newTreeName>");
  ASSERT_EQ(now.code, 0) << now.body;
  ASSERT_TRUE(c.CollectUntilQuestion()) << c.failure();
  const std::string authenticate = std::to_string(0x10006);
  Said(*server_, "server B hold " + authenticate, "(code ");
  ASSERT_TRUE(c.Answer(true)) << c.failure();
  Said(*server_, "server B held " + authenticate + " 1", "(code ");
  const Immediate cancel = c.Call(GRAFTOR("cancelOperation"));
  EXPECT_EQ(cancel.code, 0) << cancel.body;
  Said(*server_, "server B release " + authenticate, "(code ");
  ASSERT_TRUE(c.CollectUntilEnd()) << c.failure();
  const Lines cancelled = c.Take();
  ASSERT_GE(cancelled.size(), 3u);
  EXPECT_EQ(Lines(cancelled.end() - 3, cancelled.end() - 1), (Lines{M(746), M(747)}))
      << ::testing::PrintToString(cancelled);
  EXPECT_EQ(Tree("local"), TreeIs("RENAMED1"));

  Said(*server_, "server C on", "(code ");
  server_->Console("sync", "arbolithd: sync round (code ");
  EXPECT_EQ(Tree("CN=C.O=Org"), TreeIs("RENAMED1"));

  Said(*server_, "server C off", "(code ");
  const Lines third = Rename(Admin(), "RENAMED3");
  ASSERT_GE(third.size(), 3u);
  EXPECT_TRUE(IsStatus(third.back(), 0)) << third.back();
  Said(*server_, "server C on", "(code ");
  server_->Console("sync", "arbolithd: sync round (code ");
  for (const char* server : {"local", "CN=B.O=Org", "CN=C.O=Org"}) {
    EXPECT_EQ(Tree(server), TreeIs("RENAMED3")) << server;
  }
  const Lines back = Rename(Admin(), kTree);
  ASSERT_GE(back.size(), 3u);
  EXPECT_TRUE(IsStatus(back.back(), 0)) << back.back();
  EXPECT_FALSE(NamesCAsNotTold(back)) << ::testing::PrintToString(back);
  for (int round = 0; round < 2; ++round) server_->Console("sync", "arbolithd: sync round (code ");
  ExpectTheChecksFindNothing(Admin());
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
  EXPECT_TRUE(IsStatus(lines.back(), kDeclined)) << lines.back();
  EXPECT_EQ(Tree("local"), TreeIs(kTree));
}

// Each password element of the tool's requests, in a run of its own: the
// immediate answer and every polled reply hold neither the password nor
// its element.
TEST_F(MergeE2eTest, NoAnswerOrReplyHoldsAPassword) {
  struct Case {
    const char* method;
    std::string password;
    std::string items;  // with @ where the password goes
  } cases[] = {
      {GRAFTOR("PrepareForRenameTree"), server_->password,
       "<GRAFTOR:user>admin.org</GRAFTOR:user><GRAFTOR:userPassword>@</GRAFTOR:userPassword>"
       "<GRAFTOR:newTreeName>NEWTREE</GRAFTOR:newTreeName>"},
      {GRAFTOR("PrepareForMergeTree"), server_->password,
       "<GRAFTOR:sourceTreeUser>admin.org</GRAFTOR:sourceTreeUser>"
       "<GRAFTOR:sourceTreeUserPassword>@</GRAFTOR:sourceTreeUserPassword>" +
           TargetTreeItems("e2e-other-pw")},
      {GRAFTOR("PrepareForMergeTree"), "e2e-target-pw-3f9a", TargetTreeItems("@")},
  };
  for (const Case& k : cases) {
    ToolClient& c = Admin();
    const Immediate now = c.Call(k.method, WithSecret(k.items, k.password));
    ASSERT_TRUE(now.hasCode) << now.body;
    EXPECT_EQ(now.code, 0) << now.body;
    EXPECT_TRUE(c.CollectUntilEnd()) << c.failure();
    ExpectOneEnd(c.Take());
    ExpectNoSecretIn(now, c, k.password, "Password", k.method);
  }
  EXPECT_EQ(Tree("local"), TreeIs(kTree));
}

// Names a client may send, taken as text: each is refused with the check's
// own message, or found ready (markup is a name like another); the run ends
// once, and the tree keeps its name.
TEST_F(MergeE2eTest, HostileTreeNamesAreRefusedWithTheirMessage) {
  // A name too long ends -1 as every refused check does (767 alike).
  const std::string tooLong = "S:-1:";
  struct Case {
    std::string name;  // as it stands in the request
    std::vector<std::string> end;  // the last lines but the final status
    std::string status;            // the final status line's start
  } cases[] = {
      {"A.B", {M(105), M(747)}, "S:-1:"},
      {"O=Org.T=X", {M(105), M(747)}, "S:-1:"},
      {"A\\B", {M(105), M(747)}, "S:-1:"},
      {"", {M(65), M(747)}, "S:-1:"},
      {std::string(33, 'N'), {M(66, {"32"}), M(747)}, tooLong},
      {"&lt;b&gt;&amp;&quot;x&apos;", {M(737), M(747) + " END"}, ""},
      {"<x>IN</x>", {}, ""},
  };
  for (const Case& k : cases) {
    ToolClient& c = Admin();
    const Immediate now = c.Call(GRAFTOR("PrepareForRenameTree"),
                                 "<GRAFTOR:newTreeName>" + k.name + "</GRAFTOR:newTreeName>");
    EXPECT_EQ(now.status, 200) << k.name << ": " << now.body;
    if (!now.hasCode || now.code != 0) continue;  // refused before a run
    EXPECT_TRUE(c.CollectUntilEnd()) << k.name << ": " << c.failure();
    const Lines lines = c.Take();
    ExpectOneEnd(lines);
    const size_t tail = k.end.size() + (k.status.empty() ? 0 : 1);
    ASSERT_GE(lines.size(), tail) << k.name;
    EXPECT_EQ(Lines(lines.end() - tail, lines.end() - (k.status.empty() ? 0 : 1)), k.end)
        << k.name << ": " << ::testing::PrintToString(lines);
    if (!k.status.empty()) EXPECT_EQ(lines.back().rfind(k.status, 0), 0u) << lines.back();
  }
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

// SRCTREE's servers all off (F is off in the sample, E switched off): the
// schema import from that tree and the merge check against it cannot reach
// it, and each ends -625, not the code of a tree that does not exist.
TEST_F(MergeE2eTest, AnotherTreeWhoseServersAreAllOffIsUnreachable) {
  constexpr long kUnreachable = -625;  // the directory's code for a server not reached
  struct On {
    ~On() { Said(*server_, "server E on", "(code "); }
  } on;
  Said(*server_, "server F off", "(code ");
  Said(*server_, "server E off", "(code ");
  const struct Case {
    const char* method;
    std::string params;
  } cases[] = {
      {"kastrin.tulvane.orthane.importRemoteSchema",
       "<ORTHANE:TargetTreeName>SRCTREE</ORTHANE:TargetTreeName>"},
      {GRAFTOR("PrepareForMergeTree"), TargetTreeItems("e2e-target-pw-3f9a")},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.method);
    ToolClient& c = Admin();
    const Immediate now = c.Call(k.method, k.params);
    EXPECT_EQ(now.status, 200) << now.body;
    EXPECT_TRUE(!now.hasCode || now.code == 0) << now.body;
    ASSERT_TRUE(c.CollectUntilEnd()) << c.failure();
    const Lines lines = c.Take();
    const auto statuses = [&](const std::function<bool(const std::string&)>& which) {
      return std::count_if(lines.begin(), lines.end(), which);
    };
    EXPECT_EQ(statuses([](const std::string& l) { return l.rfind("S:", 0) == 0; }), 1)
        << ::testing::PrintToString(lines);
    EXPECT_EQ(statuses([](const std::string& l) { return IsStatus(l, kUnreachable); }), 1)
        << ::testing::PrintToString(lines);
  }
}

#ifdef ARBOCON_DIR
// The merge check (PrepareForMergeTree) against one server on the merge
// layout, on the virtual clock with timed synchronisation rounds: each
// blocker planted through the console, refused with its message and one
// end, every store of both trees as it was kept before the run, and taken
// away again; without one the trees are ready. The tree T1 ("SRCTREE", E
// alone) is the target.
class MergeLayoutE2eTest : public SuiteFixture<MergeLayoutE2eTest> {
 protected:
  static constexpr const char* kTargetPassword = "e2e-srctree-pw";
  // The target tree's name, user and password, then `more`.
  static std::string TargetItems(const std::string& more = "") {
    return TargetTreeItems(kTargetPassword) + more;
  }
  static void SetUpTestSuite() {
    suite_.Start(nullptr, [](Server& s) {
      s.console = true;
      s.settings = {"q7r.network = sample-merge",
                    std::string("q7r.network.SRCTREE.password = ") + kTargetPassword,
                    std::string("q7r.server.libdir = ") + E2E_BUILD_DIR + "/lib:" + ARBOCON_DIR,
                    "q7r.clock.virtual = 1", "q7r.sync.interval = 30"};
    });
  }
  // The servers of both trees: T0's A, B and C, T1's E.
  static inline const std::vector<std::string> kStores = {"A", "B", "C", "E"};

  // A check run to its end: the immediate code 0, one end mark, one end.
  Lines Check() {
    ToolClient& c = Admin();
    Immediate now = c.Call(GRAFTOR("PrepareForMergeTree"), TargetItems());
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
  // Each blocker is planted and spread before the stores are kept, and
  // compared before it is taken away. A server switched off keeps its
  // store from before the switch (its tree-mates mark it down) until it is
  // on again, before a round reaches it.
  struct Case {
    const char* what;
    std::string plant, planted, unplant, unplanted;
    std::vector<std::string> shown;  // the refusal's line: one of these
    std::string off;                 // the server the blocker switches off
  } cases[] = {
      {"A 2 s ahead of T1", "server E clock -2", "(code ", "server E clock 0", "(code ",
       {M(10, {"2"}), M(10, {"3"})}, ""},
      {"T1 302 s ahead", "server E clock 302", "(code ", "server E clock 0", "(code ",
       {M(34, {"302"}), M(34, {"301"})}, ""},
      {"B off", "server B off", "(code ", "server B on", "(code ",
       {M(21, {"B.Org.TULVANE_TREE"})}, "B"},
      {"encrypted replication on T0's root", encrypt + "1", encrypted, encrypt + "0", encrypted,
       {M(763) + ": 1"}, ""},
      {"a root child named as T1's", "plant A " + root + " O=TOrg Organization", planted,
       unplant("O=TOrg"), unplanted("O=TOrg"), {M(75, {"TOrg"})}, ""},
      {"a root child stamped as T1's", "plant A " + root + " O=Twin Organization " + stamp,
       planted, unplant("O=Twin"), unplanted("O=Twin"), {M(78, {"O=Twin", "TOrg"})}, ""},
      // One class definition of T1 differs: "Locality" may hold "Device".
      {"one schema definition different", "contain E Device Locality on",
       "contain E Device in Locality on (code ", "contain E Device Locality off",
       "contain E Device in Locality off (code ", {M(247)}, ""},
  };
  // A round's code: -625 while a server is off.
  auto sync = [] { server_->Console("sync", "arbolithd: sync round (code "); };
  sync();
  for (const Case& k : cases) {
    std::vector<std::string> stores;
    for (const std::string& host : kStores)
      if (host != k.off) stores.push_back(host);
    if (!k.off.empty()) KeepStores(*server_, {k.off});
    Said(*server_, k.plant, k.planted);
    sync();
    KeepStores(*server_, stores);
    const Lines lines = Check();
    ASSERT_GE(lines.size(), 3u) << k.what;
    EXPECT_NE(std::find_first_of(lines.begin(), lines.end(), k.shown.begin(), k.shown.end()),
              lines.end())
        << k.what << ": " << ::testing::PrintToString(lines);
    EXPECT_EQ(lines[lines.size() - 2], M(747)) << k.what;
    EXPECT_TRUE(IsStatus(lines.back(), -1)) << k.what << ": " << lines.back();
    EXPECT_EQ(ChangedStores(*server_, stores), "") << k.what;
    Said(*server_, k.unplant, k.unplanted);
    if (!k.off.empty()) EXPECT_EQ(ChangedStores(*server_, {k.off}), "") << k.what;
    sync();
  }
  KeepStores(*server_, kStores);
  const Lines ready = Check();
  EXPECT_EQ(ChangedStores(*server_, kStores), "");
  ASSERT_GE(ready.size(), 4u);
  EXPECT_EQ(ready[0].rfind("M:Operation performed by user: ", 0), 0u) << ready[0];
  EXPECT_EQ(Lines(ready.end() - 3, ready.end()), (Lines{M(382), M(739), M(747) + " END"}))
      << ::testing::PrintToString(ready);
}

// The merge and its check as an ordinary user of the local tree, unasked:
// his source login refused for want of rights (-672) and one end, every
// store of both trees as it was.
TEST_F(MergeLayoutE2eTest, AnOrdinaryUserIsRefusedAndNothingChanges) {
  server_->Console("sync", "arbolithd: sync round (code ");
  KeepStores(*server_, kStores);
  // The check takes no Xclude: it asks nothing.
  for (const auto& [method, xclude] : {std::pair{GRAFTOR("PrepareForMergeTree"), ""},
                                       std::pair{GRAFTOR("MergeTree"), "<GRAFTOR:Xclude/>"}}) {
    clients_.push_back(std::make_unique<ToolClient>(*server_, kUserName, kUserPassword));
    ToolClient& c = *clients_.back();
    const Immediate now = c.Call(method, TargetItems(xclude));
    ASSERT_TRUE(now.hasCode) << now.body;
    EXPECT_EQ(now.code, 0) << now.body;
    EXPECT_TRUE(c.CollectUntilEnd()) << c.failure();
    const Lines lines = c.Take();
    ExpectOneEnd(lines);
    ASSERT_GE(lines.size(), 2u) << method;
    EXPECT_NE(std::find(lines.begin(), lines.end(), "M:(Error: -672)"), lines.end())
        << method << ": " << ::testing::PrintToString(lines);
    EXPECT_FALSE(IsStatus(lines.back(), 0)) << method << ": " << lines.back();
  }
  EXPECT_EQ(ChangedStores(*server_, kStores), "");
}

#endif  // ARBOCON_DIR

// The merge layout on a server of the suite's own (a merge changes both
// trees for good), on the virtual clock with timed synchronisation rounds:
// T0 on A, B and C (A the local server), T1 ("SRCTREE") on E alone, whose
// administrator's password is drawn at the suite's start. `extra` adds
// settings.
template <typename Suite>
class MergeServerE2e : public SuiteFixture<Suite> {
 protected:
  static void StartServer(const std::vector<std::string>& extra = {}) {
    targetPassword_ = DrawnPassword();
    SuiteFixture<Suite>::suite_.Start(nullptr, [&extra](Server& s) {
      OnSampleNetwork(s);
      s.settings.front() = "q7r.network = sample-merge";
      s.settings.push_back("q7r.network.SRCTREE.password = " + targetPassword_);
      s.settings.push_back("q7r.clock.virtual = 1");
      s.settings.push_back("q7r.sync.interval = 30");
      s.settings.insert(s.settings.end(), extra.begin(), extra.end());
#ifdef ARBOCON_DIR
      for (std::string& setting : s.settings)
        if (setting.rfind("q7r.server.libdir", 0) == 0) setting += std::string(":") + ARBOCON_DIR;
#endif
    });
  }
  static Immediate StartMerge(ToolClient& c) {
    return c.Call(GRAFTOR("MergeTree"), TargetTreeItems(targetPassword_));
  }
  // A merge started with its immediate code 0 and every question answered
  // Yes, collected to its end.
  static Lines MergeAnsweringYes(ToolClient& c) {
    const Immediate now = StartMerge(c);
    EXPECT_TRUE(now.hasCode) << now.body;
    EXPECT_EQ(now.code, 0);
    while (!c.ended()) {
      if (!c.CollectUntilQuestion()) break;
      if (!c.Answer(true)) break;
    }
    EXPECT_TRUE(c.ended()) << c.failure();
    return c.Take();
  }
  static void Sync() {
    SuiteFixture<Suite>::server_->Console("sync", "arbolithd: sync round (code ");
  }
  // A merge answered Yes, run past the join until B holds the announcement
  // of its new name (verb 70).
  static void MergeUntilBHoldsItsNewName(ToolClient& c) {
    Server& server = *SuiteFixture<Suite>::server_;
    Sync();
    const Immediate now = StartMerge(c);
    ASSERT_TRUE(now.hasCode) << now.body;
    ASSERT_EQ(now.code, 0);
    ASSERT_TRUE(c.CollectUntilQuestion()) << c.failure();
    Said(server, "server B hold 70", "(code ");
    ASSERT_TRUE(c.Answer(true)) << c.failure();
    Said(server, "server B held 70 1", "(code ");
  }
  // After three rounds A, B and C answer SRCTREE, and both checks of the
  // repair tool find nothing.
  static void ExpectTheRoundsCompleteTheMerge(ToolClient& c) {
    for (int round = 0; round < 3; ++round) Sync();
    for (const char* server : {"local", "CN=B.O=Org", "CN=C.O=Org"}) {
      EXPECT_EQ(NetProbe(*SuiteFixture<Suite>::server_, std::string("tree ") + server),
                "tree SRCTREE agent SRCTREE (code 0)")
          << server;
    }
    ExpectTheChecksFindNothing(c);
  }
  // What the server and A's agent answer for A's tree: "tree NAME agent NAME (code 0)".
  static std::string LocalTree() { return NetProbe(*SuiteFixture<Suite>::server_, "tree local"); }

  // A merge run up to question 97 with E holding its requests of verb 89
  // from the Yes on, until E holds the reference request.
  void MergeUntilTheReferenceIsHeld(ToolClient& c) {
    Sync();
    const Immediate now = StartMerge(c);
    ASSERT_TRUE(now.hasCode) << now.body;
    ASSERT_EQ(now.code, 0);
    ASSERT_TRUE(c.CollectUntilQuestion()) << c.failure();
    ASSERT_NE(c.Take().back().find(M(97).substr(2)), std::string::npos);
    Said(*SuiteFixture<Suite>::server_, "server E hold 89", "(code ");
    ASSERT_TRUE(c.Answer(true)) << c.failure();
    Said(*SuiteFixture<Suite>::server_, "server E held 89 1", "(code ");
  }

  // Both trees still separate and able to merge: the check answers them
  // ready (739), and the merge then ends with 353, A serving SRCTREE.
  void ExpectTheTreesMergeAgain() {
    EXPECT_EQ(LocalTree(), "tree " + std::string(kTree) + " agent " + kTree + " (code 0)");
    ToolClient& check = this->Admin();
    Immediate now = check.Call(GRAFTOR("PrepareForMergeTree"), TargetTreeItems(targetPassword_));
    ASSERT_TRUE(now.hasCode) << now.body;
    EXPECT_EQ(now.code, 0);
    EXPECT_TRUE(check.CollectUntilEnd()) << check.failure();
    const Lines ready = check.Take();
    ASSERT_GE(ready.size(), 3u);
    EXPECT_EQ(Lines(ready.end() - 3, ready.end()), (Lines{M(382), M(739), M(747) + " END"}))
        << ::testing::PrintToString(ready);
    const Lines merged = MergeAnsweringYes(this->Admin());
    ASSERT_GE(merged.size(), 3u);
    EXPECT_EQ(merged[merged.size() - 3], M(353)) << ::testing::PrintToString(merged);
    ExpectOneEnd(merged);
    EXPECT_EQ(LocalTree().rfind("tree SRCTREE agent SRCTREE (code ", 0), 0u) << LocalTree();
  }

  static inline std::string targetPassword_;
};

// The merge of the local tree into SRCTREE: a run cancelled at question 97
// comes first, in the same test: it must leave the trees as they were for
// the Yes.
class MergeJoinE2eTest : public MergeServerE2e<MergeJoinE2eTest> {
 protected:
  static void SetUpTestSuite() { StartServer(); }
  // The netprobe's answer for the ring of ROOT on SERVER about MEMBER.
  static std::string ReplicaOf(const std::string& server, const std::string& root,
                               const std::string& member) {
    return NetProbe(*server_, "replica " + server + " " + root + " " + member);
  }
  // A user's login on a server, as the probe reports it.
  static std::string LoginOn(const std::string& server, const std::string& user,
                             const std::string& password) {
    const std::string mark = "netprobe: login (code ";
    const std::string said =
        server_->Console("netprobe login " + server + " " + user + " " + password, mark);
    const size_t at = said.find(mark);
    return at == std::string::npos ? "no answer" : said.substr(at);
  }
  // T1's administrator's login on a server.
  static std::string TargetLogin(const std::string& server) {
    return LoginOn(server, "CN=admin.O=TOrg", targetPassword_);
  }
  // The source tree's administrator's login on a server.
  static std::string SourceLogin(const std::string& server) {
    return LoginOn(server, "CN=admin.O=Org", server_->password);
  }
  static inline const std::vector<std::string> kStores = {"A", "B", "C", "E"};
};

// While question 97 waits another connection's cancel is refused; the
// starting connection's ends the question as No (68), every store as it
// was. Then Yes: the preparation, the join and the completion; A, B and C
// answer SRCTREE; 353 and one end. "O=Org" was split off with A its
// master, B and C no longer hold the root; T1's root master E holds a
// reference of "O=Org" and A's object with its key; A's replica of T1's
// root is on after the rounds, and T1's administrator logs in on A.
TEST_F(MergeJoinE2eTest, ACancelAtQuestion97ChangesNothingThenYesJoinsTheTargetTree) {
  const std::string question = "Q:" + M(97).substr(2);
  server_->Console("sync", "arbolithd: sync round (code ");
  KeepStores(*server_, kStores);
  ToolClient& cancelled = Admin();
  Immediate now = StartMerge(cancelled);
  ASSERT_TRUE(now.hasCode) << now.body;
  EXPECT_EQ(now.code, 0);
  ASSERT_TRUE(cancelled.CollectUntilQuestion()) << cancelled.failure();
  now = Admin().Call(GRAFTOR("cancelOperation"));
  ASSERT_TRUE(now.hasCode) << now.body;
  EXPECT_EQ(now.code, kNotTheStarter);
  now = cancelled.Call(GRAFTOR("cancelOperation"));
  ASSERT_TRUE(now.hasCode) << now.body;
  EXPECT_EQ(now.code, 0);
  EXPECT_TRUE(cancelled.CollectUntilEnd()) << cancelled.failure();
  const Lines no = cancelled.Take();
  ASSERT_GE(no.size(), 4u);
  EXPECT_NE(std::find(no.begin(), no.end(), question), no.end()) << ::testing::PrintToString(no);
  EXPECT_EQ(Lines(no.end() - 3, no.end() - 1), (Lines{M(68), M(747)}))
      << ::testing::PrintToString(no);
  EXPECT_TRUE(IsStatus(no.back(), -1)) << no.back();
  ExpectOneEnd(no);
  EXPECT_EQ(ChangedStores(*server_, kStores), "");

  const Lines lines = MergeAnsweringYes(Admin());
  ASSERT_GE(lines.size(), 3u);
  EXPECT_NE(std::find(lines.begin(), lines.end(), question), lines.end())
      << ::testing::PrintToString(lines);
  EXPECT_EQ(lines[lines.size() - 3], M(353)) << ::testing::PrintToString(lines);
  EXPECT_EQ(lines[lines.size() - 2], M(747));
  EXPECT_TRUE(IsStatus(lines.back(), 0)) << lines.back();
  ExpectOneEnd(lines);
  // Every server answers the target tree's name, and the source tree's
  // administrator still logs in on each, C too, which holds no name of the
  // tree now.
  for (const char* server : {"local", "CN=B.O=Org", "CN=C.O=Org"}) {
    EXPECT_EQ(NetProbe(*server_, std::string("tree ") + server),
              "tree SRCTREE agent SRCTREE (code 0)")
        << server;
    EXPECT_EQ(SourceLogin(server), "netprobe: login (code 0)") << server;
  }
  // The rounds fill A's new replica of T1's root and carry the join.
  for (int round = 0; round < 3; ++round)
    server_->Console("sync", "arbolithd: sync round (code ");
  struct Held {
    const char* server;
    const char* root;
    const char* member;
    const char* answer;
  } held[] = {
      {"local", "-", "CN=E.O=TOrg", "replica type 0 state 0 (code 0)"},
      {"local", "-", "CN=A.O=Org", "replica type 1 state 0 (code 0)"},
      {"local", "-", "CN=B.O=Org", "replica none (code 0)"},
      {"local", "-", "CN=C.O=Org", "replica none (code 0)"},
      {"local", "O=Org", "CN=A.O=Org", "replica type 0 state 0 (code 0)"},
  };
  for (const Held& h : held) {
    EXPECT_EQ(ReplicaOf(h.server, h.root, h.member), h.answer)
        << h.member << " in " << h.root << "'s ring on " << h.server;
  }
  // E, read as T1's administrator, holds the reference of "O=Org".
  const std::string mark = "netprobe: replica ";
  const std::string reference = server_->Console(
      "netprobe replica CN=E.O=TOrg O=Org CN=E.O=TOrg CN=admin.O=TOrg " + targetPassword_, mark);
  EXPECT_NE(reference.find(mark + "type 3 state 0 (code 0)"), std::string::npos) << reference;
  const std::string objectOfA =
      server_->Console("stamp E CN=A.O=Org.T=SRCTREE", "arbolithd: stamp E CN=A.O=Org");
  EXPECT_NE(objectOfA.find("(code 0)"), std::string::npos) << objectOfA;
#ifdef ARBOCON_DIR
  // A's object on E carries its key.
  const std::string e = "CN=E.O=TOrg.T=SRCTREE", key = "arbocon: values " + e + " code ";
  const std::string keys = server_->Console(
      "arbocon quiet values " + e + " CN=A.O=Org.T=SRCTREE \"Public Key\"", key);
  EXPECT_NE(keys.find(key + "0 count 1"), std::string::npos) << keys;
#endif
  // B and C hold no replica of T1's root: they check the logins of either
  // tree's users with the key they borrow from a holder of the root, since
  // the tree they serve changed (not only after a restart).
  for (const char* server : {"local", "CN=B.O=Org", "CN=C.O=Org"}) {
    EXPECT_EQ(TargetLogin(server), "netprobe: login (code 0)") << server;
    EXPECT_EQ(SourceLogin(server), "netprobe: login (code 0)") << server;
  }
  ExpectTheChecksFindNothing(Admin());
}

// A cancel while E makes the reference of the join: E makes it all the
// same, the join is not called and the run ends unmerged (68); the tool
// takes the reference back, so the trees stay separate and merge again at
// once.
class MergeCancelE2eTest : public MergeServerE2e<MergeCancelE2eTest> {
 protected:
  static void SetUpTestSuite() { StartServer(); }
};

TEST_F(MergeCancelE2eTest, ACancelWhileTheTargetMakesItsReferenceLeavesTheTreesSeparate) {
  ToolClient& c = Admin();
  ASSERT_NO_FATAL_FAILURE(MergeUntilTheReferenceIsHeld(c));
  const Immediate now = c.Call(GRAFTOR("cancelOperation"));
  ASSERT_TRUE(now.hasCode) << now.body;
  EXPECT_EQ(now.code, 0);
  Said(*server_, "server E release 89", "(code ");
  EXPECT_TRUE(c.CollectUntilEnd()) << c.failure();
  const Lines lines = c.Take();
  ASSERT_GE(lines.size(), 3u);
  EXPECT_EQ(Lines(lines.end() - 3, lines.end() - 1), (Lines{M(68), M(747)}))
      << ::testing::PrintToString(lines);
  EXPECT_EQ(std::count(lines.begin(), lines.end(), M(353)), 0);
  ExpectOneEnd(lines);
  ExpectTheTreesMergeAgain();
}

// A round while E holds the join's claim, with C off: the record of what
// the merge owes the old tree's servers is kept through it, the run ends
// merged (353, status 0) naming C as not told (768), and once C is on the
// rounds give it the new name; both checks find nothing.
class MergeRoundDuringTheJoinE2eTest : public MergeServerE2e<MergeRoundDuringTheJoinE2eTest> {
 protected:
  static void SetUpTestSuite() { StartServer(); }
};

TEST_F(MergeRoundDuringTheJoinE2eTest, TheMergeStillOwesTheServerThatWasOff) {
  ToolClient& c = Admin();
  ASSERT_NO_FATAL_FAILURE(MergeUntilTheReferenceIsHeld(c));
  // E holds on: the join's claim, which follows the reference at once, waits.
  Said(*server_, "server E next 89", "server E next 89 (code ");
  Said(*server_, "server E held 89 1", "server E held 89 1 (code ");
  Said(*server_, "server C off", "(code ");
  Sync();
  Said(*server_, "server E release 89", "server E release 89 (code ");
  ASSERT_TRUE(c.CollectUntilEnd()) << c.failure();
  const Lines lines = c.Take();
  ASSERT_GE(lines.size(), 3u);
  EXPECT_EQ(lines[lines.size() - 3], M(353)) << ::testing::PrintToString(lines);
  EXPECT_TRUE(IsStatus(lines.back(), 0)) << lines.back();
  ExpectOneEnd(lines);
  EXPECT_TRUE(NamesCAsNotTold(lines)) << ::testing::PrintToString(lines);
  Said(*server_, "server C on", "(code ");
  ExpectTheRoundsCompleteTheMerge(Admin());
}

// The server killed while E holds the reference request: E never made it.
class MergeKilledAtTheRequestE2eTest : public MergeServerE2e<MergeKilledAtTheRequestE2eTest> {
 protected:
  static void SetUpTestSuite() { StartServer(); }
};

TEST_F(MergeKilledAtTheRequestE2eTest, TheTreesMergeAfterTheRestart) {
  ASSERT_NO_FATAL_FAILURE(MergeUntilTheReferenceIsHeld(Admin()));
  EXPECT_EQ(server_->Kill(), 128 + SIGKILL);
  ASSERT_NO_FATAL_FAILURE(StartAgain(*server_));
  ExpectTheTreesMergeAgain();
}

// The server ended as a crash ends it right after E answered the reference
// request, before A's join: E's pending join, taken up again when E opens,
// is ended by E within its time limit, and the trees merge.
class MergeKilledAfterTheAnswerE2eTest
    : public MergeServerE2e<MergeKilledAfterTheAnswerE2eTest> {
 protected:
  static constexpr const char* kCrashPoint = "q7r.test.crashpoint = join";
  static void SetUpTestSuite() { StartServer({kCrashPoint}); }
};

TEST_F(MergeKilledAfterTheAnswerE2eTest, TheTreesMergeAfterTheRestart) {
  Sync();
  ASSERT_NO_FATAL_FAILURE(YesUntilTheCrashThenStartAgain(
      *server_, Admin(), GRAFTOR("MergeTree"), TargetTreeItems(targetPassword_), kCrashPoint));
  ExpectTheTreesMergeAgain();
}

// The merge as docs/methods.md shows it, on a fresh server of the merge
// layout whose settings name only the other tree's password: no interval
// and no console round, the servers' own rounds carry the preparation and
// the completion. Yes at the question, and the run ends with 353, A
// serving SRCTREE.
class MergeAsDocumentedE2eTest : public SuiteFixture<MergeAsDocumentedE2eTest> {
 protected:
  static void SetUpTestSuite() {
    targetPassword_ = DrawnPassword();
    suite_.Start(nullptr, [](Server& s) {
      s.timedRounds = true;
      s.settings = {"q7r.network = sample-merge",
                    "q7r.network.SRCTREE.password = " + targetPassword_};
    });
  }
  static inline std::string targetPassword_;
};

TEST_F(MergeAsDocumentedE2eTest, TheMergeCompletesOnTheServersOwnRounds) {
  ToolClient& c = Admin();
  const Immediate now = c.Call(GRAFTOR("MergeTree"), TargetTreeItems(targetPassword_));
  ASSERT_TRUE(now.hasCode) << now.body;
  EXPECT_EQ(now.code, 0);
  while (!c.ended()) {
    if (!c.CollectUntilQuestion()) break;
    if (!c.Answer(true)) break;
  }
  ASSERT_TRUE(c.ended()) << c.failure();
  const Lines lines = c.Take();
  ASSERT_GE(lines.size(), 3u);
  EXPECT_EQ(lines[lines.size() - 3], M(353)) << ::testing::PrintToString(lines);
  EXPECT_TRUE(IsStatus(lines.back(), 0)) << lines.back();
  ExpectOneEnd(lines);
}

// The server killed while B holds the announcement of the new name, after
// the join: what A's store keeps tells the servers not told at the rounds
// after the restart, and every server of the tree answers SRCTREE.
class MergeKilledAtAnAnnouncementE2eTest
    : public MergeServerE2e<MergeKilledAtAnAnnouncementE2eTest> {
 protected:
  static void SetUpTestSuite() { StartServer(); }
};

TEST_F(MergeKilledAtAnAnnouncementE2eTest, TheRoundsTellTheServersLeftAfterTheRestart) {
  ASSERT_NO_FATAL_FAILURE(MergeUntilBHoldsItsNewName(Admin()));
  EXPECT_EQ(server_->Kill(), 128 + SIGKILL);
  ASSERT_NO_FATAL_FAILURE(StartAgain(*server_));
  ExpectTheRoundsCompleteTheMerge(Admin());
}

// The issue an operator met: a cancel while B holds its new name (verb
// 70) comes too late. The merge still tells every server, ends merged with
// status 0 and says once that the cancel came too late (765).
class MergeCancelledAtAnAnnouncementE2eTest
    : public MergeServerE2e<MergeCancelledAtAnAnnouncementE2eTest> {
 protected:
  static void SetUpTestSuite() { StartServer(); }
};

TEST_F(MergeCancelledAtAnAnnouncementE2eTest, EveryServerLearnsTheNameAndTheMergeSucceeds) {
  ToolClient& c = Admin();
  ASSERT_NO_FATAL_FAILURE(MergeUntilBHoldsItsNewName(c));
  const Immediate cancel = c.Call(GRAFTOR("cancelOperation"));
  ASSERT_TRUE(cancel.hasCode) << cancel.body;
  EXPECT_EQ(cancel.code, 0);
  Said(*server_, "server B release 70", "(code ");
  ASSERT_TRUE(c.CollectUntilEnd()) << c.failure();
  const Lines lines = c.Take();
  ASSERT_GE(lines.size(), 3u);
  EXPECT_EQ(std::count(lines.begin(), lines.end(), M(765)), 1) << ::testing::PrintToString(lines);
  EXPECT_EQ(lines[lines.size() - 3], M(353)) << ::testing::PrintToString(lines);
  EXPECT_TRUE(IsStatus(lines.back(), 0)) << lines.back();
  ExpectOneEnd(lines);
  // A new login: the tree's name changed under the merge's own session.
  ExpectTheRoundsCompleteTheMerge(Admin());
}

}  // namespace
}  // namespace e2e
