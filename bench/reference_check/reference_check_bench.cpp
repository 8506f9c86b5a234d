// The reference check of a large partition (every entry's record written
// to the cache as the walk writes it, then the check of every record)
// against a plain walk of the same entries' values.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstring>
#include <cstdio>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "agentaccess/attach.h"
#include "agentaccess/discipline.h"
#include "agentaccess/namebase.h"
#include "handlers.h"
#include "kel/kel.h"
#include "localrepair.h"
#include "measure.h"
#include "mendkit/mendkit.h"
#include "refcache.h"
#include "seed_store.h"
#include "tool.h"
#include "tool_start.h"
#include "tree/paramstore.h"
#include "treecheck.h"
#include "treestore/datadir.h"
#include "treestore/entries.h"
#include "treestore/schema.h"
#include "treestore/store.h"
#include "treestore/values.h"
#include "tulvanemsg/tulvanemsg.h"

namespace {

namespace ts = treestore;

constexpr int kConnection = 5;
constexpr char kProgress[] = "kastrin.tulvane.mendrel.everyReplicaProgress";
long gEntries = 100000;
benchtool::SampleTree gTree;
std::vector<uint32_t> gIds;

// The sample tree grown by `gEntries` task entries below its role
// collection, each with a "Member" value naming the one before it; in a
// child process, so that this process's peak memory is the check's.
bool Grow(const std::string& dataDir) {
  return benchrun::RunInChild([&dataDir] {
    std::unique_ptr<ts::DataDir> dir;
    std::unique_ptr<ts::Store> s;
    if (ts::DataDir::open(dataDir, false, &dir) ||
        ts::Store::open(*dir, "AXD", ts::StoreOptions{}, &s))
      return 1;
    uint32_t parent = 0, sibling = 0, member = 0;
    ts::Entries entries(*s);
    ts::Values values(*s);
    ts::EntryRecord task;
    if (entries.resolve(u"CN=Tulvane Roles.O=org.T=BENCH", &parent) ||
        entries.resolve(u"CN=Backup.CN=Tulvane Roles.O=org.T=BENCH", &sibling) ||
        entries.get(sibling, &task) || ts::Schema(*s).findByName(false, u"Member", &member) ||
        s->begin())
      return 1;
    uint32_t before = 0;
    for (long i = 0; i < gEntries; ++i) {
      ts::EntryRecord e;
      const std::string digits = std::to_string(i);
      e.rdn = u"CN=r" + std::u16string(digits.begin(), digits.end());
      e.classId = task.classId;
      e.flags = ts::kEntryPresent;
      if (entries.insertChild(parent, &e)) return 1;
      if (before != 0) {
        ts::ValueRecord v;
        v.entry = e.id;
        v.attr = member;
        v.data.resize(sizeof before);
        std::memcpy(v.data.data(), &before, sizeof before);
        if (values.insert(&v)) return 1;
      }
      before = e.id;
    }
    return s->commit() || s->close() ? 1 : 0;
  });
}

mendkit::THLSData gBlock{};

// The tool's state with its texts, a worker block whose progress goes to
// the sink, the cache in the data directory, and the grown entries by ID.
bool StartTool() {
  uint32_t container = 0;
  if (!benchtool::StartRepairTool() ||
      !benchtool::OpenToolBlock(&gBlock, kConnection, kProgress,
                                "kastrin.tulvane.mendrel.repairEveryReplica") ||
      mendkit::SetWorkerBlock(&gBlock) != 0 || mendkit::mnlAcquireCIALock() != 0 ||
      TreeParamSet("q7r.server.vardir", gTree.data.c_str()) != 0 ||
      mendkit::mnlGetIDFromDN("CN=Tulvane Roles.O=org", &container) != 0)
    return false;
  SetLock();
  NBEntryH entry;
  int st = entry.use(container);
  for (st = st == 0 ? entry.child() : st; st == 0; st = entry.sibling()) gIds.push_back(entry.id());
  ClrLock();
  return gIds.size() >= static_cast<size_t>(gEntries);
}

benchrun::RunTimes gCheck, gWalk;
double gIndexBytes = 0, gIndexBound = 0;

// The index's memory: its bucket array and its overflow blocks.
void MeasureIndex() {
  using mendkit::hashNode;
  double blocks = 0;
  for (unsigned k = 0; k < mendkit::kCollisionBlocks; ++k) {
    if (mendkit::collisionList[k] == nullptr) continue;
    blocks += k == 0 ? double(mendkit::TotalAXDObjects) + 1 : double(mendkit::kOverflowBlockNodes);
  }
  const double buckets = double(mendkit::hashTableSize) * sizeof(hashNode);
  gIndexBytes = std::max(gIndexBytes, buckets + blocks * sizeof(hashNode));
  gIndexBound = 32.0 * (double(mendkit::TotalAXDObjects) + 1) + buckets;
}

// One whole check: cache and index made, every record written, the check,
// the index freed and the cache deleted. It must end with 0 and report
// nothing but its title.
std::string RunCheck(benchtool::ReplySink& sink) {
  using namespace mendkit;
  mendkit::TotalAXDObjects = static_cast<uint32_t>(gIds.size());
  int st = mnlCreateRefCacheFile(mnlcache, &pos, &fhp);
  ClearCollisionList();
  if (st == 0) st = mnlCreateHashTable(TotalAXDObjects, &hashTable);
  if (st == 0) st = SetLock();
  std::vector<uint32_t> referenced, back;
  for (size_t i = 0; st == 0 && i < gIds.size(); ++i) {
    st = EntryReferenceLists(gIds[i], &referenced, &back);
    if (st == 0) st = WriteReferenceRecord(gIds[i], referenced, back);
  }
  ClrLock();
  MeasureIndex();
  const long lines = sink.count.load();
  ResetTotalErrors();
  if (st == 0) st = mnlDoReferenceChecking(false, kNoID);
  FreeReferenceIndex();
  if (fhp != nullptr && mnlCloseRefCacheFile(&fhp, mnlcache) != 0 && st == 0) st = -1;
  const long reported = sink.count.load() - lines;
  if (st != 0 || TotalErrors() != 0 || reported != 1)
    return "reference check: " + std::to_string(st) + ", errors " + std::to_string(TotalErrors()) +
           ", lines " + std::to_string(reported);
  return std::string();
}

// The same entries' values read under the same lock.
std::string RunWalk() {
  unsigned long bytes = 0;
  int st = SetLock();
  for (size_t i = 0; st == 0 && i < gIds.size(); ++i) {
    NBEntryH entry;
    NBValueH value;
    st = entry.use(gIds[i]);
    int v = st == 0 ? entry.getAttribute(&value) : 0;
    while (st == 0 && v == 0) {
      if (value.data(value.size()) != nullptr) bytes += value.size();
      v = value.next();
      if (v != 0) v = entry.nextAttribute(&value);
    }
  }
  ClrLock();
  return st == 0 && bytes > 0 ? std::string() : "plain walk: " + std::to_string(st);
}

}  // namespace

int main(int argc, char** argv) {
  gEntries = benchseed::TakeEntriesOption(&argc, argv, gEntries);
  benchmark::Initialize(&argc, argv);
  if (!benchtool::OpenSampleTree("reference-check", Grow, &gTree)) {
    std::fprintf(stderr, "reference_check: cannot build the directory\n");
    return 1;
  }
  if (!StartTool()) {
    std::fprintf(stderr, "reference_check: cannot start the tool\n");
    return 1;
  }
  benchtool::ReplySink sink(kProgress);
  const double before = benchrun::OwnPeakMB();
  double afterCheck = 0;
  benchmark::RegisterBenchmark("reference_check", [&](benchmark::State& state) {
    benchrun::TimeRuns(state, &gCheck, [&] { return RunCheck(sink); });
    if (afterCheck == 0) afterCheck = benchrun::OwnPeakMB();
  })->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(2);
  benchmark::RegisterBenchmark("plain_walk", [](benchmark::State& state) {
    benchrun::TimeRuns(state, &gWalk, RunWalk);
  })->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(2);
  benchmark::RunSpecifiedBenchmarks();

  std::printf("\nentries %zu, cores %u: reference check %.1f ms, plain walk %.1f ms, ratio %.1f\n",
              gIds.size(), std::thread::hardware_concurrency(), gCheck.mean() * 1000,
              gWalk.mean() * 1000, gWalk.mean() > 0 ? gCheck.mean() / gWalk.mean() : 0.0);
  std::printf("reference index %.2f MB, bound %.2f MB (32 bytes x (objects + 1) + buckets): %s\n",
              gIndexBytes / 1048576.0, gIndexBound / 1048576.0,
              gIndexBytes <= gIndexBound ? "within" : "OVER");
  std::printf("peak resident memory (agent and tool included): %.1f MB before the check, %.1f MB "
              "after it\n",
              before, afterCheck);
  mendkit::mnlReleaseCIALock();
  mendkit::SetWorkerBlock(nullptr);
  closeSession(gBlock.toolSession);
  mendkit::mendkitClean();
  benchtool::CloseSampleTree(&gTree);
  benchmark::Shutdown();
  return gIndexBytes <= gIndexBound ? 0 : 1;
}
