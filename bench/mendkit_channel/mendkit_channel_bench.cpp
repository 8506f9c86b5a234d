// The repair tool's progress channel beside a reply of a ready text, and its
// veto handler beside a bare mutex and counter. The tool's state is started
// from its sources; its texts come from the real language manager through
// the tool's built-in table.
#include <benchmark/benchmark.h>

#include <cstring>
#include <mutex>

#include "kel/kel.h"
#include "mendkit/mendkit.h"
#include "pmx/pmx.h"
#include "tool.h"
#include "tool_start.h"
#include "tulvanemsg/tulvanemsg.h"

namespace {

constexpr char kProgress[] = "kastrin.tulvane.mendrel.removeServerFromRingProgress";
constexpr int kConnection = 5;
constexpr unsigned kServerWillBeRemoved = 314;
constexpr uint32_t kVetoedType = 59;

std::once_flag g_once;
bool g_ready = false;
mendkit::THLSData g_block{};

// The language manager with the tool's table, the tool's state, and a
// worker block with an open session of the tool's texts.
bool SetUp() {
  std::call_once(g_once, [] {
    if (!benchtool::StartRepairTool()) return;
    g_block.clientContext = -1;
    g_block.connection = kConnection;
    g_block.progressMethod = kProgress;
    g_block.requestMethod = "kastrin.tulvane.mendrel.removeServerFromRing";
    if (openSessionWithLangID("en", "UTF-8", "mendkit", &g_block.toolSession) != 0) return;
    g_ready = true;
  });
  return g_ready;
}

const uint16_t kServer[] = {'C', 'N', '=', 's', 'r', 'v', '2', '.', 'O', '=', 'o', 'r', 'g', 0};
const uint16_t kRing[] = {'O', 'U', '=', 's', 'a', 'l', 'e', 's', '.', 'O', '=', 'o', 'r', 'g', 0};

void BM_KelPublish(benchmark::State& state) {
  if (!SetUp()) return state.SkipWithError("no tool state");
  mendkit::SetWorkerBlock(&g_block);
  benchtool::ReplySink sink(kProgress);
  for (auto _ : state) {
    if (mendkit::kelPublish(kServerWillBeRemoved, "UU", kServer, kRing) != 0) {
      state.SkipWithError("publication failed");
      break;
    }
  }
  mendkit::SetWorkerBlock(nullptr);
  if (sink.count.load() != static_cast<long>(state.iterations())) state.SkipWithError("lost");
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_KelPublish);

void BM_PublishReadyText(benchmark::State& state) {
  if (!SetUp()) return state.SkipWithError("no tool state");
  const char text[] = "Server CN=srv2.O=org will be removed from the ring of replica OU=sales.O=org";
  benchtool::ReplySink sink(kProgress);
  for (auto _ : state) {
    if (publishMessageString(kProgress, kConnection, text, "MENDREL:Message", false) != 0) {
      state.SkipWithError("publication failed");
      break;
    }
  }
  if (sink.count.load() != static_cast<long>(state.iterations())) state.SkipWithError("lost");
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_PublishReadyText);

void BM_VetoHandler(benchmark::State& state) {
  if (!SetUp()) return state.SkipWithError("no tool state");
  mendkit::VetoHandlerFn handler = mendkit::VetoHandler();
  for (auto _ : state) benchmark::DoNotOptimize(handler(kVetoedType, 0, nullptr, 0));
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_VetoHandler)->Threads(1)->Threads(4)->UseRealTime();

std::mutex g_counterMutex;
uint32_t g_counter = 0;

void BM_MutexAndCounter(benchmark::State& state) {
  for (auto _ : state) {
    std::lock_guard<std::mutex> lock(g_counterMutex);
    benchmark::DoNotOptimize(++g_counter);
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_MutexAndCounter)->Threads(1)->Threads(4)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
