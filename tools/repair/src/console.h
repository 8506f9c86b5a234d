// The console hooks that the repair engines call. This tool has no console:
// what a hook shows goes to the client through the progress channel, the
// error log is a file in the server's data directory, and the hooks that
// only move a console's screen (its busy and lock marks, dots, throttle,
// editor) do nothing.
//
// Thread-safety: the error log's handle and position are guarded by a mutex
// of their own; the other hooks are the channel's (the calling worker's
// block).
#pragma once

#include <cstddef>
#include <cstdint>

namespace mendkit {

// The error log's file name in the data directory.
inline constexpr const char* kErrorLogName = "mnlerror.log";

// The engines take the busy mark and the database lock themselves (SetBusy,
// SetLock); a console only showed them.
void MNLPlat_SetBusy();
void MNLPlat_ClrBusy();
void MNLPlat_SetLock();
void MNLPlat_ClrLock();
// The yes/no question `messageID` to the client: 1 for yes, 0 for no, and 0
// without asking when the request asked for no questions.
int MNLPlat_AskYesNo(unsigned messageID);
// Message `messageID` formatted with the arguments `types` describes, to
// the client: kelPublish's result.
int MNLPlat_DoMessage(unsigned messageID, const char* types, ...);
// The directory's time in seconds.
uint32_t MNLPlat_GetCurrentTime();
// The text of message `messageID` in the client's language: into a
// 1024-byte buffer (kelGetString's result), or into `size` bytes, cut to
// fit.
int MNLPlat_GetResourceString(unsigned messageID, char* buffer);
int MNLPlat_GetResourceString(unsigned messageID, char* buffer, size_t size);
void MNLPlat_Sleep(unsigned milliseconds);
// 1: there is no stop key; a run stops through the abort flag (xcheckQuit).
int MNLPlat_StopRequest();

// As MNLPlat_DoMessage.
int RepairDirMsg(unsigned messageID, const char* types, ...);
int DoMessage(unsigned messageID, const char* types, ...);
int ScreenOnly(unsigned messageID, const char* types, ...);
int ScreenAndBuffer(unsigned messageID, const char* types, ...);
// To the client and, while it is open, to the error log.
int ScreenAndFile(unsigned messageID, const char* types, ...);
// To the error log alone (while it is open): 0, 1 when nothing was written
// (no log, no worker context), or the failing call's error.
int FileAndBuffer(unsigned messageID, const char* types, ...);
// As MNLPlat_GetResourceString (1024 bytes).
int GetResourceString(unsigned messageID, char* buffer);

// The database files are locked by the agent's state changes.
void LockDSFiles();
void UnLockDSFiles();
// Progress marks of a console screen.
void InitDot();
int PutDot();
void UpdateDotMsg(unsigned messageID);
int UpdateThrottle();
int UpdateThrottleMsg(unsigned messageID);
// The run's closing message reports the total itself.
void DisplayTotalErrors();

// The error log: whatever is at its path is unlinked (a link is removed, not
// followed), then the file is created new, readable by the owner alone.
// 0 (also when it is open already), or the data directory's or the file
// layer's error.
int CreateErrorLogFile();
void CloseErrorLogFile();
// A line with the directory's time, to the error log while it is open.
void LogTime();
// The log is read from the data directory: there is no editor to open.
void EditFile();

// The store's status codes that the tree check does not answer itself:
// nothing shown, 0 (the walk goes on).
int TraceSMCallBack(uint32_t code, void* item, void* answer);

}  // namespace mendkit
