// Backup and restore throughput of the engine beside `cp` of the same bytes,
// with peak resident memory. The store is a file; the fake directory streams
// it through the engine in 1 MiB pieces and restores into a staged file that
// replaces the store, so nothing here holds the store in memory.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "tree/dsbackup.h"
#include "tree/tkc.h"
#include "vault/vault.h"

namespace fs = std::filesystem;

namespace {

uint64_t g_storeMB = 100;
fs::path g_dir;
constexpr uint32_t kPiece = 1 << 20;

fs::path Store() { return g_dir / "store.db"; }
fs::path SetFile() { return g_dir / "store.bak"; }

void MakeStore() {
  fs::create_directories(g_dir);
  int fd = open(Store().c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  std::vector<uint32_t> block(kPiece / 4);
  uint32_t x = 1;
  for (uint64_t i = 0; i < g_storeMB; ++i) {
    for (auto& w : block) w = x = x * 1664525u + 1013904223u;
    if (write(fd, block.data(), kPiece) != static_cast<ssize_t>(kPiece)) std::abort();
  }
  close(fd);
}

double PeakRssMB() {
  struct rusage usage;
  getrusage(RUSAGE_SELF, &usage);
  return static_cast<double>(usage.ru_maxrss) / 1024.0;
}

}  // namespace

extern "C" {

int GetParam(const char* name, char* value, size_t size) {
  std::string v = std::strcmp(name, "q7r.server.vardir") == 0 ? g_dir.string() : "";
  if (v.empty() || v.size() + 1 > size) return -1;
  std::memcpy(value, v.c_str(), v.size() + 1);
  return 0;
}

int DDSBkrHBackup(uint32_t, uint32_t, uint32_t, DDSBkrWriteFunc write, uint64_t context, void*) {
  int fd = open(Store().c_str(), O_RDONLY);
  if (fd < 0) return -1;
  std::vector<char> piece(kPiece);
  uint64_t size = fs::file_size(Store());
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
  close(fd);
  restore(DDSBKR_RESTORE_CLOSE, &open_);
  if (rc != DDSBKR_END_OF_DATA || total != expected) return rc ? rc : -6018;
  fs::rename(staged, Store());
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
int TKCGetServerName(int32_t, uint16_t* name, uint32_t size, uint32_t* length, uint32_t) {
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

void Report(benchmark::State& state) {
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * g_storeMB * kPiece));
  state.counters["store_MB"] = static_cast<double>(g_storeMB);
  state.counters["peak_rss_MB"] = PeakRssMB();
}

void BM_Backup(benchmark::State& state) {
  std::string log = (g_dir / "bench.log").string();
  for (auto _ : state) {
    int rc = VLTperformBackup(1, VLT_BACKUP_OVERWRITE | VLT_BACKUP_NO_PROGRESS, 0, nullptr,
                              SetFile().c_str(), log.c_str(), nullptr, nullptr, nullptr, nullptr,
                              nullptr);
    if (rc != 0) state.SkipWithError("backup failed");
  }
  Report(state);
}

void BM_Restore(benchmark::State& state) {
  std::string log = (g_dir / "bench.log").string();
  for (auto _ : state) {
    int rc = VLTperformRestore(1, VLT_RESTORE_DATABASE, nullptr, SetFile().c_str(), log.c_str(),
                               nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr);
    if (rc != 0) state.SkipWithError("restore failed");
  }
  Report(state);
}

// cp, and cp followed by a sync of the copy: the engine's job log is
// written through and committed line by line, so the set is on disk when
// the job reports its end, which plain cp does not wait for.
void BM_CopyWithCp(benchmark::State& state) {
  std::string copy = (g_dir / "store.cp").string();
  std::string command = "cp -f '" + Store().string() + "' '" + copy + "'";
  if (state.range(0)) command += " && sync '" + copy + "'";
  for (auto _ : state) {
    if (std::system(command.c_str()) != 0) state.SkipWithError("cp failed");
  }
  Report(state);
}

// A plain read/write loop in 1 MiB pieces: what any copy through user
// space costs (cp itself copies inside the kernel).
void BM_CopyReadWrite(benchmark::State& state) {
  std::vector<char> piece(kPiece);
  for (auto _ : state) {
    int in = open(Store().c_str(), O_RDONLY);
    int out = open((g_dir / "store.rw").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    for (ssize_t n; (n = read(in, piece.data(), kPiece)) > 0;)
      if (write(out, piece.data(), static_cast<size_t>(n)) != n) state.SkipWithError("write failed");
    close(in);
    close(out);
  }
  Report(state);
}

// The references first, then the engine: the ratio is read off the
// bytes_per_second of each line.
BENCHMARK(BM_CopyWithCp)->ArgName("sync")->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);
BENCHMARK(BM_CopyReadWrite)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);
BENCHMARK(BM_Backup)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);
BENCHMARK(BM_Restore)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

}  // namespace

int main(int argc, char** argv) {
  g_dir = fs::temp_directory_path() / ("vault_bench_" + std::to_string(getpid()));
  std::vector<char*> rest;
  for (int i = 0; i < argc; ++i) {
    if (std::strncmp(argv[i], "--store_mb=", 11) == 0) g_storeMB = std::strtoull(argv[i] + 11, nullptr, 10);
    else if (std::strncmp(argv[i], "--store_dir=", 12) == 0)
      g_dir = fs::path(argv[i] + 12) / ("vault_bench_" + std::to_string(getpid()));
    else rest.push_back(argv[i]);
  }
  int count = static_cast<int>(rest.size());
  benchmark::Initialize(&count, rest.data());
  MakeStore();
  VLTInit(nullptr);
  benchmark::RunSpecifiedBenchmarks();
  VLTExit();
  benchmark::Shutdown();
  fs::remove_all(g_dir);
  return 0;
}
