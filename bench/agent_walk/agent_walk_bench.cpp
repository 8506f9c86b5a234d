// Walking the agent's entries through the access layer against a plain
// SQLite scan of the same table.
#include <benchmark/benchmark.h>
#include <sqlite3.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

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
// The scan reads through a connection of its own with SQLite's default
// settings, kept open as the agent keeps its store open.
sqlite3* gScanDb = nullptr;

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
  if (orqAcquireLock()) return false;
  std::string file = gData + "/AXD.db";
  return sqlite3_open_v2(file.c_str(), &gScanDb, SQLITE_OPEN_READONLY, nullptr) == SQLITE_OK;
}

void Stop() {
  sqlite3_close(gScanDb);
  gScanDb = nullptr;
  DDSCloseLocalAgent();
  TheDIB.exit();
  orqReleaseLock();
  schemaExit();
  std::error_code ec;
  std::filesystem::remove_all(gRoot, ec);
}

// One pass of each walk: the number of entries it met, -1 on failure.
// Walks under the agent's lock from `first(e)` by `next(e)` while they answer 0.
template <typename First, typename Next>
long WalkPass(First first, Next next) {
  if (SetLock()) return -1L;
  NBEntryH e;
  long n = 0;
  uint64_t sum = 0;
  for (int st = first(e); st == 0; st = next(e)) {
    sum += e.id();
    ++n;
  }
  benchmark::DoNotOptimize(sum);
  ClrLock();
  return n;
}

long StoreOrderPass() {
  return WalkPass([](NBEntryH& e) { return TheDIB.firstEntry(e); },
                  [](NBEntryH& e) { return TheDIB.nextEntry(e); });
}

long SiblingPass() {
  return WalkPass([](NBEntryH& e) { return e.child(gContainer); },
                  [](NBEntryH& e) { return e.sibling(); });
}

long ScanPass() {
  sqlite3_stmt* stmt = nullptr;
  if (sqlite3_prepare_v2(gScanDb, "SELECT * FROM entry ORDER BY id", -1, &stmt, nullptr)) return -1L;
  long n = 0;
  uint64_t sum = 0;
  while (sqlite3_step(stmt) == SQLITE_ROW) {
    sum += uint64_t(sqlite3_column_int64(stmt, 0));
    ++n;
  }
  sqlite3_finalize(stmt);
  benchmark::DoNotOptimize(sum);
  return n;
}

// Entries per second of one pass; 0 when it failed.
double TimedPass(long (*pass)()) {
  auto t0 = std::chrono::steady_clock::now();
  long n = pass();
  auto t1 = std::chrono::steady_clock::now();
  double s = std::chrono::duration<double>(t1 - t0).count();
  return n > 0 && s > 0 ? double(n) / s : 0;
}

void Measure(benchmark::State& state, long (*pass)()) {
  for (auto _ : state) {
    long n = pass();
    if (n <= 0) {
      state.SkipWithError("walk failed");
      return;
    }
    state.SetItemsProcessed(state.items_processed() + n);
  }
}

void BM_LayerStoreOrderWalk(benchmark::State& state) { Measure(state, StoreOrderPass); }
void BM_LayerSiblingWalk(benchmark::State& state) { Measure(state, SiblingPass); }
void BM_PlainSQLiteScan(benchmark::State& state) { Measure(state, ScanPass); }

double Median(std::vector<double> v) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  size_t m = v.size() / 2;
  return v.size() % 2 ? v[m] : (v[m - 1] + v[m]) / 2;
}

BENCHMARK(BM_LayerStoreOrderWalk)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_LayerSiblingWalk)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_PlainSQLiteScan)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
  gEntries = benchseed::TakeEntriesOption(&argc, argv, gEntries);
  const long rounds = std::max(1L, benchseed::TakeNumberOption(&argc, argv, "--rounds=", 7));
  benchmark::Initialize(&argc, argv);
  if (!Start()) {
    std::fprintf(stderr, "agent_walk: cannot build or open the store\n");
    return 1;
  }
  // Every reader has met the whole table once before anything is timed, so
  // that no rate carries another's first reads from the file.
  if (StoreOrderPass() <= 0 || SiblingPass() <= 0 || ScanPass() <= 0) {
    std::fprintf(stderr, "agent_walk: a warming pass failed\n");
    Stop();
    return 1;
  }
  benchmark::RunSpecifiedBenchmarks();
  // The summary: the three in turn, round after round, so that each ratio
  // compares passes made under the same load; the median round is printed.
  std::vector<double> layer, sibling, scan, layerRatio, siblingRatio;
  for (long r = 0; r < rounds; ++r) {
    double l = TimedPass(StoreOrderPass), b = TimedPass(SiblingPass), q = TimedPass(ScanPass);
    if (l <= 0 || b <= 0 || q <= 0) {
      std::fprintf(stderr, "agent_walk: a timed pass failed\n");
      Stop();
      return 1;
    }
    layer.push_back(l);
    sibling.push_back(b);
    scan.push_back(q);
    layerRatio.push_back(l / q);
    siblingRatio.push_back(b / q);
  }
  std::printf("\nentries: %ld, rounds: %ld (medians)\n", gEntries, rounds);
  std::printf("store-order walk through the layer: %.0f entries/s\n", Median(layer));
  std::printf("sibling walk through the layer:     %.0f entries/s\n", Median(sibling));
  std::printf("plain SQLite scan:                  %.0f entries/s\n", Median(scan));
  std::printf("ratio store-order walk / scan:      %.2f\n", Median(layerRatio));
  std::printf("ratio sibling walk / scan:          %.2f\n", Median(siblingRatio));
  std::printf("peak resident memory of the walks:  %.1f MB\n", PeakRssMB());
  Stop();
  benchmark::Shutdown();
  return 0;
}
