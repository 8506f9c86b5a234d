// The local database repair over /SOAP against one running arbolithd on the
// sample network, with faults planted in its store while the directory is
// closed (SIGUSR1 and SIGUSR2): the run's questions answered through
// "envelix.answer", a sync round from B while the repair's veto is up and
// after it, a second run after a restart, the cancel while the directory is
// closed, a server child killed at the store's crash points in the middle
// of a repair, and, on a fresh network of its own, runs with the operational
// schema rebuild that find and change nothing, also after a restart.
#include <gtest/gtest.h>
#include <signal.h>
#include <sqlite3.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "repair_lines.h"
#include "suite_fixture.h"
#include "treestore/damage.h"
#include "treestore/datadir.h"
#include "treestore/repair.h"
#include "treestore/schema.h"
#include "treestore/store.h"

namespace e2e {
namespace {


using Lines = std::vector<std::string>;

bool Has(const Lines& lines, const std::string& line) {
  return std::find(lines.begin(), lines.end(), line) != lines.end();
}

// A line of message `number`, whatever its arguments.
bool HasMessage(const Lines& lines, int number) {
  const std::string line = M(number);
  const std::string head = line.substr(0, line.find('?'));
  return std::any_of(lines.begin(), lines.end(),
                     [&](const std::string& l) { return l.rfind(head, 0) == 0; });
}

// The options of a run, as the request's elements.
std::string Options(std::initializer_list<const char*> names) {
  std::string xml;
  for (const char* n : names) xml += std::string("<MENDREL:") + n + "></MENDREL:" + n + ">";
  return xml + "<MENDREL:SkipDisk></MENDREL:SkipDisk>";
}

// Values on the pseudo-server entry, where the repair keeps its status
// history; read from the closed set's file.
long Count(const std::filesystem::path& file, const char* sql) {
  sqlite3* db = nullptr;
  sqlite3_stmt* st = nullptr;
  long n = -1;
  if (sqlite3_open_v2(file.c_str(), &db, SQLITE_OPEN_READONLY, nullptr) == SQLITE_OK &&
      sqlite3_prepare_v2(db, sql, -1, &st, nullptr) == SQLITE_OK && sqlite3_step(st) == SQLITE_ROW) {
    n = sqlite3_column_int64(st, 0);
  }
  sqlite3_finalize(st);
  sqlite3_close(db);
  return n;
}

// Leaves free pages in the closed set's file, as deletes do in a store in use,
// so that a compaction has something to gain and writes its pages back.
bool LeaveFreePages(const std::filesystem::path& file) {
  sqlite3* db = nullptr;
  bool ok = sqlite3_open_v2(file.c_str(), &db, SQLITE_OPEN_READWRITE, nullptr) == SQLITE_OK &&
            sqlite3_exec(db,
                         "CREATE TABLE spare(b BLOB);"
                         "INSERT INTO spare VALUES (zeroblob(1 << 20));"
                         "DROP TABLE spare;",
                         nullptr, nullptr, nullptr) == SQLITE_OK;
  sqlite3_close(db);
  return ok;
}

long PseudoServerValues(const std::filesystem::path& file) {
  sqlite3* db = nullptr;
  sqlite3_stmt* st = nullptr;
  long n = -1;
  if (sqlite3_open_v2(file.c_str(), &db, SQLITE_OPEN_READONLY, nullptr) == SQLITE_OK &&
      sqlite3_prepare_v2(db,
                         "SELECT count(*) FROM value WHERE entry IN "
                         "(SELECT id FROM entry WHERE rdn='[Pseudo Server]')",
                         -1, &st, nullptr) == SQLITE_OK &&
      sqlite3_step(st) == SQLITE_ROW) {
    n = sqlite3_column_int64(st, 0);
  }
  sqlite3_finalize(st);
  sqlite3_close(db);
  return n;
}

void Configure(Server& s) {
  s.console = true;
  s.settings = {"q7r.network = sample",
                std::string("q7r.server.libdir = ") + E2E_BUILD_DIR + "/lib:" + E2E_PROBE_DIR};
}

class LocalRepairE2eTest : public SuiteFixture<LocalRepairE2eTest> {
 protected:
  static void SetUpTestSuite() { suite_.Start(nullptr, Configure); }

  static std::filesystem::path DataDir() { return server_->work() / "var" / "dib"; }

  // Closes the directory, lets `plant` change the live set through the
  // store, opens the directory again.
  static void Plant(const std::function<void(treestore::Store&)>& plant) {
    ASSERT_TRUE(server_->SignalAndWait(SIGUSR1, "arbolithd: directory closed (code 0)"))
        << server_->out();
    {
      std::unique_ptr<treestore::DataDir> dir;
      ASSERT_EQ(treestore::DataDir::open(DataDir().string(), false, &dir), 0);
      std::unique_ptr<treestore::Store> store;
      ASSERT_EQ(treestore::Store::open(*dir, "AXD", treestore::StoreOptions{}, &store), 0);
      plant(*store);
      ASSERT_EQ(store->close(), 0);
    }
    ASSERT_TRUE(server_->SignalAndWait(SIGUSR2, "arbolithd: directory opened (code 0)"))
        << server_->out();
  }

  // The console's sync round: its code.
  static std::string Sync() { return server_->Console("sync", "sync round"); }
};

const std::string kSyncOk = "arbolithd: sync round (code 0)";

// The save question comes with the directory closed and the veto up: B's
// sync round is refused, and arrives once the run has ended.
TEST_F(LocalRepairE2eTest, PlantedFaultIsRepairedAndASecondRunAfterARestartFindsNothing) {
  Plant([](treestore::Store& s) {
    int64_t row = 0;
    ASSERT_EQ(treestore::DamageBuilder(s).orphanValue(treestore::kMissingEntryId, 7, {1, 2, 3},
                                                      &row),
              0);
  });
  ToolClient& c = Admin();
  Immediate now =
      c.Call(MENDREL("repairLocalDatabase"), Options({"Temp", "Physical", "Entiredib"}));
  ASSERT_EQ(now.code, 0) << now.body;
  ASSERT_TRUE(c.CollectUntilQuestion()) << c.failure();
  Lines asked = c.Take();
  ASSERT_FALSE(asked.empty());
  EXPECT_EQ(asked.back(), Q(459)) << ::testing::PrintToString(asked);
  ASSERT_TRUE(c.Answer(true)) << c.failure();
  // The repaired copy waits on the save question, the veto up.
  ASSERT_TRUE(c.CollectUntilQuestion()) << c.failure() << ::testing::PrintToString(c.Take());
  Lines checked = c.Take();
  ASSERT_FALSE(checked.empty());
  EXPECT_EQ(checked.back(), Q(463)) << ::testing::PrintToString(checked);
  EXPECT_TRUE(Has(checked, M(419, {std::to_string(treestore::kRcValueWithoutEntry)})))
      << ::testing::PrintToString(checked);
  const std::string during = Sync();
  ASSERT_TRUE(c.Answer(true)) << c.failure();
  ASSERT_TRUE(c.CollectUntilEnd()) << c.failure();
  Lines run = c.Take();
  ASSERT_GE(run.size(), 2u);
  EXPECT_TRUE(Has(run, M(487, {"1"}))) << ::testing::PrintToString(run);
  EXPECT_EQ(run[run.size() - 2], kSucceeded) << ::testing::PrintToString(run);
  EXPECT_EQ(run.back(), kEnd);
  EXPECT_EQ(during, "arbolithd: sync round (code -774)");
  // The veto is down: B's round arrives.
  EXPECT_EQ(Sync(), kSyncOk);

  ASSERT_EQ(server_->Stop(), 0);
  const long before = PseudoServerValues(DataDir() / "AXD.db");
  std::string why;
  ASSERT_TRUE(server_->Start(&why)) << why;
  ToolClient& d = Admin();  // the restart ended the first login
  Immediate again = d.Call(MENDREL("repairLocalDatabase"), Options({"Physical", "Index"}));
  ASSERT_EQ(again.code, 0) << again.body;
  ASSERT_TRUE(d.CollectUntilQuestion()) << d.failure();
  EXPECT_EQ(d.Take().back(), Q(459));
  ASSERT_TRUE(d.Answer(true)) << d.failure();
  ASSERT_TRUE(d.CollectUntilEnd()) << d.failure();
  Lines second = d.Take();
  EXPECT_TRUE(Has(second, M(487, {"0"}))) << ::testing::PrintToString(second);
  EXPECT_FALSE(HasMessage(second, 419)) << ::testing::PrintToString(second);
  ASSERT_GE(second.size(), 2u);
  EXPECT_EQ(second[second.size() - 2], kSucceeded);
  ASSERT_TRUE(server_->SignalAndWait(SIGUSR1, "arbolithd: directory closed (code 0)"));
  EXPECT_EQ(PseudoServerValues(DataDir() / "AXD.db"), before + 1);
  ASSERT_TRUE(server_->SignalAndWait(SIGUSR2, "arbolithd: directory opened (code 0)"));
}

// A run cancelled on its save question ends its veto too: B's round,
// refused while the question waits, arrives after.
TEST_F(LocalRepairE2eTest, ACancelledRunEndsItsVeto) {
  ToolClient& c = Admin();
  ASSERT_EQ(c.Call(MENDREL("repairLocalDatabase"), Options({"Temp", "Physical"})).code, 0);
  ASSERT_TRUE(c.CollectUntilQuestion()) << c.failure();
  EXPECT_EQ(c.Take().back(), Q(459));
  ASSERT_TRUE(c.Answer(true)) << c.failure();
  ASSERT_TRUE(c.CollectUntilQuestion()) << c.failure();
  EXPECT_EQ(c.Take().back(), Q(463));
  EXPECT_EQ(Sync(), "arbolithd: sync round (code -774)");
  Immediate cancelled = c.Call(MENDREL("cancelCurrentThread"));
  EXPECT_EQ(cancelled.code, 0) << cancelled.body;
  ASSERT_TRUE(c.CollectUntilEnd()) << c.failure();
  Lines run = c.Take();
  ASSERT_GE(run.size(), 2u);
  EXPECT_EQ(run[run.size() - 2], "S:-750:The operation was cancelled.") << ::testing::PrintToString(run);
  EXPECT_EQ(Sync(), kSyncOk);
}

// The cancel is an offline method: with the directory closed while a run
// waits on its question, the starter's cancel still passes and ends the run.
TEST_F(LocalRepairE2eTest, CancelPassesWhileTheDirectoryIsClosed) {
  ToolClient& c = Admin();
  Immediate now = c.Call(MENDREL("repairEveryReplica"));
  ASSERT_EQ(now.code, 0) << now.body;
  ASSERT_TRUE(c.CollectUntilQuestion()) << c.failure();
  EXPECT_EQ(c.Take().back(), Q(127));
  ASSERT_TRUE(server_->SignalAndWait(SIGUSR1, "arbolithd: directory closed (code 0)"))
      << server_->out();
  Immediate cancelled = c.Call(MENDREL("cancelCurrentThread"));
  EXPECT_EQ(cancelled.code, 0) << cancelled.body;
  EXPECT_TRUE(c.CollectUntilEnd()) << c.failure();
  EXPECT_EQ(c.Take(), (Lines{M(1647), "S:-750:The operation was cancelled.", kEnd}));
  ASSERT_TRUE(server_->SignalAndWait(SIGUSR2, "arbolithd: directory opened (code 0)"))
      << server_->out();
}

// The server ended by the store's crash point in the middle of a repair
// (as a kill -9 would end it there): after a restart the current set is the
// live name, passes the record and structure checks, and is whole.
class CrashPointTest : public LocalRepairE2eTest {
 protected:
  // Starts the server with `point` armed, runs a repair with `options` up to
  // the server's end, and starts it again plainly.
  static void CrashAt(const char* point, std::initializer_list<const char*> options) {
    std::string why;
    const std::vector<std::string> settings = server_->settings;
    server_->settings.push_back(std::string("q7r.test.crashpoint = ") + point);
    ASSERT_TRUE(server_->Start(&why)) << why;
    {
      ToolClient c(*server_, kAdminName, server_->password);
      Immediate now = c.Call(MENDREL("repairLocalDatabase"), Options(options));
      ASSERT_EQ(now.code, 0) << now.body;
      ASSERT_TRUE(c.CollectUntilQuestion()) << c.failure();
      EXPECT_EQ(c.Take().back(), Q(459));
      c.Answer(true);  // the server may end before it answers
    }
    EXPECT_EQ(server_->WaitExit(), treestore::kCrashExitCode) << server_->out();
    server_->settings = settings;
    ASSERT_TRUE(server_->Start(&why)) << why;
  }

  // With the server stopped: the live set is current, whole and holds
  // `entries` entries.
  static void ExpectWholeLiveSet(long entries) {
    std::unique_ptr<treestore::DataDir> dir;
    ASSERT_EQ(treestore::DataDir::open(DataDir().string(), false, &dir), 0);
    std::string current;
    ASSERT_EQ(dir->current(&current), 0);
    EXPECT_EQ(current, "AXD");
    {
      std::unique_ptr<treestore::Store> store;
      ASSERT_EQ(treestore::Store::open(*dir, "AXD", treestore::StoreOptions{}, &store), 0);
      for (int kind : {1, 2}) {
        treestore::RepairCounts counts;
        EXPECT_EQ(treestore::CheckSetPass(*store, kind, false, nullptr, &counts), 0) << kind;
        EXPECT_EQ(counts.problems, 0) << kind;
      }
      ASSERT_EQ(store->close(), 0);
    }
    EXPECT_EQ(Count(DataDir() / "AXD.db", "SELECT count(*) FROM entry"), entries);
  }
};

TEST_F(CrashPointTest, KilledInASetOperationTheSetThatOpensIsWhole) {
  struct Case {
    const char* point;
    std::initializer_list<const char*> options;
  } cases[] = {
      {"copy", {"Temp", "Physical"}},     // the temporary copy named, its time not yet noted
      {"select", {"Temp", "Physical"}},   // the copy selected, the folder not yet synced
      {"reclaim", {"Freespace"}},         // the compacted pages part written back
      {"rebuild", {"Entiredib"}},         // the rebuilt set named, its time not yet noted
      {"rename", {"Entiredib"}},          // the rebuilt set renamed onto the live name
  };
  ASSERT_EQ(server_->Stop(), 0);
  const long entries = Count(DataDir() / "AXD.db", "SELECT count(*) FROM entry");
  ASSERT_GT(entries, 0);
  for (const Case& k : cases) {
    SCOPED_TRACE(k.point);
    if (std::string_view(k.point) == "reclaim") ASSERT_TRUE(LeaveFreePages(DataDir() / "AXD.db"));
    CrashAt(k.point, k.options);
    ASSERT_EQ(server_->Stop(), 0);
    ExpectWholeLiveSet(entries);
  }
  std::string why;
  ASSERT_TRUE(server_->Start(&why)) << why;
}

// A built-in attribute definition gone: the schema check makes it again,
// and the server ends inside that write. The set that opens is the one
// without it; the next run makes it.
TEST_F(CrashPointTest, KilledInASchemaWriteTheSetThatOpensIsTheOriginal) {
  constexpr int32_t kUnused = 10;  // a built-in attribute no entry holds
  Plant([](treestore::Store& s) {
    uint32_t id = 0;
    ASSERT_EQ(treestore::Schema(s).findByNickname(kUnused, &id), 0);
    ASSERT_EQ(treestore::Schema(s).remove(id), 0);
  });
  ASSERT_EQ(server_->Stop(), 0);
  const long entries = Count(DataDir() / "AXD.db", "SELECT count(*) FROM entry");
  CrashAt("schema", {"Index"});
  ASSERT_EQ(server_->Stop(), 0);
  ExpectWholeLiveSet(entries);
  std::string why;
  ASSERT_TRUE(server_->Start(&why)) << why;

  ToolClient& c = Admin();
  ASSERT_EQ(c.Call(MENDREL("repairLocalDatabase"), Options({"Index"})).code, 0);
  ASSERT_TRUE(c.CollectUntilQuestion()) << c.failure();
  c.Take();
  ASSERT_TRUE(c.Answer(true)) << c.failure();
  ASSERT_TRUE(c.CollectUntilEnd()) << c.failure();
  Lines run = c.Take();
  EXPECT_TRUE(HasMessage(run, 348)) << ::testing::PrintToString(run);
  ASSERT_EQ(server_->Stop(), 0);
  EXPECT_EQ(Count(DataDir() / "AXD.db", "SELECT count(*) FROM entry"), entries + 1);
  ASSERT_TRUE(server_->Start(&why)) << why;
}

// The local repair without questions, with the operational schema rebuild,
// run to its end: 0 errors found, and success.
void ExpectOpschemaRepairFindsNothing(ToolClient& c) {
  Immediate now = c.Call(MENDREL("repairLocalDatabase"), Options({"Xclude", "Opschema"}));
  ASSERT_EQ(now.code, 0) << now.body;
  ASSERT_TRUE(c.CollectUntilEnd()) << c.failure();
  const Lines lines = c.Take();
  EXPECT_TRUE(Has(lines, M(487, {"0"}))) << ::testing::PrintToString(lines);
  ASSERT_GE(lines.size(), 2u);
  EXPECT_EQ(lines[lines.size() - 2], kSucceeded) << ::testing::PrintToString(lines);
}

// A fresh network of its own: the local repair, asked without questions,
// with the operational schema rebuild, finds nothing and changes nothing on
// A, on its first run, on the next, and on the first after a restart of the
// server (a new load of the tool).
class FreshNetworkRepairE2eTest : public SuiteFixture<FreshNetworkRepairE2eTest> {
 protected:
  static void SetUpTestSuite() { suite_.Start(nullptr, Configure); }
};

TEST_F(FreshNetworkRepairE2eTest, OperationalSchemaRunsFindAndChangeNothingAcrossARestart) {
  EXPECT_EQ(server_->Console("keep A", "arbolithd: keep A"), "arbolithd: keep A (code 0)");
  for (const char* run : {"first", "second", "first after a restart"}) {
    SCOPED_TRACE(run);
    if (std::string_view(run) == "first after a restart") {
      ASSERT_EQ(server_->Stop(), 0);
      std::string why;
      ASSERT_TRUE(server_->Start(&why)) << why;
    }
    ASSERT_NO_FATAL_FAILURE(ExpectOpschemaRepairFindsNothing(Admin()));
    EXPECT_EQ(server_->Console("same A", "arbolithd: same A"),
              "arbolithd: same A: as kept (code 0)");
  }
}

// A fresh single server, its data seeded at its first start: its first
// local repair with the operational schema rebuild finds nothing either.
class FreshSingleServerRepairE2eTest : public SuiteFixture<FreshSingleServerRepairE2eTest> {
 protected:
  static void SetUpTestSuite() {
    suite_.Start(nullptr, [](Server& s) {
      s.settings = {"q7r.network =",
                    std::string("q7r.server.libdir = ") + E2E_BUILD_DIR + "/lib:" + E2E_PROBE_DIR};
    });
  }
};

TEST_F(FreshSingleServerRepairE2eTest, FirstOperationalSchemaRunFindsNothing) {
  ExpectOpschemaRepairFindsNothing(Admin());
}

}  // namespace
}  // namespace e2e
