// A recording engine for the tool's tests: built as a libvaultcore.so of its
// own, in a folder of its own, so that the tool binds it by path exactly as
// it binds the real engine. It keeps the arguments of every call, runs a job
// script that the test sets (status callbacks in the order the script
// makes them) and admits one job or configuration call at a time, as the
// engine does (-13 for a second).
#pragma once

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>

#include "vault/vault.h"

namespace vaultrec {

struct Job {
  bool restore = false;
  uint32_t apiVersion = 0;
  uint32_t flags = 0;
  uint64_t sizeMB = 0;
  std::string backupFile, logFile, includeFile, rflDirectory, tempDirectory, password;
  bool backupFileNull = false;
  bool passwordNull = false;
  bool languageNull = true;
  std::string language;  // the three fields joined by '|'
  bool incrementalListNull = true;
};

// What a job does once admitted: calls back as it likes and returns the
// engine's result. `cancelled` waits for VLTCancel, or VLTCancelJob with
// the job's callback (false after 20 s).
struct Script {
  VLTStatusCallback callback;
  void* userData;
  std::function<bool()> waitForCancel;
};
using JobScript = std::function<int(const Script&)>;

struct Recorder {
  std::mutex mu;
  std::condition_variable cv;
  int initResult = 0;
  int initCalls = 0;
  int exitCalls = 0;
  int cancelCalls = 0;
  bool cancelled = false;
  bool busy = false;
  VLTStatusCallback running = nullptr;  // the running job's callback
  int jobs = 0;
  Job last;
  JobScript script;
  // Configuration.
  int configResult = 0;
  int configFlags = 0;
  std::string rflDirectory;
  uint32_t minimum = 0, maximum = 0, lastNotUsed = 0, current = 0;
  uint32_t setFlags = 0;
  std::string setDirectory;
  uint32_t setMinimum = 0, setMaximum = 0;
  int setCalls = 0;

  void Reset();
};

}  // namespace vaultrec

extern "C" __attribute__((visibility("default"))) vaultrec::Recorder* VaultRecorder();
