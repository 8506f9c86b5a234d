// Engine start and stop, cancellation, configuration calls and error texts.
#include <cstring>
#include <exception>
#include <mutex>

#include "engine_state.h"
#include "lang_handle.h"
#include "lang_library.h"
#include "tree/dsbackup.h"

extern "C" {
// backupDirectory joins entry names directly to this path, so it must end in a slash.
char BkrVeskDir[256] = {0};
}

namespace vault {

std::atomic<int> VLTunloading{0};
std::atomic<int> VLTcanceling{0};
Pmx_MemTag_t* g_memTag = nullptr;
Pmx_ModHandle_t* g_engineModule = nullptr;
// Null until VLTInit creates it. Both ways of taking the job fail on null, so a configuration call
// made before the start gets VLT_ERR_BUSY instead of running.
Pmx_Mutex_t* g_jobMutex = nullptr;

namespace {

// The usage mutex must exist before the first VLTInit can take it, and
// outlive the last VLTExit; a function-local static gives both.
std::mutex& UsageMutex() {
  static std::mutex usage;
  return usage;
}
int g_usageCount = 0;
bool g_initialised = false;
VLTStatusCallback g_callback = nullptr;
void* g_userData = nullptr;

// Holds the job mutex for one configuration call; released on every path.
class JobLock {
 public:
  JobLock() : held_(g_jobMutex && Pmx_MutexTryAcquire(g_jobMutex) == 0) {}
  ~JobLock() {
    if (held_) Pmx_MutexRelease(g_jobMutex);
  }
  bool held() const { return held_; }

 private:
  bool held_;
};

}  // namespace

// Guards the job's callback against VLTCancelJob, which reads it from
// another thread.
std::mutex& CallbackMutex() {
  static std::mutex callback;
  return callback;
}

void SetJobCallback(VLTStatusCallback callback, void* userData) {
  std::lock_guard<std::mutex> hold(CallbackMutex());
  g_callback = callback;
  g_userData = userData;
}

bool CancelJobOf(VLTStatusCallback callback) {
  std::lock_guard<std::mutex> hold(CallbackMutex());
  // Null is refused first: a job without a callback holds null too, and the comparison alone would
  // let a null argument cancel it.
  if (callback == nullptr || g_callback != callback) return false;
  // Raised with the lock still held, so SetJobCallback cannot put another callback in place
  // between the comparison and the flag.
  VLTcanceling = 1;
  return true;
}

void VLTStatus(uint32_t type, void* data) {
  // Called without CallbackMutex, which is not recursive: a callback that calls VLTCancelJob from
  // inside the report would otherwise block on it.
  if (g_callback) g_callback(type, data, g_userData);
}

bool TryTakeJob() { return g_jobMutex && Pmx_MutexTryAcquire(g_jobMutex) == 0; }
void ReleaseJob() { Pmx_MutexRelease(g_jobMutex); }

}  // namespace vault

namespace {
using vault::ConnectLanguageLibrary;
using vault::VLTcanceling;
using vault::g_engineModule;
using vault::g_initialised;
using vault::g_jobMutex;
using vault::g_memTag;
using vault::VLTunloading;
using vault::g_usageCount;
using vault::JobLock;
using vault::Lang;
using vault::LangHandle;
using vault::ReleaseLanguageLibrary;
using vault::UsageMutex;
}  // namespace

extern "C" {

int VLTInit(void* engineModule) {
  std::lock_guard<std::mutex> hold(UsageMutex());
  // The first use starts the platform layer; later calls only raise the count. A failed start
  // returns before the count rises, so the next call tries again.
  if (!g_initialised || g_usageCount == 0) {
    auto* module = static_cast<Pmx_ModHandle_t*>(engineModule);
    int rc = Pmx_Startup(module, 0);
    if (rc != 0) return rc;
    g_initialised = true;
    // VLTExit leaves this flag raised; without the reset a job run after a restart would stop at
    // its first poll.
    VLTunloading = 0;
    g_engineModule = module;
    Pmx_AllocMemTag(module, &g_memTag);
    Pmx_MutexCreate(&g_jobMutex);
    ConnectLanguageLibrary();
  }
  ++g_usageCount;
  return 0;
}

void VLTExit(void) {
  std::lock_guard<std::mutex> hold(UsageMutex());
  if (g_usageCount == 0) return;
  // Only the call that brings the count to 0 goes on: after two VLTInit calls the first VLTExit
  // goes from 2 to 1 and returns.
  if (--g_usageCount != 0) return;
  VLTunloading = 1;
  // Wait for a running job: it sees the flag at its next write or read.
  if (g_jobMutex && Pmx_MutexAcquire(g_jobMutex) == 0) Pmx_MutexRelease(g_jobMutex);
  if (g_memTag) Pmx_FreeMemTag(&g_memTag);
  if (g_jobMutex) Pmx_MutexDestroy(&g_jobMutex);
  if (Lang().connected) ReleaseLanguageLibrary();
  Pmx_Cleanup(g_engineModule);
  g_engineModule = nullptr;
  g_initialised = false;
}

void VLTCancel(void) { VLTcanceling = 1; }

int VLTCancelJob(VLTStatusCallback callback) { return vault::CancelJobOf(callback) ? 1 : 0; }

// Applies the parts chosen by flags in order and returns at the first failure; parts already
// applied stay in force.
int VLTsetConfig(uint32_t flags, const char* rflDirectory, uint32_t minimumRflSize,
                 uint32_t maximumRflSize) {
  JobLock job;
  if (!job.held()) return VLT_ERR_BUSY;
  uint64_t w = 0;
  int rc = 0;
  if (flags & VLT_CONFIG_SWITCH_RFL) {
    w |= (flags & VLT_CONFIG_RFL_ON) ? DDSBKR_FLAG_RFL_ON
                                     : (DDSBKR_FLAG_RFL_OFF | DDSBKR_FLAG_STREAMS_OFF);
    if ((rc = DDSBkrSetFlags(w, 1)) != 0) return rc;
  }
  if (flags & VLT_CONFIG_SWITCH_STREAMS) {
    w |= (flags & VLT_CONFIG_STREAMS_ON) ? DDSBKR_FLAG_STREAMS_ON : DDSBKR_FLAG_STREAMS_OFF;
    if ((rc = DDSBkrSetFlags(w, 1)) != 0) return rc;
  }
  if ((flags & VLT_CONFIG_RFL_DIRECTORY) && rflDirectory) {
    Pmx_DirHandle_t* dir = nullptr;
    // Opened only to prove that the directory can be read, before the server is told to use it.
    if (Pmx_DirOpen(rflDirectory, "*", &dir) != 0) return VLT_ERR_BAD_DIRECTORY;
    Pmx_DirClose(&dir);
    if ((rc = DDSBkrSetRflDir(rflDirectory)) != 0) return rc;
  }
  if (flags & VLT_CONFIG_RFL_SIZES) {
    char directory[256] = {0};
    DDSBkrRflInfo info{};
    info.logDirectory = reinterpret_cast<uintptr_t>(directory);
    info.logDirectorySize = sizeof directory;
    if ((rc = DDSBkrGetInfo(1, &info)) != 0) return rc;
    // The limits are set as a pair, so a size of 0 is filled in from the current one: minimum 0
    // and maximum 500 with a current minimum of 100 sets 100 and 500.
    uint32_t minimum = minimumRflSize ? minimumRflSize : static_cast<uint32_t>(info.minimumSize);
    uint32_t maximum = maximumRflSize ? maximumRflSize : static_cast<uint32_t>(info.maximumSize);
    if ((rc = DDSBkrSetRflFileLimits(minimum, maximum, 1)) != 0) return rc;
  }
  if (flags & VLT_CONFIG_ROLL_RFL) rc = DDSBkrRflRollToNextFile();
  return rc;
}

int VLTgetConfig(int* flags, char* rflDirectory, uint32_t directorySize,
                 uint32_t* minimumRflSize, uint32_t* maximumRflSize, uint32_t* lastRflNotUsed,
                 uint32_t* currentRfl) {
  // Cleared before the lock is tried, so a busy return also leaves 0 here.
  if (flags) *flags = 0;
  JobLock job;
  if (!job.held()) return VLT_ERR_BUSY;
  if (!flags || !minimumRflSize || !maximumRflSize || !lastRflNotUsed || !currentRfl)
    return VLT_ERR_PARAMETER;
  DDSBkrRflInfo info{};
  info.logDirectory = reinterpret_cast<uintptr_t>(rflDirectory);
  info.logDirectorySize = rflDirectory ? directorySize : 0;
  int rc = DDSBkrGetInfo(1, &info);
  if (rc != 0) return rc;
  uint64_t serverFlags = 0;
  if ((rc = DDSBkrGetFlags(&serverFlags)) != 0) return rc;
  if (serverFlags & DDSBKR_FLAG_RFL_ON) *flags |= VLT_CONFIG_RFL_ON;
  if (serverFlags & DDSBKR_FLAG_STREAMS_ON) *flags |= VLT_CONFIG_STREAMS_ON;
  // The stop errno goes out only together with the stopped flag: its 15 bits are cut from the
  // server's flags and moved to their own place in *flags.
  if (serverFlags & DDSBKR_FLAG_RFL_STOPPED)
    *flags |= VLT_CONFIG_RFL_STOPPED |
              int((serverFlags >> DDSBKR_FLAG_STOP_ERRNO_SHIFT) & 0x7FFF) << VLT_CONFIG_STOP_ERRNO_SHIFT;
  *minimumRflSize = static_cast<uint32_t>(info.minimumSize);
  *maximumRflSize = static_cast<uint32_t>(info.maximumSize);
  *lastRflNotUsed = static_cast<uint32_t>(info.lastLogNotUsed);
  *currentRfl = static_cast<uint32_t>(info.currentLog);
  return 0;
}

// length holds the buffer's size on entry and the text's length on return. The result is 0 in
// every case, so a caller recognises a failure by the empty text and length 0.
int VLTgetErrorMessage(char* buffer, uint32_t* length, int code, const char* language) {
  if (!buffer || !length || *length == 0) return 0;
  try {
    LangHandle handle;
    // language is one block with country and code page at fixed offsets, so it must be readable
    // beyond both.
    if (language)
      handle.setLanguage(language, language + VLT_LANGUAGE_COUNTRY, language + VLT_LANGUAGE_CODEPAGE);
    uint32_t out = 0;
    if (handle.getErrorMessage(buffer, *length, &out, code) == 0) *length = out;
    else buffer[0] = '\0', *length = 0;
  } catch (...) {
    buffer[0] = '\0';
    *length = 0;
  }
  return 0;
}

}  // extern "C"
