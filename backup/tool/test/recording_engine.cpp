/*
 * Implements the engine's C interface on top of one process-wide Recorder, which the test reaches
 * through VaultRecorder. Job calls copy their arguments into a Job and go through RunJob, which
 * admits one at a time, runs the test's script on the calling thread and returns its result.
 * Configuration calls pass the same gate and answer from preset fields. The Recorder's mutex
 * guards the shared state on both sides of a cancel, and the condition variable wakes a script
 * waiting for one.
 */
#include "recording_engine.h"

#include <chrono>
#include <cstdio>
#include <cstring>

namespace vaultrec {

// Call it only while no job runs: it lowers busy, which would let a second job in beside the
// first, and it does not wake a script that waits for a cancel.
void Recorder::Reset() {
  std::lock_guard<std::mutex> lock(mu);
  initResult = 0;
  initCalls = exitCalls = cancelCalls = jobs = setCalls = 0;
  cancelled = busy = false;
  running = nullptr;
  last = Job{};
  script = nullptr;
  configResult = configFlags = 0;
  rflDirectory.clear();
  minimum = maximum = lastNotUsed = current = 0;
  setFlags = setMinimum = setMaximum = 0;
  setDirectory.clear();
}

}  // namespace vaultrec

namespace {

using vaultrec::Recorder;

Recorder& R() {
  static Recorder recorder;
  return recorder;
}

// Building a std::string from a null pointer is undefined. Where a test must tell null from empty,
// the Job keeps a separate flag.
std::string Text(const char* text) { return text != nullptr ? text : ""; }

// Admits one call at a time; false: the engine is busy.
bool Enter() {
  std::lock_guard<std::mutex> lock(R().mu);
  if (R().busy) return false;
  R().busy = true;
  return true;
}

void Leave() {
  std::lock_guard<std::mutex> lock(R().mu);
  R().busy = false;
  R().cv.notify_all();
}

// A refused job leaves no trace: last and jobs change only after admission, so they still describe
// the job that holds the engine.
int RunJob(vaultrec::Job job, VLTStatusCallback callback, void* userData) {
  if (!Enter()) return VLT_ERR_BUSY;
  vaultrec::JobScript script;
  {
    std::lock_guard<std::mutex> lock(R().mu);
    R().last = job;
    R().running = callback;
    // Drops a cancel that came before this job, so that it cannot end the new one.
    R().cancelled = false;
    ++R().jobs;
    script = R().script;
  }
  auto waitForCancel = [] {
    std::unique_lock<std::mutex> lock(R().mu);
    // The predicate is tested before sleeping too, so a cancel that arrived before the wait is not
    // missed.
    return R().cv.wait_for(lock, std::chrono::seconds(20), [] { return R().cancelled; });
  };
  // Runs without the mutex. The script's wait and the cancel calls lock it themselves, and it is
  // not recursive, so holding it here would deadlock.
  int result = script ? script({callback, userData, waitForCancel}) : 0;
  {
    std::lock_guard<std::mutex> lock(R().mu);
    // Cleared while the engine is still busy. After Leave another job could be admitted, and this
    // would erase its callback.
    R().running = nullptr;
  }
  Leave();
  return result;
}

// The argument is one buffer holding three null-terminated fields at fixed offsets, so each is
// read from its own start and the three are joined for comparison.
void Language(const char* language, vaultrec::Job* job) {
  job->languageNull = language == nullptr;
  if (language == nullptr) return;
  job->language = std::string(language) + "|" + (language + VLT_LANGUAGE_COUNTRY) + "|" +
                  (language + VLT_LANGUAGE_CODEPAGE);
}

}  // namespace

extern "C" {

vaultrec::Recorder* VaultRecorder() { return &R(); }

char BkrVeskDir[256];

int VLTInit(void*) {
  std::lock_guard<std::mutex> lock(R().mu);
  ++R().initCalls;
  return R().initResult;
}

void VLTExit(void) {
  std::lock_guard<std::mutex> lock(R().mu);
  ++R().exitCalls;
}

// Raises the flag whether or not a job runs, unlike VLTCancelJob.
void VLTCancel(void) {
  std::lock_guard<std::mutex> lock(R().mu);
  ++R().cancelCalls;
  R().cancelled = true;
  R().cv.notify_all();
}

int VLTCancelJob(VLTStatusCallback callback) {
  std::lock_guard<std::mutex> lock(R().mu);
  ++R().cancelCalls;
  // Null is refused explicitly because running is null while the engine is idle and would
  // otherwise match. The call is counted even when refused.
  if (callback == nullptr || R().running != callback) return 0;
  R().cancelled = true;
  R().cv.notify_all();
  return 1;
}

int VLTperformBackup(uint32_t apiVersion, uint32_t flags, uint64_t maxFileSizeMB, int* elapsed,
                     const char* backupFile, const char* logFile, const char* includeFile,
                     const char* password, VLTStatusCallback callback, const char* language,
                     void* userData) {
  vaultrec::Job job;
  job.apiVersion = apiVersion;
  job.flags = flags;
  job.sizeMB = maxFileSizeMB;
  job.backupFile = Text(backupFile);
  job.backupFileNull = backupFile == nullptr;
  job.logFile = Text(logFile);
  job.includeFile = Text(includeFile);
  job.password = Text(password);
  job.passwordNull = password == nullptr;
  Language(language, &job);
  if (elapsed != nullptr) *elapsed = 0;
  return RunJob(job, callback, userData);
}

int VLTperformRestore(uint32_t apiVersion, uint32_t flags, int* elapsed, const char* backupFile,
                      const char* logFile, const char* rflDirectory, const char* tempDirectory,
                      const char* password, VLTStatusCallback callback, const char* language,
                      void* userData, char* incrementalFileList) {
  vaultrec::Job job;
  job.restore = true;
  job.apiVersion = apiVersion;
  job.flags = flags;
  job.backupFile = Text(backupFile);
  job.backupFileNull = backupFile == nullptr;
  job.logFile = Text(logFile);
  job.rflDirectory = Text(rflDirectory);
  job.tempDirectory = Text(tempDirectory);
  job.password = Text(password);
  job.passwordNull = password == nullptr;
  job.incrementalListNull = incrementalFileList == nullptr;
  Language(language, &job);
  if (elapsed != nullptr) *elapsed = 0;
  return RunJob(job, callback, userData);
}

int VLTsetConfig(uint32_t flags, const char* rflDirectory, uint32_t minimum, uint32_t maximum) {
  if (!Enter()) return VLT_ERR_BUSY;
  int result;
  {
    std::lock_guard<std::mutex> lock(R().mu);
    // Counted and recorded before the result is known, so a test sees the arguments of a call that
    // configResult makes fail.
    ++R().setCalls;
    R().setFlags = flags;
    R().setDirectory = Text(rflDirectory);
    R().setMinimum = minimum;
    R().setMaximum = maximum;
    result = R().configResult;
  }
  Leave();
  return result;
}

int VLTgetConfig(int* flags, char* rflDirectory, uint32_t directorySize, uint32_t* minimum,
                 uint32_t* maximum, uint32_t* lastNotUsed, uint32_t* current) {
  if (!Enter()) return VLT_ERR_BUSY;
  int result;
  {
    std::lock_guard<std::mutex> lock(R().mu);
    result = R().configResult;
    // On failure the caller's variables are left untouched.
    if (result == 0) {
      *flags = R().configFlags;
      std::snprintf(rflDirectory, directorySize, "%s", R().rflDirectory.c_str());
      *minimum = R().minimum;
      *maximum = R().maximum;
      *lastNotUsed = R().lastNotUsed;
      *current = R().current;
    }
  }
  Leave();
  return result;
}

int VLTgetErrorMessage(char* buffer, uint32_t* length, int code, const char*) {
  // The length is the buffer's room on entry and the text's length without the terminator on
  // return: code -25 gives "engine text -25" and 15.
  int n = std::snprintf(buffer, *length, "engine text %d", code);
  *length = static_cast<uint32_t>(n);
  return 0;
}

}  // extern "C"
