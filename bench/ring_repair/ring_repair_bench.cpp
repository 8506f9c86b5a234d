// The ring repair of every partition (three servers, each ring value checked
// against its server) against the same number of plain ring reads (one
// verb 3 read of the ring and its values decoded through slot 95).
#include <benchmark/benchmark.h>

#include <cstdio>
#include <string>
#include <thread>

#include "access.h"
#include "agentaccess/attach.h"
#include "many_partitions.h"
#include "measure.h"
#include "rings.h"
#include "tool.h"
#include "tree/tkc.h"

namespace {

benchtool::ManyPartitions gNetwork;
benchrun::RunTimes gRepair, gReads;

// The lambda reports through its string: empty means a good run, anything else is the error text
// with the status and the error count.
void BM_RingRepairEveryPartition(benchmark::State& state) {
  benchrun::TimeRuns(state, &gRepair, [] {
    // The count is cleared first, so that the check below sees only this run's errors.
    mendkit::ResetTotalErrors();
    const int st = mendkit::PerformRepairRingEveryReplica(0);
    // A zero status alone is not enough: the run also fails when any error was counted on the way.
    return st == 0 && mendkit::TotalErrors() == 0
               ? std::string()
               : "ring repair: " + std::to_string(st) + ", errors " +
                     std::to_string(mendkit::TotalErrors());
  });
}

void BM_PlainRingReads(benchmark::State& state) {
  benchrun::TimeRuns(state, &gReads, [] {
    int32_t c = TKC_NO_CONTEXT;
    int st = CIA->createLocalContext(&c);
    // The first failing status ends the loop and is kept for the result, so no later root
    // overwrites it.
    for (size_t i = 0; st == 0 && i < gNetwork.roots.size(); ++i) {
      st = TKCSetContextEntryID(c, gNetwork.roots[i]);
      mendkit::REPLICANODE* ring = nullptr;
      if (st == 0) st = mendkit::FRemoteGetReplicaRing(c, &ring);
      // Runs on the failure path too, where ring may still be null from its declaration.
      mendkit::FreeList(ring);
    }
    // The start value TKC_NO_CONTEXT tells here whether there is a context to free.
    if (c != TKC_NO_CONTEXT) TKCFreeContext(c);
    return st == 0 ? std::string() : "ring read: " + std::to_string(st);
  });
}

}  // namespace

int main(int argc, char** argv) {
  if (!benchtool::StartManyPartitions(&argc, argv, &gNetwork)) return 1;
  benchmark::RegisterBenchmark("ring_repair_every_partition", BM_RingRepairEveryPartition)
      ->Iterations(1)
      ->Unit(benchmark::kMillisecond);
  benchmark::RegisterBenchmark("plain_ring_reads", BM_PlainRingReads)
      ->Iterations(1)
      ->Unit(benchmark::kMillisecond);
  benchmark::RunSpecifiedBenchmarks();
  benchtool::CloseManyPartitions(&gNetwork);
  // The ratio is printed as 0.0 when the reads have no time, which avoids a division by zero.
  std::printf("partitions %zu, cores %u: ring repair %.3f s, plain ring reads %.3f s, ratio %.1f\n",
              gNetwork.roots.size(), std::thread::hardware_concurrency(), gRepair.seconds, gReads.seconds,
              gReads.seconds > 0 ? gRepair.seconds / gReads.seconds : 0.0);
  return 0;
}
