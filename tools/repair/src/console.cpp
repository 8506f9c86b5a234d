#include "console.h"

#include <cstdarg>
#include <cstring>
#include <mutex>
#include <string>

#include "access.h"
#include "pmx/pmx.h"
#include "refcache.h"
#include "tool.h"
#include "tree/dsutil.h"
#include "tulvanemsg/tulvanemsg.h"

namespace mendkit {

namespace {

constexpr size_t kTextBytes = 1024;

std::mutex logMutex;
Pmx_FileHandle_t* logFile = nullptr;
uint64_t logPosition = 0;

// Appends `length` bytes to the open log: 0, 1 without a log, or the file
// layer's error.
int AppendToLog(const char* data, uint32_t length) {
  std::lock_guard<std::mutex> hold(logMutex);
  if (logFile == nullptr) return 1;
  uint32_t written = 0;
  const int st = Pmx_FileWrite(logFile, logPosition, data, length, &written);
  logPosition += written;
  return st;
}

int LogMessage(unsigned messageID, const char* types, va_list args) {
  THLSData* block = WorkerBlock();
  if (block == nullptr || block->sessionFailure != 0) return 1;
  {
    std::lock_guard<std::mutex> hold(logMutex);
    if (logFile == nullptr) return 1;
  }
  tVBBuffer text{0, nullptr};
  int st = vFormatMessageBufferWithID(block->toolSession, &text, false, types != nullptr ? types : "",
                                      messageID, args);
  if (st != 0) return st;
  st = AppendToLog(text.data, static_cast<uint32_t>(text.length));
  Pmx_free(text.data);
  return st;
}

}  // namespace

void MNLPlat_SetBusy() {}
void MNLPlat_ClrBusy() {}
void MNLPlat_SetLock() {}
void MNLPlat_ClrLock() {}

int MNLPlat_AskYesNo(unsigned messageID) {
  if (kelSkipQuestion() != 0) return 0;
  bool yes = false;
  kelPublishYNQ(messageID, &yes);
  return yes ? 1 : 0;
}

#define MENDKIT_FORWARD_PUBLISH(name)                             \
  int name(unsigned messageID, const char* types, ...) {          \
    va_list args;                                                 \
    va_start(args, types);                                        \
    const int st = vKelPublish(messageID, types, args);           \
    va_end(args);                                                 \
    return st;                                                    \
  }

MENDKIT_FORWARD_PUBLISH(MNLPlat_DoMessage)
MENDKIT_FORWARD_PUBLISH(RepairDirMsg)
MENDKIT_FORWARD_PUBLISH(DoMessage)
MENDKIT_FORWARD_PUBLISH(ScreenOnly)
MENDKIT_FORWARD_PUBLISH(ScreenAndBuffer)

#undef MENDKIT_FORWARD_PUBLISH

int ScreenAndFile(unsigned messageID, const char* types, ...) {
  va_list args;
  va_start(args, types);
  va_list again;
  va_copy(again, args);
  const int st = vKelPublish(messageID, types, args);
  LogMessage(messageID, types, again);
  va_end(again);
  va_end(args);
  return st;
}

int FileAndBuffer(unsigned messageID, const char* types, ...) {
  va_list args;
  va_start(args, types);
  const int st = LogMessage(messageID, types, args);
  va_end(args);
  return st;
}

uint32_t MNLPlat_GetCurrentTime() { return TMTime(); }

int MNLPlat_GetResourceString(unsigned messageID, char* buffer) {
  return kelGetString(messageID, buffer);
}

int MNLPlat_GetResourceString(unsigned messageID, char* buffer, size_t size) {
  if (buffer == nullptr || size == 0) return DS_ERR_BAD_ARGUMENT;
  char text[kTextBytes];
  const int st = kelGetString(messageID, text);
  if (st != 0) {
    buffer[0] = '\0';
    return st;
  }
  size_t n = strnlen(text, sizeof text - 1);
  if (n > size - 1) n = size - 1;
  std::memcpy(buffer, text, n);
  buffer[n] = '\0';
  return 0;
}

int GetResourceString(unsigned messageID, char* buffer) {
  return MNLPlat_GetResourceString(messageID, buffer);
}

void MNLPlat_Sleep(unsigned milliseconds) { Pmx_Sleep(milliseconds); }

int MNLPlat_StopRequest() { return 1; }

void LockDSFiles() {}
void UnLockDSFiles() {}
void InitDot() {}
int PutDot() { return 0; }
void UpdateDotMsg(unsigned) {}
int UpdateThrottle() { return 0; }
int UpdateThrottleMsg(unsigned) { return 0; }
void DisplayTotalErrors() {}

int CreateErrorLogFile() {
  std::lock_guard<std::mutex> hold(logMutex);
  if (logFile != nullptr) return 0;
  std::string path;
  if (int st = DataDirPath(kErrorLogName, &path)) return st;
  // The file is only ever created, never opened through what was planted at
  // its path.
  const int removed = Pmx_FileDelete(path.c_str());
  if (removed != 0 && removed != PMX_ERR_NOT_FOUND) return removed;
  if (int st = Pmx_FileOpen(path.c_str(), PMX_FILE_WRITE | PMX_FILE_CREATE_NEW, 0, 0600, &logFile)) {
    logFile = nullptr;
    return st;
  }
  logPosition = 0;
  return 0;
}

void CloseErrorLogFile() {
  std::lock_guard<std::mutex> hold(logMutex);
  if (logFile != nullptr) Pmx_FileClose(&logFile);
  logFile = nullptr;
  logPosition = 0;
}

void LogTime() {
  std::string line = GetSyncTime(TMTime());
  line += '\n';
  AppendToLog(line.data(), static_cast<uint32_t>(line.size()));
}

void EditFile() {}

int TraceSMCallBack(uint32_t, void*, void*) { return 0; }

}  // namespace mendkit
