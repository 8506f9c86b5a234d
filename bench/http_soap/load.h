// Drives one server with several keep-alive connections at once: each
// connection has its own thread and session, and the threads take requests
// from one shared count until it is used up or the time limit passes. The
// result holds the wall time, each request's latency, and the requests that
// failed (HTTP status other than 200, a reply without the expected text, or a
// broken connection).
//
// Thread-safety: a ClientPool is used by one caller at a time; Run starts and
// joins its own threads.
#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "http_client.h"

namespace httpsoap {

struct Request {
  const char* method = "POST";  // "GET" or "POST"
  std::string path;
  std::string body;
  std::string expect;  // text every good reply contains
};

struct LoadResult {
  long done = 0;           // requests answered as expected
  long failed = 0;         // requests that were not
  long new_sessions = 0;   // replies that set a session cookie
  double seconds = 0;      // wall time of the whole run
  std::vector<double> latency_us;  // one per answered request, sorted
  std::string first_error;

  double Rate() const { return seconds > 0 ? done / seconds : 0; }
  // The q-quantile (0..1) of the latencies in microseconds, 0 when none.
  double Quantile(double q) const;
};

// The cores this process may run on (its CPU affinity, which a shared
// machine may narrow below the machine's count), at least one.
unsigned UsableCores();

class ClientPool {
 public:
  // Opens `connections` connections to 127.0.0.1:port and sends `request` once
  // on each, so every connection has its session (and TLS session) before
  // anything is measured. False with *error set on failure.
  bool Open(int port, bool tls, int connections, const Request& request, std::string* error);
  // `requests` requests spread over the connections; stops early at
  // `time_limit`. A connection that breaks stops its thread.
  LoadResult Run(const Request& request, long requests, std::chrono::seconds time_limit);
  size_t size() const { return connections_.size(); }

 private:
  std::vector<std::unique_ptr<Connection>> connections_;
};

}  // namespace httpsoap
