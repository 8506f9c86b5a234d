// The sync status report over every ring of this server against the same
// number of plain verb 3 reads of "Partition Status".
#include <benchmark/benchmark.h>

#include <cstdio>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "access.h"
#include "agentaccess/attach.h"
#include "agentaccess/discipline.h"
#include "agentaccess/ring.h"
#include "many_partitions.h"
#include "measure.h"
#include "operations.h"
#include "syncstatus.h"
#include "tool.h"
#include "tree/protocol.h"
#include "tree/tkc.h"

namespace {

// Times one sync status report over all replicas against one status read per replica, and prints
// the ratio. CollectReplicas first turns the rings of gNetwork.roots into the flat list gReplicas
// and opens one authenticated context per server in gContexts. The plain reads depend on both,
// while the report works without them and leaves its error count in gReportErrors. Contexts are
// freed before the network is closed.
benchtool::ManyPartitions gNetwork;
benchrun::RunTimes gReport, gReads;
long gReportErrors = 0;  // the replicas the report found in error

// One replica: its server's entry ID here and its root's ID there.
struct Replica {
  uint32_t server;
  uint32_t remoteRoot;
};
std::vector<Replica> gReplicas;
std::map<uint32_t, int32_t> gContexts;  // an authenticated context per server

const uint16_t kStatus[] = {'P', 'a', 'r', 't', 'i', 't', 'i', 'o', 'n', ' ',
                            'S', 't', 'a', 't', 'u', 's', 0};
constexpr uint32_t kBufferBytes = 8192;

bool Failed(const char* what, int code) {
  std::fprintf(stderr, "%s: %d\n", what, code);
  return false;
}

// Every replica of every ring of A, and a context to each of their servers.
bool CollectReplicas() {
  for (uint32_t root : gNetwork.roots) {
    int count = 0;
    mendkit::REPLICANODE* ring = nullptr;
    int st = SetLock();
    // The ring is fetched under the lock, which is released whether or not the fetch worked, but
    // not when taking it failed. The walk below runs on the returned list without the lock.
    if (st == 0) {
      st = mendkit::GetReplicaRing(root, &count, &ring, nullptr);
      ClrLock();
    }
    if (st != 0) return Failed("ring", st);
    for (mendkit::REPLICANODE* node = ring; node != nullptr; node = node->next) {
      REPLICA head{};
      // Only the head of the stored replica value is read; it holds the two IDs needed here.
      ReadReplica(mendkit::ReplicaValue(node), kReplicaHeadBytes, &head);
      gReplicas.push_back(Replica{head.serverID, head.remoteID});
    }
    mendkit::FreeList(ring);
  }
  for (const Replica& r : gReplicas) {
    // Servers repeat across rings: three roots with replicas on the same two servers give six
    // replicas but two contexts.
    if (gContexts.count(r.server) != 0) continue;
    int32_t c = TKC_NO_CONTEXT;
    int st = CIA->contextForServer(r.server, &c);
    if (st == 0) st = TKCAuthenticateConnection(c);
    if (st != 0) return Failed("context", st);
    // Stored only after authentication, so a context found in the map is ready for requests.
    gContexts[r.server] = c;
  }
  return true;
}

void BM_ReportSyncStatus(benchmark::State& state) {
  benchrun::TimeRuns(state, &gReport, [] {
    mendkit::THLSData block{};
    mendkit::RunNames names{};
    // Cleared before the report so that the total read after it belongs to this run.
    mendkit::ResetTotalErrors();
    const int st = mendkit::mnlDoReportSyncStatusAllReplicas(block, names);
    gReportErrors = mendkit::TotalErrors();
    return st == 0 ? std::string() : "report: " + std::to_string(st);
  });
}

void BM_PlainStatusReads(benchmark::State& state) {
  benchrun::TimeRuns(state, &gReads, [] {
    std::vector<char> buffer(kBufferBytes);
    for (const Replica& r : gReplicas) {
      // Cannot throw: CollectReplicas succeeds only when the server of every replica has a
      // context.
      const int32_t c = gContexts.at(r.server);
      uint32_t iteration = TREE_NO_ITERATION, syntax = 0, count = 0, length = 0;
      char* data = nullptr;
      // The context is shared by all replicas on that server, so it is pointed at this replica's
      // root before the read.
      int st = TKCSetContextEntryID(c, r.remoteRoot);
      if (st == 0) {
        st = mendkit::DCReadValues(c, &iteration, kStatus, kBufferBytes, buffer.data(), &syntax,
                                   &count, &length, &data);
      }
      // Closed before the status is checked, so a read that fails with an iteration open gives it
      // back too. Only the first buffer of a reply is read.
      if (iteration != TREE_NO_ITERATION) TKCCloseIteration(c, iteration, TREE_VERB_READ);
      // A root without the attribute still cost a full request, so it counts as a read and not as
      // a failure.
      if (st != 0 && st != TKC_ERR_NO_SUCH_ATTRIBUTE) return "status read: " + std::to_string(st);
    }
    return std::string();
  });
}

}  // namespace

int main(int argc, char** argv) {
  if (!benchtool::StartManyPartitions(&argc, argv, &gNetwork)) return 1;
  if (!CollectReplicas()) {
    benchtool::CloseManyPartitions(&gNetwork);
    return 1;
  }
  benchmark::RegisterBenchmark("report_sync_status", BM_ReportSyncStatus)
      ->Iterations(1)
      ->Unit(benchmark::kMillisecond);
  benchmark::RegisterBenchmark("plain_status_reads", BM_PlainStatusReads)
      ->Iterations(1)
      ->Unit(benchmark::kMillisecond);
  benchmark::RunSpecifiedBenchmarks();
  for (const auto& [server, c] : gContexts) TKCFreeContext(c);
  benchtool::CloseManyPartitions(&gNetwork);
  std::printf("partitions %zu, replicas %zu (%ld reported in error), cores %u: sync status "
              "report %.3f s, plain status reads %.3f s, ratio %.1f\n",
              gNetwork.roots.size(), gReplicas.size(), gReportErrors,
              std::thread::hardware_concurrency(), gReport.seconds, gReads.seconds,
              gReads.seconds > 0 ? gReport.seconds / gReads.seconds : 0.0);
  return 0;
}
