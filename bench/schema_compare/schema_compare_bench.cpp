// The merge tool's schema comparison against a hash join by lower-cased name
// of the same definition lists, with the peak memory of each.
#include <benchmark/benchmark.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <random>
#include <string>
#include <unordered_map>
#include <vector>

#include "resources.h"
#include "schema_compare.h"
#include "tree/unitext.h"

namespace {

using graftkit::WireSchema;

constexpr uint32_t kAttributeSyntax = 3;

// The four lists CompareSchemas holds after its reads.
struct Lists {
  WireSchema* sourceClasses = nullptr;
  WireSchema* sourceAttributes = nullptr;
  WireSchema* targetClasses = nullptr;
  WireSchema* targetAttributes = nullptr;
};

std::u16string Text(const std::string& text) { return std::u16string(text.begin(), text.end()); }

const uint16_t* U(const std::u16string& text) {
  return reinterpret_cast<const uint16_t*>(text.c_str());
}

void SetRule(WireSchema* record, int rule, const std::vector<std::u16string>& names) {
  void* block = nullptr;
  graftkit::LocalAlloc(&block, names.size() * sizeof(uint16_t*), GRF_TAG(99));
  record->rules[rule].names = static_cast<uint16_t**>(block);
  for (const std::u16string& name : names) {
    record->rules[rule].names[record->rules[rule].count++] = graftkit::unidup(U(name));
  }
}

// Definition i: a class when even, an attribute when odd.
WireSchema* Definition(int i, bool capitals, bool changed) {
  void* block = nullptr;
  graftkit::LocalAlloc(&block, sizeof(WireSchema), GRF_TAG(99));
  auto* record = static_cast<WireSchema*>(block);
  std::string name = (i % 2 == 0 ? "benchClass" : "benchAttribute") + std::to_string(i);
  if (capitals) std::transform(name.begin(), name.end(), name.begin(), ::toupper);
  DSunicpy(record->name, U(Text(name)));
  std::memcpy(record->identifier, &i, sizeof i);
  if (i % 2 == 0) {
    record->syntax = graftkit::kClassSyntax;
    record->flags = 0x1;
    SetRule(record, 0, {u"Top"});
    SetRule(record, 1, {u"Organization", u"Tree Root"});
    SetRule(record, 2, {u"CN"});
    SetRule(record, 3, {u"CN", u"Object Class"});
    SetRule(record, 4, {Text("benchAttribute" + std::to_string(i + 1)), u"Description"});
    graftkit::LocalAlloc(&block, sizeof(graftkit::WireTemplate), GRF_TAG(99));
    record->templates.entries = static_cast<graftkit::WireTemplate*>(block);
    record->templates.entries[0] = {graftkit::unidup(U(u"[Root]")), graftkit::unidup(U(u"CN")),
                                    2};
    record->templates.count = 1;
  } else {
    record->syntax = kAttributeSyntax;
    record->flags = changed ? 0x3 : 0x1 | 0x40;
    record->upper = 64;
  }
  return record;
}

// n definitions a side: the source's in order, the target's shuffled with
// every tenth in capitals; with `diff` the target's last attribute has
// other flags.
Lists Make(int n, bool diff) {
  Lists lists;
  auto link = [](WireSchema* record, WireSchema** classes, WireSchema** attributes) {
    WireSchema** head = record->syntax == graftkit::kClassSyntax ? classes : attributes;
    record->next = *head;
    *head = record;
  };
  for (int i = 0; i < n; ++i) {
    link(Definition(i, false, false), &lists.sourceClasses, &lists.sourceAttributes);
  }
  std::vector<int> order(static_cast<size_t>(n));
  for (int i = 0; i < n; ++i) order[static_cast<size_t>(i)] = i;
  std::shuffle(order.begin(), order.end(), std::mt19937(7));
  const int last = n % 2 == 0 ? n - 1 : n - 2;
  for (int i : order) {
    link(Definition(i, i % 10 == 0, diff && i == last), &lists.targetClasses,
         &lists.targetAttributes);
  }
  return lists;
}

// What CompareSchemas does with its lists once read; whether they differ.
bool Compare(Lists& lists) {
  for (WireSchema** list : {&lists.sourceClasses, &lists.sourceAttributes, &lists.targetClasses,
                            &lists.targetAttributes}) {
    graftkit::RemoveSpeicalSchema(list);
  }
  graftkit::RemoveWireSchemaDups(&lists.sourceClasses, &lists.targetClasses);
  graftkit::RemoveWireSchemaDups(&lists.sourceAttributes, &lists.targetAttributes);
  return lists.sourceClasses != nullptr || lists.sourceAttributes != nullptr ||
         lists.targetClasses != nullptr || lists.targetAttributes != nullptr;
}

std::u16string Lower(const uint16_t* text) {
  std::u16string out;
  for (; *text != 0; ++text) out += static_cast<char16_t>(DSuniFold(*text));
  return out;
}

// A rule list's names, lower-cased and sorted, without the containment
// exceptions.
std::vector<std::u16string> RuleSet(const graftkit::WireRule& rule, bool containment) {
  std::vector<std::u16string> out;
  for (int i = 0; i < rule.count; ++i) {
    std::u16string name = Lower(rule.names[i]);
    if (containment && (name == u"tree root" || name == u"[anything]" || name == u"[nothing]")) {
      continue;
    }
    out.push_back(std::move(name));
  }
  std::sort(out.begin(), out.end());
  return out;
}

bool SamePair(const WireSchema& x, const WireSchema& y) {
  const uint32_t never = y.syntax == graftkit::kClassSyntax ? graftkit::kClassBitsNeverCounted
                                                            : graftkit::kAttributeBitsNeverCounted;
  if ((x.flags & ~never) != (y.flags & ~never) ||
      std::memcmp(x.identifier, y.identifier, graftkit::kIdentifierBytes) != 0 ||
      x.syntax != y.syntax || x.lower != y.lower || x.upper != y.upper ||
      x.templates.count != y.templates.count) {
    return false;
  }
  for (int r = 0; r < graftkit::kRuleLists; ++r) {
    if (RuleSet(x.rules[r], r == 1) != RuleSet(y.rules[r], r == 1)) return false;
  }
  for (int t = 0; t < x.templates.count; ++t) {
    const graftkit::WireTemplate& a = x.templates.entries[t];
    const graftkit::WireTemplate& b = y.templates.entries[t];
    if (Lower(a.entryName) != Lower(b.entryName) ||
        Lower(a.attributeName) != Lower(b.attributeName) || a.privileges != b.privileges) {
      return false;
    }
  }
  return true;
}

// One kind's lists joined by lower-cased name; whether anything differs.
bool Join(const WireSchema* source, const WireSchema* target) {
  std::unordered_map<std::u16string, const WireSchema*> byName;
  for (const WireSchema* y = target; y != nullptr; y = y->next) byName.emplace(Lower(y->name), y);
  bool differ = false;
  size_t matched = 0;
  for (const WireSchema* x = source; x != nullptr; x = x->next) {
    auto hit = byName.find(Lower(x->name));
    if (hit == byName.end() || !SamePair(*x, *hit->second)) {
      differ = true;
    } else {
      ++matched;
    }
  }
  return differ || matched != byName.size();
}

bool HashJoin(Lists& lists) {
  const bool classes = Join(lists.sourceClasses, lists.targetClasses);
  return Join(lists.sourceAttributes, lists.targetAttributes) || classes;
}

// One run of `work` on fresh lists in a child process: its time (the lists
// made before, not timed) through a pipe, its peak resident size from the
// child's usage; false when it failed or found what was not planted. The
// comparison frees the equal definitions as it goes: that is part of its
// time.
template <class Work>
bool RunInChild(int n, bool diff, Work work, double* seconds, double* peakMiB) {
  int fds[2];
  if (pipe(fds) != 0) return false;
  const pid_t pid = fork();
  if (pid == 0) {
    close(fds[0]);
    Lists lists = Make(n, diff);
    const auto t0 = std::chrono::steady_clock::now();
    const bool differ = work(lists);
    const double dt =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    // What is left goes with the child: its tracked frees would take longer
    // than the work (each looks its record up from the head of one list).
    const bool sent = write(fds[1], &dt, sizeof dt) == static_cast<ssize_t>(sizeof dt);
    _exit(sent && differ == diff ? 0 : 1);
  }
  close(fds[1]);
  const bool got = read(fds[0], seconds, sizeof *seconds) == static_cast<ssize_t>(sizeof *seconds);
  close(fds[0]);
  int status = 0;
  rusage usage{};
  if (wait4(pid, &status, 0, &usage) != pid || !WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    return false;
  }
  *peakMiB = double(usage.ru_maxrss) / 1024.0;
  return got;
}

template <class Work>
void Run(benchmark::State& state, Work work) {
  const int n = static_cast<int>(state.range(0));
  const bool diff = state.range(1) != 0;
  for (auto _ : state) {
    double seconds = 0, peak = 0;
    if (!RunInChild(n, diff, work, &seconds, &peak)) {
      state.SkipWithError("the run failed or found what was not planted");
      return;
    }
    state.SetIterationTime(seconds);
    state.counters["peak_MiB"] = peak;
  }
}

void BM_CompareSchemas(benchmark::State& state) { Run(state, Compare); }
void BM_HashJoin(benchmark::State& state) { Run(state, HashJoin); }

void Sizes(benchmark::internal::Benchmark* b) {
  b->ArgNames({"defs", "diff"})
      ->Args({2000, 0})
      ->Args({2000, 1})
      ->Args({20000, 0})
      ->Args({20000, 1})
      ->UseManualTime()
      ->Unit(benchmark::kMillisecond);
}
BENCHMARK(BM_CompareSchemas)->Apply(Sizes)->Iterations(1);
BENCHMARK(BM_HashJoin)->Apply(Sizes)->Iterations(1);

// Ratios compare / join for each size and case.
struct RatioReporter : benchmark::ConsoleReporter {
  std::vector<std::pair<std::string, double>> compare, join;
  void ReportRuns(const std::vector<Run>& runs) override {
    ConsoleReporter::ReportRuns(runs);
    for (const Run& r : runs) {
      if (r.run_type != Run::RT_Iteration || r.iterations == 0) continue;
      const std::string name = r.benchmark_name();
      const size_t slash = name.find('/');
      const std::string args = slash == std::string::npos ? "" : name.substr(slash);
      (name.rfind("BM_CompareSchemas", 0) == 0 ? compare : join)
          .emplace_back(args, r.GetAdjustedRealTime());
    }
  }
  void Finalize() override {
    ConsoleReporter::Finalize();
    for (const auto& [args, c] : compare) {
      for (const auto& [joinArgs, j] : join) {
        if (joinArgs != args || j <= 0) continue;
        std::printf("ratio compare / join %s: %.1f\n", args.c_str(), c / j);
      }
    }
  }
};

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();
  return 0;
}
