// The store's check and repair passes against SQLite's integrity check of
// the same file.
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
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "seed_store.h"
#include "treestore/datadir.h"
#include "treestore/repair.h"
#include "treestore/store.h"

namespace {

namespace ts = treestore;

long gEntries = 100000;
std::string gRoot, gData;

bool BuildStore() {
  pid_t pid = fork();
  if (pid == 0) {
    uint32_t container = 0;
    _exit(benchseed::BuildBenchStore(gData, gEntries, true, &container) ? 1 : 0);
  }
  int status = 0;
  waitpid(pid, &status, 0);
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

// One pass over the data directory: 0 when it ran as expected.
using Pass = std::function<int()>;

int IntegrityCheck() {
  sqlite3* db = nullptr;
  std::string file = gData + "/AXD.db";
  int rc = sqlite3_open_v2(file.c_str(), &db, SQLITE_OPEN_READONLY, nullptr);
  sqlite3_stmt* s = nullptr;
  bool ok = rc == SQLITE_OK &&
            sqlite3_prepare_v2(db, "PRAGMA integrity_check", -1, &s, nullptr) == SQLITE_OK &&
            sqlite3_step(s) == SQLITE_ROW &&
            std::strcmp(reinterpret_cast<const char*>(sqlite3_column_text(s, 0)), "ok") == 0;
  sqlite3_finalize(s);
  sqlite3_close(db);
  return ok ? 0 : 1;
}

template <typename F>
int WithStore(bool readOnly, F&& f) {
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
  double seconds = 0;
  long runs = 0;
  double peakMB = 0;
};

std::vector<Named> gPasses = {
    {"integrity_check", IntegrityCheck}, {"record check (1)", [] { return Check(1); }},
    {"structure check (2)", [] { return Check(2); }}, {"rebuild (3)", Rebuild},
    {"operational indexes (4)", OperationalIndexes}, {"compaction", Reclaim},
};

void Measure(benchmark::State& state, Named* p) {
  for (auto _ : state) {
    auto t0 = std::chrono::steady_clock::now();
    int st = p->pass();
    auto t1 = std::chrono::steady_clock::now();
    if (st) {
      state.SkipWithError("pass failed");
      return;
    }
    p->seconds += std::chrono::duration<double>(t1 - t0).count();
    ++p->runs;
  }
}

// Peak resident memory of one pass run alone in a child process.
double PeakMB(const Pass& pass) {
  pid_t pid = fork();
  if (pid == 0) _exit(pass() ? 1 : 0);
  int status = 0;
  rusage usage{};
  if (wait4(pid, &status, 0, &usage) != pid || !WIFEXITED(status) || WEXITSTATUS(status)) return -1;
  return double(usage.ru_maxrss) / 1024.0;
}

}  // namespace

int main(int argc, char** argv) {
  gEntries = benchseed::TakeEntriesOption(&argc, argv, gEntries);
  benchmark::Initialize(&argc, argv);
  std::string tmpl = (std::filesystem::temp_directory_path() / "store-repair-XXXXXX").string();
  if (!mkdtemp(tmpl.data())) return 1;
  gRoot = tmpl;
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
  for (Named& p : gPasses) p.peakMB = PeakMB(p.pass);
  auto mean = [](const Named& p) { return p.runs ? p.seconds / double(p.runs) : 0.0; };
  double base = mean(gPasses[0]), all = 0;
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
  std::filesystem::remove_all(gRoot, ec);
  benchmark::Shutdown();
  return 0;
}
