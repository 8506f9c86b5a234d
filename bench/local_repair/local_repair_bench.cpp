// The repair tool's whole local repair of a large store against SQLite's
// integrity check of the same file.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <map>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "dirclient/servers.h"
#include "grown_tree.h"
#include "kel/kel.h"
#include "localrepair.h"
#include "measure.h"
#include "mendkit/mendkit.h"
#include "pmx/pmx.h"
#include "seed_store.h"
#include "tool.h"
#include "tool_start.h"
#include "tree/agent.h"
#include "tulvanemsg/tulvanemsg.h"

namespace {

constexpr int kConnection = 5;
constexpr char kProgress[] = "kastrin.tulvane.mendrel.repairLocalDBProgress";
long gEntries = 100000;
long gOrphans = 0;  // --orphans=N: planted before each run of the orphans kind
benchtool::SampleTree gTree;

mendkit::THLSData gBlock{};

int IntegrityCheck() { return benchrun::SqliteIntegrityCheck(benchtool::DataFile(gTree)); }

// A kind of run: its options, the orphans planted before each run, its time
// (the planting not included) and each row's time (by the row's position
// and the step's name).
struct RunKind {
  const char* name;
  uint32_t options;
  bool withOrphans = false;
  benchrun::RunTimes times{};
  std::map<std::pair<size_t, std::string>, double> rows{};
  long runs = 0;
};
RunKind* gCurrent = nullptr;
benchrun::RunTimes gCheck;

void TimedRow(size_t row, const mendkit::RepairStep& step) {
  auto t0 = std::chrono::steady_clock::now();
  step.function();
  auto t1 = std::chrono::steady_clock::now();
  if (gCurrent) gCurrent->rows[{row, step.name}] += std::chrono::duration<double>(t1 - t0).count();
}

// `count` task entries of the grown tree, not planted before, made orphans
// (their parent ID names no entry) through the server's damage call.
bool PlantOrphans(long count, long run) {
  for (long i = 0; i < count; ++i) {
    std::string name = "CN=e" + std::to_string(run * count + i) + ".CN=Tulvane Roles.O=org.T=BENCH";
    if (TreeServerDamage(gTree.server, TREE_DAMAGE_ORPHAN, name.c_str(), nullptr)) return false;
  }
  return true;
}

// One whole local repair on this thread as the tool's worker runs it:
// the interface login around the run, the gate and sessions already held.
// Each planted orphan is an error found; nothing else may be.
bool RunRepair(uint32_t options, long orphans, std::string* why) {
  gBlock.localOptions = options;
  mendkit::SetWorkerBlock(&gBlock);
  int status = mendkit::mnlAcquireCIALock();
  if (status == 0) {
    status = mendkit::mnlDoRepairLocalDB(gBlock);
    int out = mendkit::mnlReleaseCIALock();
    if (status == 0) status = out;
  }
  mendkit::SetWorkerBlock(nullptr);
  int32_t errors = mendkit::TotalErrors();
  if (status != 0 || errors < orphans || (orphans == 0 && errors != 0)) {
    *why = "the repair ended with " + std::to_string(status) + ", errors found " +
           std::to_string(errors);
    return false;
  }
  return true;
}

// Every check with the database locked; and the outright rebuild into a
// new set that then goes live, with the tree check and the streams.
RunKind gKinds[] = {
    {.name = "checks",
     .options = mendkit::kOptLock | mendkit::kOptPhysical | mendkit::kOptIndex |
                mendkit::kOptFreespace | mendkit::kOptChktree | mendkit::kOptMailstream},
    {.name = "rebuild",
     .options = mendkit::kOptEntiredib | mendkit::kOptChktree | mendkit::kOptMailstream},
    // Run only with --orphans=N: the tree check with the database locked
    // (the index check would stop the run at the orphans' parent IDs).
    {.name = "tree check with orphans",
     .options = mendkit::kOptLock | mendkit::kOptChktree,
     .withOrphans = true},
};

void BM_LocalRepair(benchmark::State& state, RunKind* kind) {
  double planting = 0;
  benchrun::TimeRuns(state, &kind->times, [kind, &planting] {
    long orphans = kind->withOrphans ? gOrphans : 0;
    auto t0 = std::chrono::steady_clock::now();
    if (orphans && !PlantOrphans(orphans, kind->runs)) return std::string("cannot plant orphans");
    planting += std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    ++kind->runs;
    gCurrent = kind;
    std::string why;
    RunRepair(kind->options, orphans, &why);
    gCurrent = nullptr;
    return why;
  });
  kind->times.seconds -= planting;
}

void BM_IntegrityCheck(benchmark::State& state) {
  benchrun::TimeRuns(state, &gCheck, [] {
    return IntegrityCheck() ? "integrity_check did not answer ok" : "";
  });
}

}  // namespace

int main(int argc, char** argv) {
  gEntries = benchseed::TakeEntriesOption(&argc, argv, gEntries);
  gOrphans = benchseed::TakeNumberOption(&argc, argv, "--orphans=", 0);
  benchmark::Initialize(&argc, argv);
  if (!benchtool::OpenGrownTree("local-repair", gEntries, &gTree)) {
    std::fprintf(stderr, "local_repair: cannot build the directory\n");
    return 1;
  }
  // The integrity check alone in a child process, forked before the tool
  // starts.
  double checkPeak = benchrun::ChildPeakMB(IntegrityCheck);
  // The tool's state with its texts from the language manager.
  if (!benchtool::StartRepairTool() ||
      !benchtool::OpenToolBlock(&gBlock, kConnection, kProgress,
                                "kastrin.tulvane.mendrel.repairLocalDatabase")) {
    std::fprintf(stderr, "local_repair: cannot start the tool\n");
    return 1;
  }
  gBlock.advancedOptions = mendkit::kAdvSkipDisk;
  // Takes the run's replies as a client's mailbox would.
  benchtool::ReplySink sink(kProgress);
  mendkit::SetStepRunner(TimedRow);

  benchmark::RegisterBenchmark("integrity_check", BM_IntegrityCheck)
      ->Unit(benchmark::kMillisecond)
      ->UseRealTime()
      ->Iterations(3);
  for (RunKind& k : gKinds) {
    if (k.withOrphans && gOrphans <= 0) continue;
    benchmark::RegisterBenchmark((std::string("local repair: ") + k.name).c_str(),
                                 [&k](benchmark::State& s) { BM_LocalRepair(s, &k); })
        ->Unit(benchmark::kMillisecond)
        ->UseRealTime()
        ->Iterations(2);
  }
  benchmark::RunSpecifiedBenchmarks();

  double check = gCheck.mean();
  std::printf("\nentries: about %ld, file: %.1f MB\n", gEntries,
              double(std::filesystem::file_size(benchtool::DataFile(gTree))) / 1048576.0);
  std::printf("integrity_check %.1f ms, peak %.1f MB\n", check * 1000, checkPeak);
  std::printf("cores: %u\n", std::thread::hardware_concurrency());
  for (const RunKind& k : gKinds) {
    if (k.times.runs == 0) continue;
    double repair = k.times.mean();
    std::printf("\nlocal repair, %s: %.1f ms", k.name, repair * 1000);
    if (check > 0) std::printf(", %.2f x integrity_check", repair / check);
    // The orphans kind's tree loses its orphans in each run.
    double entries = double(gEntries) - (k.withOrphans ? double(gOrphans) * (k.runs - 1) / 2 : 0);
    if (entries > 0) std::printf(", %.3f ms per 1,000 entries", repair * 1000 * 1000 / entries);
    if (k.withOrphans) std::printf(" (%ld orphans planted before each run)", gOrphans);
    std::printf("\n%-4s %-28s %10s %8s %14s\n", "row", "step", "ms", "share", "ms/1k entries");
    double rows = 0;
    for (const auto& [key, seconds] : k.rows) rows += seconds;
    for (const auto& [key, seconds] : k.rows) {
      double ms = k.times.runs ? seconds / double(k.times.runs) * 1000 : 0;
      std::printf("%-4zu %-28s %10.1f %7.1f%% %14.3f\n", key.first, key.second.c_str(), ms,
                  rows > 0 ? 100.0 * seconds / rows : 0.0, entries > 0 ? ms * 1000 / entries : 0.0);
    }
  }
  std::printf("\npeak resident memory of the repairs' process (agent and tool included): %.1f MB\n",
              benchrun::OwnPeakMB());
  mendkit::SetStepRunner(nullptr);
  mendkit::SetLocalRepairHooks(nullptr);
  closeSession(gBlock.toolSession);
  mendkit::mendkitClean();
  benchtool::CloseSampleTree(&gTree);
  benchmark::Shutdown();
  return 0;
}
