// Walking the agent's entries through the access layer against a plain
// SQLite scan of the same table.
#include <benchmark/benchmark.h>
#include <sqlite3.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <string>

#include "agentaccess/attach.h"
#include "agentaccess/dib.h"
#include "agentaccess/discipline.h"
#include "agentaccess/namebase.h"
#include "tree/agent.h"
#include "tree/paramstore.h"
#include "seed_store.h"

namespace {

long gEntries = 100000;
std::string gRoot, gData;
uint32_t gContainer = 0;

struct Rate {
  double entries = 0, seconds = 0;
  double perSecond() const { return seconds > 0 ? entries / seconds : 0; }
};
Rate gLayer, gSibling, gSqlite;
double gWalkPeakMB = 0;

double PeakRssMB() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  return double(usage.ru_maxrss) / 1024.0;
}

// Builds the store in a child process, so that the walk's peak memory is
// the walk's own.
bool BuildStore() {
  int pipefd[2];
  if (pipe(pipefd) != 0) return false;
  pid_t pid = fork();
  if (pid == 0) {
    uint32_t container = 0;
    if (benchseed::BuildBenchStore(gData, gEntries, false, &container)) _exit(1);
    if (write(pipefd[1], &container, sizeof container) != sizeof container) _exit(1);
    _exit(0);
  }
  close(pipefd[1]);
  bool ok = read(pipefd[0], &gContainer, sizeof gContainer) == sizeof gContainer;
  close(pipefd[0]);
  int status = 0;
  waitpid(pid, &status, 0);
  return ok && WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

bool Start() {
  std::string tmpl = (std::filesystem::temp_directory_path() / "agent-walk-XXXXXX").string();
  if (!mkdtemp(tmpl.data())) return false;
  gRoot = tmpl;
  gData = gRoot + "/data";
  if (!BuildStore()) return false;
  Pmx_ModHandle_t* module = nullptr;
  if (Pmx_ModGetHandle("treecore", &module) || schemaInit(module, nullptr)) return false;
  if (TreeParamSet("q7r.agent.datadir", gData.c_str()) || DDSOpenLocalAgent()) return false;
  return orqAcquireLock() == 0;
}

void Stop() {
  DDSCloseLocalAgent();
  TheDIB.exit();
  orqReleaseLock();
  schemaExit();
  std::error_code ec;
  std::filesystem::remove_all(gRoot, ec);
}

template <class Walk>
void Measure(benchmark::State& state, Rate* rate, Walk walk) {
  for (auto _ : state) {
    auto t0 = std::chrono::steady_clock::now();
    long n = walk();
    auto t1 = std::chrono::steady_clock::now();
    if (n <= 0) {
      state.SkipWithError("walk failed");
      return;
    }
    rate->entries += double(n);
    rate->seconds += std::chrono::duration<double>(t1 - t0).count();
    state.SetItemsProcessed(state.items_processed() + n);
  }
}

void BM_LayerStoreOrderWalk(benchmark::State& state) {
  Measure(state, &gLayer, [] {
    if (SetLock()) return -1L;
    NBEntryH e;
    long n = 0;
    uint64_t sum = 0;
    for (int st = TheDIB.firstEntry(e); st == 0; st = TheDIB.nextEntry(e)) {
      sum += e.id();
      ++n;
    }
    benchmark::DoNotOptimize(sum);
    ClrLock();
    return n;
  });
  gWalkPeakMB = PeakRssMB();
  state.counters["peak_rss_MB"] = gWalkPeakMB;
}

void BM_LayerSiblingWalk(benchmark::State& state) {
  Measure(state, &gSibling, [] {
    if (SetLock()) return -1L;
    NBEntryH e;
    long n = 0;
    uint64_t sum = 0;
    for (int st = e.child(gContainer); st == 0; st = e.sibling()) {
      sum += e.id();
      ++n;
    }
    benchmark::DoNotOptimize(sum);
    ClrLock();
    return n;
  });
  state.counters["peak_rss_MB"] = PeakRssMB();
}

void BM_PlainSQLiteScan(benchmark::State& state) {
  sqlite3* db = nullptr;
  std::string file = gData + "/AXD.db";
  if (sqlite3_open_v2(file.c_str(), &db, SQLITE_OPEN_READONLY, nullptr) != SQLITE_OK) {
    state.SkipWithError("cannot open the set");
    sqlite3_close(db);
    return;
  }
  Measure(state, &gSqlite, [db] {
    sqlite3_stmt* stmt = nullptr;
    if (sqlite3_prepare_v2(db, "SELECT * FROM entry ORDER BY id", -1, &stmt, nullptr)) return -1L;
    long n = 0;
    uint64_t sum = 0;
    while (sqlite3_step(stmt) == SQLITE_ROW) {
      sum += uint64_t(sqlite3_column_int64(stmt, 0));
      ++n;
    }
    sqlite3_finalize(stmt);
    benchmark::DoNotOptimize(sum);
    return n;
  });
  sqlite3_close(db);
}

BENCHMARK(BM_LayerStoreOrderWalk)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_LayerSiblingWalk)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_PlainSQLiteScan)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
  gEntries = benchseed::TakeEntriesOption(&argc, argv, gEntries);
  benchmark::Initialize(&argc, argv);
  if (!Start()) {
    std::fprintf(stderr, "agent_walk: cannot build or open the store\n");
    return 1;
  }
  benchmark::RunSpecifiedBenchmarks();
  std::printf("\nentries: %ld\n", gEntries);
  std::printf("store-order walk through the layer: %.0f entries/s\n", gLayer.perSecond());
  std::printf("sibling walk through the layer:     %.0f entries/s\n", gSibling.perSecond());
  std::printf("plain SQLite scan:                  %.0f entries/s\n", gSqlite.perSecond());
  if (gSqlite.perSecond() > 0) {
    std::printf("ratio store-order walk / scan:      %.2f\n",
                gLayer.perSecond() / gSqlite.perSecond());
    std::printf("ratio sibling walk / scan:          %.2f\n",
                gSibling.perSecond() / gSqlite.perSecond());
  }
  std::printf("peak resident memory of the walk:   %.1f MB\n", gWalkPeakMB);
  Stop();
  benchmark::Shutdown();
  return 0;
}
