// Engine-wide state shared by the entry points and the running job: the
// cancel and unloading flags, the memory tag, the job mutex and the job's
// status callback. The flags are atomics written by other threads and
// polled by the job; everything else belongs to the job holding the mutex.
#pragma once
#include <atomic>
#include <cstdint>

#include "pmx/pmx.h"
#include "vault/vault.h"

namespace vault {

extern std::atomic<int> VLTunloading;
extern std::atomic<int> VLTcanceling;
extern Pmx_MemTag_t* g_memTag;
extern Pmx_ModHandle_t* g_engineModule;

// Sets the running job's callback (null silences all reports).
void SetJobCallback(VLTStatusCallback callback, void* userData);
// Raises the cancel flag when the running job's callback is `callback`;
// false (nothing changed) otherwise.
bool CancelJobOf(VLTStatusCallback callback);
// Calls the job's callback when one is set; its result is ignored.
void VLTStatus(uint32_t type, void* data);

// Codes of the running job's poll after each write or read: -20, -21 or 0.
// Records them through the caller (see BackupFile, RestoreFile).
inline bool Unloading() { return VLTunloading.load() != 0; }
inline bool Canceling() { return VLTcanceling.load() != 0; }

}  // namespace vault

namespace vault {
// The job mutex, taken with a try-acquire by every job and configuration call.
bool TryTakeJob();
void ReleaseJob();
}  // namespace vault
