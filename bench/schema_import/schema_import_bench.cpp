// The remote schema import from a simulated source server against a plain
// decode of the same reply bytes, and the global update's rerun.
#include <benchmark/benchmark.h>
#include <stdlib.h>
#include <sys/resource.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "agentaccess/attach.h"
#include "agentaccess/discipline.h"
#include "dirclient/servers.h"
#include "schemaimport/attributes.h"
#include "schemaimport/classes.h"
#include "schemaimport/driver.h"
#include "tree/agent.h"
#include "tree/codes.h"
#include "tree/protocol.h"
#include "tree/tkc.h"
#include "tree/wire.h"
#include "treestore/datadir.h"
#include "treestore/schema.h"
#include "treestore/seed.h"
#include "treestore/status.h"
#include "treestore/store.h"
#include "treestore/types.h"

// The schema engine's entry (its header's tables share names with the
// import's).
extern "C" int GlobalSchemaUpdate();

namespace {

namespace ts = treestore;

constexpr int kAttributes = 5000;
constexpr int kClasses = 3000;
constexpr char kPassword[] = "bench-Imp0rt";
// 127.0.0.1:8524, port first, network order.
constexpr unsigned char kSourceAddress[6] = {0x21, 0x4C, 127, 0, 0, 1};

int gWrites = 0;  // lines that tell of a written definition

// Installed by Setup as the output of the import's messages. It counts the four message numbers
// and drops all text, so no console output is timed. Callers zero gWrites before an import.
void CountXmit(int message, const char*, ...) {
  if (message == 42 || message == 43 || message == 100 || message == 101) ++gWrites;
}
void NoDebug(const char*, const char*, ...) {}

// On Linux ru_maxrss is in KiB, hence the division. It is a high-water mark that never falls, so a
// difference of two calls shows only growth past the earlier peak.
double PeakRssMiB() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  return double(u.ru_maxrss) / 1024.0;
}

std::u16string Name(const char16_t* prefix, int i) {
  std::u16string n = prefix;
  for (char c : std::to_string(i)) n += char16_t(c);
  return n;
}

// Attributes come first because the classes refer to them by the ids that createAttribute fills
// in. The caller holds the transaction open and commits it.
void PlantSource(ts::Store& s) {
  ts::Schema schema(s);
  uint32_t top = 0;
  schema.findByName(true, u"Top", &top);
  std::vector<uint32_t> attrs;
  for (int i = 0; i < kAttributes; ++i) {
    ts::AttributeDef a;
    a.name = Name(u"benchAttr", i);
    a.syntax = ts::kSynCIString;
    a.flags = (i % 3 == 0 ? ts::kSfSingleValued : 0) | ts::kSfString | ts::kSfSized;
    a.lower = 1;
    // The upper bounds run from 64 to 163, so neighbouring definitions differ in more than their
    // names.
    a.upper = 64 + uint32_t(i % 100);
    // The last two bytes hold i, high byte first: 300 gives 0x01, 0x2C. That keeps identifiers
    // distinct up to 65535. The byte before them is 0x2A here and 0x2B for classes, so attribute
    // 300 and class 300 do not collide.
    a.oid = {0x06, 3, 0x2A, uint8_t(i >> 8), uint8_t(i)};
    if (schema.createAttribute(&a) == ts::kOk) attrs.push_back(a.id);
  }
  std::vector<uint32_t> classes;
  for (int i = 0; i < kClasses; ++i) {
    ts::ClassDef c;
    c.name = Name(u"benchClass", i);
    c.flags = ts::kSfClass | ts::kSfEffective | (i % 4 == 0 ? ts::kSfContainer : 0);
    c.oid = {0x06, 3, 0x2B, uint8_t(i >> 8), uint8_t(i)};
    // Groups of ten: the first below Top, the others below the first, so
    // that the sweeps have subclasses to hold back.
    c.rules[ts::kRuleSuper] = {i % 10 == 0 ? top : classes[size_t(i / 10) * 10]};
    // The first class has no earlier one to name, and the guard also avoids a modulo by zero.
    if (!classes.empty()) c.rules[ts::kRuleContainment] = {classes[size_t(i) % classes.size()]};
    // Class i takes three consecutive attributes and wraps at the end of the list: with all 5000
    // created, class 1666 takes 4998, 4999 and 0.
    for (int k = 0; k < 3 && !attrs.empty(); ++k)
      c.rules[ts::kRuleOptional].push_back(attrs[size_t(i * 3 + k) % attrs.size()]);
    if (schema.createClass(&c) == ts::kOk) classes.push_back(c.id);
  }
}

// Owns the temporary directory, both servers and the client context. The constructor returns early
// at a failing step and leaves ok false, which the benchmarks that need it check. An early return
// still completes the object, so the destructor runs; -1 marks a handle that was never opened.
struct Setup {
  std::string root;
  int32_t local = -1, source = -1, context = -1;
  bool ok = false;

  // With seed the admin password is set as well; the later reopening passes null instead. A failed
  // open gives -1, so callers test for a negative handle.
  static int32_t Open(const std::string& dir, const char* tree, bool seed) {
    TreeServerConfig config{};
    config.dataDir = dir.c_str();
    config.create = 1;
    config.seedAdminPassword = seed ? kPassword : nullptr;
    config.treeName = tree;
    config.passwordIterations = 1000;
    int32_t server = -1;
    return TreeServerOpen(&config, &server, nullptr) == DS_OK ? server : -1;
  }

  Setup() {
    std::string pattern =
        (std::filesystem::temp_directory_path() / "schemaimport-bench-XXXXXX").string();
    // mkdtemp writes the final name into the pattern itself. root is set only after it succeeds,
    // so the destructor never removes a directory that was not made here.
    if (!mkdtemp(pattern.data())) return;
    root = pattern;
    const std::string localDir = root + "/local", sourceDir = root + "/source";
    int32_t l = Open(localDir, "BENCHTREE", true), s = Open(sourceDir, "SRCTREE", true);
    if (l < 0 || s < 0 || TreeServerClose(s)) return;
    // Both servers are closed again once seeded: the source's data directory is next opened
    // directly as a store, without a server on it.
    TreeServerClose(l);
    {
      // The block ends the direct access before the servers reopen the directories. The store is
      // declared after the DataDir it was opened on and is therefore destroyed first.
      std::unique_ptr<ts::DataDir> d;
      std::unique_ptr<ts::Store> store;
      if (ts::DataDir::open(sourceDir, false, &d) ||
          ts::Store::open(*d, "", ts::StoreOptions{}, &store))
        return;
      // One transaction: the setup is not measured, and a commit a definition
      // would cost more than the import itself.
      if (store->begin()) return;
      PlantSource(*store);
      if (store->commit()) return;
    }
    local = Open(localDir, "BENCHTREE", false);
    source = Open(sourceDir, "SRCTREE", false);
    if (local < 0 || source < 0) return;
    // The source must have its address before the client can connect to kSourceAddress below.
    if (TreeServerAddAddress(source, TKC_ADDRESS_TCP, 6, kSourceAddress) ||
        TreeServerSetLocal(local) || DDSOpenLocalAgent())
      return;
    Pmx_ModHandle_t* module = nullptr;
    if (Pmx_ModGetHandle("treecore", &module) || schemaInit(module, nullptr) || orqAcquireLock())
      return;
    SetAccessOutput(CountXmit, NoDebug);
    // The client's login on the source, as the tool's worker holds it.
    const char16_t admin[] = u".admin.org.SRCTREE.";
    // The order matters: the context must be connected before the name can be resolved on the
    // source, and the login uses the entry resolved just before, with the password the source was
    // seeded with.
    if (TKCCreateContext(nullptr, &context) || TKCSetContextFlags(context, 0x86, 0) ||
        TKCConnectToAddress(context, TKC_TRANSPORT_ANY, TKC_ADDRESS_TCP, 6, kSourceAddress) ||
        TKCResolveName(context, 0, reinterpret_cast<const uint16_t*>(admin)) ||
        TKCLogin(context, kPassword))
      return;
    ok = true;
  }
  // Takes things down from the outside in: the client context, the lock and schema module, the
  // agent, then the servers, and the directory only when no server uses it any more.
  ~Setup() {
    if (context >= 0) TKCFreeContext(context);
    orqReleaseLock();
    schemaExit();
    DDSCloseLocalAgent();
    if (source >= 0) TreeServerClose(source);
    if (local >= 0) TreeServerClose(local);
    std::error_code ignored;
    // The error_code overload does not throw for a failed removal; an exception leaving a
    // destructor would end the program.
    if (!root.empty()) std::filesystem::remove_all(root, ignored);
  }

  int Import() {
    char target[400] = "127.0.0.1:8524";
    return PerformMergeSchema(context, target, sizeof target);
  }
};

// The registered functions receive only the state, so main hands them its local Setup through this
// pointer before the run.
Setup* gSetup = nullptr;

// The reply pages of both reads, as the import requests them.
struct Pages {
  std::vector<std::string> attributes, classes;
  bool level2 = false;
};
Pages* gPages = nullptr;

// Reads one kind of definition page by page. The buffer serves for both request and reply, so the
// request is built anew in each round. Returns the first nonzero status; pages read until then
// stay in the vector.
int Capture(int32_t context, uint32_t verb, uint32_t api, uint32_t size,
            std::vector<std::string>* pages) {
  std::vector<char> buffer(size);
  char* const begin = buffer.data();
  const char* const end = begin + size;
  uint32_t handle = TREE_NO_ITERATION;
  do {
    char* put = begin;
    // Each write runs only while st is zero, so the first failure skips the remaining writes and
    // the request.
    int st = WPutInt32(&put, end, api);
    if (!st) st = WPutInt32(&put, end, handle);
    if (!st) st = WPutInt32(&put, end, TREE_SCHEMA_NAMES);
    if (!st) st = WPutBoolean(&put, end, 1);
    if (!st) st = WPutAlign32(&put, end, begin);
    if (!st) st = WPutInt32(&put, end, 0);
    uint32_t length = 0;
    if (!st) st = TKCRequest(context, verb, uint32_t(put - begin), begin, size, &length, begin);
    if (st) return st;
    pages->emplace_back(begin, length);
    // Each reply begins with the handle for the next request; TREE_NO_ITERATION there ends the
    // loop, as it began it.
    std::memcpy(&handle, begin, 4);
  } while (handle != TREE_NO_ITERATION);
  return 0;
}

// Must run once, and before BM_ImportRerun: a second pass would find the definitions already
// present. Benchmarks run in the order they are registered, which gives this sequence.
void BM_ImportIntoEmptySchema(benchmark::State& state) {
  if (!gSetup->ok) return state.SkipWithError("no setup");
  for (auto _ : state) {
    const double before = PeakRssMiB();
    gWrites = 0;
    if (int st = gSetup->Import()) return state.SkipWithError(std::to_string(st).c_str());
    state.counters["peak_rss_MiB"] = PeakRssMiB();
    state.counters["rss_growth_MiB"] = PeakRssMiB() - before;
    state.counters["definitions_written"] = gWrites;
  }
}
BENCHMARK(BM_ImportIntoEmptySchema)->Iterations(1)->Unit(benchmark::kMillisecond);

void BM_ImportRerun(benchmark::State& state) {
  if (!gSetup->ok) return state.SkipWithError("no setup");
  for (auto _ : state) {
    gWrites = 0;
    if (int st = gSetup->Import()) return state.SkipWithError(std::to_string(st).c_str());
    // Proves that the time is for reading and comparing alone; a single write would make the
    // figure meaningless.
    if (gWrites) return state.SkipWithError("the rerun wrote definitions");
  }
}
BENCHMARK(BM_ImportRerun)->Unit(benchmark::kMillisecond);

void BM_DecodeReplies(benchmark::State& state) {
  if (!gPages) return state.SkipWithError("no pages");
  size_t bytes = 0;
  for (auto _ : state) {
    // Reset in each pass, so that it ends as the size of one pass, which is then multiplied by the
    // iterations.
    bytes = 0;
    // The same list heads are handed to every page, and the lists are freed once per pass, inside
    // the timed loop.
    ATTRCOMP* attrs = nullptr;
    CLASSCOMP* classes = nullptr;
    uint32_t handle = 0;
    for (const std::string& p : gPages->attributes) {
      if (ParseAttrReplyPage(p.data(), uint32_t(p.size()), &handle, &attrs))
        return state.SkipWithError("attribute page");
      bytes += p.size();
    }
    for (const std::string& p : gPages->classes) {
      if (ParseClassReplyPage(p.data(), uint32_t(p.size()), gPages->level2, &handle, &classes))
        return state.SkipWithError("class page");
      bytes += p.size();
    }
    FreeAttrList(attrs);
    FreeClassList(classes);
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(bytes));
}
BENCHMARK(BM_DecodeReplies)->Unit(benchmark::kMillisecond);

void BM_GlobalUpdateRerun(benchmark::State& state) {
  if (!gSetup->ok) return state.SkipWithError("no setup");
  // The first run brings the schema to the current level.
  if (int st = GlobalSchemaUpdate()) return state.SkipWithError(std::to_string(st).c_str());
  for (auto _ : state) {
    if (int st = GlobalSchemaUpdate()) return state.SkipWithError(std::to_string(st).c_str());
  }
}
BENCHMARK(BM_GlobalUpdateRerun)->Unit(benchmark::kMillisecond);

// Ratios of the import (first, writing; rerun, reading and comparing) to the
// plain decode.
struct RatioReporter : benchmark::ConsoleReporter {
  double first = 0, rerun = 0, decode = 0;
  void ReportRuns(const std::vector<Run>& runs) override {
    ConsoleReporter::ReportRuns(runs);
    for (const Run& r : runs) {
      if (r.run_type != Run::RT_Iteration || r.iterations == 0) continue;
      const double t = r.GetAdjustedRealTime();
      // A prefix match, because Iterations(1) adds a suffix to the reported name. The other two
      // are registered without it and match exactly.
      if (r.benchmark_name().rfind("BM_ImportIntoEmptySchema", 0) == 0) first = t;
      if (r.benchmark_name() == "BM_ImportRerun") rerun = t;
      if (r.benchmark_name() == "BM_DecodeReplies") decode = t;
    }
  }
  void Finalize() override {
    ConsoleReporter::Finalize();
    // A zero means that the benchmark did not run, for example under a filter, and its ratios are
    // left out.
    if (first > 0 && rerun > 0)
      std::printf("ratio first import / import rerun: %.1f\n", first / rerun);
    if (decode <= 0) return;
    if (first > 0) std::printf("ratio first import / plain decode: %.1f\n", first / decode);
    if (rerun > 0) std::printf("ratio import rerun / plain decode: %.1f\n", rerun / decode);
  }
};

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  Setup setup;
  gSetup = &setup;
  Pages pages;
  if (setup.ok) {
    uint32_t version = 0;
    TKCSetContextFlags(setup.context, 0x86, 0);
    TKCAuthenticateConnection(setup.context);
    if (TKCPing(setup.context, &version, nullptr, 0, 0, nullptr) == 0) {
      // Decides both which form of the class read is requested and how BM_DecodeReplies parses the
      // pages, so the two must agree.
      pages.level2 = version >= TREE_API_LEVEL_2_VERSION;
      if (Capture(setup.context, TREE_VERB_READ_ATTRIBUTE_DEFS, 0, 4096, &pages.attributes) == 0 &&
          Capture(setup.context, TREE_VERB_READ_CLASS_DEFS, pages.level2 ? 2 : 0, 16384,
                  &pages.classes) == 0)
        gPages = &pages;
    }
  }
  RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();
  return 0;
}
