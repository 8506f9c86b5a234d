/*
 * Times one request sent over and over on a pool of open connections. Open fills the pool and Run
 * then starts one thread for each connection it holds, so an empty pool gives an empty result. The
 * threads share an atomic ticket counter, keep private tallies and merge them under a mutex as
 * they end. Run sorts the merged latencies after the joins, and Quantile depends on that order.
 */
#include "load.h"

#include <sched.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <mutex>
#include <thread>

namespace httpsoap {
namespace {

using Clock = std::chrono::steady_clock;

bool Good(const Reply& reply, const Request& request) {
  return reply.status == 200 && reply.body.find(request.expect) != std::string::npos;
}

std::string Describe(const Reply& reply) {
  return "status " + std::to_string(reply.status) + ": " + reply.body.substr(0, 600);
}

}  // namespace

double LoadResult::Quantile(double q) const {
  if (latency_us.empty()) return 0;
  // Nearest rank: with 10 latencies and q = 0.95, 9.5 rounds up to rank 10, which is index 9. The
  // clamp lifts rank 0 (q = 0) to the smallest latency.
  size_t rank = static_cast<size_t>(std::ceil(q * latency_us.size()));
  return latency_us[std::clamp<size_t>(rank, 1, latency_us.size()) - 1];
}

bool ClientPool::Open(int port, bool tls, int connections, const Request& request,
                      std::string* error) {
  connections_.clear();
  for (int i = 0; i < connections; ++i) {
    std::unique_ptr<Connection> c = Connection::Open(port, tls, error);
    if (c == nullptr) return false;
    Reply reply;
    if (!c->Exchange(request.method, request.path, request.body, &reply, error)) return false;
    if (!Good(reply, request)) {
      *error = "unexpected reply to " + request.path + ": " + Describe(reply);
      return false;
    }
    // Only a connection whose first exchange went well joins the pool; on a failure the earlier
    // ones stay in it until the next Open.
    connections_.push_back(std::move(c));
  }
  return true;
}

LoadResult ClientPool::Run(const Request& request, long requests,
                           std::chrono::seconds time_limit) {
  LoadResult result;
  std::atomic<long> next{0};
  std::mutex merge;
  const Clock::time_point start = Clock::now();
  const Clock::time_point deadline = start + time_limit;

  auto work = [&](Connection* connection) {
    std::vector<double> latencies;
    long failed = 0, sessions = 0;
    std::string first_error;
    Reply reply;
    std::string error;
    // Each thread takes a unique ticket; relaxed order is enough because the counter guards no
    // other data.
    while (next.fetch_add(1, std::memory_order_relaxed) < requests) {
      Clock::time_point sent = Clock::now();
      // The limit is tested only between requests, so an exchange already under way can carry the
      // run past it.
      if (sent >= deadline) {
        if (first_error.empty()) first_error = "time limit reached";
        break;
      }
      if (!connection->Exchange(request.method, request.path, request.body, &reply, &error)) {
        ++failed;
        if (first_error.empty()) first_error = error;
        break;  // the connection is gone
      }
      latencies.push_back(std::chrono::duration<double, std::micro>(Clock::now() - sent).count());
      if (reply.new_session) ++sessions;
      if (!Good(reply, request)) {
        ++failed;
        if (first_error.empty()) first_error = "unexpected reply: " + Describe(reply);
        // Drops the latency just recorded, since the run's count of good replies is the length of
        // this list.
        latencies.pop_back();
      }
    }
    std::lock_guard<std::mutex> lock(merge);
    result.latency_us.insert(result.latency_us.end(), latencies.begin(), latencies.end());
    result.failed += failed;
    result.new_sessions += sessions;
    if (result.first_error.empty()) result.first_error = first_error;
  };

  std::vector<std::thread> threads;
  for (const auto& c : connections_) threads.emplace_back(work, c.get());
  for (std::thread& t : threads) t.join();
  result.seconds = std::chrono::duration<double>(Clock::now() - start).count();
  result.done = static_cast<long>(result.latency_us.size());
  std::sort(result.latency_us.begin(), result.latency_us.end());
  return result;
}

unsigned UsableCores() {
  cpu_set_t set;
  CPU_ZERO(&set);
  // If the affinity call fails, the thread library's count is used, raised to 1 because it may
  // report 0.
  if (sched_getaffinity(0, sizeof set, &set) == 0 && CPU_COUNT(&set) > 0) {
    return static_cast<unsigned>(CPU_COUNT(&set));
  }
  return std::max(1u, std::thread::hardware_concurrency());
}

}  // namespace httpsoap
