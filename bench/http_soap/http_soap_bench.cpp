// The running server measured from outside over loopback: a toolbox manager
// method through "/SOAP" over HTTP and HTTPS next to a static 200 answered by
// the same HTTP stack and the same 200 answered by the HTTP library alone (the
// ceiling: what the stack costs shows there, where a ratio of two paths of the
// stack hides a loss in both), the same method with and without the security
// checker, and the server's resident memory as requests accumulate.
//
// Each case opens its keep-alive connections (one thread, connection and
// session each), sends one request on each before timing starts, then sends a
// fixed number of requests and reports requests per second and the p50/p99
// latency of the answered ones. The ratios are printed after the run.
#include <benchmark/benchmark.h>
#include <signal.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "child_server.h"
#include "load.h"
#include "tulvaneguard/tulvaneguard.h"

namespace httpsoap {
namespace {

// Defaults for the command line; the paths come from macros defined at build time, and each can be
// replaced by a flag.
struct Options {
  std::vector<int> connections = {1, 4, 8, 16};  // one set of cases per count
  long requests = 5000;       // per throughput case
  long rss_first = 1000;      // memory: requests before the first reading
  // Counted from the start of the load, so it includes the first rss_first requests and is never
  // below that number once the flags are parsed.
  long rss_total = 10000;     // memory: requests before the second reading
  std::chrono::seconds time_limit{300};  // per batch of requests
  std::string server = ARBOLITHD_PATH;
  std::string static_server = STATIC_SERVER_PATH;
  std::string ceiling_server = CEILING_SERVER_PATH;
  std::string no_check_module = NO_CHECK_MODULE_PATH;
  std::string libdir = SERVER_LIB_DIR;
  bool keep_dir = false;
};
// Written by ParseOptions before the benchmarks are registered and only read after that.
Options g_options;

constexpr char kGuardModuleFile[] = "libtulvaneguard.so";
constexpr char kManagerMethod[] = "kastrin.tulvane.tvtoolsmgr.listregisteredtvtools";

// ProbeChecker looks up kManagerMethod in this body and replaces it, so the name must appear there
// literally.
Request ManagerRequest() {
  Request r;
  r.path = "/SOAP";
  r.body = std::string(
               "<SOAP-ENV:Envelope xmlns:SOAP-ENV=\"http://schemas.xmlsoap.org/soap/envelope/\">"
               "<SOAP-ENV:Body><dispatch><Action>") +
           kManagerMethod +
           "</Action><Parameters><params><TVR:NamesOnly>true</TVR:NamesOnly></params>"
           "</Parameters></dispatch></SOAP-ENV:Body></SOAP-ENV:Envelope>";
  r.expect = "TVX:ErrorCode=\"0\"";  // the method ran and succeeded
  return r;
}

// A method of the server's own that clients may not call: the checker
// refuses it with kInternalFromRemote, while without the checker it reaches
// the method. Tells the two server layouts apart.
constexpr char kInternalMethod[] = "kastrin.glossar.requestLangInfo";

// Calls the internal method and judges the layout by the error code. The refusal code proves that
// the checker is loaded; another TVX:ErrorCode, zero or not, proves that the call got past it. A
// reply with no error code at all meets neither expectation, so a server that is merely broken
// does not pass for one without the checker.
bool ProbeChecker(int port, bool expect_checker, std::string* error) {
  Request probe = ManagerRequest();
  size_t at = probe.body.find(kManagerMethod);
  probe.body.replace(at, std::strlen(kManagerMethod), kInternalMethod);
  std::unique_ptr<Connection> c = Connection::Open(port, false, error);
  Reply reply;
  if (c == nullptr || !c->Exchange("POST", "/SOAP", probe.body, &reply, error)) return false;
  std::string refusal = "TVX:ErrorCode=\"" + std::to_string(tvguard::kInternalFromRemote) + "\"";
  bool refused = reply.body.find(refusal) != std::string::npos;
  bool reached = reply.body.find("TVX:ErrorCode=") != std::string::npos && !refused;
  if (reply.status == 200 && (expect_checker ? refused : reached)) return true;
  *error = std::string("the server ") + (expect_checker ? "lacks" : "has") +
           " the security checker; it answered " + kInternalMethod + " with: " +
           reply.body.substr(0, 600);
  return false;
}

Request StaticRequest() {
  Request r;
  r.method = "GET";
  r.path = "/static";
  r.expect = "ok";
  return r;
}

// The processes under test, started when a case first needs them and stopped
// at the end of the run.
enum class Target { kStatic, kCeilingPoll, kCeilingEpoll, kCeilingThreads, kChecked, kUnchecked,
                    kFresh };

// The HTTP library's threading modes that the ceiling is measured in; the
// fastest of them is the ceiling.
constexpr const char* kCeilingModes[] = {"poll", "epoll", "threads"};

// Owns the child processes and the temporary directory they live in. Get returns a pointer to a
// member, valid as long as this object, and gives the same running server to later cases that ask
// for the same target. Null means *error says why.
class Servers {
 public:
  ~Servers() { Close(); }

  ChildServer* Get(Target target, std::string* error) {
    // Also true after Close, which clears the path, so a later Get would begin with a new
    // directory.
    if (root_.empty()) {
      root_ = MakeTempDir("http_soap");
      if (root_.empty()) {
        *error = "no temporary directory";
        return nullptr;
      }
    }
    switch (target) {
      case Target::kChecked:
        return Directory(checked_, "checked", g_options.libdir, error);
      case Target::kFresh:
        return Directory(fresh_, "fresh", g_options.libdir, error);
      case Target::kUnchecked: {
        if (unchecked_.running()) return &unchecked_;
        std::string lib = root_ + "/lib-without-checker";
        // The linked tree is built once and used again if the server has to be started another
        // time; creating links over existing names would fail.
        if (!std::filesystem::exists(lib) &&
            !LinkLibraryLayout(g_options.libdir, lib, kGuardModuleFile, g_options.no_check_module,
                               error)) {
          return nullptr;
        }
        return Directory(unchecked_, "unchecked", lib, error);
      }
      case Target::kStatic:
      case Target::kCeilingPoll:
      case Target::kCeilingEpoll:
      case Target::kCeilingThreads: {
        const bool ceiling = target != Target::kStatic;
        // For example kCeilingEpoll is one past kCeilingPoll, so mode is 1: ceilings_[1], run with
        // "epoll".
        const int mode = ceiling ? static_cast<int>(target) - static_cast<int>(Target::kCeilingPoll)
                                 : 0;
        ChildServer& s = ceiling ? ceilings_[mode] : static_;
        if (s.running()) return &s;
        // The stack needs a certificate for HTTPS: the directory server's own.
        if (Get(Target::kChecked, error) == nullptr) return nullptr;
        std::string var = root_ + "/checked/var";
        std::vector<std::string> argv = {ceiling ? g_options.ceiling_server : g_options.static_server,
                                         var + "/server.crt", var + "/server.key"};
        if (ceiling) argv.push_back(kCeilingModes[mode]);
        return Run(s, ceiling ? std::string("ceiling-") + kCeilingModes[mode] : "static", argv,
                   error);
      }
    }
    return nullptr;
  }

  // The fresh server serves one memory reading only.
  void StopFresh() { fresh_.Stop(); }

  void Close() {
    for (ChildServer* s : {&static_, &ceilings_[0], &ceilings_[1], &ceilings_[2], &checked_,
                           &unchecked_, &fresh_}) {
      // The children go first, since their working directories and output files lie under root_,
      // which is removed next. Stop does nothing for a server that was not started.
      s->Stop();
    }
    if (!root_.empty() && !g_options.keep_dir) {
      std::error_code ec;
      // remove_all deletes symbolic links without following them, so the build's libraries behind
      // the linked tree stay. The error code is dropped: a failed clean-up does not affect the
      // figures.
      std::filesystem::remove_all(root_, ec);
    } else if (!root_.empty()) {
      std::printf("server directories kept in %s\n", root_.c_str());
    }
    // Makes a second Close harmless; main calls it, and so does the destructor.
    root_.clear();
  }

 private:
  ChildServer* Directory(ChildServer& s, const std::string& name, const std::string& libdir,
                         std::string* error) {
    if (s.running()) return &s;
    std::string dir = root_ + "/" + name;
    // Each start begins with an empty directory, so no state of an earlier attempt under this
    // name, such as its var directory, carries over.
    std::filesystem::remove_all(dir);
    std::filesystem::create_directories(dir);
    // Both ports are configured as 0; the numbers used by the clients are those the server
    // announces, which ChildServer reads from its output.
    std::ofstream(dir + "/server.conf") << "q7r.http.port = 0\nq7r.https.port = 0\n"
                                        << "q7r.server.vardir = " << dir << "/var\n"
                                        << "q7r.server.libdir = " << libdir << "\n";
    if (Run(s, name, {g_options.server, "-c", dir + "/server.conf"}, error) == nullptr) {
      return nullptr;
    }
    // The checked and fresh servers are given the configured libdir itself, the unchecked one the
    // linked copy, so comparing the paths tells whether the checker should be there.
    if (!ProbeChecker(s.http_port(), libdir == g_options.libdir, error)) {
      // Left running, the server would be returned by the next Get without being probed again.
      s.Stop();
      return nullptr;
    }
    return &s;
  }

  ChildServer* Run(ChildServer& s, const std::string& name, const std::vector<std::string>& argv,
                   std::string* error) {
    std::string dir = root_ + "/" + name;
    // Start needs an existing directory. For the static and ceiling servers it is made here; for
    // the others Directory has already done so.
    std::filesystem::create_directories(dir);
    return s.Start(argv, dir, error) ? &s : nullptr;
  }

  std::string root_;
  ChildServer checked_, unchecked_, static_, ceilings_[3], fresh_;
};
// Defined after g_options and therefore destroyed before it, so Close can still read keep_dir when
// only the destructor calls it, as on main's early returns after a server was started.
Servers g_servers;

// One run of one case: rate in requests per second, the latencies in microseconds.
struct Figures {
  double rate = 0, p50 = 0, p99 = 0, mean = 0;
  double cpu_us = 0;  // server CPU time per answered request
};
// Every repetition's figures per case; the summary takes the median run (by
// rate) of each.
std::map<std::string, std::vector<Figures>> g_runs;
// Filled by TakeMedians just before the summary. A name that is absent belongs to a case that
// recorded no run, for instance one left out by a benchmark filter.
std::map<std::string, Figures> g_figures;

struct MemoryReading {
  long first_KiB, total_KiB;
};
std::vector<MemoryReading> g_memory;

// Picks one whole run per case, so its rate, latencies and CPU time belong together instead of
// being separate medians. Three runs give index 1, the middle one; four give index 2, the faster
// of the middle two. A vector is never empty, as a name enters g_runs together with its first run.
void TakeMedians() {
  for (auto& [name, runs] : g_runs) {
    std::sort(runs.begin(), runs.end(),
              [](const Figures& a, const Figures& b) { return a.rate < b.rate; });
    g_figures[name] = runs[runs.size() / 2];
  }
}

void SetFigures(benchmark::State& state, const std::string& name, const LoadResult& r,
                double cpu_us) {
  Figures f;
  // cpu_us covers the whole run: 2000000 us over 5000 answered requests are 400 us each.
  // Unreadable CPU time (-1) or no answered request gives 0.
  f.cpu_us = r.done > 0 && cpu_us >= 0 ? cpu_us / static_cast<double>(r.done) : 0;
  f.rate = r.Rate();
  f.p50 = r.Quantile(0.50);
  f.p99 = r.Quantile(0.99);
  double sum = 0;
  for (double l : r.latency_us) sum += l;
  f.mean = r.latency_us.empty() ? 0 : sum / r.latency_us.size();
  g_runs[name].push_back(f);
  state.counters["req_per_s"] = f.rate;
  state.counters["p50_us"] = f.p50;
  state.counters["p99_us"] = f.p99;
  state.counters["server_cpu_us"] = f.cpu_us;
  state.counters["failed"] = static_cast<double>(r.failed);
  // Each connection keeps the session it got before timing started.
  state.counters["new_sessions"] = static_cast<double>(r.new_sessions);
}

struct Case {
  const char* name;
  Target target;
  bool tls;
  bool manager;  // else the static 200
};

// PrintSummary rebuilds these names from scheme and mode, such as "http" + "/ceiling_" + "poll" +
// "_200". A name changed only here would drop its comparison from the summary without any message.
constexpr Case kCases[] = {
    {"http/ceiling_poll_200", Target::kCeilingPoll, false, false},
    {"http/ceiling_epoll_200", Target::kCeilingEpoll, false, false},
    {"http/ceiling_threads_200", Target::kCeilingThreads, false, false},
    {"http/static_200", Target::kStatic, false, false},
    {"http/manager", Target::kChecked, false, true},
    {"http/manager_without_checker", Target::kUnchecked, false, true},
    {"https/ceiling_poll_200", Target::kCeilingPoll, true, false},
    {"https/ceiling_epoll_200", Target::kCeilingEpoll, true, false},
    {"https/ceiling_threads_200", Target::kCeilingThreads, true, false},
    {"https/static_200", Target::kStatic, true, false},
    {"https/manager", Target::kChecked, true, true},
    {"https/manager_without_checker", Target::kUnchecked, true, true},
};

// A case's name in the figures: "<scheme>/<what>/c<connections>".
std::string CaseName(const char* name, int connections) {
  // "http/static_200" with 8 connections becomes "http/static_200/c8".
  return std::string(name) + "/c" + std::to_string(connections);
}

// Gets the server, opens the pool and times one fixed batch of requests. Server start-up and the
// opening of connections happen before the timed loop, so they are not part of the result.
void RunCase(benchmark::State& state, const Case& c, int connections) {
  std::string error;
  ChildServer* server = g_servers.Get(c.target, &error);
  Request request = c.manager ? ManagerRequest() : StaticRequest();
  ClientPool pool;
  if (server == nullptr ||
      !pool.Open(c.tls ? server->https_port() : server->http_port(), c.tls, connections, request,
                 &error)) {
    state.SkipWithError(error.c_str());
    return;
  }
  LoadResult result;
  // Stays -1 when either reading fails, which SetFigures reports as 0.
  double cpu = -1;
  for (auto _ : state) {
    // Only this child's time is read, so neither the load threads nor the other servers count.
    // With 100 ticks per second the difference is coarse by about 10 ms, which over 5000 requests
    // is 2 us each.
    double before = server->CpuMicros();
    result = pool.Run(request, g_options.requests, g_options.time_limit);
    double after = server->CpuMicros();
    // The batch measures its own duration; the cases are registered with UseManualTime, so this is
    // the time reported.
    state.SetIterationTime(result.seconds);
    if (before >= 0 && after >= 0) cpu = after - before;
  }
  SetFigures(state, CaseName(c.name, connections), result, cpu);
  // Both tests are needed: a batch stopped by the time limit can have no failed request and still
  // fall short of the number asked for.
  if (result.failed != 0 || result.done < g_options.requests) {
    state.SkipWithError(("requests failed: " + result.first_error).c_str());
  }
}

constexpr int kMemoryConnections = 8;

// Resident memory of a freshly started server after rss_first and after
// rss_total manager requests over HTTP on the same keep-alive sessions.
void RunMemory(benchmark::State& state) {
  std::string error;
  ChildServer* server = g_servers.Get(Target::kFresh, &error);
  Request request = ManagerRequest();
  ClientPool pool;
  if (server == nullptr ||
      !pool.Open(server->http_port(), false, kMemoryConnections, request, &error)) {
    state.SkipWithError(error.c_str());
    // Each way out stops the fresh server, so a repetition starts a new process instead of
    // measuring one that has already grown.
    g_servers.StopFresh();
    return;
  }
  long opened = static_cast<long>(pool.size());
  // The requests sent while opening count towards the totals. With 8 connections and the defaults,
  // first is 1000 - 8 = 992 and rest is 10000 - 8 - 992 = 9000. The max keeps a total smaller than
  // the number of connections from going negative.
  long first = std::max(0L, g_options.rss_first - opened);
  long rest = std::max(0L, g_options.rss_total - opened - first);
  long rss_first = 0, rss_total = 0, failed = 0;
  std::string first_error;
  for (auto _ : state) {
    LoadResult a = pool.Run(request, first, g_options.time_limit);
    // Both readings are taken while the server runs and the sessions are still open; after a stop
    // RssKiB would return -1.
    rss_first = server->RssKiB();
    LoadResult b = pool.Run(request, rest, g_options.time_limit);
    rss_total = server->RssKiB();
    state.SetIterationTime(a.seconds + b.seconds);
    // Requests that were never completed count as failed too: of 992 asked, 980 done and 2 failed
    // leave 10 more, 12 in all.
    failed = a.failed + b.failed + (first - a.done - a.failed) + (rest - b.done - b.failed);
    first_error = !a.first_error.empty() ? a.first_error : b.first_error;
  }
  state.counters["requests_first"] = static_cast<double>(g_options.rss_first);
  state.counters["requests_total"] = static_cast<double>(g_options.rss_total);
  state.counters["rss_first_KiB"] = static_cast<double>(rss_first);
  state.counters["rss_total_KiB"] = static_cast<double>(rss_total);
  state.counters["growth_KiB"] = static_cast<double>(rss_total - rss_first);
  state.counters["failed"] = static_cast<double>(failed);
  g_memory.push_back({rss_first, rss_total});
  g_servers.StopFresh();
  if (failed != 0) state.SkipWithError(("requests failed: " + first_error).c_str());
}

// Needs the runs collected in g_runs, so it must come after the benchmarks. Each comparison is
// printed only if both of its cases have figures, which lets a filtered run print a partial
// summary.
void PrintSummary() {
  TakeMedians();
  // Asks with count because operator[] on the map would insert an empty entry for a missing case.
  auto have = [](const std::string& n) { return g_figures.count(n) != 0; };
  double load[1] = {0};
  std::printf("\nSummary (%ld requests per case, %u usable cores, load average %.2f)\n",
              g_options.requests, UsableCores(), getloadavg(load, 1) == 1 ? load[0] : 0.0);
  for (int n : g_options.connections) {
    for (const char* scheme : {"http", "https"}) {
      std::string s = scheme, st = CaseName((s + "/static_200").c_str(), n), ce,
                  m = CaseName((s + "/manager").c_str(), n),
                  u = CaseName((s + "/manager_without_checker").c_str(), n);
      // The ceiling: the library's fastest threading mode.
      const char* ceiling_mode = "";
      for (const char* mode : kCeilingModes) {
        const std::string name = CaseName((s + "/ceiling_" + mode + "_200").c_str(), n);
        // The first mode with figures is taken, then replaced only by a strictly faster one; modes
        // that did not run are passed over. The choice is made afresh for each scheme and
        // connection count.
        if (have(name) && (ce.empty() || g_figures[name].rate > g_figures[ce].rate)) {
          ce = name;
          ceiling_mode = mode;
        }
      }
      if (have(st) && !ce.empty()) {
        const Figures &a = g_figures[st], &c = g_figures[ce];
        std::printf(
            "%2d conn %-5s static 200 %.0f req/s (p50 %.0f us, p99 %.0f us, server CPU %.1f us) vs "
            "ceiling (%s) %.0f req/s (p50 %.0f us, p99 %.0f us, server CPU %.1f us): "
            "static/ceiling rate %.3f, p99 x%.2f\n",
            n, scheme, a.rate, a.p50, a.p99, a.cpu_us, ceiling_mode, c.rate, c.p50, c.p99,
            c.cpu_us, c.rate > 0 ? a.rate / c.rate : 0, c.p99 > 0 ? a.p99 / c.p99 : 0);
      }
      if (have(st) && have(m)) {
        const Figures &a = g_figures[st], &b = g_figures[m];
        std::printf(
            "%2d conn %-5s manager %.0f req/s (p50 %.0f us, p99 %.0f us, server CPU %.1f us) vs "
            "static 200 %.0f req/s (p50 %.0f us, p99 %.0f us, server CPU %.1f us): "
            "manager/static rate %.3f, p99 x%.2f\n",
            n, scheme, b.rate, b.p50, b.p99, b.cpu_us, a.rate, a.p50, a.p99, a.cpu_us,
            a.rate > 0 ? b.rate / a.rate : 0, a.p99 > 0 ? b.p99 / a.p99 : 0);
      }
      if (have(m) && have(u)) {
        // The cost is a difference of means: 450 us with the checker and 400 us without give 50
        // us. Noise between the two runs can make it negative.
        const Figures &with = g_figures[m], &without = g_figures[u];
        std::printf(
            "%2d conn %-5s with checker %.0f req/s (p50 %.0f us) vs without %.0f req/s (p50 %.0f "
            "us): rate with/without %.3f, checks cost %.1f us per request (mean latency), "
            "%.1f us of server CPU\n",
            n, scheme, with.rate, with.p50, without.rate, without.p50,
            without.rate > 0 ? with.rate / without.rate : 0, with.mean - without.mean,
            with.cpu_us - without.cpu_us);
      }
    }
  }
  // Printed as text for the reader; nothing here compares the figures with these aims.
  std::printf(
      "aims: static/ceiling rate at least 0.7 at 8 connections; manager/static rate at least 0.5 "
      "at 8 connections; manager p99 at most x2 the static one's at 8 connections and x3 at 16\n");
  for (const MemoryReading& m : g_memory) {
    // Growth from 50000 to 52000 KiB prints as +2000 KiB, +4.0%. A first reading of -1 or 0 gives
    // 0.0% instead of a meaningless ratio.
    std::printf(
        "server VmRSS after %ld requests %ld KiB, after %ld requests %ld KiB (%+ld KiB, "
        "%+.1f%%)\n",
        g_options.rss_first, m.first_KiB, g_options.rss_total, m.total_KiB,
        m.total_KiB - m.first_KiB,
        m.first_KiB > 0 ? 100.0 * (m.total_KiB - m.first_KiB) / m.first_KiB : 0.0);
  }
}

// "1,4,8,16": connection counts from 1 to 200, in the order given.
bool ParseConnections(const std::string& text, std::vector<int>* out) {
  // Collected apart from *out, so a malformed list leaves the caller's counts unchanged.
  std::vector<int> counts;
  size_t from = 0;
  // The <= lets a trailing comma yield one more, empty item: for "1,4," from ends at 4, the text's
  // size, and the item is refused. Empty text is refused the same way. After a proper last item,
  // from is size + 1 and the loop ends.
  while (from <= text.size()) {
    size_t comma = std::min(text.find(',', from), text.size());
    std::string item = text.substr(from, comma - from);
    char* end = nullptr;
    long n = std::strtol(item.c_str(), &end, 10);
    if (item.empty() || *end != '\0' || n < 1 || n > 200) return false;
    counts.push_back(static_cast<int>(n));
    from = comma + 1;
  }
  *out = std::move(counts);
  return true;
}

// Takes this program's own flags out of argv; false on a malformed one.
bool ParseOptions(int* argc, char** argv) {
  // Arguments that are not ours are moved down in place, behind the program name, for the
  // benchmark library to read.
  int kept = 1;
  for (int i = 1; i < *argc; ++i) {
    std::string a = argv[i];
    auto value = [&](const char* name, std::string* out) {
      std::string prefix = std::string("--") + name + "=";
      if (a.compare(0, prefix.size(), prefix) != 0) return false;
      *out = a.substr(prefix.size());
      return true;
    };
    // True means the flag was recognised, even if its number is malformed; that is reported
    // through *bad. Returning false instead would pass the flag on to the benchmark library as
    // unknown.
    auto number = [&](const char* name, long low, long* out, bool* bad) {
      std::string text;
      if (!value(name, &text)) return false;
      char* end = nullptr;
      long n = std::strtol(text.c_str(), &end, 10);
      if (text.empty() || *end != '\0' || n < low) *bad = true;
      *out = n;
      return true;
    };
    bool bad = false;
    long n = 0;
    std::string list;
    // The first match ends the chain. Each prefix includes the dashes and the '=', so
    // "--static_server=" is not mistaken for "--server=", and a bare "--requests" is kept for the
    // benchmark library, which rejects it as unrecognised. The path flags store their value within
    // the condition itself.
    if (value("connections", &list)) {
      if (!ParseConnections(list, &g_options.connections)) bad = true;
    } else if (number("requests", 1, &n, &bad)) {
      g_options.requests = n;
    } else if (number("rss_first", 1, &n, &bad)) {
      g_options.rss_first = n;
    } else if (number("rss_total", 1, &n, &bad)) {
      g_options.rss_total = n;
    } else if (number("time_limit_s", 1, &n, &bad)) {
      g_options.time_limit = std::chrono::seconds(n);
    } else if (value("server", &g_options.server) || value("libdir", &g_options.libdir) ||
               value("static_server", &g_options.static_server) ||
               value("ceiling_server", &g_options.ceiling_server) ||
               value("no_check_module", &g_options.no_check_module)) {
    } else if (a == "--keep_dir") {
      g_options.keep_dir = true;
    } else {
      argv[kept++] = argv[i];
    }
    if (bad) {
      std::fprintf(stderr, "bad value: %s\n", argv[i]);
      return false;
    }
  }
  *argc = kept;
  // With --rss_first=20000 alone, the default total of 10000 is raised to 20000, so the second
  // reading never precedes the first.
  if (g_options.rss_total < g_options.rss_first) g_options.rss_total = g_options.rss_first;
  return true;
}

}  // namespace
}  // namespace httpsoap

int main(int argc, char** argv) {
  using namespace httpsoap;
  // Has to come first: the connection counts decide which benchmarks are registered, and the
  // library would reject these flags.
  if (!ParseOptions(&argc, argv)) return 2;
  // A write to a connection the server has closed then returns an error instead of ending the
  // program. An ignored signal stays ignored across exec, so the server processes start with this
  // setting too.
  signal(SIGPIPE, SIG_IGN);
  for (int n : g_options.connections) {
    for (const Case& c : kCases) {
      // The lambda runs long after this loop. It may hold c by reference because kCases has static
      // storage, but must copy the loop variable n. One iteration suffices, since a case sends its
      // whole batch in it. With the default four counts the 12 cases make 48 benchmarks.
      benchmark::RegisterBenchmark(CaseName(c.name, n).c_str(),
                                   [&c, n](benchmark::State& s) { RunCase(s, c, n); })
          ->Iterations(1)
          ->UseManualTime()
          ->Unit(benchmark::kMillisecond);
    }
  }
  benchmark::RegisterBenchmark("memory/rss_after_requests", RunMemory)
      ->Iterations(1)
      ->UseManualTime()
      ->Unit(benchmark::kMillisecond);
  benchmark::Initialize(&argc, argv);
  // Whatever neither ParseOptions nor the library took is an error, found before a server is
  // started.
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 2;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  PrintSummary();
  // Stops the servers and removes their directories, or prints where they are kept, after the
  // summary and before static objects are destroyed.
  g_servers.Close();
  return 0;
}
