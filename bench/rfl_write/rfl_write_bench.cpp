// Single writes with the roll-forward log off and on, at a fresh log and at
// logs of 2 MB and 20 MB, on one store: what logging adds to a write, and
// that it does not grow with the log.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <sched.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include "agent/local_directory.h"
#include "dirclient/servers.h"
#include "tree/agent.h"
#include "tree/dsbackup.h"
#include "treestore/entries.h"
#include "treestore/schema.h"
#include "treestore/status.h"
#include "treestore/store.h"
#include "treestore/syntax.h"
#include "treestore/values.h"

namespace {
namespace fs = std::filesystem;
namespace ts = treestore;

constexpr int kRounds = 7;
constexpr int kWrites = 100;
constexpr uint64_t kMB = 1u << 20;

std::string gRoot, gData;
int32_t gServer = -1;
uint32_t gAttr = 0, gEntry = 0;
int64_t gValue = 0;
uint64_t gCount = 0;

struct Sample {
  double seconds;  // per write
  double appended;  // log bytes per write
};
std::map<std::string, std::vector<Sample>> gSamples;

void Fail(const char* what, int code) {
  std::fprintf(stderr, "rfl_write_bench: %s failed (%d)\n", what, code);
  std::exit(1);
}

std::string CurrentLog() {
  DDSBkrRflInfo info{};
  if (int rc = DDSBkrGetInfo(1, &info)) Fail("DDSBkrGetInfo", rc);
  char name[32];
  std::snprintf(name, sizeof name, "/rfl/%08llx.log",
                static_cast<unsigned long long>(info.currentLog));
  return gData + name;
}

uint64_t SizeOf(const std::string& file) {
  std::error_code ec;
  uint64_t size = fs::file_size(file, ec);
  return ec ? 0 : size;
}

void SettleDisk() {
  int fd = ::open(gData.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) Fail("open the data directory", errno);
  ::syncfs(fd);
  ::close(fd);
}

// One write of the local server: the value's data replaced.
void WriteOnce() {
  treeagent::LocalStoreUse use;
  if (!use.store()) Fail("the local store", use.status());
  const char16_t letter = char16_t(u'a' + gCount++ % 26);
  std::vector<uint8_t> data = ts::EncodeString(u"write " + std::u16string(1, letter));
  if (int rc = ts::Values(*use.store()).setData(gValue, data.data(), data.size()))
    Fail("setData", rc);
}

// A large value, added and purged: the log grows by its size, the store
// stays as it was (writes to a store that holds large values cost more,
// logging or not).
void Grow(uint64_t bytes) {
  treeagent::LocalStoreUse use;
  if (!use.store()) Fail("the local store", use.status());
  ts::ValueRecord v;
  v.entry = gEntry;
  v.attr = gAttr;
  v.data.resize(bytes);
  uint32_t x = uint32_t(gCount++);
  for (auto& b : v.data) b = uint8_t((x = x * 1664525u + 1013904223u) >> 24);
  if (int rc = ts::Values(*use.store()).insert(&v)) Fail("insert", rc);
  if (int rc = ts::Values(*use.store()).purge(v.id)) Fail("purge", rc);
}

void Setup() {
  const char* tmp = std::getenv("TMPDIR");
  std::string tmpl = std::string(tmp && *tmp ? tmp : "/tmp") + "/rfl_write_bench-XXXXXX";
  if (!::mkdtemp(tmpl.data())) Fail("mkdtemp", errno);
  gRoot = tmpl;
  gData = gRoot + "/data";
  TreeServerConfig config{};
  const std::string password = "bench-" + std::to_string(::getpid());
  config.dataDir = gData.c_str();
  config.create = 1;
  config.seedAdminPassword = password.c_str();
  config.passwordIterations = 1000;
  if (int rc = TreeServerOpen(&config, &gServer, nullptr)) Fail("TreeServerOpen", rc);
  if (int rc = TreeServerSetLocal(gServer)) Fail("TreeServerSetLocal", rc);
  if (int rc = DDSOpenLocalAgent()) Fail("DDSOpenLocalAgent", rc);
  treeagent::LocalStoreUse use;
  if (!use.store()) Fail("the local store", use.status());
  ts::Store& s = *use.store();
  if (int rc = ts::Schema(s).findByName(false, u"Description", &gAttr)) Fail("Description", rc);
  // The large values that grow the log pass through an entry of their own.
  ts::EntryRecord holder;
  holder.rdn = u"CN=rfl-bench-filler";
  holder.classId = ts::kClassSchemaContainer;
  if (int rc = ts::Entries(s).insertChild(s.topId(), &holder)) Fail("insertChild", rc);
  gEntry = holder.id;
  ts::ValueRecord v;
  v.entry = s.topId();
  v.attr = gAttr;
  v.data = ts::EncodeString(u"write -");
  if (int rc = ts::Values(s).insert(&v)) Fail("insert", rc);
  gValue = v.id;
}

void Teardown() {
  DDSCloseLocalAgent();
  TreeServerClose(gServer);
  std::error_code ec;
  fs::remove_all(gRoot, ec);
}

// One case of one round: the log set as the case needs it (untimed), then
// kWrites single writes.
void BM_Write(benchmark::State& state, bool logging, uint64_t logMB) {
  if (!logging) {
    if (int rc = DDSBkrSetFlags(DDSBKR_FLAG_RFL_OFF, 1)) Fail("logging off", rc);
  } else if (logMB == 0) {
    if (int rc = DDSBkrSetFlags(DDSBKR_FLAG_RFL_ON, 1)) Fail("logging on", rc);
    if (int rc = DDSBkrRflRollToNextFile()) Fail("roll", rc);
  } else {
    const std::string log = CurrentLog();
    if (SizeOf(log) < logMB * kMB) Grow(logMB * kMB - SizeOf(log));
  }
  const std::string log = logging ? CurrentLog() : std::string();
  const uint64_t logBefore = logging ? SizeOf(log) : 0;
  // What the set-up left dirty is written back before the timed writes.
  SettleDisk();
  for (auto _ : state) WriteOnce();
  const uint64_t logAfter = logging ? SizeOf(log) : 0;
  state.counters["log_MB"] = double(logBefore) / double(kMB);
  state.counters["appended_B_per_write"] =
      double(logAfter - logBefore) / double(state.iterations());
}

// Collects each case's per-write time for the summary.
class Collector : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const Run& r : runs) {
      std::string name = r.benchmark_name();
      std::string label = name.substr(name.find('/') + 1);
      label = label.substr(0, label.find("/iterations"));
      const auto appended = r.counters.find("appended_B_per_write");
      gSamples[label].push_back(
          {r.GetAdjustedRealTime() / benchmark::GetTimeUnitMultiplier(r.time_unit),
           appended == r.counters.end() ? 0.0 : double(appended->second)});
    }
    ConsoleReporter::ReportRuns(runs);
  }
};

double Median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0 : v[v.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  Setup();
  const struct {
    const char* label;
    bool logging;
    uint64_t mb;
  } cases[] = {
      {"off", false, 0}, {"on_fresh", true, 0}, {"on_2MB", true, 2}, {"on_20MB", true, 20}};
  for (int round = 1; round <= kRounds; ++round)
    for (const auto& c : cases)
      benchmark::RegisterBenchmark(("round" + std::to_string(round) + "/" + c.label).c_str(),
                                   BM_Write, c.logging, c.mb)
          ->Iterations(kWrites)
          ->Unit(benchmark::kMillisecond)
          ->UseRealTime();
  Collector reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  Teardown();

  double load[3] = {0, 0, 0};
  std::ifstream("/proc/loadavg") >> load[0] >> load[1] >> load[2];
  // The cores this process may run on (a CI runner, or taskset, gives fewer).
  cpu_set_t cores;
  CPU_ZERO(&cores);
  const int usable = ::sched_getaffinity(0, sizeof cores, &cores) == 0 ? CPU_COUNT(&cores) : 0;
  std::printf(
      "\nsummary (median of %d rounds of %d writes; %d of %ld cores, load %.2f %.2f %.2f)\n",
      kRounds, kWrites, usable, ::sysconf(_SC_NPROCESSORS_ONLN), load[0], load[1], load[2]);
  std::vector<double> offTimes;
  for (const Sample& s : gSamples["off"]) offTimes.push_back(s.seconds);
  const double off = Median(offTimes);
  for (const auto& c : cases) {
    std::vector<double> t, a;
    for (const Sample& s : gSamples[c.label]) {
      t.push_back(s.seconds);
      a.push_back(s.appended);
    }
    std::printf("  %-9s %8.3f ms per write  %9.0f log bytes per write  %5.2fx of off\n", c.label,
                Median(t) * 1e3, Median(a), off > 0 ? Median(t) / off : 0.0);
  }
  return 0;
}
