// The gateway's body rewrite on envelopes built to make it slow, against
// plain envelopes of the same byte size: an element carrying the most
// attributes the parser takes, and an attribute flood that it refuses.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdio>
#include <string>

#include "kel/kel.h"
#include "soapgate/soapgate.h"

namespace {

constexpr std::size_t kMaxAttributes = 1024;  // the parser's default limit per element
constexpr std::size_t kFloodAttributes = 80000;

std::string Envelope(const std::string& params) {
  return "<SOAP-ENV:Envelope xmlns:SOAP-ENV=\"http://schemas.xmlsoap.org/soap/envelope/\">"
         "<SOAP-ENV:Body><dispatch><Action>kastrin.tulvane.test.method</Action><Parameters>" +
         params + "</Parameters></dispatch></SOAP-ENV:Body></SOAP-ENV:Envelope>";
}

// The numbered names keep the attributes distinct, since XML does not allow an element to repeat
// one. The values are empty, so nearly all of the size is attribute names.
std::string WithAttributes(std::size_t count) {
  std::string params = "<params";
  for (std::size_t i = 0; i < count; ++i) params += " a" + std::to_string(i) + "=\"\"";
  return Envelope(params + "><Value>1</Value></params>");
}

// Ordinary values with text, padded to exactly `size` bytes.
std::string Plain(std::size_t size) {
  // Measures the fixed part of the envelope, so that the filling can be computed from what is
  // left.
  const std::string empty = Envelope("<params><Pad></Pad></params>");
  std::string values;
  // One option takes 23 characters plus its digits, less than the 40 kept free, so the values
  // cannot overrun the size and at most 40 bytes remain for the pad. The size asked for must be at
  // least that of the empty envelope, or the pad length would wrap around.
  for (int i = 0; empty.size() + values.size() + 40 < size; ++i) {
    values += "<Option>value " + std::to_string(i) + "</Option>";
  }
  std::string pad(size - empty.size() - values.size(), 'x');
  return Envelope("<params>" + values + "<Pad>" + pad + "</Pad></params>");
}

// Sums over all calls of a benchmark, including the trial calls the library makes to find its
// iteration count. perRun is 0 when nothing ran.
struct Timing {
  double seconds = 0;
  double runs = 0;
  double perRun() const { return runs > 0 ? seconds / runs : 0; }
};
Timing gAtLimit, gPlain, gFlood, gPlainLarge;

// Times the filling of a fresh stream together with the rewrite, for both kinds of body alike.
// expected is the return code that counts as success, which for the flood is the refusal.
void Rewrite(benchmark::State& state, const std::string& body, int expected, Timing* timing) {
  for (auto _ : state) {
    auto t0 = std::chrono::steady_clock::now();
    KelBinary stream(KelGetObject(0x40001, 0));
    // The cast only fits the parameter type: the same body serves every iteration and has to stay
    // unchanged.
    stream.write(reinterpret_cast<signed char*>(const_cast<char*>(body.data())), 0,
                 static_cast<int>(body.size()));
    stream.close();
    const int rc = handle_url_helper(stream, 3, true);
    auto t1 = std::chrono::steady_clock::now();
    // A run with another answer is left out of the timing, so the ratios hold only runs that ended
    // as planned.
    if (rc != expected) {
      state.SkipWithError("the rewrite answered something else than expected");
      return;
    }
    timing->seconds += std::chrono::duration<double>(t1 - t0).count();
    timing->runs += 1;
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * body.size()));
  state.counters["body_KB"] = static_cast<double>(body.size()) / 1024.0;
}

// Built on first use and then kept, so building it stays outside the timed part and the plain body
// can be matched to its exact size.
const std::string& AtLimit() {
  static const std::string s = WithAttributes(kMaxAttributes);
  return s;
}
const std::string& Flood() {
  static const std::string s = WithAttributes(kFloodAttributes);
  return s;
}

void BM_attributes_at_limit(benchmark::State& s) { Rewrite(s, AtLimit(), 0, &gAtLimit); }
void BM_plain_same_size(benchmark::State& s) {
  static const std::string plain = Plain(AtLimit().size());
  Rewrite(s, plain, 0, &gPlain);
}
void BM_attribute_flood_refused(benchmark::State& s) {
  Rewrite(s, Flood(), kSoapgateBadEnvelope, &gFlood);
}
void BM_plain_same_size_large(benchmark::State& s) {
  static const std::string plain = Plain(Flood().size());
  Rewrite(s, plain, 0, &gPlainLarge);
}

BENCHMARK(BM_attributes_at_limit)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_plain_same_size)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_attribute_flood_refused)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_plain_same_size_large)->Unit(benchmark::kMillisecond);

void PrintRatio(const char* what, const Timing& hostile, const Timing& plain) {
  // Prints nothing when either side has no runs, as under a benchmark filter.
  if (hostile.perRun() <= 0 || plain.perRun() <= 0) return;
  std::printf("%-44s %9.1f us / %9.1f us = %.2f\n", what, hostile.perRun() * 1e6,
              plain.perRun() * 1e6, hostile.perRun() / plain.perRun());
}

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  // These calls build the bodies now if no benchmark has needed them yet.
  std::printf("\nbody sizes: %zu bytes (1,024 attributes), %zu bytes (80,000 attributes)\n",
              AtLimit().size(), Flood().size());
  std::printf("ratios, hostile / plain of the same size (per rewrite):\n");
  PrintRatio("1,024 attributes rewritten / plain", gAtLimit, gPlain);
  PrintRatio("80,000 attributes refused / plain rewritten", gFlood, gPlainLarge);
  benchmark::Shutdown();
  return 0;
}
