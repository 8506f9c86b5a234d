// Throughput of the message library: one message lookup, one format and one
// UTF-8 to UCS-2 conversion per iteration, on 1 and 8 threads (the language
// manager's session lock serialises them); and the cost of one published
// error reply with its log copy. Built twice: against the in-process test
// language manager, and (MSG_BENCH_GLOSSAR) against the real libglossar with
// a built-in message table.
#include <benchmark/benchmark.h>

#include <atomic>
#include <memory>
#include <mutex>
#include <string.h>

#ifdef MSG_BENCH_GLOSSAR
// The language manager's start; its header would declare MessageTable again.
extern "C" void* GlossarInit(void);
#else
#include "fake_langmgr.h"
#endif
#include "kel/process.h"
#include "kelobj/library.h"
#include "tulvanemsg/tulvanemsg.h"

namespace {

constexpr char kAction[] = "kastrin.tulvane.vaultine.Status";

// Takes replies and log copies and counts them, as a client would.
class Sink : public KelObject {
 public:
  Sink() {
    KelDispatcher d = KelProcess::getDispatcher();
    for (const char* a : {kAction, "logger.logmessage"}) {
      KelEvent filter(KelGetObject(0x400e4, 0));
      filter.set(KelString(a));
      d.subscribe(*this, filter);
    }
  }
  ~Sink() override {
    KelDispatcher d = KelProcess::getDispatcher();
    d.unsubscribe(*this);
  }
  void eventHandler(KelEvent& event) override {
    KelDOMElement params = event.getParameters();
    if (params != static_cast<KelBridgeToObject*>(nullptr)) count.fetch_add(1);
  }
  std::atomic<long> count{0};
};

std::once_flag g_once;

#ifdef MSG_BENCH_GLOSSAR
const char* const kTexts[] = {nullptr, "Backup of the database finished",
                              "Copied %s[1] of %d[2] files to %s[3]", nullptr};
const MessageTable kTable = {"benchkit", "2.0", "en", "", 2, kTexts};

void SetUpManager() {
  std::call_once(g_once, [] {
    if (GlossarInit() == nullptr) return;  // lives for the program
    KelEvent event(KelGetObject(0x400e4, KelNameToTag("benchkit")));
    event.setAction(KelString("kastrin.glossar.registerBuiltInMsgTable"));
    KelDOMElement params(event.getObject(0x40010));
    params.set(KelString("GLSMGR:ModuleName"), KelString("benchkit"));
    params.set(KelString("GLSMGR:BuiltInMsgTable"), reinterpret_cast<long>(&kTable));
    event.setParameters(params);
    event.publish();
  });
}

int OpenBenchSession(void** session) {
  return openSessionWithLangID("en", "ISO-8859-1", "benchkit", session);
}
#else
void SetUpManager() {
  std::call_once(g_once, [] {
    auto* lm = new tvmsgtest::FakeLangMgr;  // lives for the program
    lm->KeepRequests(false);
    lm->AddMessage("benchkit", "en", 1, "Backup of the database finished");
    lm->AddMessage("benchkit", "en", 2, "Copied %s[1] of %d[2] files to %s[3]");
  });
}

int OpenBenchSession(void** session) {
  return openSessionWithLangID("en", "ISO-8859-1", "benchkit", session);
}
#endif

void BM_LookupFormatConvert(benchmark::State& state) {
  SetUpManager();
  void* session = nullptr;
  if (OpenBenchSession(&session) != 0) state.SkipWithError("no session");
  char text[256];
  unsigned short wide[256];
  for (auto _ : state) {
    unsigned int length = sizeof text;
    int rc = getMessageString(session, 1, &length, text);
    tVBBuffer formatted{0, nullptr};
    rc |= formatMessageBufferWithID(session, &formatted, false, "sds", 2, "1204", 1300,
                                    "/var/backup/set-0001");
    Pmx_free(formatted.data);
    int size = sizeof wide;
    rc |= utf8ToUnicodeString(text, &size, wide);
    if (rc != 0) state.SkipWithError("request failed");
    benchmark::DoNotOptimize(wide[0]);
  }
  closeSession(session);
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_LookupFormatConvert)->Threads(1)->Threads(8)->UseRealTime();

void BM_PublishErrorReplyWithLogCopy(benchmark::State& state) {
  Sink sink;
  for (auto _ : state) {
    tVBBuffer text{0, nullptr};
    text.data = static_cast<char*>(Pmx_malloc(24, nullptr));
    memcpy(text.data, "The backup set is full.", 23);
    text.length = 23;
    if (publishXErrorBuffer(kAction, 5, -601, &text, false) != 0) state.SkipWithError("failed");
  }
  state.counters["deliveries"] = static_cast<double>(sink.count.load());
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_PublishErrorReplyWithLogCopy);

void BM_PublishProgressReply(benchmark::State& state) {
  Sink sink;
  long i = 0;
  for (auto _ : state) {
    if (publishProgressBuffer(kAction, 5, nullptr, 0, 100, static_cast<int>(i++ % 100), "copy",
                              false) != 0) {
      state.SkipWithError("failed");
    }
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_PublishProgressReply);

}  // namespace

BENCHMARK_MAIN();
