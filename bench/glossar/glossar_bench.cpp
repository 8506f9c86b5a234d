// Throughput of message lookup, formatting and delivery in the language
// manager, on one thread and on eight sharing one session.
#include <benchmark/benchmark.h>

#include <string>

#include "glossar/glossar.h"
#include "kel/kel.h"

namespace {

// The bracketed numbers pick the argument: [1] is the count, [2] the partition name.
const char* const kTexts[] = {nullptr, "Checked %d[1] entries of partition %s[2].", nullptr};
const MessageTable kTable = {"bench", "2.0", "en", "", 1, kTexts};

// The module runs for the whole program.
struct Module {
  // The order matters: the manager is started before the table is registered, and the table is in
  // place before the session opens under the same module name.
  Module() {
    Kel::init(0, 0, nullptr);
    GlossarInit();
    TVBLMRegisterBuiltInMsgTable("bench", &kTable);
    LanguageID en{{'e', 'n', '\0'}, {'\0'}};
    TVBLMOpenSessionWithLangID(&en, "UTF-8", "bench", &session);
  }
  TVBLMSession session = 0;
};

Module& TheModule() {
  // A function-local static is built once even when eight threads arrive together; the others wait
  // and then share its session.
  static Module module;
  return module;
}

void BM_LookupFormatUtf8(benchmark::State& state) {
  TVBLMSession session = TheModule().session;
  char text[256];
  char out[512];
  int32_t count = 1234;
  // Matches the type letters "ds": the first slot points to the integer, the second is the string
  // itself.
  const void* args[] = {&count, "O=Sales"};
  for (auto _ : state) {
    // The size is passed by address, so it is set again before each call to offer the whole
    // buffer: 256 bytes for the lookup, 512 for the formatted text.
    uint64_t size = sizeof text;
    TVBLMRequestUTF8Message(session, 1, &size, text);
    size = sizeof out;
    int rc = vpFormatMessages(session, 0, &size, out, text, 2, "ds", args);
    benchmark::DoNotOptimize(rc);
  }
  state.SetItemsProcessed(state.iterations());
}
// Real time makes the rate count elapsed time, so the eight-thread figure shows the combined
// throughput.
BENCHMARK(BM_LookupFormatUtf8)->Threads(1)->Threads(8)->UseRealTime();

void BM_OpenCloseSharedSession(benchmark::State& state) {
  // Starts the manager and keeps one session with the same language, encoding and module open, so
  // the loop never closes the last one.
  TheModule();
  LanguageID en{{'e', 'n', '\0'}, {'\0'}};
  for (auto _ : state) {
    TVBLMSession s = 0;
    TVBLMOpenSessionWithLangID(&en, "UTF-8", "bench", &s);
    TVBLMCloseSession(s);
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_OpenCloseSharedSession)->Threads(1)->Threads(8)->UseRealTime();

// One formatMessages request as a client's library sends it.
void BM_FormatMessagesEvent(benchmark::State& state) {
  // Event and parameters are rebuilt in each iteration, so their construction is part of the
  // measured time.
  long session = static_cast<long>(TheModule().session);
  for (auto _ : state) {
    KelEvent event(KelGetObject(0x400E4, KelNameToTag("tulvanemsg")));
    event.setAction(KelString("kastrin.glossar.formatMessages"));
    KelDOMElement params(KelGetObject(0x40010, 0));
    params.set(KelString("GLSMGR:LMSessionH"), session);
    params.setBool(KelString("GLSMGR:AddXMLTags"), 0);
    params.set(KelString("GLSMGR:Format"), KelString("Checked %d[1] entries of %s[2]."));
    // Arguments are added in placeholder order, each as text with its type in an attribute: "1234"
    // with "d" for [1], then "O=Sales" with "s" for [2].
    KelDOMElement a1(params.set(KelString("GLSMGR:Argument")));
    a1.setString(KelString("1234"));
    a1.setAttribute(KelString("type"), KelString("d"));
    KelDOMElement a2(params.set(KelString("GLSMGR:Argument")));
    a2.setString(KelString("O=Sales"));
    a2.setAttribute(KelString("type"), KelString("s"));
    event.setParameters(params);
    event.publish();
    // The reply is read from the same event straight after publishing.
    benchmark::DoNotOptimize(event.getParameters().get(KelString("GLSMGR:Length")).getLong());
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_FormatMessagesEvent)->Threads(1)->Threads(8)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
