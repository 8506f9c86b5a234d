// The worker frame that every repair method runs, driven by its row of the
// operations table: gate, private block, sessions, agent login, the row's
// steps, its operation, the cancellation check, logout, final status and
// end mark.
#pragma once

#include "operations.h"

namespace mendkit {

#include <cstddef>

// The thread body of every worker: counts itself as running around the run.
int WorkerThreadBody(void* record);
// Starts a worker on the handler's block; its thread stays joinable.
int StartWorkerThread(THLSData* block, size_t stackBytes);
// Joins the worker threads that have finished (all: every one, waiting).
void JoinWorkerThreads(bool all);
// One run of the frame on the handler's block, which it frees.
int RunOperation(THLSData* heapBlock);
// The same run of the frame driven by `op` (null: the gate refuses it),
// whatever row the block's operation bit names.
int RunOperationRow(THLSData* heapBlock, const Operation* op);

// A repair worker per connection: false when `connection` has one alive
// (its request is refused with -166); the worker lets it go before its end.
bool ClaimConnection(uint32_t connection);
void ReleaseConnection(uint32_t connection);

// The agent's database is open (agent states 1 and 5).
bool DatabaseOpen();

}  // namespace mendkit
