// Synchronising a 10,000-entry partition to a new replica against plain
// SQLite copies of the same rows (into bare tables, and into the store's own
// tables with their indexes).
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

// Measures SyncPartition from one sender store into fresh receivers, then copies the same
// partition's rows with bare SQLite calls as a yardstick. BuildSender must succeed first, since
// both benchmarks read the sender through gSender, gSenderDir and gSeed. Each run writes to a new
// receiver folder or copy file under gRoot. The runs add their own clock times to the global
// totals, from which main prints averages and ratios after the benchmarks end.
constexpr int kEntries = 10000;
std::string gRoot;
std::unique_ptr<ts::DataDir> gSenderDir;
std::unique_ptr<ts::Store> gSender;
ts::SeedResult gSeed;
// Shared by receivers and copies, so no path is used twice: after r1 to r5 the first copy is
// copy6.db.
int gRun = 0;
double gSyncSeconds = 0;
int gSyncRuns = 0;
// The plain copies: into bare tables, and into the store's own tables with
// their indexes (the rows as the receiver must hold them, without the
// store's triggers).
enum Target { kBareTables, kStoreTables, kTargets };
// kTargets is the number of targets, not a target itself, and sizes these arrays.
double gCopySeconds[kTargets] = {};
int gCopyRuns[kTargets] = {};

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
  // One transaction spans all the inserts, so the sender gets the users in a single commit instead
  // of one per row.
  if (gSender->begin()) return false;
  for (int i = 0; i < kEntries; ++i) {
    std::u16string name = u"user";
    // The digits are ASCII, so widening them one by one gives valid UTF-16: 42 becomes "user42"
    // and the entry is named "CN=user42".
    for (char c : std::to_string(i)) name.push_back(char16_t(c));
    ts::EntryRecord e;
    e.classId = user;
    e.rdn = u"CN=" + name;
    e.flags = ts::kEntryPresent;
    if (ts::Entries(*gSender).insertChild(gSeed.organisation, &e)) return false;
    ts::ValueRecord v;
    // The entry's ID is known only once insertChild has filled it in, so the value has to come
    // second.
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
  // The class ID is looked up in the receiver's own schema, not taken from the sender's record.
  if (ts::Schema(**store).findByName(true, u"Tree Root", &e.classId)) return false;
  e.rdn = a.rdn;
  e.cts = e.mts = a.cts;
  // Entry and partition refer to each other. The root goes in under a placeholder partition, the
  // partition record then takes the root's ID, and the update at the end gives the root its real
  // partition.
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
    // Declared before the receiver so that the store is destroyed before its directory.
    std::unique_ptr<ts::DataDir> dir;
    std::unique_ptr<ts::Store> receiver;
    if (!NewReceiver(&dir, &receiver)) {
      state.SkipWithError("receiver");
      return;
    }
    state.ResumeTiming();
    // A clock of its own feeds the summary in main. It stops right after the sync, while the
    // benchmark's timer also covers closing the receiver at the end of the iteration.
    auto t0 = std::chrono::steady_clock::now();
    ts::SyncReport report;
    int st = ts::SyncPartition(*gSender, gSeed.partition, *receiver, &report);
    gSyncSeconds += std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    ++gSyncRuns;
    // The partition may hold seeded entries besides the users, so the count is a lower bound.
    if (st != ts::kOk || report.entriesApplied < kEntries) {
      state.SkipWithError("sync failed");
      return;
    }
  }
  state.SetItemsProcessed(state.iterations() * kEntries);
}

// Macros rather than constants, so that they join the SQL literals around them. The select and
// insert lists must match in order, and the 13 and 9 passed to Parameters are the numbers of
// columns here; a new column also needs a place in the bare tables of CopySchema.
#define ENTRY_COLUMNS \
  "id,partition,parent,class,flags,iflags,cts,mts,rdn,rdn_key,name_key,sib,subcount"
#define VALUE_COLUMNS "id,entry,attr,ord,flags,cts,mts,data,stream"

// Numbered placeholders for an insert: 3 gives "?1,?2,?3".
std::string Parameters(int n) {
  std::string out;
  for (int i = 1; i <= n; ++i) out += (i > 1 ? ",?" : "?") + std::to_string(i);
  return out;
}

// The statements that make the entry and value tables in the copy: bare
// ones, or the sender's own with their indexes.
std::string CopySchema(sqlite3* src, Target target) {
  if (target == kBareTables)
    return "CREATE TABLE entry(id INTEGER PRIMARY KEY, partition, parent, class, flags,"
           " iflags, cts, mts, rdn, rdn_key, name_key, sib, subcount);"
           "CREATE TABLE value(id INTEGER PRIMARY KEY, entry, attr, ord, flags, cts, mts,"
           " data, stream);";
  std::string out;
  sqlite3_stmt* q = nullptr;
  // Descending type order puts 'table' before 'index', so each table exists when its indexes are
  // made. Indexes that SQLite creates by itself have no SQL text and are left out, as they come
  // back with their table.
  sqlite3_prepare_v2(src,
                     "SELECT sql FROM sqlite_master WHERE type IN ('table','index') AND"
                     " tbl_name IN ('entry','value') AND sql IS NOT NULL ORDER BY type DESC",
                     -1, &q, nullptr);
  while (sqlite3_step(q) == SQLITE_ROW)
    out += std::string(reinterpret_cast<const char*>(sqlite3_column_text(q, 0))) + ";";
  sqlite3_finalize(q);
  return out;
}

// The same rows read from the sender's file and written into a plain database.
void BM_SqliteCopy(benchmark::State& state) {
  // The benchmark argument is the enum value: 0 for the bare tables, 1 for the store's own.
  const auto target = Target(state.range(0));
  std::string from = gSenderDir->setFile("AXD");
  for (auto _ : state) {
    state.PauseTiming();
    std::string to = gRoot + "/copy" + std::to_string(++gRun) + ".db";
    sqlite3 *src = nullptr, *dst = nullptr;
    // A second, read-only connection to the file the sender still has open; it sees the rows
    // because BuildSender committed them.
    sqlite3_open_v2(from.c_str(), &src, SQLITE_OPEN_READONLY, nullptr);
    sqlite3_open(to.c_str(), &dst);
    std::string ddl =
        "PRAGMA journal_mode=DELETE; PRAGMA synchronous=FULL;" + CopySchema(src, target);
    if (sqlite3_exec(dst, ddl.c_str(), nullptr, nullptr, nullptr) != SQLITE_OK) {
      state.SkipWithError("copy schema");
      return;
    }
    state.ResumeTiming();
    auto t0 = std::chrono::steady_clock::now();
    sqlite3_exec(dst, "BEGIN", nullptr, nullptr, nullptr);
    // The store's tables hold each row's checksum too.
    const char* sum = target == kStoreTables ? ",crc" : "";
    const std::string pairs[][2] = {
        {std::string("SELECT " ENTRY_COLUMNS) + sum + " FROM entry WHERE partition=?1",
         std::string("INSERT INTO entry(" ENTRY_COLUMNS) + sum + ") VALUES(" +
             Parameters(13 + (*sum ? 1 : 0)) + ")"},
        {std::string("SELECT v.id,v.entry,v.attr,v.ord,v.flags,v.cts,v.mts,v.data,v.stream") +
             (*sum ? ",v.crc" : "") +
             " FROM value v JOIN entry e ON e.id=v.entry WHERE e.partition=?1",
         std::string("INSERT INTO value(" VALUE_COLUMNS) + sum + ") VALUES(" +
             Parameters(9 + (*sum ? 1 : 0)) + ")"}};
    long rows = 0;
    bool failed = false;
    for (auto& pair : pairs) {
      sqlite3_stmt *sel = nullptr, *ins = nullptr;
      sqlite3_prepare_v2(src, pair[0].c_str(), -1, &sel, nullptr);
      sqlite3_prepare_v2(dst, pair[1].c_str(), -1, &ins, nullptr);
      sqlite3_bind_int64(sel, 1, gSeed.partition);
      while (sqlite3_step(sel) == SQLITE_ROW) {
        for (int c = 0; c < sqlite3_column_count(sel); ++c)
          sqlite3_bind_value(ins, c + 1, sqlite3_column_value(sel, c));
        if (sqlite3_step(ins) != SQLITE_DONE) failed = true;
        // The statement must be reset before it can be bound and run for the next row. Old
        // bindings survive a reset, but each parameter is bound again.
        sqlite3_reset(ins);
        ++rows;
      }
      sqlite3_finalize(sel);
      sqlite3_finalize(ins);
    }
    sqlite3_exec(dst, "COMMIT", nullptr, nullptr, nullptr);
    gCopySeconds[target] +=
        std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    ++gCopyRuns[target];
    // Closing the databases stays out of both timings.
    state.PauseTiming();
    sqlite3_close(src);
    sqlite3_close(dst);
    state.ResumeTiming();
    // Each of the 10,000 users brings at least an entry row and a CN value row, so a full copy
    // reads 20,000 rows or more.
    if (failed || rows < 2 * kEntries) {
      state.SkipWithError("copy failed or read too few rows");
      return;
    }
  }
  state.SetItemsProcessed(state.iterations() * kEntries);
}

BENCHMARK(BM_Sync)->Unit(benchmark::kMillisecond)->Iterations(5);
BENCHMARK(BM_SqliteCopy)
    ->ArgName("store_tables")
    ->Arg(kBareTables)
    ->Arg(kStoreTables)
    ->Unit(benchmark::kMillisecond)
    ->Iterations(5);

}  // namespace

int main(int argc, char** argv) {
  std::string tmpl = (std::filesystem::temp_directory_path() / "tree-sync-bench-XXXXXX").string();
  // mkdtemp replaces the X characters in the string itself, so gRoot is taken from it afterwards.
  if (!::mkdtemp(tmpl.data())) return 1;
  gRoot = tmpl;
  int rc = 1;
  if (BuildSender()) {
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    // A filter on the command line can leave out the sync or a copy; what did not run is not
    // printed.
    if (gSyncRuns) {
      double sync = gSyncSeconds / gSyncRuns;
      std::printf("sync of %d entries: %.1f ms\n", kEntries, sync * 1e3);
      const char* names[kTargets] = {"plain SQLite copy into bare tables",
                                     "plain SQLite copy into the store's tables and indexes"};
      for (int t = 0; t < kTargets; ++t)
        if (gCopyRuns[t]) {
          // Ratios are sync over copy: 900 ms against 300 ms prints 3.0.
          double copy = gCopySeconds[t] / gCopyRuns[t];
          std::printf("%s: %.1f ms, ratio %.1f\n", names[t], copy * 1e3,
                      copy > 0 ? sync / copy : 0.0);
        }
      rusage use{};
      ::getrusage(RUSAGE_SELF, &use);
      // Linux gives this in KiB. It is the peak of the whole process, with the seeding and the
      // copies included.
      std::printf("peak memory %ld KiB\n", long(use.ru_maxrss));
    }
    rc = 0;
  }
  // The store goes before the directory it was opened on, and both before the files are removed.
  gSender.reset();
  gSenderDir.reset();
  std::error_code ec;
  std::filesystem::remove_all(gRoot, ec);
  return rc;
}
