// The backup tool's shared internals: the bound engine, the per-job request
// block, the handlers, the job workers with their status relay, and the
// confinement of the paths that clients send.
//
// Thread-safety: the engine's entry points and the memory tag are written by
// the start before any method is subscribed and only read afterwards. A
// request block belongs to its handler until its worker starts, then to the
// worker. The running-worker count has its own lock (Workers()).
#pragma once

#include <cstdarg>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>

#include "kel/kel.h"
#include "pmx/pmx.h"
#include "tvregistration/table.h"
#include "vault/vault.h"

namespace vaultkit {

inline constexpr const char* kMethodPrefix = "kastrin.tulvane.vaultine.";
inline constexpr const char* kOwnerName = "backup";
inline constexpr const char* kModuleName = "vaultkit";
inline constexpr const char* kStatusMethod = "kastrin.tulvane.vaultine.Status";
inline constexpr const char* kMessageTag = "VAULTINE:Message";

enum : int32_t {
  kErrBadRequest = -702,
  kErrConnectionBusy = -166,
  kErrNoMemory = static_cast<int32_t>(0xEB4ED001),
  kErrTooSmall = static_cast<int32_t>(0xEB4ED014),
};

// Longest text item and password a request may carry, in characters.
inline constexpr int kTextLimit = 767;
inline constexpr int kPasswordLimit = 255;
inline constexpr size_t kFieldBytes = 512;

// The engine's entry points, null until bound.
struct Engine {
  decltype(&::VLTInit) init = nullptr;
  decltype(&::VLTExit) exit = nullptr;
  decltype(&::VLTCancelJob) cancelJob = nullptr;
  decltype(&::VLTperformBackup) performBackup = nullptr;
  decltype(&::VLTperformRestore) performRestore = nullptr;
  decltype(&::VLTgetConfig) getConfig = nullptr;
  decltype(&::VLTsetConfig) setConfig = nullptr;
  decltype(&::VLTgetErrorMessage) getErrorMessage = nullptr;
};
const Engine& BoundEngine();

// One accepted job; zero-filled, wiped before it is freed (it may hold the
// key-store password).
struct BackupJobRequest {
  int32_t connection;
  int32_t apiVersion;
  uint64_t sizeMB;
  char backupFile[kFieldBytes];
  char logFile[kFieldBytes];
  char includeFile[kFieldBytes];
  char rflDirectory[kFieldBytes];
  char tempDirectory[kFieldBytes];
  char password[kFieldBytes];
  uint32_t flags;
  int includeCopy;  // the checked include list (CopyIncludeList), -1: none
  // How the job's last yes/no question ended when not "Yes" (declined, no
  // answer; 0: none was asked, or it was answered "Yes").
  int32_t questionEnd;
};

// Start and end of the plug-in: the engine bound by path, the memory tag.
int vaultkitStart(Pmx_ModHandle_t* module);
void vaultkitClean();
Pmx_MemTag_t* ToolTag();

// The registration document and its registration.
uint64_t vaultkitRegisterTool();
// The table the registration is built from; the dispatcher reads the
// parameter names each method registers from it.
const tvreg::ToolTable& RegistrationTable();

// One row per method, in the order of subscription.
struct Action {
  const char* method;  // full dotted name
  int (*handler)(KelEvent request);
};
std::span<const Action> eventList();

int callPerformBackup(KelEvent request);
int callPerformRestore(KelEvent request);
int callAdvancedRestore(KelEvent request);
int callGetConfig(KelEvent request);
int callSetConfig(KelEvent request);
int callCancel(KelEvent request);

// Job workers (thread entries) and the engine's status callback.
int performBackup(void* request);
int performRestore(void* request);
int CBFunction(uint32_t type, void* data, void* userData);
// Wipes and frees a block.
void FreeRequest(BackupJobRequest* block);
// Jobs whose worker has not yet left the tool; destroy waits for them.
void WorkerStarted();
void WorkerEnded();
bool WaitForWorkers(uint32_t timeoutMs);
// A job per connection: false when `connection` has one whose worker is
// alive (the request is refused with kErrConnectionBusy); the worker lets it
// go before its end.
bool ClaimConnection(int32_t connection);
void ReleaseConnection(int32_t connection);

// Converts UTF-8 text into the server's local code page, into out (capacity
// bytes, NUL included). 0 or the message library's code.
int ToLocal(const std::string& utf8, char* out, size_t capacity);

// Where a client's path may lie.
enum class PathUse {
  kFile,       // a set, log or include list: inside "q7r.backup.dir"
  kDirectory,  // roll-forward or temporary directory: also the data directory's "rfl"
};
// The path as the engine must open it: relative names taken in
// "q7r.backup.dir", links followed. False when it lies outside the allowed
// roots or in the data directory. An empty text stays empty and is allowed.
bool ConfinePath(const char* text, PathUse use, std::string* out);
// Reads an include list once: every name it gives, as the engine reads them,
// must be absolute and confined. *copy: a file without a name holding those
// names as resolved, for the engine to read (IncludeCopyPath) instead of
// the list; the caller closes it. 0, or -702 (also for an unreadable list).
int CopyIncludeList(const std::string& listPath, int* copy);
std::string IncludeCopyPath(int copy);

// The decimal digits of value and a NUL into out, which must hold
// kUi64TextSize bytes (the longest value has 20 digits). Not called by the
// tool itself.
inline constexpr size_t kUi64TextSize = 21;
void ui64ToString(char* out, unsigned long long value);

// One line of the object library's debug log.
void Debug(const char* format, ...) __attribute__((format(printf, 1, 2)));

}  // namespace vaultkit
