// The store's check and repair passes against SQLite's integrity check of
// the same file.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "measure.h"
#include "seed_store.h"
#include "treestore/datadir.h"
#include "treestore/repair.h"
#include "treestore/store.h"

namespace {

namespace ts = treestore;

// Builds one store in a scratch folder, times the passes of gPasses on it, then runs each once
// more in a child process for its peak memory and prints a table. The passes share the directory
// gData and run in list order, so what a writing pass leaves there is what the next one reads.
// gData must be set before BuildStore or a pass runs, and the first pass is the baseline for the
// ratios.
long gEntries = 100000;
std::string gRoot, gData;

bool BuildStore() {
  return benchrun::RunInChild([] {
    uint32_t container = 0;
    return benchseed::BuildBenchStore(gData, gEntries, true, &container);
  });
}

// One pass over the data directory: 0 when it ran as expected.
using Pass = std::function<int()>;

int IntegrityCheck() { return benchrun::SqliteIntegrityCheck(gData + "/AXD.db"); }

template <typename F>
int WithStore(bool readOnly, F&& f) {
  // Declared before the store so that it is destroyed after it, as the store is opened on it. Both
  // opens are part of the pass's measured time.
  std::unique_ptr<ts::DataDir> dir;
  std::unique_ptr<ts::Store> s;
  ts::StoreOptions o;
  o.readOnly = readOnly;
  if (ts::DataDir::open(gData, false, &dir) || ts::Store::open(*dir, "AXD", o, &s)) return 1;
  return f(*s);
}

int Check(int kind) {
  return WithStore(true, [kind](ts::Store& s) {
    ts::RepairCounts counts;
    // Completing is not enough: a single counted problem makes the pass fail as well.
    return ts::CheckSetPass(s, kind, true, nullptr, &counts) == 0 && counts.problems == 0 ? 0 : 1;
  });
}

int Rebuild() {
  std::unique_ptr<ts::DataDir> dir;
  if (ts::DataDir::open(gData, false, &dir)) return 1;
  ts::RepairCounts counts;
  return ts::RebuildSetRecords(*dir, "AXD", "AXT", nullptr, &counts) == 0 && counts.problems == 0
             ? 0
             : 1;
}

int OperationalIndexes() {
  return WithStore(false, [](ts::Store& s) { return ts::RecreateOperationalIndexes(s, nullptr); });
}

int Reclaim() {
  return WithStore(false, [](ts::Store& s) { return s.reclaimSpace(); });
}

struct Named {
  const char* name;
  Pass pass;
  benchrun::RunTimes times{};
  double peakMB = 0;
};

// The order matters: main takes element 0 as the baseline and sums from element 1. The vector must
// not grow once main has registered the passes, because the benchmarks keep pointers to its
// elements.
std::vector<Named> gPasses = {
    {"integrity_check", IntegrityCheck}, {"record check (1)", [] { return Check(1); }},
    {"structure check (2)", [] { return Check(2); }}, {"rebuild (3)", Rebuild},
    {"operational indexes (4)", OperationalIndexes}, {"compaction", Reclaim},
};

void Measure(benchmark::State& state, Named* p) {
  benchrun::TimeRuns(state, &p->times, [p] { return p->pass() ? "pass failed" : ""; });
}

}  // namespace

int main(int argc, char** argv) {
  gEntries = benchseed::TakeEntriesOption(&argc, argv, gEntries);
  benchmark::Initialize(&argc, argv);
  gRoot = benchrun::MakeScratchFolder("store-repair");
  if (gRoot.empty()) return 1;
  gData = gRoot + "/data";
  if (!BuildStore()) {
    std::fprintf(stderr, "store_repair: cannot build the store\n");
    return 1;
  }
  for (Named& p : gPasses)
    benchmark::RegisterBenchmark(p.name, [&p](benchmark::State& s) { Measure(s, &p); })
        ->Unit(benchmark::kMillisecond)
        ->UseRealTime()
        ->Iterations(3);
  benchmark::RunSpecifiedBenchmarks();
  // Each pass once more, alone in a child process, for its peak memory.
  for (Named& p : gPasses) p.peakMB = benchrun::ChildPeakMB(p.pass);
  auto mean = [](const Named& p) { return p.times.mean(); };
  double base = mean(gPasses[0]), all = 0;
  // The baseline stays out of the sum. With a baseline of 0.5 s and a sum of 2.0 s, a pass of 0.4
  // s gets a share of 20.0% and a ratio of 0.80, and the closing line shows 4.00.
  for (size_t i = 1; i < gPasses.size(); ++i) all += mean(gPasses[i]);
  std::printf("\nentries: %ld, file: %.1f MB\n", gEntries,
              double(std::filesystem::file_size(gData + "/AXD.db")) / 1048576.0);
  std::printf("%-26s %10s %8s %10s %9s\n", "pass", "ms", "share", "x integ.", "peak MB");
  for (size_t i = 0; i < gPasses.size(); ++i) {
    const Named& p = gPasses[i];
    double ms = mean(p) * 1000;
    std::printf("%-26s %10.1f %7.1f%% %10.2f %9.1f\n", p.name, ms,
                i == 0 || all == 0 ? 0.0 : 100.0 * mean(p) / all, base > 0 ? mean(p) / base : 0.0,
                p.peakMB);
  }
  if (base > 0)
    std::printf("all passes / integrity_check: %.2f\n", all / base);
  std::error_code ec;
  // The error_code form reports a failed removal through ec instead of throwing.
  std::filesystem::remove_all(gRoot, ec);
  benchmark::Shutdown();
  return 0;
}
