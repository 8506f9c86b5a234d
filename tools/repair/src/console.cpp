/*
 * Gives the console calls of the repair engines empty bodies, so that an engine which reports,
 * asks, sleeps or locks through them carries straight on. Arguments are ignored unread, and no
 * call depends on another having been made first.
 */
#include "console.h"

namespace mendkit {

void MNLPlat_SetBusy() {}
void MNLPlat_ClrBusy() {}
void MNLPlat_SetLock() {}
void MNLPlat_ClrLock() {}
int MNLPlat_AskYesNo(unsigned) { return 0; }
void MNLPlat_DoMessage(unsigned, const char*, ...) {}
// The answer is constant, so a time span taken as the difference of two calls is 0.
uint32_t MNLPlat_GetCurrentTime() { return 0; }
// Neither overload writes to the buffer, so a caller that reads it afterwards must have filled it
// beforehand.
void MNLPlat_GetResourceString(unsigned, char*) {}
void MNLPlat_GetResourceString(unsigned, char*, size_t) {}
void MNLPlat_Sleep(unsigned) {}
int MNLPlat_StopRequest() { return 1; }

void RepairDirMsg(unsigned, const char*, ...) {}
void DoMessage(unsigned, const char*, ...) {}
void ScreenOnly(unsigned, const char*, ...) {}
void ScreenAndBuffer(unsigned, const char*, ...) {}
void ScreenAndFile(unsigned, const char*, ...) {}
void FileAndBuffer(unsigned, const char*, ...) {}
void File(unsigned, const char*, ...) {}
void Debug(const char*, ...) {}
void GetResourceString(unsigned, char*) {}

void LockDSFiles() {}
void UnLockDSFiles() {}
void InitDot() {}
int PutDot() { return 0; }
void UpdateDotMsg(unsigned) {}
int UpdateThrottle() { return 0; }
int UpdateThrottleMsg(unsigned) { return 0; }
void DisplayTotalErrors() {}

int CreateErrorLogFile() { return 0; }
void CloseErrorLogFile() {}
void LogTime() {}
void EditFile() {}
void ViewLog() {}

int TraceSMCallBack(uint32_t, void*, void*) { return 0; }

}  // namespace mendkit
