/*
 * Builds a sample network whose tree is cut into many partitions, for benchmarks that need them.
 * Build adds one entry per wanted partition below O=Depot under a single exclusive lock, lets the
 * servers synchronise, splits each entry off and collects the partition roots. StartManyPartitions
 * reads the count from the command line and calls it; CloseManyPartitions undoes the set-up when
 * the caller is done.
 */
#include "many_partitions.h"

#include <benchmark/benchmark.h>

#include <cstdio>
#include <filesystem>
#include <system_error>

#include "access.h"
#include "agentaccess/attach.h"
#include "agentaccess/dib.h"
#include "agentaccess/discipline.h"
#include "agentaccess/namebase.h"
#include "agentaccess/schema.h"
#include "handlers.h"
#include "measure.h"
#include "sample_network.h"
#include "tool.h"
#include "tool_start.h"
#include "tree/tkc.h"
#include "tree/unitext.h"

namespace benchtool {

namespace {

// Returns false whatever the code, so that a caller can report and give up in one statement.
bool Failed(const char* what, int code) {
  std::fprintf(stderr, "%s: %d\n", what, code);
  return false;
}

// Each step runs only while the status is still 0, and the context is freed on failure too, so
// repeated tries leave none behind.
int Split(uint32_t entry) {
  int32_t c = TKC_NO_CONTEXT;
  int st = CIA->createLocalContext(&c);
  if (st == 0) st = TKCConnectToReferral(c, 0, nullptr);
  if (st == 0) st = TKCAuthenticateConnection(c);
  if (st == 0) st = TKCSplitPartition(c, entry);
  if (c != TKC_NO_CONTEXT) TKCFreeContext(c);
  return st;
}

bool Build(long partitions, ManyPartitions* out) {
  out->folder = benchrun::MakeScratchFolder("many-partitions");
  const std::string root = out->folder;
  if (root.empty()) return Failed("scratch folder", 0);
  if (int st = benchrun::BuildSampleNetwork(root, benchrun::RunPassword(),
                                            TREE_SAMPLE_LAYOUT_DEFAULT, &out->net))
    return Failed("sample network", st);
  if (!StartRepairTool()) return Failed("repair tool", 0);
  if (int st = mendkit::mnlAcquireCIALock()) return Failed("agent login", st);
  uint32_t depot = 0;
  if (int st = mendkit::mnlGetIDFromDN(".O=Depot", &depot)) return Failed("O=Depot", st);
  std::vector<uint32_t> made;
  if (int st = SetLockExclusive()) return Failed("exclusive lock", st);
  {
    NBEntryH parent, child;
    if (int st = parent.use(depot)) return Failed("use O=Depot", st);
    const uint32_t cls = parent.classID();
    for (long i = 0; i < partitions; ++i) {
      const std::string rdn = "O=Ring" + std::to_string(i);
      std::vector<uint16_t> name(rdn.begin(), rdn.end());
      // The name is passed on as a bare pointer, so it needs its terminating zero.
      name.push_back(0);
      if (parent.use(depot) != 0 ||
          parent.insertChild(name.data(), DotDelims, cls, kEntryPresent, nullptr, child) != 0 ||
          CIA->addNamingValues(child.id(), cls, name.data()) != 0) {
        // Aborts before unlocking, because ClrLock is also where the inserts are committed.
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
    // A busy answer is met with a sync round and another try, up to 20 times after the first; any
    // other error ends the build.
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
    // Partitions with ids up to 3 are left out, so they do not count towards the number checked
    // below.
    if (p.id() > 3) out->roots.push_back(p.rootID());
  }
  ClrLock();
  if (out->roots.size() < static_cast<size_t>(partitions)) {
    return Failed("partitions", static_cast<int>(out->roots.size()));
  }
  return true;
}

}  // namespace

bool BuildManyPartitions(long partitions, ManyPartitions* out) {
  if (Build(partitions, out)) return true;
  if (!out->folder.empty()) {
    std::error_code ignored;
    std::filesystem::remove_all(out->folder, ignored);
  }
  return false;
}

bool StartManyPartitions(int* argc, char** argv, ManyPartitions* out) {
  long partitions = 200;
  for (int i = 1; i < *argc; ++i) {
    // The option is overwritten with the program name instead of being removed, which leaves the
    // argument count unchanged. Without the option 200 partitions are built.
    if (std::sscanf(argv[i], "--partitions=%ld", &partitions) == 1) argv[i] = argv[0];
  }
  benchmark::Initialize(argc, argv);
  if (BuildManyPartitions(partitions, out)) return true;
  std::fprintf(stderr, "the network could not be built\n");
  return false;
}

// The folder goes last, after the login lock is released and the network that lives in it is
// closed.
void CloseManyPartitions(ManyPartitions* network) {
  mendkit::mnlReleaseCIALock();
  TreeNetworkCloseSample(&network->net);
  std::error_code ignored;
  std::filesystem::remove_all(network->folder, ignored);
}

}  // namespace benchtool
