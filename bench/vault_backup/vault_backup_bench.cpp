// Backup and restore throughput of the engine beside copies of the same
// bytes, in one run at 100 MB and 1 GB: `cp --reflink=never`, the same
// followed by a sync of the copy, and a plain 1 MiB read/write loop. Each
// case reports its own peak resident memory; the summary at the end gives
// the file system, the core count and the ratios.
//
// The store is a file; the fake directory streams it through the engine in
// 1 MiB pieces and restores into a staged file that it syncs and renames into
// place, as the directory's own restore does. Nothing holds the store in
// memory. Every run writes a new file (the one of the run before is removed
// first) and starts with no dirty pages left by earlier runs, so no case pays
// for another's blocks.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "tree/dsbackup.h"
#include "tree/tkc.h"
#include "vault/vault.h"

namespace {
namespace fs = std::filesystem;

fs::path g_dir;
fs::path g_store;  // the store of the size being measured
constexpr uint32_t kPiece = 1 << 20;
constexpr int kRuns = 7;

fs::path StoreOf(uint64_t mb) { return g_dir / ("store_" + std::to_string(mb) + ".db"); }
fs::path SetOf(uint64_t mb) { return g_dir / ("store_" + std::to_string(mb) + ".bak"); }
fs::path CopyFile() { return g_dir / "store.copy"; }
fs::path RestoredFile() { return g_dir / "store.restored"; }

void MakeStore(uint64_t mb) {
  if (fs::exists(StoreOf(mb))) return;
  int fd = open(StoreOf(mb).c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  std::vector<uint32_t> block(kPiece / 4);
  uint32_t x = 1;
  for (uint64_t i = 0; i < mb; ++i) {
    for (auto& w : block) w = x = x * 1664525u + 1013904223u;
    if (write(fd, block.data(), kPiece) != static_cast<ssize_t>(kPiece)) std::abort();
  }
  close(fd);
}

// Removes the run's target and writes back what earlier runs left dirty.
void SettleDisk(const fs::path& target) {
  std::error_code ec;
  fs::remove(target, ec);
  int fd = open(g_dir.c_str(), O_RDONLY | O_DIRECTORY);
  if (fd >= 0) {
    syncfs(fd);
    close(fd);
  }
}

// Peak resident memory since the last reset; the reset makes it per case.
void ResetPeakRss() {
  std::ofstream("/proc/self/clear_refs") << "5";
}
double PeakRssMB() {
  std::ifstream status("/proc/self/status");
  for (std::string line; std::getline(status, line);) {
    if (line.rfind("VmHWM:", 0) == 0) return std::strtod(line.c_str() + 6, nullptr) / 1024.0;
  }
  struct rusage usage;
  getrusage(RUSAGE_SELF, &usage);
  return static_cast<double>(usage.ru_maxrss) / 1024.0;
}

// The file system of the store folder: the longest mount point above it.
std::string FileSystemOf(const fs::path& dir) {
  std::string path = fs::canonical(dir).string(), best, description = "unknown";
  std::ifstream mounts("/proc/self/mounts");
  for (std::string line; std::getline(mounts, line);) {
    std::istringstream fields(line);
    std::string device, point, type;
    fields >> device >> point >> type;
    bool above = point == "/" || path == point || path.rfind(point + "/", 0) == 0;
    if (above && point.size() >= best.size()) {
      best = point;
      description = type + " (" + device + " on " + point + ")";
    }
  }
  return description;
}

// The timed runs of one case. A shared machine only ever slows a run down,
// so the best run is the closest to the cost of the work; the median shows
// what a typical run met.
struct Result {
  std::vector<double> seconds;
  double peakMB = 0;
  double best() const {
    return seconds.empty() ? 0 : *std::min_element(seconds.begin(), seconds.end());
  }
  double median() const {
    std::vector<double> s = seconds;
    std::sort(s.begin(), s.end());
    return s.empty() ? 0 : s[s.size() / 2];
  }
};
std::map<std::pair<uint64_t, std::string>, Result> g_results;

}  // namespace

extern "C" {

int GetParam(const char* name, char* value, size_t size) {
  std::string v = std::strcmp(name, "q7r.server.vardir") == 0 ? g_dir.string() : "";
  if (v.empty() || v.size() + 1 > size) return -1;
  std::memcpy(value, v.c_str(), v.size() + 1);
  return 0;
}

int DDSBkrHBackup(uint32_t, uint32_t, uint32_t, DDSBkrWriteFunc write, uint64_t context, void*) {
  int fd = open(g_store.c_str(), O_RDONLY);
  if (fd < 0) return -1;
  std::vector<char> piece(kPiece);
  uint64_t size = fs::file_size(g_store);
  std::memcpy(piece.data(), "BNCH", 4);
  std::memcpy(piece.data() + 8, &size, 8);
  int rc = write(context, 16, piece.data());
  for (ssize_t n; rc == 0 && (n = read(fd, piece.data(), kPiece)) > 0;)
    rc = write(context, static_cast<uint32_t>(n), piece.data());
  close(fd);
  return rc;
}

int DDSBkrHRestore(uint32_t, uint32_t, DDSBkrRestoreFunc restore, void* context) {
  uint64_t none = 0;
  BkrRestoreRequest open_{nullptr, 0, 0, &none, 0, context};
  int rc = restore(DDSBKR_RESTORE_OPEN_SET, &open_);
  if (rc != 0) return rc;
  fs::path staged = g_dir / "store.staged";
  int fd = open(staged.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  std::vector<char> buffer(kPiece);
  uint64_t got = 0, total = 0, expected = 0;
  BkrRestoreRequest head{buffer.data(), 0, 0, &got, 16, context};
  rc = restore(DDSBKR_RESTORE_READ, &head);
  if (rc == 0 && got == 16) std::memcpy(&expected, buffer.data() + 8, 8);
  while (rc == 0) {
    BkrRestoreRequest r{buffer.data(), 0, 0, &got, kPiece, context};
    rc = restore(DDSBKR_RESTORE_READ, &r);
    if (rc == 0 && write(fd, buffer.data(), got) != static_cast<ssize_t>(got)) rc = -1;
    total += got;
  }
  // The restored set is on disk before it replaces the live one.
  if (rc == DDSBKR_END_OF_DATA && fsync(fd) != 0) rc = -1;
  close(fd);
  restore(DDSBKR_RESTORE_CLOSE, &open_);
  if (rc != DDSBKR_END_OF_DATA || total != expected) return rc ? rc : -6018;
  fs::rename(staged, RestoredFile());
  return 0;
}

int DDSBkrGetInfo(uint32_t, DDSBkrRflInfo* info) {
  std::memset(info, 0, offsetof(DDSBkrRflInfo, logDirectory));
  info->incrementalId = 1;
  return 0;
}
int DDSBkrGetFlags(uint64_t* flags) { *flags = 0; return 0; }
int DDSBkrSetFlags(uint64_t, uint32_t) { return 0; }
int DDSBkrSetRflDir(const char*) { return 0; }
int DDSBkrSetRflFileLimits(uint32_t, uint32_t, uint32_t) { return 0; }
int DDSBkrRflRollToNextFile(void) { return 0; }

int TKCCreateContext(const void*, int32_t* context) { *context = 1; return 0; }
int TKCSetContextFlags(int32_t, uint32_t, uint32_t) { return 0; }
int TKCLoginAsPublic(int32_t) { return 0; }
int DDSLoginAsServer(int32_t) { return 0; }
int TKCConnectToReferral(int32_t, uint32_t, const void*) { return 0; }
int TKCAuthenticateConnection(int32_t) { return 0; }
int TKCGetServerName(int32_t, uint16_t* name, uint32_t size, uint32_t* length, void*) {
  if (size < 12) return -649;
  const char text[] = "bench";
  for (size_t i = 0; i < sizeof text; ++i) name[i] = static_cast<uint16_t>(text[i]);
  if (length) *length = 5;
  return 0;
}
int TKCPing(int32_t, uint32_t* version, uint16_t*, uint32_t, uint32_t, uint16_t*) {
  *version = 40;
  return 0;
}
int TKCListPartitionsToCB(int32_t, uint32_t, uint32_t, void*, void*) { return 0; }
int TKCFreeContext(int32_t) { return 0; }

}  // extern "C"

namespace {

// Runs one case: a first run untimed, then each run timed alone after the
// disk has settled.
template <typename Body>
void Measure(benchmark::State& state, const char* name, const fs::path& target, Body body) {
  const uint64_t mb = static_cast<uint64_t>(state.range(0));
  MakeStore(mb);
  g_store = StoreOf(mb);
  Result& result = g_results[{mb, name}];
  ResetPeakRss();
  // The first run of a case pays for fresh pages (in a virtual machine, for
  // memory the host took back) far more than the runs after it: not timed.
  SettleDisk(target);
  if (!body(mb)) {
    state.SkipWithError((std::string(name) + " failed").c_str());
    return;
  }
  for (auto _ : state) {
    SettleDisk(target);
    auto start = std::chrono::steady_clock::now();
    if (!body(mb)) {
      state.SkipWithError((std::string(name) + " failed").c_str());
      break;
    }
    std::chrono::duration<double> took = std::chrono::steady_clock::now() - start;
    state.SetIterationTime(took.count());
    result.seconds.push_back(took.count());
  }
  result.peakMB = PeakRssMB();
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * mb * kPiece));
  state.counters["peak_rss_MB"] = result.peakMB;
}

// Runs a program (no shell between) and waits for it; true when it succeeded.
bool Run(std::vector<std::string> args) {
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  pid_t pid = 0;
  if (posix_spawnp(&pid, argv[0], nullptr, nullptr, argv.data(), environ) != 0) return false;
  int status = 0;
  while (waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return false;
  }
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

// cp copies through a 128 KiB buffer when it may not share blocks.
bool Cp(uint64_t mb) {
  return Run({"cp", "--reflink=never", StoreOf(mb).string(), CopyFile().string()});
}

void BM_Cp(benchmark::State& state) { Measure(state, "cp", CopyFile(), Cp); }

// The engine's job ends with the set on disk: this is the copy that matches.
void BM_CpSync(benchmark::State& state) {
  Measure(state, "cp+sync", CopyFile(),
          [](uint64_t mb) { return Cp(mb) && Run({"sync", CopyFile().string()}); });
}

// What any copy through user space in the store's 1 MiB pieces costs.
void BM_ReadWriteLoop(benchmark::State& state) {
  std::vector<char> piece(kPiece);
  Measure(state, "rw-loop", CopyFile(), [&piece](uint64_t mb) {
    int in = open(StoreOf(mb).c_str(), O_RDONLY);
    int out = open(CopyFile().c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    bool ok = in >= 0 && out >= 0;
    for (ssize_t n; ok && (n = read(in, piece.data(), kPiece)) > 0;)
      ok = write(out, piece.data(), static_cast<size_t>(n)) == n;
    close(in);
    close(out);
    return ok;
  });
}

int Backup(uint64_t mb) {
  return VLTperformBackup(1, VLT_BACKUP_OVERWRITE | VLT_BACKUP_NO_PROGRESS, 0, nullptr,
                          SetOf(mb).c_str(), (g_dir / "bench.log").c_str(), nullptr, nullptr,
                          nullptr, nullptr, nullptr);
}

void BM_Backup(benchmark::State& state) {
  const fs::path set = SetOf(static_cast<uint64_t>(state.range(0)));
  Measure(state, "backup", set, [](uint64_t mb) { return Backup(mb) == 0; });
}

void BM_Restore(benchmark::State& state) {
  const uint64_t mb = static_cast<uint64_t>(state.range(0));
  MakeStore(mb);
  g_store = StoreOf(mb);
  if (!fs::exists(SetOf(mb)) && Backup(mb) != 0) {
    state.SkipWithError("no set to restore");
    return;
  }
  Measure(state, "restore", RestoredFile(), [](uint64_t mb) {
    return VLTperformRestore(1, VLT_RESTORE_DATABASE, nullptr, SetOf(mb).c_str(),
                             (g_dir / "bench.log").c_str(), nullptr, nullptr, nullptr, nullptr,
                             nullptr, nullptr, nullptr) == 0;
  });
}

void PrintSummary(const std::vector<uint64_t>& sizes) {
  double load[3] = {0, 0, 0};
  getloadavg(load, 3);
  std::printf("\nvault_backup summary: %ld cores (load %.1f), %s\n", sysconf(_SC_NPROCESSORS_ONLN),
              load[0], FileSystemOf(g_dir).c_str());
  std::printf("%d timed runs per case after an untimed one. MB/s of the best run (median run);\n"
              "peak resident MB of the engine's cases\n",
              kRuns);
  const char* names[] = {"cp", "cp+sync", "rw-loop", "backup", "restore"};
  // MB/s of a case, of its best run or of its median one.
  auto rate = [](uint64_t mb, const char* name, bool best) {
    auto it = g_results.find({mb, name});
    double s = it == g_results.end() ? 0 : best ? it->second.best() : it->second.median();
    return s > 0 ? static_cast<double>(mb) * kPiece / 1e6 / s : 0.0;
  };
  auto peak = [](uint64_t mb, const char* name) {
    auto it = g_results.find({mb, name});
    return it == g_results.end() ? 0.0 : it->second.peakMB;
  };
  std::printf("%8s", "size");
  for (const char* n : names) std::printf("%14s", n);
  std::printf("%11s%11s\n", "peak bkp", "peak rst");
  for (uint64_t mb : sizes) {
    std::printf("%5lu MB", static_cast<unsigned long>(mb));
    for (const char* n : names) std::printf("%7.0f (%4.0f)", rate(mb, n, true), rate(mb, n, false));
    std::printf("%11.1f%11.1f\n", peak(mb, "backup"), peak(mb, "restore"));
  }
  std::printf("ratio, best runs (median runs)\n%16s%14s%14s%14s\n", "", "/cp", "/cp+sync",
              "/rw-loop");
  for (uint64_t mb : sizes) {
    for (const char* job : {"backup", "restore"}) {
      std::printf("%5lu MB %-7s", static_cast<unsigned long>(mb), job);
      for (const char* ref : {"cp", "cp+sync", "rw-loop"}) {
        double ratio[2] = {0, 0};
        for (int best = 1; best >= 0; --best) {
          double d = rate(mb, ref, best);
          ratio[1 - best] = d > 0 ? rate(mb, job, best) / d : 0.0;
        }
        std::printf("%7.2f (%4.2f)", ratio[0], ratio[1]);
      }
      std::printf("\n");
    }
  }
}

}  // namespace

int main(int argc, char** argv) {
  std::string dirName = "vault_bench_" + std::to_string(getpid());
  g_dir = fs::temp_directory_path() / dirName;
  std::vector<uint64_t> sizes = {100, 1024};
  std::vector<char*> rest;
  for (int i = 0; i < argc; ++i) {
    if (std::strncmp(argv[i], "--store_mb=", 11) == 0)
      sizes = {std::strtoull(argv[i] + 11, nullptr, 10)};
    else if (std::strncmp(argv[i], "--store_dir=", 12) == 0)
      g_dir = fs::path(argv[i] + 12) / dirName;
    else
      rest.push_back(argv[i]);
  }
  int count = static_cast<int>(rest.size());
  benchmark::Initialize(&count, rest.data());
  fs::create_directories(g_dir);
  // Size by size: the references first, then the engine.
  for (uint64_t mb : sizes) {
    const int64_t arg = static_cast<int64_t>(mb);
    const struct {
      const char* name;
      void (*fn)(benchmark::State&);
    } cases[] = {{"cp", BM_Cp},           {"cp+sync", BM_CpSync}, {"rw_loop", BM_ReadWriteLoop},
                 {"backup", BM_Backup}, {"restore", BM_Restore}};
    for (const auto& c : cases) {
      benchmark::RegisterBenchmark(c.name, c.fn)
          ->ArgName("MB")
          ->Arg(arg)
          ->Iterations(kRuns)
          ->UseManualTime()
          ->Unit(benchmark::kMillisecond);
    }
  }
  VLTInit(nullptr);
  benchmark::RunSpecifiedBenchmarks();
  VLTExit();
  PrintSummary(sizes);
  benchmark::Shutdown();
  fs::remove_all(g_dir);
  return 0;
}
