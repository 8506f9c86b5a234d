// The console hooks that the repair engines may call. This tool has no
// console and writes no log file: everything a client sees goes through the
// progress channel, so every hook does nothing, and the ones with a result
// answer what a console that is not there would (0; 1 for the stop request,
// since a run stops through the abort flag instead).
//
// Thread-safety: the hooks touch no state.
#pragma once

#include <cstddef>
#include <cstdint>

namespace mendkit {

void MNLPlat_SetBusy();
void MNLPlat_ClrBusy();
void MNLPlat_SetLock();
void MNLPlat_ClrLock();
int MNLPlat_AskYesNo(unsigned messageID);
void MNLPlat_DoMessage(unsigned messageID, const char* types, ...);
uint32_t MNLPlat_GetCurrentTime();
void MNLPlat_GetResourceString(unsigned messageID, char* buffer);
void MNLPlat_GetResourceString(unsigned messageID, char* buffer, size_t size);
void MNLPlat_Sleep(unsigned milliseconds);
int MNLPlat_StopRequest();

void RepairDirMsg(unsigned messageID, const char* types, ...);
void DoMessage(unsigned messageID, const char* types, ...);
void ScreenOnly(unsigned messageID, const char* types, ...);
void ScreenAndBuffer(unsigned messageID, const char* types, ...);
void ScreenAndFile(unsigned messageID, const char* types, ...);
void FileAndBuffer(unsigned messageID, const char* types, ...);
void File(unsigned messageID, const char* types, ...);
void Debug(const char* format, ...);
void GetResourceString(unsigned messageID, char* buffer);

void LockDSFiles();
void UnLockDSFiles();
void InitDot();
int PutDot();
void UpdateDotMsg(unsigned messageID);
int UpdateThrottle();
int UpdateThrottleMsg(unsigned messageID);
void DisplayTotalErrors();

int CreateErrorLogFile();
void CloseErrorLogFile();
void LogTime();
void EditFile();
void ViewLog();

// The store's status codes that the tree check does not answer itself:
// nothing shown, 0 (the walk goes on).
int TraceSMCallBack(uint32_t code, void* item, void* answer);

}  // namespace mendkit
