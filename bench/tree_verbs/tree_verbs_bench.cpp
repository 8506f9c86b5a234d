// A verb 3 value read through TKCRequest against a direct store read of the
// same values. The server is a simulated one on a fresh sample tree in a
// temporary directory; the direct read opens the same store read-only.
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "dirclient/servers.h"
#include "tree/codes.h"
#include "tree/protocol.h"
#include "tree/tkc.h"
#include "tree/wire.h"
#include "treestore/datadir.h"
#include "treestore/entries.h"
#include "treestore/schema.h"
#include "treestore/store.h"
#include "treestore/syntax.h"
#include "treestore/values.h"

namespace {

using treestore::DataDir;
using treestore::DecodeTypedName;
using treestore::Entries;
using treestore::kSynTypedName;
using treestore::Schema;
using treestore::Store;
using treestore::StoreOptions;
using treestore::ValueKey;
using treestore::ValueRecord;
using treestore::Values;

// Sets up a local server on a new temporary tree, then times the same attribute read in two ways:
// as a request through a logged-in context and as direct calls on a second, read-only store over
// the same files. The constructor stops at the first step that fails and leaves ok false; the
// destructor still runs and undoes just what was reached, which it tells from the -1 handles and
// the empty folder name. Both benchmarks reach it through gSetup and leave their average times in
// two maps keyed by target index, which main divides.
struct Setup {
  std::string dir;
  int32_t server = -1, context = -1;
  std::unique_ptr<DataDir> data;
  std::unique_ptr<Store> store;
  bool ok = false;

  Setup() {
    std::string pattern = (std::filesystem::temp_directory_path() / "treeverbs-XXXXXX").string();
    if (!mkdtemp(pattern.data())) return;
    dir = pattern;
    TreeServerConfig config{};
    // Hides the member of the same name, which is why the open further down says this->data. The
    // server's configuration points into this string, so it must outlive TreeServerOpen.
    std::string data = dir + "/local";
    config.dataDir = data.c_str();
    config.create = 1;
    config.seedAdminPassword = "bench-Adm1n";
    config.passwordIterations = 1000;
    if (TreeServerOpen(&config, &server, nullptr) || TreeServerSetLocal(server)) return;
    const char16_t base[] = u".TULVANE_TREE.";
    const char16_t admin[] = u"admin.org";
    // Each step needs the one before: the context exists before it is set up, and the name is
    // resolved before the login. The base name is what lets "admin.org" be given without its tree.
    if (TKCCreateContext(nullptr, &context) || TKCSetContextFlags(context, TKC_FLAGS_TOOLBOX, 0) ||
        TKCSetContextBaseDN(context, reinterpret_cast<const uint16_t*>(base), nullptr) ||
        TKCConnectToReferral(context, 0, nullptr) ||
        TKCResolveName(context, TKC_RESOLVE_LOGIN, reinterpret_cast<const uint16_t*>(admin)) ||
        TKCLogin(context, "bench-Adm1n"))
      return;
    StoreOptions o;
    o.readOnly = true;
    if (DataDir::open(data, false, &this->data) || Store::open(*this->data, "", o, &store)) return;
    ok = true;
  }
  ~Setup() {
    store.reset();
    if (context >= 0) TKCFreeContext(context);
    if (server >= 0) TreeServerClose(server);
    std::error_code ignored;
    if (!dir.empty()) std::filesystem::remove_all(dir, ignored);
  }
};

Setup* gSetup = nullptr;

struct Target {
  const char16_t* entry;
  const char16_t* attribute;
};
// The index is also the benchmark argument and the key in the result maps, and main picks its
// labels by it.
const Target kTargets[] = {
    {u"admin.org.TULVANE_TREE", u"CN"},
    {u"Tulvane Administrator.Tulvane Roles.org.TULVANE_TREE", u"rbsContent"},
};
std::map<int, double> gRequestNs, gDirectNs;

uint32_t EntryOf(const Target& t) {
  uint32_t id = 0;
  Entries(*gSetup->store).resolve(t.entry, &id);
  return id;
}

// The request, written and its reply read as the value read of the tools
// does it: version 0, one attribute, every value's length and bytes.
void BM_VerbRequest(benchmark::State& state) {
  const Target& t = kTargets[state.range(0)];
  // Resolved before the clock starts, so neither side's time includes the lookup of the entry's
  // name.
  uint32_t entry = EntryOf(t);
  size_t units = std::char_traits<char16_t>::length(t.attribute);
  std::vector<uint16_t> name(t.attribute, t.attribute + units);
  // The request needs a terminated string, and copying the units into uint16_t avoids a cast.
  name.push_back(0);
  std::vector<char> buf(8192);
  size_t values = 0, bytes = 0;
  auto t0 = std::chrono::steady_clock::now();
  for (auto _ : state) {
    // The reply lands in the same buffer and overwrites the request, so the message is written
    // afresh in each iteration.
    char* at = buf.data();
    const char* end = buf.data() + buf.size();
    WPutInt32(&at, end, 0);
    WPutInt32(&at, end, TREE_NO_ITERATION);
    WPutInt32(&at, end, entry);
    WPutInt32(&at, end, TREE_READ_VALUES);
    WPutBoolean(&at, end, 0);
    // Pads to a multiple of four counted from the start of the message, so the attribute count
    // after the boolean is aligned. The reader below aligns from the same origin.
    WPutAlign32(&at, end, buf.data());
    WPutInt32(&at, end, 1);
    WPutString(&at, end, name.data());
    uint32_t length = 0;
    int rc = TKCRequest(gSetup->context, TREE_VERB_READ, uint32_t(at - buf.data()), buf.data(),
                        uint32_t(buf.size()), &length, buf.data());
    if (rc) {
      state.SkipWithError("request failed");
      break;
    }
    const char* in = buf.data();
    // Bounded by the length of the reply and not by the buffer, whose tail may still hold older
    // bytes.
    const char* stop = buf.data() + length;
    uint32_t handle, type, attrs, syntax, count;
    // The same 33 is passed to WGetString as the limit; the two must change together.
    uint16_t attr[33];
    WGetInt32(&in, stop, &handle);
    WGetInt32(&in, stop, &type);
    WGetInt32(&in, stop, &attrs);
    WGetInt32(&in, stop, &syntax);
    WGetString(&in, stop, 33, attr);
    WGetAlign32(&in, stop, buf.data());
    WGetInt32(&in, stop, &count);
    for (uint32_t i = 0; i < count; ++i) {
      uint32_t n;
      const char* p;
      WGetAlign32(&in, stop, buf.data());
      // Stops at a value that cannot be read from the bytes left.
      if (WGetData(&in, stop, &n, &p)) break;
      bytes += n;
    }
    values += count;
    // Keeps the compiler from dropping the sums, and the reads behind them, as unused.
    benchmark::DoNotOptimize(bytes);
  }
  auto t1 = std::chrono::steady_clock::now();
  // The library may call this function several times with growing iteration counts. Each call
  // overwrites the entry, so the figure of the last one remains.
  if (state.iterations())
    gRequestNs[int(state.range(0))] =
        std::chrono::duration<double, std::nano>(t1 - t0).count() / double(state.iterations());
  state.counters["values"] = double(values) / double(state.iterations() ? state.iterations() : 1);
}

// The same values from the store: the attribute's ID, its syntax, the
// values, and each named entry's name as the server writes it.
void BM_DirectRead(benchmark::State& state) {
  const Target& t = kTargets[state.range(0)];
  uint32_t entry = EntryOf(t);
  Store& store = *gSetup->store;
  size_t values = 0, bytes = 0;
  auto t0 = std::chrono::steady_clock::now();
  for (auto _ : state) {
    // The schema lookups are repeated in each iteration, so the direct read's time includes
    // finding the attribute and its syntax.
    Schema schema(store);
    uint32_t attr = 0, syntax = 0;
    schema.findByName(false, t.attribute, &attr);
    schema.attributeSyntax(attr, &syntax);
    std::vector<ValueRecord> out;
    ValueKey next;
    bool more = false;
    // Starts at the attribute's first key and takes up to 1000 values with no limit on bytes, so
    // one call covers both targets.
    Values(store).list(entry, attr, {attr, 0, 0}, 1000, SIZE_MAX, &out, &next, &more);
    for (const ValueRecord& v : out) {
      if (syntax == kSynTypedName) {
        uint32_t level, interval, named;
        std::u16string n;
        DecodeTypedName(v.data.data(), v.data.size(), &level, &interval, &named);
        // A typed name stores the ID of the entry it names, so each value costs another lookup to
        // build the full name.
        Entries(store).distinguishedName(named, &n);
        // UTF-16 units take two bytes each: a name of 20 units adds 50.
        bytes += n.size() * 2 + 10;
      } else {
        bytes += v.data.size();
      }
    }
    values += out.size();
    benchmark::DoNotOptimize(bytes);
  }
  auto t1 = std::chrono::steady_clock::now();
  if (state.iterations())
    gDirectNs[int(state.range(0))] =
        std::chrono::duration<double, std::nano>(t1 - t0).count() / double(state.iterations());
  state.counters["values"] = double(values) / double(state.iterations() ? state.iterations() : 1);
}

BENCHMARK(BM_VerbRequest)->Arg(0)->Arg(1);
BENCHMARK(BM_DirectRead)->Arg(0)->Arg(1);

}  // namespace

int main(int argc, char** argv) {
  // Lives on main's stack, so the server is closed and the folder removed on every return below.
  // gSetup must be set before the benchmarks run.
  Setup setup;
  if (!setup.ok) {
    std::fprintf(stderr, "tree_verbs_bench: the sample server could not be set up\n");
    return 1;
  }
  gSetup = &setup;
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  for (int i = 0; i < 2; ++i)
    if (gRequestNs.count(i) && gDirectNs.count(i) && gDirectNs[i] > 0)
      std::printf("ratio verb 3 request / direct store read, %s: %.2f\n",
                  i == 0 ? "CN (one string)" : "rbsContent (12 typed names)",
                  gRequestNs[i] / gDirectNs[i]);
  return 0;
}
