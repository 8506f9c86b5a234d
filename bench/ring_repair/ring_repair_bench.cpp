// The ring repair of every partition (three servers, each ring value checked
// against its server) against the same number of plain ring reads (one
// verb 3 read of the ring and its values decoded through slot 95).
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <system_error>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "access.h"
#include "agentaccess/attach.h"
#include "agentaccess/discipline.h"
#include "agentaccess/dib.h"
#include "agentaccess/namebase.h"
#include "agentaccess/schema.h"
#include "dirclient/servers.h"
#include "handlers.h"
#include "measure.h"
#include "rings.h"
#include "tool.h"
#include "tool_start.h"
#include "tree/tkc.h"
#include "tree/unitext.h"

namespace {

long gPartitions = 200;
std::string gFolder;
TreeSampleNetwork gNet{};
std::vector<uint32_t> gRoots;  // the partition roots on A
benchrun::RunTimes gRepair, gReads;

bool Failed(const char* what, int code) {
  std::fprintf(stderr, "%s: %d\n", what, code);
  return false;
}

int Split(uint32_t entry) {
  int32_t c = TKC_NO_CONTEXT;
  int st = CIA->createLocalContext(&c);
  if (st == 0) st = TKCConnectToReferral(c, 0, nullptr);
  if (st == 0) st = TKCAuthenticateConnection(c);
  if (st == 0) st = TKCSplitPartition(c, entry);
  if (c != TKC_NO_CONTEXT) TKCFreeContext(c);
  return st;
}

// The sample network with `gPartitions` containers below "O=Depot" (the root
// partition: A master, B read/write, C read-only), each split off as a
// partition of its own on all three servers.
bool Build() {
  gFolder = benchrun::MakeScratchFolder("ring-repair");
  const std::string root = gFolder;
  if (root.empty()) return Failed("scratch folder", 0);
  const std::string local = root + "/a", others = root + "/others";
  const std::string password =
      std::to_string(std::chrono::steady_clock::now().time_since_epoch().count());
  TreeSampleConfig config{};
  config.localDir = local.c_str();
  config.othersDir = others.c_str();
  config.adminPassword = password.c_str();
  config.t1AdminPassword = password.c_str();
  config.t2AdminPassword = password.c_str();
  if (int st = TreeNetworkBuildSample(&config, &gNet)) return Failed("sample network", st);
  if (!benchtool::StartRepairTool()) return Failed("repair tool", 0);
  if (int st = mendkit::mnlAcquireCIALock()) return Failed("agent login", st);
  uint32_t depot = 0;
  if (int st = mendkit::mnlGetIDFromDN(".O=Depot", &depot)) return Failed("O=Depot", st);
  std::vector<uint32_t> made;
  if (int st = SetLockExclusive()) return Failed("exclusive lock", st);
  {
    NBEntryH parent, child;
    if (int st = parent.use(depot)) return Failed("use O=Depot", st);
    const uint32_t cls = parent.classID();
    for (long i = 0; i < gPartitions; ++i) {
      const std::string rdn = "O=Ring" + std::to_string(i);
      std::vector<uint16_t> name(rdn.begin(), rdn.end());
      name.push_back(0);
      if (parent.use(depot) != 0 ||
          parent.insertChild(name.data(), DotDelims, cls, kEntryPresent, nullptr, child) != 0 ||
          CIA->addNamingValues(child.id(), cls, name.data()) != 0) {
        AbortTransaction();
        ClrLock();
        return Failed("insert", static_cast<int>(i));
      }
      made.push_back(child.id());
    }
  }
  if (int st = ClrLock()) return Failed("commit", st);
  if (int st = TreeNetworkSyncRound()) return Failed("sync round", st);
  for (uint32_t entry : made) {
    int st = Split(entry);
    for (int i = 0; st == DS_ERR_BUSY && i < 20; ++i) {
      TreeNetworkSyncRound();
      st = Split(entry);
    }
    if (st != 0) {
      std::fprintf(stderr, "split of %u: %d\n", entry, st);
      return false;
    }
  }
  for (int i = 0; i < 10; ++i) TreeNetworkSyncRound();
  if (int st = SetLock()) return Failed("lock", st);
  NBPartitionH p;
  for (int st = TheDIB.firstPartition(p); st == 0; st = TheDIB.nextPartition(p)) {
    if (p.id() > 3) gRoots.push_back(p.rootID());
  }
  ClrLock();
  if (gRoots.size() < static_cast<size_t>(gPartitions)) return Failed("partitions", static_cast<int>(gRoots.size()));
  return true;
}

void BM_RingRepairEveryPartition(benchmark::State& state) {
  benchrun::TimeRuns(state, &gRepair, [] {
    mendkit::ResetTotalErrors();
    const int st = mendkit::PerformRepairRingEveryReplica(0);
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
    for (size_t i = 0; st == 0 && i < gRoots.size(); ++i) {
      st = TKCSetContextEntryID(c, gRoots[i]);
      mendkit::REPLICANODE* ring = nullptr;
      if (st == 0) st = mendkit::FRemoteGetReplicaRing(c, &ring);
      mendkit::FreeList(ring);
    }
    if (c != TKC_NO_CONTEXT) TKCFreeContext(c);
    return st == 0 ? std::string() : "ring read: " + std::to_string(st);
  });
}

}  // namespace

int main(int argc, char** argv) {
  for (int i = 1; i < argc; ++i) {
    if (std::sscanf(argv[i], "--partitions=%ld", &gPartitions) == 1) argv[i] = argv[0];
  }
  benchmark::Initialize(&argc, argv);
  if (!Build()) {
    std::fprintf(stderr, "the network could not be built\n");
    if (!gFolder.empty()) {
      std::error_code ignored;
      std::filesystem::remove_all(gFolder, ignored);
    }
    return 1;
  }
  benchmark::RegisterBenchmark("ring_repair_every_partition", BM_RingRepairEveryPartition)
      ->Iterations(1)
      ->Unit(benchmark::kMillisecond);
  benchmark::RegisterBenchmark("plain_ring_reads", BM_PlainRingReads)
      ->Iterations(1)
      ->Unit(benchmark::kMillisecond);
  benchmark::RunSpecifiedBenchmarks();
  mendkit::mnlReleaseCIALock();
  TreeNetworkCloseSample(&gNet);
  std::error_code ignored;
  std::filesystem::remove_all(gFolder, ignored);
  std::printf("partitions %zu, cores %u: ring repair %.3f s, plain ring reads %.3f s, ratio %.1f\n",
              gRoots.size(), std::thread::hardware_concurrency(), gRepair.seconds, gReads.seconds,
              gReads.seconds > 0 ? gRepair.seconds / gReads.seconds : 0.0);
  return 0;
}
