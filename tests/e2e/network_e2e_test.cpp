// The sample network in a running arbolithd ("q7r.network = sample"),
// steered through its console: a server switched off answers nothing, and a
// synchronisation round carries a change of the local server to its
// partners, or reports the one that is off. One server per suite; each test
// puts the servers back on first. The console's test module (arbocon) does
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
    for (const char* s : {"A", "B", "C"}) {
      ASSERT_TRUE(Say(std::string("server ") + s + " on", std::string("arbolithd: server ") + s +
                                                             " on (code 0)"));
      ASSERT_TRUE(Say(std::string("server ") + s + " clock 0",
                      std::string("arbolithd: server ") + s + " clock 0 (code 0)"));
    }
  }

  // Sends a console line and waits for the answer that holds `answer`.
  static bool Say(const std::string& line, const std::string& answer) {
    return child_->send(line) && child_->waitFor(answer);
  }
  // The rest of the answer line that starts with `prefix`, after a line sent.
  static std::string Answer(const std::string& line, const std::string& prefix) {
    if (!Say(line, prefix)) return "(no answer)";
    std::vector<std::string> lines = child_->lines();
    for (size_t i = child_->position(); i-- > 0;)
      if (lines[i].rfind(prefix, 0) == 0) return lines[i].substr(prefix.size());
    return "(no answer)";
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

}  // namespace
}  // namespace e2e
