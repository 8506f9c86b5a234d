// FixLocalReferencesToRoot on a large tree (the walk of every entry's
// values, then a Reference value on the root for each entry that names it)
// against a plain SQLite scan of the same values for the root's ID.
#include <benchmark/benchmark.h>
#include <sqlite3.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <thread>

#include "agentaccess/attach.h"
#include "agentaccess/namebase.h"
#include "dirclient/servers.h"
#include "graft_phase.h"
#include "measure.h"
#include "resources.h"
#include "seed_store.h"
#include "tool.h"
#include "tree/agent.h"
#include "treehelpers.h"
#include "treestore/datadir.h"
#include "treestore/entries.h"
#include "treestore/schema.h"
#include "treestore/store.h"
#include "treestore/values.h"

namespace {

namespace ts = treestore;

constexpr long kEveryHundredth = 100;
constexpr int kReferenceNickname = 148;
long gEntries = 100000;
std::string gRoot, gData;
int32_t gServer = -1;
uint32_t gTreeRoot = 0;
long gReferrers = 0;

// The sample tree "BENCH" grown by `gEntries` task entries below its role
// collection; every hundredth holds a "Security Equals" value naming the
// tree root. In a child process, so that this process's peak memory is the
// walk's.
bool Grow() {
  return benchrun::RunInChild([] {
    std::unique_ptr<ts::DataDir> dir;
    std::unique_ptr<ts::Store> s;
    if (ts::DataDir::open(gData, false, &dir) ||
        ts::Store::open(*dir, "AXD", ts::StoreOptions{}, &s))
      return 1;
    uint32_t parent = 0, sibling = 0, equals = 0, root = 0;
    ts::Entries entries(*s);
    ts::Values values(*s);
    ts::EntryRecord task;
    if (entries.resolve(u"T=BENCH", &root) ||
        entries.resolve(u"CN=Tulvane Roles.O=org.T=BENCH", &parent) ||
        entries.resolve(u"CN=Backup.CN=Tulvane Roles.O=org.T=BENCH", &sibling) ||
        entries.get(sibling, &task) ||
        ts::Schema(*s).findByName(false, u"Security Equals", &equals) || s->begin())
      return 1;
    for (long i = 0; i < gEntries; ++i) {
      ts::EntryRecord e;
      const std::string digits = std::to_string(i);
      e.rdn = u"CN=g" + std::u16string(digits.begin(), digits.end());
      e.classId = task.classId;
      e.flags = ts::kEntryPresent;
      if (entries.insertChild(parent, &e)) return 1;
      if (i % kEveryHundredth != 0) continue;
      ts::ValueRecord v;
      v.entry = e.id;
      v.attr = equals;
      v.data.resize(sizeof root);
      std::memcpy(v.data.data(), &root, sizeof root);
      if (values.insert(&v)) return 1;
    }
    return s->commit() || s->close() ? 1 : 0;
  });
}

// The directory made, grown while closed, then open as the local agent's.
bool OpenTree() {
  gRoot = benchrun::MakeScratchFolder("graft-references");
  if (gRoot.empty()) return false;
  gData = gRoot + "/data";
  // A password for this run only: the sample tree needs one.
  const std::string password =
      std::to_string(std::chrono::steady_clock::now().time_since_epoch().count());
  TreeServerConfig config{};
  config.dataDir = gData.c_str();
  config.create = 1;
  config.seedAdminPassword = password.c_str();
  config.treeName = "BENCH";
  config.passwordIterations = 1000;
  if (TreeServerOpen(&config, &gServer, nullptr) || TreeServerClose(gServer) || !Grow())
    return false;
  config.seedAdminPassword = nullptr;
  return TreeServerOpen(&config, &gServer, nullptr) == 0 && TreeServerSetLocal(gServer) == 0 &&
         DDSOpenLocalAgent() == 0;
}

graftkit::publishMsg gChannel{};

// The Reference values of the root: the referrers recorded.
long RecordedReferrers() {
  long n = 0;
  if (graftkit::LocalBeginSharableLock(&gChannel, 0) != 0) return -1;
  NBEntryH root;
  NBValueH value;
  const unsigned reference = CIA->nickNameToID(kReferenceNickname);
  if (root.use(gTreeRoot) == 0) {
    for (int st = root.getAttribute(&value, reference); st == 0; st = value.next()) ++n;
  }
  graftkit::LocalEndSharableLock(0);
  return n;
}

std::string RunFix() {
  const int st = graftkit::FixLocalReferencesToRoot(&gChannel, gTreeRoot, gTreeRoot);
  if (st != 0) return "FixLocalReferencesToRoot: " + std::to_string(st);
  const long recorded = RecordedReferrers();
  return recorded >= gReferrers ? std::string()
                                : "recorded " + std::to_string(recorded) + " of " +
                                      std::to_string(gReferrers);
}

// The same entries and values read by SQLite: the values that hold the
// root's ID.
std::string RunScan() {
  sqlite3* db = nullptr;
  const std::string file = gData + "/AXD.db";
  sqlite3_stmt* s = nullptr;
  long found = 0;
  const char* query = "SELECT e.id, v.data FROM entry e LEFT JOIN value v ON v.entry = e.id";
  if (sqlite3_open_v2(file.c_str(), &db, SQLITE_OPEN_READONLY, nullptr) == SQLITE_OK &&
      sqlite3_prepare_v2(db, query, -1, &s, nullptr) == SQLITE_OK) {
    while (sqlite3_step(s) == SQLITE_ROW) {
      uint32_t id = 0;
      if (sqlite3_column_bytes(s, 1) == sizeof id) {
        std::memcpy(&id, sqlite3_column_blob(s, 1), sizeof id);
        if (id == gTreeRoot) ++found;
      }
    }
  }
  sqlite3_finalize(s);
  sqlite3_close(db);
  return found >= gReferrers ? std::string() : "plain scan found " + std::to_string(found);
}

benchrun::RunTimes gFirst, gAgain, gScan;

}  // namespace

int main(int argc, char** argv) {
  gEntries = benchseed::TakeEntriesOption(&argc, argv, gEntries);
  gReferrers = (gEntries + kEveryHundredth - 1) / kEveryHundredth;
  benchmark::Initialize(&argc, argv);
  Pmx_ModHandle_t* module = nullptr;
  if (!OpenTree() || Pmx_ModGetHandle("treecore", &module) != 0 ||
      graftkit::graftkitStart(module) != 0 || graftkit::grfAcquireLock() != 0 ||
      (gTreeRoot = graftkit::SetupRootID(&gChannel)) == 0) {
    std::fprintf(stderr, "graft_references: cannot build or open the tree\n");
    return 1;
  }
  const double before = benchrun::OwnPeakMB();
  double afterFix = 0;
  // The first walk writes every referrer; later ones find them recorded.
  benchmark::RegisterBenchmark("fix_references_first", [&](benchmark::State& state) {
    benchrun::TimeRuns(state, &gFirst, RunFix);
    afterFix = benchrun::OwnPeakMB();
  })->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(1);
  benchmark::RegisterBenchmark("fix_references_again", [](benchmark::State& state) {
    benchrun::TimeRuns(state, &gAgain, RunFix);
  })->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(2);
  benchmark::RegisterBenchmark("plain_sqlite_scan", [](benchmark::State& state) {
    benchrun::TimeRuns(state, &gScan, RunScan);
  })->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(2);
  benchmark::RunSpecifiedBenchmarks();

  const double scan = gScan.mean();
  std::printf("\nentries %ld (%ld naming the root), cores %u: first walk %.1f ms (ratio %.1f), "
              "walk again %.1f ms (ratio %.1f), plain SQLite scan %.1f ms\n",
              gEntries, gReferrers, std::thread::hardware_concurrency(), gFirst.mean() * 1000,
              scan > 0 ? gFirst.mean() / scan : 0.0, gAgain.mean() * 1000,
              scan > 0 ? gAgain.mean() / scan : 0.0, scan * 1000);
  std::printf("peak resident memory (agent and tool included): %.1f MB before the walk, %.1f MB "
              "after it\n",
              before, afterFix);
  graftkit::FreeAllLocalResources();
  graftkit::grfReleaseLock();
  graftkit::graftkitClean();
  DDSCloseLocalAgent();
  TreeServerClose(gServer);
  std::error_code ec;
  std::filesystem::remove_all(gRoot, ec);
  benchmark::Shutdown();
  return 0;
}
