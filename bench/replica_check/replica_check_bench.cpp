// The object check of every replica (the repairEveryReplica row's work)
// against a plain walk of the same entries and values through the access
// layer.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include "agentaccess/discipline.h"
#include "agentaccess/namebase.h"
#include "grown_tree.h"
#include "measure.h"
#include "mendkit/mendkit.h"
#include "operations.h"
#include "replicacheck.h"
#include "seed_store.h"
#include "tool.h"
#include "tool_start.h"
#include "tulvanemsg/tulvanemsg.h"

namespace {

constexpr int kConnection = 5;
constexpr char kProgress[] = "kastrin.tulvane.mendrel.everyReplicaProgress";
// The tree's partition: the first record above the fixed ones.
constexpr uint32_t kTreePartition = 4;

long gEntries = 100000;
benchtool::SampleTree gTree;
mendkit::THLSData gBlock{};
benchrun::RunTimes gCheck, gWalk;
long gWalked = 0, gValues = 0;
double gWalkPeakMB = 0, gCheckPeakMB = 0;

// The row's operation on this thread, logged in as the tool's worker is:
// on the healthy tree it must find nothing.
std::string RunCheck() {
  mendkit::SetWorkerBlock(&gBlock);
  mendkit::ResetTotalErrors();
  int status = mendkit::mnlAcquireCIALock();
  if (status == 0) {
    mendkit::RunNames names{};
    status = mendkit::mnlDoRepairEveryReplica(gBlock, names);
    int out = mendkit::mnlReleaseCIALock();
    if (status == 0) status = out;
  }
  mendkit::SetWorkerBlock(nullptr);
  if (status != 0 || mendkit::TotalErrors() != 0)
    return "the check ended with " + std::to_string(status) + ", errors found " +
           std::to_string(mendkit::TotalErrors());
  return "";
}

// Every value of the entry, each one's data read.
long ReadValues(NBEntryH& entry, uint64_t* sum) {
  std::vector<uint32_t> attributes;
  NBValueH value;
  for (int st = entry.getAttribute(&value); st == 0; st = entry.nextAttribute(&value))
    attributes.push_back(value.attrID());
  long n = 0;
  for (uint32_t attribute : attributes) {
    for (int st = entry.getAttribute(&value, attribute); st == 0; st = value.next(), ++n) {
      const unsigned long size = value.size();
      const void* data = value.data(size);
      if (size != 0 && data != nullptr) *sum += *static_cast<const unsigned char*>(data);
    }
  }
  return n;
}

// The partition's entries from its root down, not entering other
// partitions, under the shared lock; the entries and values seen.
std::string RunWalk() {
  if (int st = mendkit::mnlAcquireCIALock()) return "no login: " + std::to_string(st);
  if (int st = SetLock()) {
    mendkit::mnlReleaseCIALock();
    return "no lock: " + std::to_string(st);
  }
  NBPartitionH partition;
  std::vector<uint32_t> stack;
  if (partition.use(kTreePartition) == 0) stack.push_back(partition.rootID());
  long entries = 0, values = 0;
  uint64_t sum = 0;
  while (!stack.empty()) {
    NBEntryH entry;
    const uint32_t id = stack.back();
    stack.pop_back();
    if (entry.use(id) != 0 || entry.partitionID() != kTreePartition) continue;
    ++entries;
    values += ReadValues(entry, &sum);
    if (entry.use(id) != 0) continue;
    for (int st = entry.child(); st == 0; st = entry.sibling()) stack.push_back(entry.id());
  }
  ClrLock();
  mendkit::mnlReleaseCIALock();
  benchmark::DoNotOptimize(sum);
  gWalked = entries;
  gValues = values;
  return entries > 0 ? "" : "the walk saw no entry";
}

void BM_PlainWalk(benchmark::State& state) {
  benchrun::TimeRuns(state, &gWalk, RunWalk);
  gWalkPeakMB = benchrun::OwnPeakMB();
}

void BM_EveryReplicaCheck(benchmark::State& state) {
  benchrun::TimeRuns(state, &gCheck, RunCheck);
  gCheckPeakMB = benchrun::OwnPeakMB();
}

double PerSecond(long n, double seconds) { return seconds > 0 ? double(n) / seconds : 0; }

}  // namespace

int main(int argc, char** argv) {
  gEntries = benchseed::TakeEntriesOption(&argc, argv, gEntries);
  benchmark::Initialize(&argc, argv);
  if (!benchtool::OpenGrownTree("replica-check", gEntries, &gTree)) {
    std::fprintf(stderr, "replica_check: cannot build the directory\n");
    return 1;
  }
  // The tool's state with its texts from the language manager.
  if (!benchtool::StartRepairTool() ||
      !benchtool::OpenToolBlock(&gBlock, kConnection, kProgress,
                                "kastrin.tulvane.mendrel.repairEveryReplica")) {
    std::fprintf(stderr, "replica_check: cannot start the tool\n");
    return 1;
  }
  // Takes the run's replies as a client's mailbox would.
  benchtool::ReplySink sink(kProgress);
  // The walk first: the peak memory after it is the agent's and the tool's
  // before any check.
  benchmark::RegisterBenchmark("plain_walk", BM_PlainWalk)
      ->Unit(benchmark::kMillisecond)
      ->UseRealTime()
      ->Iterations(2);
  benchmark::RegisterBenchmark("every_replica_check", BM_EveryReplicaCheck)
      ->Unit(benchmark::kMillisecond)
      ->UseRealTime()
      ->Iterations(2);
  benchmark::RunSpecifiedBenchmarks();

  const double check = gCheck.mean(), walk = gWalk.mean();
  std::printf("\ncores: %u; partition %u: %ld entries, %ld values\n",
              std::thread::hardware_concurrency(), kTreePartition, gWalked, gValues);
  std::printf("%-22s %10s %14s %14s\n", "", "ms", "entries/s", "values/s");
  std::printf("%-22s %10.1f %14.0f %14.0f\n", "plain walk", walk * 1000, PerSecond(gWalked, walk),
              PerSecond(gValues, walk));
  std::printf("%-22s %10.1f %14.0f %14.0f\n", "every-replica check", check * 1000,
              PerSecond(gWalked, check), PerSecond(gValues, check));
  if (check > 0) std::printf("ratio check / walk (rate): %.2f\n", walk / check);
  std::printf("peak resident memory: after the walks %.1f MB, after the checks %.1f MB\n",
              gWalkPeakMB, gCheckPeakMB);
  closeSession(gBlock.toolSession);
  mendkit::mendkitClean();
  benchtool::CloseSampleTree(&gTree);
  benchmark::Shutdown();
  return 0;
}
