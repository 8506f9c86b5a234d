// Synchronising a 10,000-entry partition to a new replica against a plain
// SQLite copy of the same rows.
#include <benchmark/benchmark.h>
#include <sqlite3.h>
#include <stdlib.h>
#include <sys/resource.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <string>

#include "treestore/datadir.h"
#include "treestore/entries.h"
#include "treestore/partitions.h"
#include "treestore/schema.h"
#include "treestore/seed.h"
#include "treestore/status.h"
#include "treestore/store.h"
#include "treestore/sync.h"
#include "treestore/syntax.h"
#include "treestore/values.h"

namespace {
namespace ts = treestore;

constexpr int kEntries = 10000;
std::string gRoot;
std::unique_ptr<ts::DataDir> gSenderDir;
std::unique_ptr<ts::Store> gSender;
ts::SeedResult gSeed;
int gRun = 0;
double gSyncSeconds = 0, gCopySeconds = 0;
int gSyncRuns = 0, gCopyRuns = 0;

bool BuildSender() {
  ts::StoreOptions o;
  o.create = true;
  if (ts::DataDir::open(gRoot + "/sender", true, &gSenderDir) ||
      ts::Store::open(*gSenderDir, "", o, &gSender))
    return false;
  ts::SeedOptions seed;
  seed.adminPassword = "bench-only-secret";
  seed.passwordIterations = 1000;
  if (ts::SeedSampleTree(*gSender, seed, &gSeed)) return false;
  uint32_t user, cn;
  if (ts::Schema(*gSender).findByName(true, u"User", &user) ||
      ts::Schema(*gSender).findByName(false, u"CN", &cn))
    return false;
  if (gSender->begin()) return false;
  for (int i = 0; i < kEntries; ++i) {
    std::u16string name = u"user";
    for (char c : std::to_string(i)) name.push_back(char16_t(c));
    ts::EntryRecord e;
    e.classId = user;
    e.rdn = u"CN=" + name;
    e.flags = ts::kEntryPresent;
    if (ts::Entries(*gSender).insertChild(gSeed.organisation, &e)) return false;
    ts::ValueRecord v;
    v.entry = e.id;
    v.attr = cn;
    v.data = ts::EncodeString(name);
    if (ts::Values(*gSender).insert(&v)) return false;
  }
  return gSender->commit() == ts::kOk;
}

// A new server holding the schema and an empty replica of the sender's tree.
bool NewReceiver(std::unique_ptr<ts::DataDir>* dir, std::unique_ptr<ts::Store>* store) {
  ts::StoreOptions o;
  o.create = true;
  if (ts::DataDir::open(gRoot + "/r" + std::to_string(++gRun), true, dir) ||
      ts::Store::open(**dir, "", o, store) || ts::SeedSchema(**store))
    return false;
  ts::EntryRecord a, e;
  if (ts::Entries(*gSender).get(gSeed.treeRoot, &a)) return false;
  if (ts::Schema(**store).findByName(true, u"Tree Root", &e.classId)) return false;
  e.rdn = a.rdn;
  e.cts = e.mts = a.cts;
  e.partition = ts::kPartitionExternal;
  e.flags = ts::kEntryPresent | ts::kEntryPartitionRoot;
  if (ts::Entries(**store).insertChild((*store)->topId(), &e)) return false;
  ts::PartitionRecord p;
  p.root = e.id;
  if (ts::Partitions(**store).insert(&p)) return false;
  e.partition = p.id;
  return ts::Entries(**store).update(e) == ts::kOk;
}

void BM_Sync(benchmark::State& state) {
  for (auto _ : state) {
    state.PauseTiming();
    std::unique_ptr<ts::DataDir> dir;
    std::unique_ptr<ts::Store> receiver;
    if (!NewReceiver(&dir, &receiver)) {
      state.SkipWithError("receiver");
      return;
    }
    state.ResumeTiming();
    auto t0 = std::chrono::steady_clock::now();
    ts::SyncReport report;
    int st = ts::SyncPartition(*gSender, gSeed.partition, *receiver, &report);
    gSyncSeconds += std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    ++gSyncRuns;
    if (st != ts::kOk || report.entriesApplied < kEntries) {
      state.SkipWithError("sync failed");
      return;
    }
  }
  state.SetItemsProcessed(state.iterations() * kEntries);
}

// The same rows read from the sender's file and written into a plain database.
void BM_SqliteCopy(benchmark::State& state) {
  std::string from = gSenderDir->setFile("AXD");
  for (auto _ : state) {
    state.PauseTiming();
    std::string to = gRoot + "/copy" + std::to_string(++gRun) + ".db";
    sqlite3 *src = nullptr, *dst = nullptr;
    sqlite3_open_v2(from.c_str(), &src, SQLITE_OPEN_READONLY, nullptr);
    sqlite3_open(to.c_str(), &dst);
    sqlite3_exec(dst,
                 "PRAGMA journal_mode=DELETE; PRAGMA synchronous=FULL;"
                 "CREATE TABLE entry(id INTEGER PRIMARY KEY, partition, parent, class, flags,"
                 " iflags, cts, mts, rdn, rdn_key, name_key, sib, subcount);"
                 "CREATE TABLE value(id INTEGER PRIMARY KEY, entry, attr, ord, flags, cts, mts,"
                 " data, stream);",
                 nullptr, nullptr, nullptr);
    state.ResumeTiming();
    auto t0 = std::chrono::steady_clock::now();
    sqlite3_exec(dst, "BEGIN", nullptr, nullptr, nullptr);
    const char* pairs[][2] = {
        {"SELECT * FROM entry WHERE partition=?1",
         "INSERT INTO entry VALUES(?1,?2,?3,?4,?5,?6,?7,?8,?9,?10,?11,?12,?13)"},
        {"SELECT v.* FROM value v JOIN entry e ON e.id=v.entry WHERE e.partition=?1",
         "INSERT INTO value VALUES(?1,?2,?3,?4,?5,?6,?7,?8,?9)"}};
    long rows = 0;
    for (auto& pair : pairs) {
      sqlite3_stmt *sel = nullptr, *ins = nullptr;
      sqlite3_prepare_v2(src, pair[0], -1, &sel, nullptr);
      sqlite3_prepare_v2(dst, pair[1], -1, &ins, nullptr);
      sqlite3_bind_int64(sel, 1, gSeed.partition);
      while (sqlite3_step(sel) == SQLITE_ROW) {
        for (int c = 0; c < sqlite3_column_count(sel); ++c)
          sqlite3_bind_value(ins, c + 1, sqlite3_column_value(sel, c));
        sqlite3_step(ins);
        sqlite3_reset(ins);
        ++rows;
      }
      sqlite3_finalize(sel);
      sqlite3_finalize(ins);
    }
    sqlite3_exec(dst, "COMMIT", nullptr, nullptr, nullptr);
    gCopySeconds += std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    ++gCopyRuns;
    state.PauseTiming();
    sqlite3_close(src);
    sqlite3_close(dst);
    state.ResumeTiming();
    if (rows < 2 * kEntries) {
      state.SkipWithError("copy read too few rows");
      return;
    }
  }
  state.SetItemsProcessed(state.iterations() * kEntries);
}

BENCHMARK(BM_Sync)->Unit(benchmark::kMillisecond)->Iterations(5);
BENCHMARK(BM_SqliteCopy)->Unit(benchmark::kMillisecond)->Iterations(5);

}  // namespace

int main(int argc, char** argv) {
  std::string tmpl = (std::filesystem::temp_directory_path() / "tree-sync-bench-XXXXXX").string();
  if (!::mkdtemp(tmpl.data())) return 1;
  gRoot = tmpl;
  int rc = 1;
  if (BuildSender()) {
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    if (gSyncRuns && gCopyRuns) {
      double sync = gSyncSeconds / gSyncRuns, copy = gCopySeconds / gCopyRuns;
      rusage use{};
      ::getrusage(RUSAGE_SELF, &use);
      std::printf("sync of %d entries: %.1f ms, plain SQLite copy: %.1f ms, ratio %.1f, "
                  "peak memory %ld KiB\n",
                  kEntries, sync * 1e3, copy * 1e3, copy > 0 ? sync / copy : 0.0,
                  long(use.ru_maxrss));
    }
    rc = 0;
  }
  gSender.reset();
  gSenderDir.reset();
  std::error_code ec;
  std::filesystem::remove_all(gRoot, ec);
  return rc;
}
