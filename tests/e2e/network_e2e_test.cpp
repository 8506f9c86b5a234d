// The sample network in a running arbolithd ("q7r.network = sample"),
// steered through its console: a server switched off answers nothing, a
// synchronisation round carries a change of the local server to its
// partners, or reports the one that is off, each server reports and answers
// as its knobs say, faults planted in B's and C's stores show at once, and
// encrypted replication is configured on a partition root. One server per
// suite; each test puts the servers back on first. The console's test module (arbocon) does
// the directory client's calls inside the server.
#include <gtest/gtest.h>

#include <fstream>
#include <memory>
#include <string>

#include "arbolithd_child.h"
#include "server.h"

namespace e2e {
namespace {

namespace fs = std::filesystem;

// Full names: the console's test module reaches servers by them.
const std::string kB = "CN=B.O=Org.T=TULVANE_TREE", kC = "CN=C.O=Org.T=TULVANE_TREE";
const std::string kE = "CN=E.O=TOrg.T=SRCTREE";

class NetworkE2e : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    dir_ = new TempDir;
    const fs::path config = dir_->path() / "arbolithd.conf";
    std::ofstream(config) << "q7r.server.vardir = " << (dir_->path() / "var").string()
                          << "\nq7r.server.libdir = " << E2E_BUILD_DIR << "/lib:" << ARBOCON_DIR
                          << "\nq7r.http.port = 0\nq7r.https.port = 0\nq7r.network = sample\n";
    child_ = new tvtest::ConsoleChild(dir_->path(), config, {});
    int http = 0, https = 0;
    ready_ = child_->waitServing(&http, &https) && child_->waitFor("arbolithd: console:");
  }
  static void TearDownTestSuite() {
    EXPECT_EQ(child_->stop(SIGTERM), 0) << child_->err();
    EXPECT_EQ(child_->sanitizerReport(), "");
    delete child_;
    delete dir_;
  }
  void SetUp() override {
    ASSERT_TRUE(ready_) << child_->out() << child_->err();
    for (const char* s : {"A", "B", "C"})
      for (const char* knob : {"on", "clock 0", "version 900", "timesync 5 0x6", "ns -",
                               "tree -", "answer 114 0 0"}) {
        const std::string words = std::string(s) + " " + knob;
        ASSERT_TRUE(Say("server " + words, "arbolithd: server " + words + " (code 0)"));
      }
  }

  // Sends a console line and waits for the answer that holds `answer`.
  static bool Say(const std::string& line, const std::string& answer) {
    return child_->say(line, answer);
  }
  // The rest of the answer line that starts with `prefix`, after a line sent.
  static std::string Answer(const std::string& line, const std::string& prefix) {
    return child_->answer(line, prefix);
  }

  static TempDir* dir_;
  static tvtest::ConsoleChild* child_;
  static bool ready_;
};

TempDir* NetworkE2e::dir_ = nullptr;
tvtest::ConsoleChild* NetworkE2e::child_ = nullptr;
bool NetworkE2e::ready_ = false;

TEST_F(NetworkE2e, AServerSwitchedOffAnswersNothingUntilItIsOnAgain) {
  EXPECT_EQ(Answer("arbocon quiet ping " + kC, "arbocon: ping " + kC + " code "), "0 version 900");
  EXPECT_EQ(Answer("arbocon quiet ping " + kE, "arbocon: ping " + kE + " code "), "0 version 8500");
  ASSERT_TRUE(Say("server C off", "arbolithd: server C off (code 0)")) << child_->out();
  EXPECT_EQ(Answer("arbocon quiet ping " + kC, "arbocon: ping " + kC + " code "), "-625 version 0");
  // The others still answer.
  EXPECT_EQ(Answer("arbocon quiet ping " + kB, "arbocon: ping " + kB + " code "), "0 version 900");
  ASSERT_TRUE(Say("server C on", "arbolithd: server C on (code 0)")) << child_->out();
  EXPECT_EQ(Answer("arbocon quiet ping " + kC, "arbocon: ping " + kC + " code "), "0 version 900");
}

TEST_F(NetworkE2e, ASyncRoundCarriesTheLocalServersChangeOrReportsThePartnerThatIsOff) {
  ASSERT_EQ(Answer("arbocon quiet describe first-mark", "arbocon: describe code "), "0");
  // B has not seen it yet: it comes with the next round.
  EXPECT_EQ(Answer("arbocon quiet described " + kB, "arbocon: described " + kB + " code ").find("first-mark"),
            std::string::npos);
  ASSERT_TRUE(Say("sync", "arbolithd: sync round (code 0)")) << child_->out();
  EXPECT_EQ(Answer("arbocon quiet described " + kB, "arbocon: described " + kB + " code "), "0: first-mark");

  // With B off the round reports it, and B catches up when it is back.
  ASSERT_TRUE(Say("server B off", "arbolithd: server B off (code 0)"));
  ASSERT_EQ(Answer("arbocon quiet describe second-mark", "arbocon: describe code "), "0");
  ASSERT_TRUE(Say("sync", "arbolithd: sync round (code -625)")) << child_->out();
  ASSERT_TRUE(Say("server B on", "arbolithd: server B on (code 0)"));
  EXPECT_EQ(Answer("arbocon quiet described " + kB, "arbocon: described " + kB + " code "), "0: first-mark");
  ASSERT_TRUE(Say("sync", "arbolithd: sync round (code 0)")) << child_->out();
  // The overwrite replaced the first mark on B too.
  EXPECT_EQ(Answer("arbocon quiet described " + kB, "arbocon: described " + kB + " code "), "0: second-mark");
}

// Each knob of the console reaches the one server it names, as the servers'
// own answers show, and stays through the server's switch off and on.
TEST_F(NetworkE2e, TheConsoleSteersWhatEachServerReportsAndAnswers) {
  const std::string statusB = "arbocon: status " + kB + " code ";
  const std::string statusC = "arbocon: status " + kC + " code ";
  const std::string plain = "0 version 900 letter 0 tree TULVANE_TREE source 5 flags 0x6";
  ASSERT_EQ(Answer("arbocon quiet status " + kB, statusB), plain);
  ASSERT_TRUE(Say("server B version 462 c", "arbolithd: server B version 462 c (code 0)"));
  ASSERT_TRUE(Say("server B timesync 3 0x2", "arbolithd: server B timesync 3 0x2 (code 0)"));
  ASSERT_TRUE(Say("server C tree ELSEWHERE", "arbolithd: server C tree ELSEWHERE (code 0)"));
  EXPECT_EQ(Answer("arbocon quiet status " + kB, statusB),
            "0 version 462 letter 3 tree TULVANE_TREE source 3 flags 0x2");
  EXPECT_EQ(Answer("arbocon quiet status " + kC, statusC),
            "0 version 900 letter 0 tree ELSEWHERE source 5 flags 0x6");
  ASSERT_TRUE(Say("server C off", "arbolithd: server C off (code 0)"));
  ASSERT_TRUE(Say("server C on", "arbolithd: server C on (code 0)"));
  EXPECT_EQ(Answer("arbocon quiet status " + kC, statusC),
            "0 version 900 letter 0 tree ELSEWHERE source 5 flags 0x6");
  ASSERT_TRUE(Say("server C tree -", "arbolithd: server C tree - (code 0)"));
  EXPECT_EQ(Answer("arbocon quiet status " + kC, statusC), plain);

  // The name service's answer for C, then none.
  const std::string nsC = "arbocon: ns " + kC + " code ";
  EXPECT_EQ(Answer("arbocon quiet ns " + kC, nsC), "-601 type 0 bytes ");
  ASSERT_TRUE(Say("server C ns tcp:10.0.0.33:524", "arbolithd: server C ns tcp:10.0.0.33:524 (code 0)"));
  EXPECT_EQ(Answer("arbocon quiet ns " + kC, nsC), "0 type 9 bytes 020c0a000021");
  ASSERT_TRUE(Say("server C ns qtx:00000E1E:00000000000E:0451",
                  "arbolithd: server C ns qtx:00000E1E:00000000000E:0451 (code 0)"));
  EXPECT_EQ(Answer("arbocon quiet ns " + kC, nsC), "0 type 0 bytes 00000e1e00000000000e0451");
  ASSERT_TRUE(Say("server C ns -", "arbolithd: server C ns - (code 0)"));
  EXPECT_EQ(Answer("arbocon quiet ns " + kC, nsC), "-601 type 0 bytes ");

  // B's next time request is answered -625, the one after it as usual.
  ASSERT_TRUE(Say("server B answer 114 -625 1", "arbolithd: server B answer 114 -625 1 (code 0)"));
  EXPECT_EQ(Answer("arbocon quiet status " + kB, statusB).substr(0, 5), "-625 ");
  EXPECT_EQ(Answer("arbocon quiet status " + kB, statusB).substr(0, 2), "0 ");

  // The verb log gives the sizes of the requests as they were sent: the
  // time requests of the status above (3 bytes, replies of up to 12), then
  // one of 7 that takes no reply.
  ASSERT_EQ(Answer("arbocon quiet request " + kB + " 114 7",
                   "arbocon: request " + kB + " 114 code "),
            "-641");
  const std::string verb = Answer("server B verb 114", "arbolithd: server B verb 114 received ");
  EXPECT_NE(verb.find(", the last of "), std::string::npos) << verb;
  EXPECT_NE(verb.find(" 3 3 3 7 bytes, reply room "), std::string::npos) << verb;
  EXPECT_NE(verb.find(" 12 12 12 - (code 0)"), std::string::npos) << verb;
}

// Faults planted in B's and C's stores while the server serves show in what
// those servers answer at once.
TEST_F(NetworkE2e, FaultsPlantedInBAndCShowInTheirAnswers) {
  struct Case {
    const char* server;
    std::string name;
    const char* entry;
    const char* naming;
  } cases[] = {{"B", kB, "CN=user.O=Org.T=TULVANE_TREE", "CN"},
               {"C", kC, "OU=Sales.O=Org.T=TULVANE_TREE", "OU"}};
  for (const Case& k : cases) {
    const std::string values = "arbocon quiet values " + k.name + " " + k.entry + " " + k.naming;
    const std::string answer = "arbocon: values " + k.name + " code ";
    EXPECT_EQ(Answer(values, answer), "0 count 1") << k.server;
    // TREE_DAMAGE_NO_NAMING_VALUE (5): the naming value goes, and with it
    // the attribute (-603).
    const std::string plant = std::string("damage ") + k.server + " 5 " + k.entry;
    ASSERT_TRUE(Say(plant, "arbolithd: " + plant + " (code 0)")) << child_->out();
    EXPECT_EQ(Answer(values, answer), "-603 count 0") << k.server;
  }
  // A target the server lacks (C holds no data of "O=Org"), and D, which is
  // an object without a server.
  ASSERT_TRUE(Say("damage C 5 CN=user.O=Org.T=TULVANE_TREE",
                  "arbolithd: damage C 5 CN=user.O=Org.T=TULVANE_TREE (code -601)"));
  ASSERT_TRUE(Say("damage D 5 CN=x", "arbolithd: no simulated server of that name"));
}

// Encrypted replication configured on the local tree's root, as the merge
// tests plant it: the root then holds the value, which it did not before.
TEST_F(NetworkE2e, EncryptedReplicationIsConfiguredOnAPartitionRoot) {
  const std::string kA = "CN=A.O=Org.T=TULVANE_TREE";
  const std::string values =
      "arbocon quiet values " + kA + " T=TULVANE_TREE dsEncryptedReplicationConfig";
  const std::string answer = "arbocon: values " + kA + " code ";
  EXPECT_EQ(Answer(values, answer), "-603 count 0");
  ASSERT_EQ(Answer("arbocon quiet encrypt T=TULVANE_TREE 1", "arbocon: encrypt code "), "0");
  EXPECT_EQ(Answer(values, answer), "0 count 1");
}

// The graft layout ("q7r.network = sample-graft") in its own arbolithd: G
// the local server, its administrator the configured one with the local
// administrator's password; the probe
// module logs in as him and reads G's root ring, which the console's
// damage word gives H as a second server; F, on, leads T1's root at
// version 900, E at 8500.
TEST(GraftNetworkE2e, GIsTheLocalServerForTheConsoleAndTheProbe) {
  constexpr char kGPassword[] = "g-Adm1n-Secret";
  TempDir dir;
  const fs::path config = dir.path() / "arbolithd.conf";
  std::ofstream(config) << "q7r.server.vardir = " << (dir.path() / "var").string()
                        << "\nq7r.server.libdir = " << E2E_BUILD_DIR << "/lib:" << ARBOCON_DIR
                        << ":" << E2E_PROBE_DIR
                        << "\nq7r.http.port = 0\nq7r.https.port = 0\nq7r.network = sample-graft"
                        << "\nq7r.admin.password = " << kGPassword << "\n";
  tvtest::ConsoleChild child(dir.path(), config, {});
  int http = 0, https = 0;
  ASSERT_TRUE(child.waitServing(&http, &https) && child.waitFor("arbolithd: console:"))
      << child.out() << child.err();
  auto say = [&](const std::string& line, const std::string& answer) {
    return child.send(line) && child.waitFor(answer);
  };
  const std::string probe = "netprobe ring local - ";
  const struct Step {
    std::string line, answer;
  } steps[] = {
      {std::string("netprobe tree local ") + kGPassword,
       "netprobe: tree GTREE agent GTREE (code 0)"},
      {"netprobe tree local wrong-password", "netprobe: tree GTREE agent GTREE (code -669)"},
      {probe + "CN=G.O=GOrg " + kGPassword, "netprobe: ring yes (code 0)"},
      {probe + "CN=H.O=GOrg " + kGPassword, "netprobe: ring no (code 0)"},
      {"damage G 20 T=GTREE CN=H.O=GOrg.T=GTREE",
       "arbolithd: damage G 20 T=GTREE CN=H.O=GOrg.T=GTREE (code 0)"},
      {probe + "CN=H.O=GOrg " + kGPassword, "netprobe: ring yes (code 0)"},
      {"arbocon quiet ping CN=F.O=TOrg.T=SRCTREE",
       "arbocon: ping CN=F.O=TOrg.T=SRCTREE code 0 version 900"},
      {"arbocon quiet ping CN=E.O=TOrg.T=SRCTREE",
       "arbocon: ping CN=E.O=TOrg.T=SRCTREE code 0 version 8500"},
      {"sync", "arbolithd: sync round (code -625)"},
  };
  for (const Step& s : steps) EXPECT_TRUE(say(s.line, s.answer)) << s.line << "\n" << child.out();
  // The password is never printed.
  EXPECT_EQ(child.out().find(kGPassword), std::string::npos);
  EXPECT_EQ(child.stop(SIGTERM), 0) << child.err();
  EXPECT_EQ(child.sanitizerReport(), "");
}

}  // namespace
}  // namespace e2e
