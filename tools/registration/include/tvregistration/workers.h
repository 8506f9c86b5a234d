// The threads of a tool's workers, kept joinable: a tool's count of running
// workers falls before the thread has left the tool's code, so the tool's end
// joins the threads too before the library may go; and the connections that
// have a worker alive.
#pragma once

#include <cstddef>
#include <cstdint>
#include <mutex>
#include <vector>

namespace tvreg {

using WorkerBody = int (*)(void* arg);

// Starts body(arg) on a new thread, after joining those that have finished.
// Returns the thread library's code; nothing is kept when it fails.
int StartWorkerThread(WorkerBody body, void* arg, size_t stackBytes);

// Joins the worker threads that have finished (all: every one, waiting).
void JoinWorkerThreads(bool all);

// The connections that have a worker of one tool alive, from the handler's
// start of it to the worker's end. A second request of that tool on such a
// connection is refused in its answer: its replies would share the first's
// progress method and mailbox, and the client would take them for the
// first run's.
class ConnectionClaims {
 public:
  // False when `connection` has a worker already; else it has one now.
  bool Claim(uint32_t connection);
  // Lets `connection` start another worker; a connection without a claim
  // stays as it is.
  void Release(uint32_t connection);

 private:
  std::mutex mu_;
  std::vector<uint32_t> held_;
};

}  // namespace tvreg
