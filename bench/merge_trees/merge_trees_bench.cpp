// The merge tool's preparation and merge of the sample network's T0, grown
// to 10,000 entries in 5 partitions, into T1 on the virtual clock, against
// a plain SQLite copy of the same rows (A's store) into a new store.
#include <benchmark/benchmark.h>
#include <sched.h>
#include <sqlite3.h>
#include <stdlib.h>

#include <cstdio>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "agentaccess/attach.h"
#include "agentaccess/helpers.h"
#include "agentaccess/namebase.h"
#include "agentaccess/schema.h"
#include "check_phase.h"
#include "dirclient/servers.h"
#include "globals.h"
#include "graftkit/graftkit.h"
#include "measure.h"
#include "merge_phase.h"
#include "mergestate.h"
#include "pmx/pmx.h"
#include "prepare.h"
#include "resources.h"
#include "sample_network.h"
#include "seed_store.h"
#include "tool.h"
#include "tool_texts.h"
#include "tree/agent.h"
#include "tree/cia.h"
#include "tree/codes.h"
#include "tree/paramstore.h"
#include "tree/referral.h"
#include "tree/tkc.h"
#include "tree/unitext.h"
#include "tulvanemsg/tulvanemsg.h"

namespace {

constexpr uint32_t kBenchFile = 201;
constexpr int kNewPartitions = 2;  // beside the sample's root, "O=Org" and "OU=Sales"
constexpr int kSpreadRounds = 10;
long gEntries = 10000;

std::string gFolder, gPassword;
TreeSampleNetwork gNet{};
graftkit::publishMsg gChannel{};

bool Failed(const char* what, long code) {
  std::fprintf(stderr, "merge_trees: %s: %ld\n", what, code);
  return false;
}

std::vector<uint16_t> Wide(const std::string& text) {
  std::vector<uint16_t> out(text.begin(), text.end());
  out.push_back(0);
  return out;
}

// The local ID of a full name ("O=Depot.T=..."), 0 when it does not resolve.
uint32_t LocalID(const std::string& name) {
  int32_t c = TKC_NO_CONTEXT;
  uint32_t id = 0;
  const std::vector<uint16_t> full = Wide("." + name);
  if (TKCCreateContext(nullptr, &c) != 0) return 0;
  if (TKCSetContextLocal(c, 0, 0) != 0 || TKCResolveName(c, 0, full.data()) != 0 ||
      TKCContextEntryID(c, &id) != 0)
    id = 0;
  TKCFreeContext(c);
  return id;
}

// Adds `count` organizational units named "OU=<prefix><n>" below `parent`;
// the caller holds the exclusive lock in a transaction.
bool AddUnits(uint32_t parent, uint32_t unitClass, const std::string& prefix, long count) {
  NBEntryH at, child;
  for (long i = 0; i < count; ++i) {
    const std::vector<uint16_t> rdn = Wide("OU=" + prefix + std::to_string(i));
    if (at.use(parent) != 0 ||
        at.insertChild(rdn.data(), DotDelims, unitClass, kEntryPresent, nullptr, child) != 0 ||
        CIA->addNamingValues(child.id(), unitClass, rdn.data()) != 0)
      return Failed("insert", i);
  }
  return true;
}

// A partition split off at `entry` by A, as A itself; busy answers wait for
// a synchronisation round.
int Split(uint32_t entry) {
  int st = DS_ERR_BUSY;
  for (int i = 0; st == DS_ERR_BUSY && i < 20; ++i) {
    if (i > 0) TreeNetworkSyncRound();
    int32_t c = TKC_NO_CONTEXT;
    st = CIA->createLocalContext(&c);
    if (st == 0) st = TKCConnectToReferral(c, 0, nullptr);
    if (st == 0) st = TKCAuthenticateConnection(c);
    if (st == 0) st = TKCSplitPartition(c, entry);
    if (c != TKC_NO_CONTEXT) TKCFreeContext(c);
  }
  return st;
}

// T0 grown on A, the root partition's master: the containers "O=Bulk<n>"
// below "O=Depot", `gEntries` units spread over "O=Depot" and them, all
// spread to B and C, then each container split off as a partition of its
// own (its ring the root's: A master, B read/write, C read-only).
bool GrowT0() {
  const uint32_t depot = LocalID("O=Depot.T=" TREE_SAMPLE_T0);
  if (depot == 0) return Failed("O=Depot", 0);
  std::vector<uint32_t> containers;
  if (int st = graftkit::LocalBeginExclusiveLock(nullptr, GRF_TAG(kBenchFile)))
    return Failed("exclusive lock", st);
  bool grown = graftkit::LocalBeginNameBaseTransaction(GRF_TAG(kBenchFile)) == 0;
  {
    SchemaH unit;
    NBEntryH parent, child;
    grown = grown && unit.use(true, Wide("Organizational Unit").data()) == 0 &&
            parent.use(depot) == 0;
    const uint32_t organization = grown ? parent.classID() : 0;
    for (int i = 0; grown && i < kNewPartitions; ++i) {
      const std::vector<uint16_t> rdn = Wide("O=Bulk" + std::to_string(i));
      grown = parent.use(depot) == 0 &&
              parent.insertChild(rdn.data(), DotDelims, organization, kEntryPresent, nullptr,
                                 child) == 0 &&
              CIA->addNamingValues(child.id(), organization, rdn.data()) == 0;
      if (grown) containers.push_back(child.id());
    }
    // Each container's units beside those of "O=Depot", which stays in the
    // root partition until the preparation splits it off; the containers
    // themselves count among the entries.
    const long share = (gEntries - kNewPartitions) / (kNewPartitions + 1);
    grown = grown && AddUnits(depot, unit.id(), "d",
                              gEntries - kNewPartitions - share * kNewPartitions);
    for (size_t i = 0; grown && i < containers.size(); ++i) {
      grown = AddUnits(containers[i], unit.id(), "b" + std::to_string(i) + "-", share);
    }
  }
  if (grown) {
    grown = graftkit::LocalEndNameBaseTransaction(GRF_TAG(kBenchFile)) == 0;
  } else {
    graftkit::LocalAbortNameBaseTransaction(GRF_TAG(kBenchFile));
  }
  graftkit::LocalEndExclusiveLock(GRF_TAG(kBenchFile));
  if (!grown) return Failed("growing T0", 0);
  for (int i = 0; i < kSpreadRounds; ++i) TreeNetworkSyncRound();
  for (uint32_t entry : containers) {
    if (int st = Split(entry)) return Failed("split", st);
  }
  for (int i = 0; i < kSpreadRounds; ++i) TreeNetworkSyncRound();
  return true;
}

// The merge layout built in a scratch folder on the virtual clock with
// timed rounds, T0 grown, and the merge tool started with a session of its
// texts, logged in to T0 and knowing T1's administrator.
bool Build() {
  gFolder = benchrun::MakeScratchFolder("merge-trees");
  if (gFolder.empty()) return Failed("scratch folder", 0);
  if (TreeParamSet("q7r.clock.virtual", "1") || TreeParamSet("q7r.sync.interval", "30"))
    return Failed("settings", 0);
  gPassword = benchrun::RunPassword();
  if (int st = benchrun::BuildSampleNetwork(gFolder, gPassword, TREE_SAMPLE_LAYOUT_MERGE, &gNet))
    return Failed("sample network", st);
  // As a running server: its data directory named for the tools' work
  // files, and A's own referral holding its portal's address.
  static const char16_t kPortal[] = u"https://127.0.0.1:8443/";
  if (TreeParamSet("q7r.server.vardir", (gFolder + "/a").c_str()) || DDSOpenLocalAgent() ||
      DDSAddReferralAddress(DDS_ADDRESS_TYPE_URL, sizeof kPortal, kPortal))
    return Failed("local agent", 0);
  Pmx_ModHandle_t* module = nullptr;
  if (!benchtool::RegisterToolTexts("graftkit", graftkitGetBuiltInMsgTable()) ||
      Pmx_ModGetHandle("treecore", &module) != 0 || graftkit::graftkitStart(module) != 0 ||
      graftkit::grfAcquireLock() != 0 || graftkit::grfSetAbortOperation(0) != 0)
    return Failed("merge tool", 0);
  if (!GrowT0()) return false;
  if (openSessionWithLangID("en", "UTF-8", "graftkit", &gChannel.toolSession) != 0)
    return Failed("session", 0);
  gChannel.progressName = graftkit::Methods()[0].progress;
  std::snprintf(graftkit::TargetTreeName, sizeof graftkit::TargetTreeName, TREE_SAMPLE_T1);
  std::snprintf(graftkit::TargetTreeUserDN, sizeof graftkit::TargetTreeUserDN, "admin.TOrg");
  std::snprintf(graftkit::TargetTreeUserPW, sizeof graftkit::TargetTreeUserPW, "%s",
                gPassword.c_str());
  if (int st = TreeLoginContext(Wide("." TREE_SAMPLE_T0 ".").data(), Wide("admin.Org").data(),
                                gPassword.c_str(), &graftkit::SourceTreeContext, nullptr))
    return Failed("login to T0", st);
  if (int st = graftkit::prepareForMergeTree(&gChannel)) return Failed("merge check", st);
  return true;
}

// The preparation and the merge, once: the trees are one afterwards.
std::string RunMerge() {
  if (int st = graftkit::MergePrep(&gChannel)) return "MergePrep: " + std::to_string(st);
  int stop = 0;
  if (int st = graftkit::MergeTrees(&stop, &gChannel)) return "MergeTrees: " + std::to_string(st);
  if (stop != 0 || graftkit::OperationCompleted != 1) return "the merge did not complete";
  const std::vector<uint16_t> t1 = Wide(TREE_SAMPLE_T1);
  const unsigned short* tree = GetAgentTree();
  for (size_t i = 0; i < t1.size(); ++i) {
    if (tree == nullptr || tree[i] != t1[i]) return "A does not answer the target tree's name";
  }
  return {};
}

// Every row of A's store copied by SQLite into a new store of the same
// tables, in one transaction.
std::string RunCopy() {
  const std::string from = gFolder + "/a/AXD.db", to = gFolder + "/copy.db";
  std::error_code ignored;
  std::filesystem::remove(to, ignored);
  sqlite3* db = nullptr;
  std::string why;
  long rows = 0;
  auto exec = [&](const std::string& sql) {
    if (why.empty() && sqlite3_exec(db, sql.c_str(), nullptr, nullptr, nullptr) != SQLITE_OK)
      why = sqlite3_errmsg(db);
  };
  if (sqlite3_open(to.c_str(), &db) != SQLITE_OK) return "cannot open the copy";
  std::string attach = "ATTACH DATABASE ? AS source";
  sqlite3_stmt* s = nullptr;
  if (sqlite3_prepare_v2(db, attach.c_str(), -1, &s, nullptr) == SQLITE_OK &&
      sqlite3_bind_text(s, 1, from.c_str(), -1, SQLITE_TRANSIENT) == SQLITE_OK &&
      sqlite3_step(s) == SQLITE_DONE) {
  } else {
    why = "cannot attach A's store";
  }
  sqlite3_finalize(s);
  std::vector<std::pair<std::string, std::string>> tables;
  if (why.empty() &&
      sqlite3_prepare_v2(db,
                         "SELECT name, sql FROM source.sqlite_master WHERE type = 'table' "
                         "AND name NOT LIKE 'sqlite_%'",
                         -1, &s, nullptr) == SQLITE_OK) {
    while (sqlite3_step(s) == SQLITE_ROW) {
      tables.emplace_back(reinterpret_cast<const char*>(sqlite3_column_text(s, 0)),
                          reinterpret_cast<const char*>(sqlite3_column_text(s, 1)));
    }
  }
  sqlite3_finalize(s);
  if (tables.empty() && why.empty()) why = "A's store holds no tables";
  exec("BEGIN");
  for (const auto& [name, sql] : tables) {
    exec(sql);
    exec("INSERT INTO main.\"" + name + "\" SELECT * FROM source.\"" + name + "\"");
    if (why.empty()) rows += sqlite3_changes(db);
  }
  exec("COMMIT");
  sqlite3_close(db);
  if (why.empty() && rows < gEntries) why = "copied " + std::to_string(rows) + " rows";
  return why;
}

benchrun::RunTimes gMerge, gCopy;

}  // namespace

int main(int argc, char** argv) {
  gEntries = benchseed::TakeEntriesOption(&argc, argv, gEntries);
  benchmark::Initialize(&argc, argv);
  if (!Build()) {
    std::fprintf(stderr, "merge_trees: cannot build the network\n");
    std::error_code ignored;
    if (!gFolder.empty()) std::filesystem::remove_all(gFolder, ignored);
    return 1;
  }
  // Each part's peak resident memory from what the process holds when it
  // starts: the network, agent and tool live in the process.
  struct Memory {
    double start = -1, peak = -1;
  } copyMemory, mergeMemory;
  auto measured = [](Memory* memory, auto run) {
    return [memory, run] {
      if (memory->start < 0) {
        benchrun::ResetOwnPeak();
        memory->start = benchrun::OwnStatusMB("VmRSS:");
      }
      std::string why = run();
      memory->peak = benchrun::OwnStatusMB("VmHWM:");
      return why;
    };
  };
  // The copy first: the merge changes the trees for good.
  benchmark::RegisterBenchmark("plain_sqlite_copy", [&](benchmark::State& state) {
    benchrun::TimeRuns(state, &gCopy, measured(&copyMemory, RunCopy));
  })->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(1);
  benchmark::RegisterBenchmark("merge_prep_and_merge", [&](benchmark::State& state) {
    benchrun::TimeRuns(state, &gMerge, measured(&mergeMemory, RunMerge));
  })->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(1);
  benchmark::RunSpecifiedBenchmarks();

  double load[3] = {0, 0, 0};
  getloadavg(load, 3);
  // The cores this process may run on, beside the machine's.
  cpu_set_t cores;
  const int usable = sched_getaffinity(0, sizeof cores, &cores) == 0 ? CPU_COUNT(&cores) : -1;
  const double copy = gCopy.mean();
  std::printf("\nT0 grown by %ld entries in %d partitions, cores %d (of %u), load average %.2f "
              "%.2f %.2f: preparation and merge %.1f ms (ratio %.1f), plain SQLite copy %.1f ms\n",
              gEntries, kNewPartitions + 3, usable, std::thread::hardware_concurrency(), load[0],
              load[1], load[2], gMerge.mean() * 1000, copy > 0 ? gMerge.mean() / copy : 0.0,
              copy * 1000);
  std::printf("resident memory (network, agent and tool included): preparation and merge %.1f MB "
              "at the start, %.1f MB at the peak; plain SQLite copy %.1f MB at the start, %.1f MB "
              "at the peak\n",
              mergeMemory.start, mergeMemory.peak, copyMemory.start, copyMemory.peak);
  for (int32_t* context : {&graftkit::SourceTreeContext, &graftkit::TargetTreeContext}) {
    graftkit::LocalDCLogout(*context, GRF_TAG(kBenchFile));
    graftkit::LocalDCFreeContext(*context, GRF_TAG(kBenchFile));
    *context = TKC_NO_CONTEXT;
  }
  graftkit::ClearGlobals();
  closeSession(gChannel.toolSession);
  graftkit::FreeAllLocalResources();
  graftkit::grfReleaseLock();
  graftkit::graftkitClean();
  DDSCloseLocalAgent();
  TreeNetworkCloseSample(&gNet);
  std::error_code ec;
  std::filesystem::remove_all(gFolder, ec);
  benchmark::Shutdown();
  return 0;
}
