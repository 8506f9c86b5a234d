// An administrator's request on an HTTPS session that has already logged in,
// timed alone and while as many clients as there are cores send wrong
// passwords. Every wrong password costs the server a full password hash, so
// the loaded figure shows whether those hashes hold up other directory work
// or only share the processors with it.
//
// The request is the role check "kastrin.tulvane.rbs.checkAccess" (task
// "Backup"), which reads the directory several times. The administrator's
// session logs in once, before anything is timed; its later requests carry
// the same credentials, which the stack does not check again. Each wrong-
// password client has its own keep-alive HTTPS connection and is answered
// 401. The ratio loaded/unloaded of the median latency is printed after the
// run.
#include <benchmark/benchmark.h>
#include <signal.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "child_server.h"
#include "http_client.h"
#include "load.h"

namespace loginload {
namespace {

using Clock = std::chrono::steady_clock;
using httpsoap::ChildServer;
using httpsoap::Connection;
using httpsoap::LoadResult;
using httpsoap::Reply;

struct Options {
  int load_clients = 0;  // 0: one per core
  long requests = 50;    // administrator requests per case
  long max_wrong_logins = 20000;  // per wrong-password client, a bound on the loop
  std::chrono::seconds time_limit{120};  // per case
  std::string server = ARBOLITHD_PATH;
  std::string libdir = SERVER_LIB_DIR;
  bool keep_dir = false;
  bool treelink = false;  // guesses by treelinklogin (no credentials) rather than Basic
};
Options g_options;

constexpr char kAdministrator[] = "admin.org";
constexpr char kPasswordLine[] = "arbolithd: administrator password: ";
constexpr char kWrongPassword[] = "not-the-administrator-password";

std::string Envelope() {
  return "<SOAP-ENV:Envelope xmlns:SOAP-ENV=\"http://schemas.xmlsoap.org/soap/envelope/\">"
         "<SOAP-ENV:Body><dispatch><Action>kastrin.tulvane.rbs.checkAccess</Action>"
         "<Parameters><params><RBS:taskName>Backup</RBS:taskName><RBS:inherit>yes</RBS:inherit>"
         "</params></Parameters></dispatch></SOAP-ENV:Body></SOAP-ENV:Envelope>";
}

// A guess by "treelinklogin": answered 200, no context, with code 0 (a
// wrong password) or -654 (refused unchecked: the checks' queue is full).
std::string TreelinkGuess() {
  return std::string("<SOAP-ENV:Envelope xmlns:SOAP-ENV=\"http://schemas.xmlsoap.org/soap/envelope/\">"
                     "<SOAP-ENV:Body><dispatch><Action>kastrin.tulvane.connmgr.treelinklogin</Action>"
                     "<Parameters><params><CM:UserName>") +
         kAdministrator + "</CM:UserName><CM:Password>" + kWrongPassword +
         "</CM:Password></params></Parameters></dispatch></SOAP-ENV:Body></SOAP-ENV:Envelope>";
}

bool TreelinkRefused(const Reply& reply) {
  return reply.status == 200 && reply.body.find("-1</CM:TreelinkContext>") != std::string::npos &&
         (reply.body.find("TVX:ErrorCode=\"0\"") != std::string::npos ||
          reply.body.find("TVX:ErrorCode=\"-654\"") != std::string::npos);
}

bool Granted(const Reply& reply) {
  return reply.status == 200 && reply.body.find("TVX:ErrorCode=\"0\"") != std::string::npos &&
         reply.body.find("grant") != std::string::npos;
}

std::string Base64(const std::string& in) {
  static const char digits[] =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  for (size_t i = 0; i < in.size(); i += 3) {
    uint32_t n = static_cast<uint8_t>(in[i]) << 16;
    if (i + 1 < in.size()) n |= static_cast<uint8_t>(in[i + 1]) << 8;
    if (i + 2 < in.size()) n |= static_cast<uint8_t>(in[i + 2]);
    out += digits[(n >> 18) & 63];
    out += digits[(n >> 12) & 63];
    out += i + 1 < in.size() ? digits[(n >> 6) & 63] : '=';
    out += i + 2 < in.size() ? digits[n & 63] : '=';
  }
  return out;
}

std::string BasicAuth(const std::string& user, const std::string& password) {
  return "Basic " + Base64(user + ":" + password);
}

std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

// The server, and the administrator's session on it, made when the first
// case runs and kept for the others.
class Setup {
 public:
  ~Setup() { Close(); }

  bool Open(std::string* error) {
    if (admin_ != nullptr) return true;
    root_ = httpsoap::MakeTempDir("login_load");
    if (root_.empty()) {
      *error = "no temporary directory";
      return false;
    }
    std::string dir = root_ + "/server";
    std::filesystem::create_directories(dir);
    std::ofstream(dir + "/server.conf") << "q7r.http.port = 0\nq7r.https.port = 0\n"
                                        << "q7r.server.vardir = " << dir << "/var\n"
                                        << "q7r.server.libdir = " << g_options.libdir << "\n";
    if (!server_.Start({g_options.server, "-c", dir + "/server.conf"}, dir, error)) return false;
    // The first start makes the administrator's password and prints it once.
    std::string out = ReadFile(dir + "/stdout.txt");
    size_t at = out.find(kPasswordLine);
    if (at == std::string::npos) {
      *error = "the server printed no administrator password";
      return false;
    }
    at += sizeof kPasswordLine - 1;
    password_ = out.substr(at, out.find('\n', at) - at);
    admin_ = Connection::Open(server_.https_port(), true, error);
    if (admin_ == nullptr) return false;
    admin_->AddHeader("Authorization", BasicAuth(kAdministrator, password_));
    Reply reply;
    if (!admin_->Exchange("POST", "/SOAP", Envelope(), &reply, error)) return false;
    if (!Granted(reply)) {
      *error = "the administrator's first request: status " + std::to_string(reply.status) + ": " +
               reply.body.substr(0, 600);
      admin_.reset();
      return false;
    }
    cookie_ = admin_->cookie();
    return true;
  }

  int https_port() const { return server_.https_port(); }
  const std::string& password() const { return password_; }
  // The administrator's connection, opened again (with his session's
  // cookie) when the server closed it; null when that fails.
  Connection* admin(std::string* error) {
    if (admin_ == nullptr) {
      admin_ = Connection::Open(server_.https_port(), true, error);
      if (admin_ == nullptr) return nullptr;
      admin_->AddHeader("Authorization", BasicAuth(kAdministrator, password_));
      admin_->set_cookie(cookie_);
      ++reconnects_;
    }
    return admin_.get();
  }
  void DropAdmin() { admin_.reset(); }
  long reconnects() const { return reconnects_; }
  // Whether the administrator still has the session he logged in with.
  bool SessionKept() const { return admin_ == nullptr || admin_->cookie() == cookie_; }
  // SIGTERM; how long the server took to end, in ms.
  double StopServer() {
    const Clock::time_point start = Clock::now();
    admin_.reset();
    server_.Stop();
    return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
  }

  void Close() {
    admin_.reset();
    server_.Stop();
    if (root_.empty()) return;
    if (g_options.keep_dir) {
      std::printf("server directory kept in %s\n", root_.c_str());
    } else {
      std::error_code ignored;
      std::filesystem::remove_all(root_, ignored);
    }
    root_.clear();
  }

 private:
  std::string root_;
  ChildServer server_;
  std::unique_ptr<Connection> admin_;
  std::string password_;
  std::string cookie_;
  long reconnects_ = 0;
};
Setup g_setup;

// Clients that send the administrator's name with a wrong password over
// HTTPS, each on its own connection and thread, until told to stop. Each
// request must be answered 401.
class WrongPasswords {
 public:
  ~WrongPasswords() { Stop(); }

  // Starts the clients and waits (bounded) until each has had an answer.
  bool Start(int port, int clients, std::string* error) {
    for (int i = 0; i < clients; ++i) threads_.emplace_back([this, port] { Run(port); });
    std::unique_lock<std::mutex> lock(mu_);
    bool all = cv_.wait_for(lock, std::chrono::seconds(60), [&] {
      return answered_clients_ == clients || !first_error_.empty();
    });
    if (!all || !first_error_.empty()) {
      *error = first_error_.empty() ? "the wrong-password clients got no answer" : first_error_;
      return false;
    }
    started_ = Clock::now();
    counted_from_ = answers_.load();
    return true;
  }

  // Stops the clients; the rate of wrong logins answered since Start.
  double Stop() {
    long answers = answers_.load();
    double seconds = std::chrono::duration<double>(Clock::now() - started_).count();
    stop_ = true;
    for (std::thread& t : threads_) t.join();
    threads_.clear();
    return seconds > 0 ? (answers - counted_from_) / seconds : 0;
  }

  std::string first_error() {
    std::lock_guard<std::mutex> lock(mu_);
    return first_error_;
  }

 private:
  void Fail(const std::string& why) {
    std::lock_guard<std::mutex> lock(mu_);
    if (first_error_.empty()) first_error_ = why;
    cv_.notify_all();
  }

  void Run(int port) {
    std::string error;
    std::unique_ptr<Connection> c;
    bool answered = false;
    for (long i = 0; i < g_options.max_wrong_logins && !stop_; ++i) {
      if (c == nullptr) {
        // Beyond the server's connection room a newcomer may be closed at
        // once, or displace another: it connects again.
        c = Connection::Open(port, true, &error);
        if (c == nullptr) continue;
        if (!g_options.treelink)
          c->AddHeader("Authorization", BasicAuth(kAdministrator, kWrongPassword));
      }
      Reply reply;
      if (!c->Exchange("POST", "/SOAP", g_options.treelink ? TreelinkGuess() : Envelope(), &reply,
                       &error)) {
        c.reset();  // the server may close a connection after a refusal
        continue;
      }
      // 503: refused unchecked, the password checks' queue being full.
      if (g_options.treelink ? !TreelinkRefused(reply)
                             : reply.status != 401 && reply.status != 503) {
        return Fail("a wrong password was answered with status " + std::to_string(reply.status) +
                    ": " + reply.body.substr(0, 300));
      }
      ++answers_;
      if (!answered) {
        answered = true;
        std::lock_guard<std::mutex> lock(mu_);
        ++answered_clients_;
        cv_.notify_all();
      }
    }
  }

  std::vector<std::thread> threads_;
  std::atomic<bool> stop_{false};
  std::atomic<long> answers_{0};
  long counted_from_ = 0;
  Clock::time_point started_;
  std::mutex mu_;
  std::condition_variable cv_;
  int answered_clients_ = 0;
  std::string first_error_;
};

// The administrator's requests one after another; latencies of the granted
// ones, sorted.
LoadResult TimeAdministrator() {
  LoadResult result;
  const Clock::time_point start = Clock::now();
  const Clock::time_point deadline = start + g_options.time_limit;
  const std::string body = Envelope();
  for (long i = 0; i < g_options.requests; ++i) {
    Clock::time_point sent = Clock::now();
    if (sent >= deadline) {
      result.first_error = "time limit reached";
      break;
    }
    // A connection the server closed (its room full) is opened again, as a
    // client does; the time to the answer counts it.
    Reply reply;
    std::string error;
    bool answered = false;
    while (!answered && Clock::now() < deadline) {
      Connection* admin = g_setup.admin(&error);
      if (admin == nullptr) continue;
      answered = admin->Exchange("POST", "/SOAP", body, &reply, &error);
      if (!answered) g_setup.DropAdmin();
    }
    if (!answered) {
      ++result.failed;
      result.first_error = error;
      break;
    }
    if (!Granted(reply)) {
      ++result.failed;
      if (result.first_error.empty()) result.first_error = reply.body.substr(0, 600);
      continue;
    }
    result.latency_us.push_back(std::chrono::duration<double, std::micro>(Clock::now() - sent).count());
  }
  result.seconds = std::chrono::duration<double>(Clock::now() - start).count();
  result.done = static_cast<long>(result.latency_us.size());
  std::sort(result.latency_us.begin(), result.latency_us.end());
  return result;
}

// Fresh logins of the administrator, each on a new connection: the longest
// wait for an answer (granted, or 503 to come back), and the longest time to
// be granted, coming back at once after each 503; a login not granted within
// 10 s counts as failed.
struct FreshLogins {
  double longest_answer_ms = 0, longest_success_ms = 0;
  int failed = 0, refusals = 0;
};
FreshLogins TimeFreshLogins(int logins) {
  FreshLogins f;
  for (int i = 0; i < logins; ++i) {
    const Clock::time_point start = Clock::now();
    bool granted = false;
    while (!granted && Clock::now() - start < std::chrono::seconds(10)) {
      const Clock::time_point sent = Clock::now();
      std::string error;
      std::unique_ptr<Connection> c = Connection::Open(g_setup.https_port(), true, &error);
      if (c == nullptr) continue;
      c->AddHeader("Authorization", BasicAuth(kAdministrator, g_setup.password()));
      Reply reply;
      if (!c->Exchange("POST", "/SOAP", Envelope(), &reply, &error)) continue;
      f.longest_answer_ms = std::max(
          f.longest_answer_ms, std::chrono::duration<double, std::milli>(Clock::now() - sent).count());
      granted = Granted(reply);
      if (!granted) ++f.refusals;
    }
    if (!granted) ++f.failed;
    f.longest_success_ms = std::max(
        f.longest_success_ms, std::chrono::duration<double, std::milli>(Clock::now() - start).count());
  }
  return f;
}

struct Figures {
  double p50_ms = 0, mean_ms = 0, p99_ms = 0, max_ms = 0, wrong_logins_per_s = 0;
  bool valid = false;
};
Figures g_unloaded, g_loaded;

void Report(benchmark::State& state, const LoadResult& r, Figures* f) {
  double sum = 0;
  for (double l : r.latency_us) sum += l;
  f->p50_ms = r.Quantile(0.5) / 1000;
  f->p99_ms = r.Quantile(0.99) / 1000;
  f->max_ms = r.latency_us.empty() ? 0 : r.latency_us.back() / 1000;
  f->mean_ms = r.latency_us.empty() ? 0 : sum / r.latency_us.size() / 1000;
  f->valid = r.failed == 0 && r.done == g_options.requests;
  state.counters["p50_ms"] = f->p50_ms;
  state.counters["mean_ms"] = f->mean_ms;
  state.counters["p99_ms"] = f->p99_ms;
  state.counters["max_ms"] = f->max_ms;
  state.counters["failed"] = static_cast<double>(r.failed);
  if (!f->valid) state.SkipWithError(("administrator requests failed: " + r.first_error).c_str());
}

int LoadClients() {
  if (g_options.load_clients > 0) return g_options.load_clients;
  return static_cast<int>(httpsoap::UsableCores());
}

void Unloaded(benchmark::State& state) {
  std::string error;
  if (!g_setup.Open(&error)) {
    state.SkipWithError(error.c_str());
    return;
  }
  LoadResult r;
  for (auto _ : state) {
    r = TimeAdministrator();
    state.SetIterationTime(r.seconds);
  }
  Report(state, r, &g_unloaded);
}

void UnderWrongLogins(benchmark::State& state) {
  std::string error;
  if (!g_setup.Open(&error)) {
    state.SkipWithError(error.c_str());
    return;
  }
  LoadResult r;
  double rate = 0, stop_ms = 0;
  bool session_kept = false;
  FreshLogins fresh;
  std::string load_error;
  for (auto _ : state) {
    WrongPasswords load;
    if (!load.Start(g_setup.https_port(), LoadClients(), &error)) {
      load.Stop();
      state.SkipWithError(error.c_str());
      return;
    }
    r = TimeAdministrator();
    state.SetIterationTime(r.seconds);
    fresh = TimeFreshLogins(5);
    session_kept = g_setup.SessionKept();
    // The stop comes while the guesses still arrive.
    stop_ms = g_setup.StopServer();
    rate = load.Stop();
    load_error = load.first_error();
  }
  state.counters["fresh_login_answer_max_ms"] = fresh.longest_answer_ms;
  state.counters["fresh_login_granted_max_ms"] = fresh.longest_success_ms;
  state.counters["fresh_login_failed"] = fresh.failed;
  state.counters["fresh_login_busy"] = fresh.refusals;
  state.counters["admin_reconnects"] = static_cast<double>(g_setup.reconnects());
  state.counters["session_kept"] = session_kept ? 1 : 0;
  state.counters["stop_ms"] = stop_ms;
  state.counters["load_clients"] = LoadClients();
  state.counters["wrong_logins_per_s"] = rate;
  g_loaded.wrong_logins_per_s = rate;
  Report(state, r, &g_loaded);
  if (!session_kept) {
    g_loaded.valid = false;
    state.SkipWithError("the administrator's session was ended under the guesses");
  }
  if (!load_error.empty()) {
    g_loaded.valid = false;
    state.SkipWithError(("wrong-password clients: " + load_error).c_str());
  }
}

// The machine's load over the last minute (others' work included).
double LoadAverage() {
  double load[1] = {0};
  return getloadavg(load, 1) == 1 ? load[0] : 0;
}

void PrintSummary() {
  if (!g_unloaded.valid || !g_loaded.valid) return;
  std::printf(
      "\nadministrator request (rbs.checkAccess) on a logged-in HTTPS session, %ld requests:\n"
      "  unloaded:                            p50 %.2f ms, mean %.2f ms, p99 %.2f ms\n"
      "  %2d clients sending wrong passwords:  p50 %.2f ms, mean %.2f ms, p99 %.2f ms "
      "(%.1f wrong logins/s)\n"
      "  ratio loaded/unloaded: p50 %.2f, mean %.2f (aim: at most 2); %u usable cores, "
      "load average %.2f\n",
      g_options.requests, g_unloaded.p50_ms, g_unloaded.mean_ms, g_unloaded.p99_ms, LoadClients(),
      g_loaded.p50_ms, g_loaded.mean_ms, g_loaded.p99_ms, g_loaded.wrong_logins_per_s,
      g_unloaded.p50_ms > 0 ? g_loaded.p50_ms / g_unloaded.p50_ms : 0,
      g_unloaded.mean_ms > 0 ? g_loaded.mean_ms / g_unloaded.mean_ms : 0,
      httpsoap::UsableCores(), LoadAverage());
}

// Takes this program's own flags out of argv; false on a malformed one.
bool ParseOptions(int* argc, char** argv) {
  int kept = 1;
  for (int i = 1; i < *argc; ++i) {
    std::string a = argv[i];
    auto value = [&](const char* name, std::string* out) {
      std::string prefix = std::string("--") + name + "=";
      if (a.compare(0, prefix.size(), prefix) != 0) return false;
      *out = a.substr(prefix.size());
      return true;
    };
    auto number = [&](const char* name, long low, long high, long* out, bool* bad) {
      std::string text;
      if (!value(name, &text)) return false;
      char* end = nullptr;
      long n = std::strtol(text.c_str(), &end, 10);
      if (text.empty() || *end != '\0' || n < low || n > high) *bad = true;
      *out = n;
      return true;
    };
    bool bad = false;
    long n = 0;
    if (number("load_clients", 1, 4000, &n, &bad)) {
      g_options.load_clients = static_cast<int>(n);
    } else if (number("requests", 1, 100000, &n, &bad)) {
      g_options.requests = n;
    } else if (number("max_wrong_logins", 1, 10000000, &n, &bad)) {
      g_options.max_wrong_logins = n;
    } else if (number("time_limit_s", 1, 3600, &n, &bad)) {
      g_options.time_limit = std::chrono::seconds(n);
    } else if (value("server", &g_options.server) || value("libdir", &g_options.libdir)) {
    } else if (a == "--keep_dir") {
      g_options.keep_dir = true;
    } else if (a == "--guess=treelink" || a == "--guess=basic") {
      g_options.treelink = a == "--guess=treelink";
    } else {
      argv[kept++] = argv[i];
    }
    if (bad) {
      std::fprintf(stderr, "bad value: %s\n", argv[i]);
      return false;
    }
  }
  *argc = kept;
  return true;
}

}  // namespace
}  // namespace loginload

int main(int argc, char** argv) {
  using namespace loginload;
  if (!ParseOptions(&argc, argv)) return 2;
  signal(SIGPIPE, SIG_IGN);
  benchmark::RegisterBenchmark("admin_request/unloaded", Unloaded)
      ->Iterations(1)
      ->UseManualTime()
      ->Unit(benchmark::kMillisecond);
  benchmark::RegisterBenchmark("admin_request/under_wrong_logins", UnderWrongLogins)
      ->Iterations(1)
      ->UseManualTime()
      ->Unit(benchmark::kMillisecond);
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 2;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  PrintSummary();
  g_setup.Close();
  return 0;
}
