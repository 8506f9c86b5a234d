// The threads of a tool's workers, kept joinable: a tool's count of running
// workers falls before the thread has left the tool's code, so the tool's end
// joins the threads too before the library may go.
#pragma once

#include <cstddef>

namespace tvreg {

using WorkerBody = int (*)(void* arg);

// Starts body(arg) on a new thread, after joining those that have finished.
// Returns the thread library's code; nothing is kept when it fails.
int StartWorkerThread(WorkerBody body, void* arg, size_t stackBytes);

// Joins the worker threads that have finished (all: every one, waiting).
void JoinWorkerThreads(bool all);

}  // namespace tvreg
