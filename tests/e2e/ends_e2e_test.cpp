// How a run ends when it stops at its question, for every tool that asks
// one: declined ("No") or left unanswered until the question's time-out
// (made short by the server's test setting), each tool's run ends with the
// code and the text the codes table gives, never with 0. The schema and
// service tools ask no question. And a request that names a parameter its
// method does not register is refused at once, by every tool and by the
// SOAP service's own actions.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "suite_fixture.h"

namespace e2e {
namespace {

constexpr long kDeclined = -347156437;    // 0xEB4ED02B
constexpr long kUnanswered = -347156436;  // 0xEB4ED02C
constexpr char kDeclinedText[] =
    "The operation stopped at its question, which was answered No; it did nothing further.";
constexpr char kUnansweredText[] =
    "The operation stopped at its question, which got no answer in time (or its session or the "
    "server ended); it did nothing further.";

class QuestionEndsE2eTest : public SuiteFixture<QuestionEndsE2eTest> {
 protected:
  static void SetUpTestSuite() {
    sets_ = std::make_unique<TempDir>();
    // A set of that name exists: the backup asks whether to overwrite it.
    std::ofstream(sets_->path() / "exists.bak") << "kept";
    suite_.Start(nullptr, [](Server& s) {
      s.settings = {"q7r.network = sample",
                    std::string("q7r.server.libdir = ") + E2E_BUILD_DIR + "/lib",
                    "q7r.backup.dir = " + sets_->path().string(),
                    "q7r.test.question.timeout = 5"};
    });
  }
  static void TearDownTestSuite() {
    SuiteFixture<QuestionEndsE2eTest>::TearDownTestSuite();
    sets_.reset();
  }
  static inline std::unique_ptr<TempDir> sets_;
};

TEST_F(QuestionEndsE2eTest, ARunStoppedAtItsQuestionEndsWithHowTheQuestionEnded) {
  enum class Reply { kNo, kNone };
  const struct Case {
    const char* tool;
    const char* method;
    const char* params;
    Reply reply;
    long code;
    const char* text;
  } cases[] = {
      {"repair", "kastrin.tulvane.mendrel.repairEveryReplica", "", Reply::kNo, kDeclined,
       kDeclinedText},
      {"repair", "kastrin.tulvane.mendrel.repairEveryReplica", "", Reply::kNone, kUnanswered,
       kUnansweredText},
      {"merge", "kastrin.tulvane.graftor.RenameTree",
       "<GRAFTOR:newTreeName>NOT_RENAMED</GRAFTOR:newTreeName>", Reply::kNo, kDeclined,
       kDeclinedText},
      {"merge", "kastrin.tulvane.graftor.RenameTree",
       "<GRAFTOR:newTreeName>NOT_RENAMED</GRAFTOR:newTreeName>", Reply::kNone, kUnanswered,
       kUnansweredText},
      {"backup", "kastrin.tulvane.vaultine.performBackup",
       "<VAULTINE:backupFileName>exists.bak</VAULTINE:backupFileName>", Reply::kNo, kDeclined,
       kDeclinedText},
      {"backup", "kastrin.tulvane.vaultine.performBackup",
       "<VAULTINE:backupFileName>exists.bak</VAULTINE:backupFileName>", Reply::kNone,
       kUnanswered, kUnansweredText},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.tool) + (c.reply == Reply::kNo ? ", declined" : ", unanswered"));
    ToolClient& client = Admin();
    const Immediate now = client.Call(c.method, c.params);
    ASSERT_EQ(now.status, 200) << now.body;
    ASSERT_TRUE(!now.hasCode || now.code == 0) << now.body;
    ASSERT_TRUE(client.CollectUntilQuestion()) << client.failure();
    if (c.reply == Reply::kNo) ASSERT_TRUE(client.Answer(false)) << client.failure();
    ASSERT_TRUE(client.CollectUntilEnd()) << client.failure();
    const std::vector<std::string> lines = client.Take();
    std::vector<std::string> statuses;
    for (const std::string& line : lines) {
      if (line.rfind("S:", 0) == 0) statuses.push_back(line);
    }
    ASSERT_EQ(statuses.size(), 1u) << ::testing::PrintToString(lines);
    EXPECT_TRUE(IsStatus(statuses[0], c.code)) << statuses[0];
    EXPECT_NE(statuses[0].find(c.text), std::string::npos) << statuses[0];
  }
  // Nothing was done: the set is as it was.
  std::ifstream kept(sets_->path() / "exists.bak");
  std::string content;
  kept >> content;
  EXPECT_EQ(content, "kept");
}

// A verification of a failed restore where none failed ends with the
// directory's code and the "common" catalogue's text for it, as the codes
// table gives it, never "No message available".
TEST_F(QuestionEndsE2eTest, AVerificationWithNoFailedRestoreEndsWithTheCataloguesText) {
  ToolClient& client = Admin();
  const Immediate now =
      client.Call("kastrin.tulvane.vaultine.advancedRestore", "<VAULTINE:verifyFailedDatabase/>");
  ASSERT_EQ(now.status, 200) << now.body;
  ASSERT_TRUE(!now.hasCode || now.code == 0) << now.body;
  ASSERT_TRUE(client.CollectUntilEnd()) << client.failure();
  const std::vector<std::string> lines = client.Take();
  std::vector<std::string> statuses;
  for (const std::string& line : lines) {
    if (line.rfind("S:", 0) == 0) statuses.push_back(line);
  }
  EXPECT_EQ(statuses, std::vector<std::string>{"S:-734:The database was not found."})
      << ::testing::PrintToString(lines);
}

// Each name is sent beside the method's own items: without a prefix, with
// a typo, under another prefix of the same namespace, and as a look-alike
// (a capital I for an l, rn for m). Each is refused -702 naming it, before
// the method does anything.
TEST_F(QuestionEndsE2eTest, EveryNameAMethodDoesNotRegisterIsRefusedNamingIt) {
  const struct Case {
    const char* method;
    const char* items;  // what the method takes, as registered
    std::vector<const char*> refused;  // each sent beside them, alone
  } cases[] = {
      {"kastrin.tulvane.mendrel.repairEveryReplica", "<MENDREL:Xclude/>",
       {"<Xclude/>", "<MENDREL:Xcludes/>", "<M:Xclude xmlns:M=\"mendrel.dtd\"/>",
        "<MENDREL:XcIude/>", "<MENDREL:partitionID>4</MENDREL:partitionID>"}},
      {"kastrin.tulvane.graftor.RenameTree",
       "<GRAFTOR:newTreeName>NOT_RENAMED</GRAFTOR:newTreeName>",
       {"<Xclude/>", "<GRAFTOR:Xcludes/>", "<G:Xclude xmlns:G=\"graftor.dtd\"/>",
        "<GRAFTOR:XcIude/>"}},
      {"kastrin.tulvane.orthane.importRemoteSchema",
       "<ORTHANE:TargetTreeName>SRCTREE</ORTHANE:TargetTreeName>",
       {"<TargetTreeName>SRCTREE</TargetTreeName>", "<ORTHANE:TargetTreeNames/>",
        "<O:TargetTreeName xmlns:O=\"orthane.dtd\">SRCTREE</O:TargetTreeName>",
        "<ORTHANE:TargetTreeNarne/>"}},
      {"kastrin.tulvane.service.getModuleInfo", "<DSService:moduleName>svcbase</DSService:moduleName>",
       {"<moduleName>svcbase</moduleName>", "<DSService:moduleNames/>",
        "<S:moduleName xmlns:S=\"service.dtd\">svcbase</S:moduleName>",
        "<DSService:moduIeName/>"}},
      {"kastrin.tulvane.vaultine.performBackup",
       "<VAULTINE:backupFileName>new.bak</VAULTINE:backupFileName>",
       {"<overwriteBackupFile/>", "<VAULTINE:overwriteBackupFiles/>",
        "<V:overwriteBackupFile xmlns:V=\"vaultine.dtd\"/>", "<VAULTINE:overwriteBackupFiIe/>"}},
      {"envelix.poll", "<Wait>0</Wait>",
       {"<wait>0</wait>", "<Waits>0</Waits>", "<E:Wait xmlns:E=\"envelix\">0</E:Wait>",
        "<WaIt>0</WaIt>"}},
  };
  for (const Case& c : cases) {
    for (const char* extra : c.refused) {
      SCOPED_TRACE(std::string(c.method) + " " + extra);
      ToolClient& client = Admin();
      const Immediate now = client.Call(c.method, std::string(c.items) + extra);
      ASSERT_EQ(now.status, 200) << now.body;
      ASSERT_TRUE(now.hasCode) << now.body;
      EXPECT_EQ(now.code, -702) << now.body;
      std::string name = extra + 1;
      name = name.substr(0, name.find_first_of(" />"));
      EXPECT_NE(now.body.find("Refused parameter " + name + ":"), std::string::npos) << now.body;
    }
  }
  // The refusal comes in the request's language.
  const struct {
    const char* language;
    const char* text;
  } languages[] = {
      {"Accept-Language: de",
       "Parameter MENDREL:XcIude abgelehnt: die Methode nimmt keinen Parameter dieses Namens"},
      {"Accept-Language: en",
       "Refused parameter MENDREL:XcIude: the method takes no parameter of that name"},
  };
  for (const auto& l : languages) {
    const Response r = Admin().soap().Call("kastrin.tulvane.mendrel.repairEveryReplica",
                                           "<MENDREL:XcIude/>", {l.language});
    EXPECT_NE(r.body.find(l.text), std::string::npos) << r.body;
  }
  const Response cased = Admin().soap().Call("kastrin.tulvane.mendrel.repairEveryReplica",
                                             "<mendrel:Xclude/>", {"Accept-Language: de"});
  EXPECT_NE(cased.body.find("Parameter mendrel:Xclude abgelehnt: die Methode nimmt MENDREL:Xclude, "
                            "und Namen gelten so, wie sie geschrieben sind"),
            std::string::npos)
      << cased.body;
  // Nothing ran: no backup set was written.
  EXPECT_FALSE(std::filesystem::exists(sets_->path() / "new.bak"));
}

// A tool's refusal of a needed item that is missing, or of an item's value,
// comes in the request's language as the reader's does, naming the item.
TEST_F(QuestionEndsE2eTest, EachToolsRefusalOfAnItemComesInTheRequestsLanguage) {
  const struct Case {
    const char* method;
    const char* items;
    const char* german;
    const char* english;
  } cases[] = {
      {"kastrin.tulvane.mendrel.receiveAllObjectsFromMaster",
       "<MENDREL:partitionID>4</MENDREL:partitionID>",
       "Reparaturfehler: Parameter MENDREL:serverID oder MENDREL:serverDN fehlt",
       "Repair error: Missing parameter MENDREL:serverID or MENDREL:serverDN"},
      {"kastrin.tulvane.mendrel.receiveAllObjectsFromMaster",
       "<MENDREL:partitionID>4g</MENDREL:partitionID><MENDREL:serverID>1</MENDREL:serverID>",
       "Reparaturfehler: Parameter MENDREL:partitionID abgelehnt",
       "Repair error: Refused parameter MENDREL:partitionID"},
      {"kastrin.tulvane.graftor.RenameTree", "",
       "Zusammenführungsfehler: Parameter GRAFTOR:newTreeName fehlt",
       "Merge error: Missing parameter GRAFTOR:newTreeName"},
      {"kastrin.tulvane.orthane.importRemoteSchema", "",
       "Parameter ORTHANE:TargetTreeName fehlt", "Missing parameter ORTHANE:TargetTreeName"},
      {"kastrin.tulvane.vaultine.performBackup", "",
       "Parameter VAULTINE:backupFileName fehlt", "Missing parameter VAULTINE:backupFileName"},
      {"kastrin.tulvane.vaultine.performBackup",
       "<VAULTINE:backupFileName>sub/</VAULTINE:backupFileName>",
       "Parameter VAULTINE:backupFileName abgelehnt",
       "Refused parameter VAULTINE:backupFileName"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.method) + " " + c.items);
    const Response de = Admin().soap().Call(c.method, c.items, {"Accept-Language: de"});
    EXPECT_NE(de.body.find("-702"), std::string::npos) << de.body;
    EXPECT_NE(de.body.find(c.german), std::string::npos) << de.body;
    const Response en = Admin().soap().Call(c.method, c.items, {"Accept-Language: en"});
    EXPECT_NE(en.body.find(c.english), std::string::npos) << en.body;
  }
}

}  // namespace
}  // namespace e2e
