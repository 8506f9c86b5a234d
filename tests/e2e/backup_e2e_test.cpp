// The backup tool over /SOAP against one running arbolithd on its sample
// tree, as an administrator's client uses it: backups of the live
// directory into "q7r.backup.dir", a restore of the live set while served,
// a cancel, a damaged set, refused paths and the configuration methods, an
// advanced restore, and restores that must write nothing outside the backup
// directory.
// The store is grown past 3 MB before the suite's server starts, so that a
// set limited to 1 MB per file gets continuation files. The tests run in
// their order and build on each other's sets.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <atomic>
#include <memory>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "backup_support.h"
#include "netprobe_client.h"
#include "server.h"
#include "suite_fixture.h"
#include "tool_client.h"
#include "treestore/datadir.h"
#include "treestore/entries.h"
#include "treestore/schema.h"
#include "treestore/store.h"
#include "treestore/syntax.h"
#include "treestore/values.h"

namespace e2e {
namespace {

namespace fs = std::filesystem;

using Lines = std::vector<std::string>;

// Adds `count` distinct values of about 60 KB to the organisation's
// "Description" in the store of a stopped server.
int GrowStore(const fs::path& dib, int count) {
  std::unique_ptr<treestore::DataDir> dir;
  if (int st = treestore::DataDir::open(dib.string(), false, &dir)) return st;
  std::unique_ptr<treestore::Store> store;
  if (int st = treestore::Store::open(*dir, "", treestore::StoreOptions{}, &store)) return st;
  uint32_t attr = 0;
  if (int st = treestore::Schema(*store).findByName(false, u"Description", &attr)) return st;
  treestore::EntryRecord org;
  treestore::Entries entries(*store);
  uint32_t id = 0;
  int st = entries.firstEntry(&org);
  for (; st == 0; st = entries.nextEntry(id, &org)) {
    id = org.id;
    if (org.rdn == u"O=org") break;
  }
  if (st != 0) return st;
  std::mt19937 random(7);
  if ((st = store->begin())) return st;
  for (int i = 0; i < count && st == 0; ++i) {
    std::u16string text(30000, u'a');
    for (char16_t& c : text) c = char16_t(u'a' + random() % 26);
    treestore::ValueRecord v;
    v.entry = org.id;
    v.attr = attr;
    v.data = treestore::EncodeString(text);
    st = treestore::Values(*store).insert(&v);
  }
  if (st != 0) {
    store->rollback();
    return st;
  }
  if ((st = store->commit())) return st;
  return store->close();
}

class BackupE2eTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    dir_ = std::make_unique<TempDir>();
    server_ = std::make_unique<Server>(dir_->path());
    server_->console = true;
    server_->settings = {"q7r.backup.dir = " + Sets().string(),
                         std::string("q7r.server.libdir = ") + E2E_BUILD_DIR + "/lib:" +
                             E2E_PROBE_DIR};
    std::string why;
    if (!server_->Start(&why)) {
      why_ = why;
      return;
    }
    password_ = server_->password;
    if (server_->Stop() != 0) {
      why_ = "the first start did not stop cleanly";
      return;
    }
    if (int st = GrowStore(Dib(), 64)) {
      why_ = "the store could not be grown: " + std::to_string(st);
      return;
    }
    if (!server_->Start(&why)) {
      why_ = why;
      return;
    }
    server_->password = password_;
    started_ = true;
  }
  static void TearDownTestSuite() {
    if (server_ && started_) {
      EXPECT_EQ(server_->Stop(), 0);
      EXPECT_EQ(server_->SanitizerReport(), "");
    }
    server_.reset();
    dir_.reset();
  }

  void SetUp() override { ASSERT_TRUE(started_) << why_; }

  static fs::path Sets() { return dir_->path() / "sets"; }
  static fs::path Dib() { return dir_->path() / "var" / "dib"; }

  ToolClient Client() { return ToolClient(*server_, kAdminName, password_); }

  // The administrator's "Description" read through the directory client.
  std::string Described() { return ProbeDescribed(*server_, kEntry, password_); }
  void Describe(const std::string& text) {
    ASSERT_EQ(ProbeDescribe(*server_, kEntry, text, password_), "netprobe: write (code 0)");
  }

  // A job method: its immediate reply must be empty, then its run to the end.
  Lines Run(ToolClient& client, const std::string& method, const std::string& params) {
    Immediate i = client.Call(method, params);
    EXPECT_EQ(i.status, 200);
    EXPECT_FALSE(i.hasCode) << i.body;
    // A job that started is a plain answer, not a Fault.
    EXPECT_NE(i.body.find("dispatchResponse"), std::string::npos) << i.body;
    EXPECT_EQ(i.body.find("Fault"), std::string::npos) << i.body;
    EXPECT_TRUE(client.CollectUntilEnd()) << client.failure();
    return client.Take();
  }

  static bool Has(const Lines& lines, const std::string& prefix) {
    for (const std::string& l : lines) {
      if (l.compare(0, prefix.size(), prefix) == 0) return true;
    }
    return false;
  }

  static std::unique_ptr<TempDir> dir_;
  static std::unique_ptr<Server> server_;
  static std::string password_;
  static std::string why_;
  static bool started_;
};

std::unique_ptr<TempDir> BackupE2eTest::dir_;
std::unique_ptr<Server> BackupE2eTest::server_;
std::string BackupE2eTest::password_;
std::string BackupE2eTest::why_;
bool BackupE2eTest::started_ = false;

TEST_F(BackupE2eTest, ConfigurationRoundTrip) {
  ToolClient client = Client();
  Immediate set = client.Call(VAULTINE("setConfiguration"),
                              "<VAULTINE:startRFL/><VAULTINE:minimumRFLSize>200000"
                              "</VAULTINE:minimumRFLSize><VAULTINE:maximumRFLSize>9000000"
                              "</VAULTINE:maximumRFLSize>");
  ASSERT_EQ(set.status, 200);
  EXPECT_FALSE(set.hasCode) << set.body;
  EXPECT_NE(set.body.find("Updated backup configuration"), std::string::npos) << set.body;
  Immediate got = client.Call(VAULTINE("getConfiguration"));
  ASSERT_EQ(got.status, 200);
  EXPECT_EQ(ElementText(got.body, "VAULTINE:rflStatus"), "on") << got.body;
  EXPECT_EQ(ElementText(got.body, "VAULTINE:minimumRFLSize"), "200000");
  EXPECT_EQ(ElementText(got.body, "VAULTINE:maximumRFLSize"), "9000000");
  EXPECT_NE(got.body.find("Roll forward log status ON"), std::string::npos);
}

TEST_F(BackupE2eTest, PathsOutsideTheBackupDirectoryAreRefused) {
  ToolClient client = Client();
  const std::string refused[] = {
      "<VAULTINE:backupFileName>/tmp/outside.bak</VAULTINE:backupFileName>",
      "<VAULTINE:backupFileName>../outside.bak</VAULTINE:backupFileName>",
      "<VAULTINE:backupFileName>" + (Dib() / "set.bak").string() + "</VAULTINE:backupFileName>",
      "<VAULTINE:backupFileName>a.bak</VAULTINE:backupFileName><VAULTINE:logFileName>" +
          (Dib() / "run.log").string() + "</VAULTINE:logFileName>",
  };
  for (const std::string& params : refused) {
    Immediate i = client.Call(VAULTINE("performBackup"), params);
    EXPECT_EQ(i.status, 200);
    EXPECT_TRUE(i.hasCode) << params;
    EXPECT_EQ(i.code, -702) << params;
  }
  Immediate restore = client.Call(VAULTINE("performRestore"),
                                  "<VAULTINE:backupFileName>/etc/hostname</VAULTINE:backupFileName>");
  EXPECT_EQ(restore.code, -702);
  // Roll-forward logs go to the backup directory or the data directory's
  // "rfl" only.
  for (const std::string& directory : {std::string("/tmp"), Dib().string(), std::string("/")}) {
    Immediate config = client.Call(VAULTINE("setConfiguration"),
                                   "<VAULTINE:rflDirectory>" + directory + "</VAULTINE:rflDirectory>");
    EXPECT_EQ(config.code, -702) << directory;
  }
  Immediate config = client.Call(VAULTINE("getConfiguration"));
  EXPECT_EQ(ElementText(config.body, "VAULTINE:rflDirectory"), (Dib() / "rfl").string()) << config.body;
  EXPECT_FALSE(fs::exists(Dib() / "set.bak"));
  EXPECT_FALSE(fs::exists("/tmp/outside.bak"));
}

TEST_F(BackupE2eTest, FullBackupIncrementalAndRestoreOfTheLiveSet) {
  Describe("at-the-full-backup");
  ToolClient client = Client();
  Lines full = Run(client, VAULTINE("performBackup"),
                   "<VAULTINE:backupFileName>full.bak</VAULTINE:backupFileName>"
                   "<VAULTINE:backupSize>1</VAULTINE:backupSize>"
                   "<VAULTINE:logFileName>full.log</VAULTINE:logFileName>");
  EXPECT_FALSE(AnyStatus(full)) << ::testing::PrintToString(full);
  EXPECT_EQ(full.back(), kEnd);
  EXPECT_TRUE(Has(full, "P:")) << ::testing::PrintToString(full);
  ASSERT_TRUE(fs::exists(Sets() / "full.bak"));
  EXPECT_TRUE(fs::exists(Sets() / "full.bak.00001"));
  EXPECT_TRUE(fs::exists(Sets() / "full.bak.00002"));
  EXPECT_TRUE(fs::exists(Sets() / "full.log"));

  // Changes, an incremental, a new roll-forward log and more changes.
  Describe("after-the-full-backup");
  Lines inc = Run(client, VAULTINE("performBackup"),
                  "<VAULTINE:backupFileName>inc.bak</VAULTINE:backupFileName>"
                  "<VAULTINE:incrementalBackup/>");
  EXPECT_FALSE(AnyStatus(inc)) << ::testing::PrintToString(inc);
  EXPECT_TRUE(fs::exists(Sets() / "inc.bak"));
  Immediate roll = client.Call(VAULTINE("setConfiguration"), "<VAULTINE:startNewRFL/>");
  EXPECT_FALSE(roll.hasCode) << roll.body;
  Describe("after-the-incremental");
  Immediate config = client.Call(VAULTINE("getConfiguration"));
  EXPECT_NE(ElementText(config.body, "VAULTINE:currentRFL"), "00000000.log") << config.body;

  // The full set, its incremental and the roll-forward logs, verified
  // against the live set, activated and opened: served without a restart.
  const std::string logs = ElementText(config.body, "VAULTINE:rflDirectory");
  ASSERT_FALSE(logs.empty()) << config.body;
  Immediate i = client.Call(VAULTINE("performRestore"),
                            "<VAULTINE:backupFileName>full.bak</VAULTINE:backupFileName>"
                            "<VAULTINE:logFileName>restore.log</VAULTINE:logFileName>"
                            "<VAULTINE:rflDirName>" + logs + "</VAULTINE:rflDirName>"
                            "<VAULTINE:restoreDIB/><VAULTINE:activateDIBafterVerify/>"
                            "<VAULTINE:openDatabaseAfterRestore/>");
  ASSERT_FALSE(i.hasCode) << i.body;
  // The engine asks for each incremental by name; an empty answer ends them.
  ASSERT_TRUE(client.CollectUntilQuestion()) << client.failure();
  ASSERT_TRUE(client.AnswerText("inc.bak")) << client.failure();
  ASSERT_TRUE(client.CollectUntilQuestion()) << client.failure();
  ASSERT_TRUE(client.AnswerText("")) << client.failure();
  ASSERT_TRUE(client.CollectUntilEnd()) << client.failure();
  Lines restore = client.Take();
  EXPECT_FALSE(AnyStatus(restore)) << ::testing::PrintToString(restore);
  EXPECT_TRUE(Has(restore, "P:")) << ::testing::PrintToString(restore);
  EXPECT_TRUE(Has(restore, "Q:")) << ::testing::PrintToString(restore);
  EXPECT_EQ(restore.back(), kEnd);
  EXPECT_EQ(Described(), "read after-the-incremental (code 0)");

  // The full set alone, not compared with the live set (which is ahead of
  // it): the directory as it was at the full backup.
  Lines back;
  std::string why;
  ASSERT_TRUE(RestoreToEnd(client,
                           "<VAULTINE:backupFileName>full.bak</VAULTINE:backupFileName>"
                           "<VAULTINE:restoreDIB/><VAULTINE:activateDIBafterVerify/>"
                           "<VAULTINE:openDatabaseAfterRestore/><VAULTINE:noVerifyRestore/>",
                           &back, &why))
      << why;
  EXPECT_FALSE(AnyStatus(back)) << ::testing::PrintToString(back);
  EXPECT_EQ(back.back(), kEnd);
  EXPECT_EQ(Described(), "read at-the-full-backup (code 0)");
}

// A cancel from another client ends the running job with the engine's code
// at once, also while the job waits at a question (the restore's name of an
// incremental set, the backup's overwrite of an existing set): the question
// ends unanswered and nothing waits for it, so the next job is not refused
// as busy meanwhile.
TEST_F(BackupE2eTest, ACancelEndsTheRunningJobWithTheEnginesCode) {
  Describe("before-the-cancel");
  const struct Case {
    const char* method;
    const char* params;
  } cases[] = {
      {VAULTINE("performRestore"),
       "<VAULTINE:backupFileName>full.bak</VAULTINE:backupFileName>"
       "<VAULTINE:restoreDIB/><VAULTINE:activateDIBafterVerify/>"
       "<VAULTINE:openDatabaseAfterRestore/>"},
      {VAULTINE("performBackup"), "<VAULTINE:backupFileName>full.bak</VAULTINE:backupFileName>"},
  };
  const auto setBefore = fs::file_size(Sets() / "full.bak");
  for (const Case& k : cases) {
    SCOPED_TRACE(k.method);
    ToolClient client = Client();
    Immediate i = client.Call(k.method, k.params);
    ASSERT_FALSE(i.hasCode) << i.body;
    ASSERT_TRUE(client.CollectUntilQuestion()) << client.failure();
    client.Take();
    ToolClient other = Client();
    Immediate cancel = other.Call(VAULTINE("cancelOperation"));
    EXPECT_NE(cancel.body.find("Canceling running process"), std::string::npos) << cancel.body;
    // No answer: the run ends by itself, with no further question.
    ASSERT_TRUE(client.CollectUntilEnd()) << client.failure();
    Lines after = client.Take();
    for (const std::string& line : after) EXPECT_NE(line.rfind("Q:", 0), 0u) << line;
    ASSERT_GE(after.size(), 2u);
    EXPECT_TRUE(IsStatus(after[after.size() - 2], -21)) << ::testing::PrintToString(after);
    EXPECT_EQ(after.back(), kEnd);
  }
  EXPECT_EQ(Described(), "read before-the-cancel (code 0)");
  // The declined overwrite left the set as it was.
  EXPECT_EQ(fs::file_size(Sets() / "full.bak"), setBefore);
  // With nothing running a cancel is refused, as the repair and merge tools refuse it.
  Immediate idle = Client().Call(VAULTINE("cancelOperation"));
  EXPECT_TRUE(idle.hasCode && idle.code == -347156450) << idle.body;
  EXPECT_NE(idle.body.find("Backup error: no backup or restore runs"), std::string::npos)
      << idle.body;
}

// Each key-store password element, in a job that runs and in one refused:
// neither the immediate answer nor any polled reply holds the password or
// its element.
TEST_F(BackupE2eTest, NoAnswerOrReplyHoldsTheKeyStorePassword) {
  const std::string password = "e2e-vesk-pw-71c2";
  struct Case {
    const char* method;
    std::string items;  // with @ where the password goes
    bool runs;
  } cases[] = {
      {VAULTINE("performBackup"),
       "<VAULTINE:backupFileName>pw.bak</VAULTINE:backupFileName><VAULTINE:overwriteBackupFile/>"
       "<VAULTINE:backupVESKFiles>@</VAULTINE:backupVESKFiles>",
       true},
      {VAULTINE("performRestore"),
       "<VAULTINE:backupFileName>no-such.bak</VAULTINE:backupFileName>"
       "<VAULTINE:restoreVESKFiles>@</VAULTINE:restoreVESKFiles>",
       true},
      {VAULTINE("performBackup"),
       "<VAULTINE:backupFileName>/etc/pw.bak</VAULTINE:backupFileName>"
       "<VAULTINE:backupVESKFiles>@</VAULTINE:backupVESKFiles>",
       false},
      {VAULTINE("performRestore"),
       "<VAULTINE:restoreVESKFiles>@</VAULTINE:restoreVESKFiles>"
       "<VAULTINE:backupFileName>/etc/pw.bak</VAULTINE:backupFileName>",
       false},
  };
  for (const Case& k : cases) {
    ToolClient client = Client();
    const Immediate i = client.Call(k.method, WithSecret(k.items, password));
    EXPECT_EQ(i.status, 200) << i.body;
    EXPECT_EQ(i.hasCode, !k.runs) << i.body;
    if (k.runs) {
      EXPECT_TRUE(client.CollectUntilEnd()) << client.failure();
    }
    ExpectNoSecretIn(i, client, password, "VESKFiles", k.method);
  }
}

TEST_F(BackupE2eTest, ADamagedSetLeavesTheLiveDirectoryServed) {
  ToolClient client = Client();
  Lines whole = Run(client, VAULTINE("performBackup"),
                    "<VAULTINE:backupFileName>whole.bak</VAULTINE:backupFileName>");
  ASSERT_FALSE(AnyStatus(whole)) << ::testing::PrintToString(whole);
  Describe("after-the-whole-backup");
  // One byte changed in the middle of the database stream.
  {
    std::fstream set(Sets() / "whole.bak", std::ios::in | std::ios::out | std::ios::binary);
    const auto size = static_cast<std::streamoff>(fs::file_size(Sets() / "whole.bak"));
    set.seekg(size / 2);
    char c = 0;
    set.read(&c, 1);
    set.seekp(size / 2);
    c = static_cast<char>(c ^ 0x5a);
    set.write(&c, 1);
  }
  Immediate i = client.Call(VAULTINE("performRestore"),
                            "<VAULTINE:backupFileName>whole.bak</VAULTINE:backupFileName>"
                            "<VAULTINE:restoreDIB/><VAULTINE:activateDIBafterVerify/>"
                            "<VAULTINE:openDatabaseAfterRestore/>");
  ASSERT_FALSE(i.hasCode) << i.body;
  // An engine that asks for incrementals before it notices gets none.
  while (client.CollectUntilQuestion()) ASSERT_TRUE(client.AnswerText(""));
  if (!client.ended()) ASSERT_TRUE(client.CollectUntilEnd()) << client.failure();
  Lines lines = client.Take();
  ASSERT_GE(lines.size(), 2u);
  EXPECT_EQ(lines.back(), kEnd);
  const std::string& status = lines[lines.size() - 2];
  EXPECT_EQ(status.compare(0, 2, "S:"), 0) << ::testing::PrintToString(lines);
  EXPECT_FALSE(IsStatus(status, 0)) << status;
  EXPECT_EQ(Described(), "read after-the-whole-backup (code 0)");
}

TEST_F(BackupE2eTest, CountedErrorsEndTheJobWithTheirCode) {
  // An include list naming a file that is not there: the set is written,
  // the missing file counted.
  std::ofstream(Sets() / "user.lst") << (Sets() / "missing.txt").string() << ";";
  ToolClient client = Client();
  Lines lines = Run(client, VAULTINE("performBackup"),
                    "<VAULTINE:backupFileName>user.bak</VAULTINE:backupFileName>"
                    "<VAULTINE:includeFileName>user.lst</VAULTINE:includeFileName>");
  ASSERT_GE(lines.size(), 2u);
  EXPECT_TRUE(IsStatus(lines[lines.size() - 2], -7)) << ::testing::PrintToString(lines);
  EXPECT_EQ(lines.back(), kEnd);
}

// The chain a client could once run to write any file: a backup whose set
// name is a set's header, so that the job log held it as written, then a
// restore of that log as a set, which restored the header's file where it
// named. Each link holds now: the name is refused, a log is no set, and a
// set's file outside the backup directory is not restored there.
TEST_F(BackupE2eTest, NoRestoreWritesAFileOutsideTheBackupDirectory) {
  const fs::path outside = dir_->path() / "outside" / "f.txt";
  fs::create_directories(outside.parent_path());
  const std::string header =
      "<backup version=\"1\" backup_type=\"full\" number_of_files=\"1\"><file size=\"c\" "
      "name=\"" + outside.string() + "\" type=\"user\">cGxhbnRlZA==</file></backup>";
  std::string escaped;
  for (char c : header) escaped += c == '<' ? "&lt;" : c == '>' ? "&gt;" : std::string(1, c);
  ToolClient client = Client();
  Immediate named = client.Call(VAULTINE("performBackup"),
                                "<VAULTINE:backupFileName>" + escaped +
                                    "</VAULTINE:backupFileName><VAULTINE:logFileName>evil.log"
                                    "</VAULTINE:logFileName>");
  EXPECT_EQ(named.code, -702) << named.body;
  EXPECT_FALSE(fs::exists(Sets() / "evil.log"));

  // A log as an engine that wrote names unescaped left it.
  std::ofstream(Sets() / "evil.log")
      << "|==================Vaultine Log: Backup================|\nBackup type: Full\n"
      << "Backup file name: " << (Sets() / header).string() << "\nError!: -5993\n";
  Lines restore = Run(client, VAULTINE("performRestore"),
                      "<VAULTINE:backupFileName>evil.log</VAULTINE:backupFileName>"
                      "<VAULTINE:logFileName>evil-restore.log</VAULTINE:logFileName>"
                      "<VAULTINE:restoreIncludeFiles/>");
  ASSERT_GE(restore.size(), 2u);
  EXPECT_TRUE(IsStatus(restore[restore.size() - 2], -15)) << ::testing::PrintToString(restore);
  EXPECT_EQ(restore.back(), kEnd);
  EXPECT_FALSE(fs::exists(outside));

  // A set of this server whose user file element was made to name a file
  // outside: that file is counted and passed over, the other comes back.
  const fs::path moved = Sets() / "moved.txt";
  const fs::path kept = Sets() / "kept.txt";
  std::ofstream(moved) << "planted";
  std::ofstream(kept) << "kept";
  std::ofstream(Sets() / "two.lst") << moved.string() << ";" << kept.string() << ";";
  Lines made = Run(client, VAULTINE("performBackup"),
                   "<VAULTINE:backupFileName>two.bak</VAULTINE:backupFileName>"
                   "<VAULTINE:includeFileName>two.lst</VAULTINE:includeFileName>");
  ASSERT_FALSE(AnyStatus(made)) << ::testing::PrintToString(made);
  std::string set;
  {
    std::ifstream in(Sets() / "two.bak", std::ios::binary);
    set.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  }
  const std::string from = "name=\"" + moved.string() + "\"";
  const size_t at = set.find(from);
  ASSERT_NE(at, std::string::npos);
  set.replace(at, from.size(), "name=\"" + outside.string() + "\"");
  std::ofstream(Sets() / "two.bak", std::ios::binary | std::ios::trunc) << set;
  fs::remove(moved);
  fs::remove(kept);
  Lines back = Run(client, VAULTINE("performRestore"),
                   "<VAULTINE:backupFileName>two.bak</VAULTINE:backupFileName>"
                   "<VAULTINE:restoreIncludeFiles/>");
  ASSERT_GE(back.size(), 2u);
  EXPECT_TRUE(IsStatus(back[back.size() - 2], -5984)) << ::testing::PrintToString(back);
  EXPECT_FALSE(fs::exists(outside));
  EXPECT_FALSE(fs::exists(moved));
  EXPECT_TRUE(fs::exists(kept));
}

// An advanced restore names no set: the engine is called with none and the
// directory's part runs (here: dropping a kept restored set, of which there
// is none).
TEST_F(BackupE2eTest, AnAdvancedRestoreRunsWithoutASet) {
  Describe("before-the-advanced-restore");
  ToolClient client = Client();
  Lines lines = Run(client, VAULTINE("advancedRestore"),
                    "<VAULTINE:removeRestoredDIB/><VAULTINE:openDatabaseAfterRestore/>");
  EXPECT_FALSE(AnyStatus(lines)) << ::testing::PrintToString(lines);
  EXPECT_TRUE(Has(lines, "M:Restore completed successfully")) << ::testing::PrintToString(lines);
  EXPECT_EQ(lines.back(), kEnd);
  EXPECT_EQ(Described(), "read before-the-advanced-restore (code 0)");
}

bool Has(const Lines& lines, const std::string& prefix) {
  for (const std::string& l : lines)
    if (l.compare(0, prefix.size(), prefix) == 0) return true;
  return false;
}

// The sample network, its console, the probe and the console's writer: a
// restore of A older than a global schema update that A sent, and writes of
// A while a restore runs. Each case runs on a network of its own.
class BackupNetworkE2eTest : public ::testing::Test {
 protected:
  bool StartNetwork() {
    network_.Start(nullptr, [](Server& s) {
      OnSampleNetwork(s);
      s.settings[1] += std::string(":") + ARBOCON_DIR;  // the console's writer too
      s.settings.push_back("q7r.backup.dir = " + (s.work() / "sets").string());
    });
    if (!network_.started()) return false;
    server_ = &network_.server();
    fs::create_directories(server_->work() / "sets");
    return true;
  }
  void TearDown() override {
    clients_.clear();
    ExpectCleanStop(network_);
  }
  ToolClient& Admin() {
    clients_.push_back(std::make_unique<ToolClient>(*server_, kAdminName, server_->password));
    return *clients_.back();
  }

  std::string Console(const std::string& line, const std::string& mark) {
    const std::string answer = server_->Console(line, mark);
    const size_t at = answer.find(mark);
    return at == std::string::npos ? "no answer to " + line : answer.substr(at + mark.size());
  }
  void Sync() { EXPECT_EQ(Console("sync", "arbolithd: sync round"), " (code 0)"); }
  // A digest of every class definition on the server.
  std::string Schema(const std::string& name) {
    return Console("schema " + name, "arbolithd: schema " + name + ": ");
  }
  // O=Depot's base class and count of "Object Class" values on the server.
  std::string DepotClasses(const std::string& name) {
    return NetProbe(*server_, "classes CN=" + name + ".O=Org O=Depot");
  }
  // What A, B and C hold, each read on its own server.
  std::vector<std::string> Held() {
    std::vector<std::string> out;
    for (const char* name : {"A", "B", "C"}) out.push_back(Schema(name) + " | " + DepotClasses(name));
    return out;
  }
  // A method run to its end: its lines.
  Lines RunToEnd(ToolClient& client, const std::string& method, const std::string& params = "") {
    Immediate now = client.Call(method, params);
    EXPECT_FALSE(now.hasCode && now.code != 0) << now.body;
    EXPECT_TRUE(client.CollectUntilEnd()) << client.failure();
    return client.Take();
  }
  // A round, a backup of A into `set`, then the global schema update on A.
  void BackUpThenUpdate(ToolClient& client, const std::string& set) {
    Sync();
    Immediate backup = client.Call(
        VAULTINE("performBackup"), "<VAULTINE:backupFileName>" + set + "</VAULTINE:backupFileName>");
    ASSERT_FALSE(backup.hasCode) << backup.body;
    ASSERT_TRUE(client.CollectUntilEnd()) << client.failure();
    ASSERT_FALSE(AnyStatus(client.Take()));
    RunToEnd(client, "kastrin.tulvane.orthane.prepGlobalSchemaUpdate");
  }
  // A restore of `set` activated and opened (-r -a -o), with -v when
  // `override`: its lines.
  Lines RestoreOpened(ToolClient& client, const std::string& set, bool override) {
    Lines lines;
    std::string why;
    EXPECT_TRUE(RestoreToEnd(client,
                             "<VAULTINE:backupFileName>" + set + "</VAULTINE:backupFileName>"
                             "<VAULTINE:logFileName>" + set + ".log</VAULTINE:logFileName>"
                             "<VAULTINE:restoreDIB/><VAULTINE:activateDIBafterVerify/>"
                             "<VAULTINE:openDatabaseAfterRestore/>" +
                                 std::string(override ? "<VAULTINE:overrideRestore/>" : ""),
                             &lines, &why))
        << why;
    return lines;
  }
  // A's replica check run to its end.
  Lines CheckReplicas(ToolClient& client) {
    return RunToEnd(client, "kastrin.tulvane.mendrel.repairEveryReplica", "<MENDREL:Xclude/>");
  }

  SuiteServer network_;
  Server* server_ = nullptr;
  std::vector<std::unique_ptr<ToolClient>> clients_;
};

// The ring's newer schema and the values it allows come back to A with the
// restore, before any round, also when a new epoch of the partition was
// declared between the backup and the restore: A, B and C hold the same at
// once, rounds change nothing of it, and A's first check finds nothing.
TEST_F(BackupNetworkE2eTest, ARestoreOlderThanASentSchemaUpdateTakesTheRingsSchemaAndValues) {
  const struct {
    const char* name;
    bool epoch;  // a new epoch of O=Depot's partition after the update
  } cases[] = {{"the update sent", false}, {"the update sent, then a new epoch", true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(StartNetwork()) << network_.why();
    ToolClient& client = Admin();
    Sync();
    Immediate backup = client.Call(VAULTINE("performBackup"),
                                   "<VAULTINE:backupFileName>older.bak</VAULTINE:backupFileName>");
    ASSERT_FALSE(backup.hasCode) << backup.body;
    ASSERT_TRUE(client.CollectUntilEnd()) << client.failure();
    ASSERT_FALSE(AnyStatus(client.Take()));
    const std::vector<std::string> before = Held();

    RunToEnd(client, "kastrin.tulvane.orthane.prepGlobalSchemaUpdate");
    Sync();
    if (c.epoch) {
      const Lines epoch = RunToEnd(client, "kastrin.tulvane.mendrel.declareNewEpoch",
                                   "<MENDREL:partitionID>4</MENDREL:partitionID><MENDREL:Xclude/>");
      ASSERT_GE(epoch.size(), 2u);
      ASSERT_EQ(epoch[epoch.size() - 2], "S:0:Operation run successfully")
          << ::testing::PrintToString(epoch);
    } else {
      Sync();
    }
    const std::vector<std::string> sent = Held();
    ASSERT_EQ(sent[0], sent[1]);
    ASSERT_EQ(sent[1], sent[2]);
    // The update changed the definitions and O=Depot's classes.
    ASSERT_NE(sent, before);

    Lines lines;
    std::string why;
    ASSERT_TRUE(RestoreToEnd(client,
                             "<VAULTINE:backupFileName>older.bak</VAULTINE:backupFileName>"
                             "<VAULTINE:logFileName>older-r.log</VAULTINE:logFileName>"
                             "<VAULTINE:restoreDIB/><VAULTINE:activateDIBafterVerify/>"
                             "<VAULTINE:openDatabaseAfterRestore/><VAULTINE:overrideRestore/>",
                             &lines, &why))
        << why;
    EXPECT_FALSE(AnyStatus(lines)) << ::testing::PrintToString(lines);
    EXPECT_EQ(Held(), sent);
    for (int round = 0; round < 4; ++round) Sync();
    EXPECT_EQ(Held(), sent);
    // After the rounds, the first check of A finds nothing to mend.
    const Lines checked = RunToEnd(client, "kastrin.tulvane.mendrel.repairLocalDatabase",
                                   "<MENDREL:Xclude></MENDREL:Xclude><MENDREL:Opschema>"
                                   "</MENDREL:Opschema><MENDREL:SkipDisk></MENDREL:SkipDisk>");
    EXPECT_TRUE(Has(checked, "M:Repair process completed, total errors found = 0"))
        << ::testing::PrintToString(checked);
    ASSERT_GE(checked.size(), 2u);
    EXPECT_EQ(checked[checked.size() - 2], "S:0:Operation run successfully")
        << ::testing::PrintToString(checked);
    clients_.clear();
    ExpectCleanStop(network_);
  }
}

// Writes of A sent one after another (each waiting for its answer) while a
// restore that /SOAP asked for runs, from the restore's first question or up
// to 32 reads later, until one is refused or the run ends: whether the
// restore swapped its set or failed, A reads the last write answered 0.
TEST_F(BackupNetworkE2eTest, NoWriteAnsweredWhileARestoreRunsIsLost) {
  ASSERT_TRUE(StartNetwork()) << network_.why();
  ToolClient& client = Admin();
  const std::string a = "CN=A.O=Org.T=TULVANE_TREE";
  auto described = [&] { return Console("arbocon quiet described " + a, "arbocon: described " + a + " code "); };
  constexpr int kOffsets = 17, kSweeps = 2;
  for (int trial = 0; trial < kOffsets * kSweeps; ++trial) {
    const int offset = 2 * (trial % kOffsets);
    SCOPED_TRACE("trial " + std::to_string(trial) + ", reads first " + std::to_string(offset));
    const std::string base = "race" + std::to_string(trial);
    ASSERT_EQ(Console("arbocon quiet describe " + base, "arbocon: describe code "), "0");
    Sync();
    const Lines backup = RunToEnd(client, VAULTINE("performBackup"),
                                  "<VAULTINE:backupFileName>race.bak</VAULTINE:backupFileName>"
                                  "<VAULTINE:overwriteBackupFile/>");
    ASSERT_FALSE(AnyStatus(backup)) << ::testing::PrintToString(backup);
    const Immediate started =
        client.Call(VAULTINE("performRestore"),
                    "<VAULTINE:backupFileName>race.bak</VAULTINE:backupFileName>"
                    "<VAULTINE:logFileName>race-r.log</VAULTINE:logFileName>"
                    "<VAULTINE:restoreDIB/><VAULTINE:activateDIBafterVerify/>"
                    "<VAULTINE:openDatabaseAfterRestore/>");
    ASSERT_FALSE(started.hasCode) << started.body;
    std::atomic<bool> ended{false};
    std::string last = base, refused = "0";
    std::thread writer;
    // The run asks for an incremental set once it has read the set; the
    // writes start once that is answered.
    while (client.CollectUntilQuestion()) {
      if (!client.AnswerText("")) break;
      if (writer.joinable()) continue;
      writer = std::thread([&] {
        for (int read = 0; read < offset; ++read) described();
        for (int n = 0; !ended; ++n) {
          const std::string mark = base + "w" + std::to_string(n);
          const std::string answer = Console("arbocon quiet describe " + mark, "arbocon: describe code ");
          if (answer != "0") {
            refused = answer;
            return;
          }
          last = mark;
        }
      });
    }
    ended = true;
    ASSERT_TRUE(writer.joinable()) << "no question came: " << client.failure();
    writer.join();
    ASSERT_TRUE(client.ended()) << client.failure();
    const Lines lines = client.Take();
    // The restore owns the set (-654), or has closed the directory for its swap (-663).
    EXPECT_TRUE(refused == "0" || refused == "-654" || refused == "-663") << refused;
    EXPECT_EQ(described(), "0: " + last) << ::testing::PrintToString(lines);
  }
}

// The lines of a run that report a defect.
long Defects(const Lines& lines) {
  return std::count_if(lines.begin(), lines.end(),
                       [](const std::string& l) { return l.rfind("M:ERROR", 0) == 0; });
}

// A global schema update on A after its backup gives A's subordinate
// reference of OU=Sales the update's class too, which no server is ever
// sent: once the rounds ran, a restore of that backup without -v finds no
// change of A's that the ring lacks, and passes.
TEST_F(BackupNetworkE2eTest, ARestoreAfterASchemaUpdateAndRoundsNeedsNoOverride) {
  ASSERT_TRUE(StartNetwork()) << network_.why();
  ToolClient& client = Admin();
  ASSERT_NO_FATAL_FAILURE(BackUpThenUpdate(client, "before.bak"));
  for (int round = 0; round < 3; ++round) Sync();
  const Lines checked = CheckReplicas(client);
  EXPECT_EQ(Defects(checked), 0) << ::testing::PrintToString(checked);
  const std::vector<std::string> sent = Held();
  const Lines lines = RestoreOpened(client, "before.bak", false);
  EXPECT_FALSE(AnyStatus(lines)) << ::testing::PrintToString(lines);
  EXPECT_EQ(Held(), sent);
}

// A restore with -v of a backup older than a schema update that one round
// sent: the ring's schema and the values it allows come back together, so
// A's first replica check, before any round, finds nothing, nor does the
// next.
TEST_F(BackupNetworkE2eTest, ARestoreOlderThanASchemaUpdateLeavesTheFirstCheckNothing) {
  ASSERT_TRUE(StartNetwork()) << network_.why();
  ToolClient& client = Admin();
  ASSERT_NO_FATAL_FAILURE(BackUpThenUpdate(client, "first.bak"));
  Sync();
  const Lines lines = RestoreOpened(client, "first.bak", true);
  EXPECT_FALSE(AnyStatus(lines)) << ::testing::PrintToString(lines);
  for (int run = 0; run < 2; ++run) {
    SCOPED_TRACE(run);
    const Lines checked = CheckReplicas(client);
    EXPECT_EQ(Defects(checked), 0) << ::testing::PrintToString(checked);
    Sync();
  }
  const std::vector<std::string> held = Held();
  EXPECT_EQ(held[0], held[1]);
  EXPECT_EQ(held[1], held[2]);
}

}  // namespace
}  // namespace e2e
