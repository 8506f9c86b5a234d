// libvaultcore: the backup and restore engine of the directory database.
//
// Callers load the engine by name and drive it through the VLT entry points
// below. A backup writes a backup set: a first file and numbered continuation
// files, each an XML header followed by the database stream the directory
// hands over; the first file's header also embeds the asked-for files
// (security files, user files, the key-store blob) in base64. A restore reads
// a set back, restores its embedded files as asked, and feeds the database
// stream, incremental sets and roll-forward logs to the directory.
//
// Thread-safety: one backup, restore or configuration call runs at a time
// (a second gets VLT_ERR_BUSY at once). Every job runs on its caller's
// thread; the status callback is called on that thread. VLTCancel,
// VLTCancelJob and VLTExit may be called from any thread while a job runs.
#pragma once
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

// Status callback: type is a VLTStatusCode, data as listed there, userData
// the caller's pointer handed back unchanged. Its result is ignored.
typedef int (*VLTStatusCallback)(uint32_t type, void* data, void* userData);

typedef enum VLTStatusCode {
  VLT_STATUS_BACKUP_PROGRESS = 1,   // data: uint64_t bytes written to the set so far
  VLT_STATUS_RESTORE_PROGRESS = 2,  // data: the directory's progress record (two uint64_t first)
  VLT_STATUS_QUESTION = 3,          // data: VLTQuestion
  VLT_STATUS_LOG_LINE = 4,          // data: VLTLogLine
  VLT_STATUS_DEBUG_TEXT = 5         // data: NUL-terminated text (not sent by this engine)
} VLTStatusCode;

// A question; the callback fills answer (NUL-terminated) before it returns.
typedef struct VLTQuestion {
  uint32_t textLength;
  const char* text;
  uint32_t answerSize;              // always 1024
  char* answer;                     // emptied by the engine before asking
  uint32_t kind;                    // VLT_QUESTION_YES_NO or VLT_QUESTION_TEXT
} VLTQuestion;

enum {
  VLT_QUESTION_YES_NO = 1,          // "Yes" (first three characters) or anything else for no
  VLT_QUESTION_TEXT = 2             // a file name; empty: no more names
};

typedef struct VLTLogLine {
  uint32_t length;
  const char* text;                 // the line without its line end
} VLTLogLine;

// VLTLanguage: a char array with three NUL-terminated fields: 2-letter
// language at offset 0, 2-letter country at offset 3, code page name (up to
// 49 characters) at offset 6. A null pointer means the server's own.
enum { VLT_LANGUAGE_COUNTRY = 3, VLT_LANGUAGE_CODEPAGE = 6, VLT_LANGUAGE_SIZE = 56 };

typedef enum VLTBackupFlag {
  VLT_BACKUP_COLD = 0x1,
  VLT_BACKUP_COLD_LEAVE_CLOSED = 0x2,
  VLT_BACKUP_COLD_DISABLE = 0x4,
  VLT_BACKUP_INCREMENTAL = 0x8,
  VLT_BACKUP_SECURITY_FILES = 0x10,
  VLT_BACKUP_USER_FILES = 0x20,
  VLT_BACKUP_STREAM_FILES = 0x40,
  VLT_BACKUP_OVERWRITE = 0x80,
  VLT_BACKUP_NO_PROGRESS = 0x100,
  VLT_BACKUP_KEYSTORE = 0x200,
  VLT_BACKUP_DELETE_OLD_LOGS = 0x400
} VLTBackupFlag;

typedef enum VLTRestoreFlag {
  VLT_RESTORE_USER_FILES = 0x1,
  VLT_RESTORE_VERIFY_FAILED = 0x2,
  VLT_RESTORE_LEAVE_CLOSED = 0x10,
  VLT_RESTORE_VERIFY = 0x20,
  VLT_RESTORE_OVERRIDE = 0x40,
  VLT_RESTORE_DATABASE = 0x80,
  VLT_RESTORE_ACTIVATE = 0x100,
  VLT_RESTORE_REMOVE_RESTORED = 0x200,
  VLT_RESTORE_REMOVE_LOCKOUT = 0x400,
  VLT_RESTORE_SECURITY_FILES = 0x800,
  VLT_RESTORE_KEEP_LOGS = 0x1000,
  VLT_RESTORE_KEYSTORE = 0x2000,
  // A remote client's restore: user files are restored only inside the
  // backup directory ("q7r.backup.dir"), security files only below
  // BkrVeskDir; a set's name elsewhere is counted as an error and passed over.
  VLT_RESTORE_CONFINED = 0x4000
} VLTRestoreFlag;

typedef enum VLTConfigFlag {
  VLT_CONFIG_SWITCH_RFL = 0x1,
  VLT_CONFIG_SWITCH_STREAMS = 0x2,
  VLT_CONFIG_RFL_DIRECTORY = 0x4,
  VLT_CONFIG_RFL_SIZES = 0x8,
  VLT_CONFIG_ROLL_RFL = 0x10,
  VLT_CONFIG_RFL_ON = 0x40,
  VLT_CONFIG_STREAMS_ON = 0x80,
  // Reported by VLTgetConfig: logging went off by itself because a log could
  // not be written; the system's error number of that failure is in the bits
  // from VLT_CONFIG_STOP_ERRNO_SHIFT on (15 bits, 0 when none was given).
  VLT_CONFIG_RFL_STOPPED = 0x100
} VLTConfigFlag;
#define VLT_CONFIG_STOP_ERRNO_SHIFT 16

// Engine codes; directory codes pass through unchanged.
enum {
  VLT_ERR_LOG_WRITE = -1,
  VLT_ERR_LOG_OPEN = -2,
  VLT_ERR_NO_MEMORY = -3,
  VLT_ERR_PARAMETER = -4,
  VLT_ERR_SET_OPEN = -5,
  VLT_ERR_SET_WRITE = -6,
  VLT_ERR_INCOMPLETE = -7,
  VLT_ERR_VESK_DIRECTORY = -8,
  VLT_ERR_INCLUDE_FILE = -9,
  VLT_ERR_API_VERSION = -10,
  VLT_ERR_BUSY = -13,
  VLT_ERR_RESTORE_OPEN = -14,
  VLT_ERR_CORRUPT_HEADER = -15,
  VLT_ERR_NO_ATTRIBUTE = -16,
  VLT_ERR_BUFFER = -17,
  VLT_ERR_NOT_FOUND = -18,
  VLT_ERR_WRONG_FILE = -19,
  VLT_ERR_UNLOADING = -20,
  VLT_ERR_CANCELED = -21,
  VLT_ERR_WRONG_INCREMENTAL = -22,
  VLT_ERR_SET_EXISTS = -23,
  VLT_ERR_NO_LOGS = -24,
  VLT_ERR_BAD_DIRECTORY = -25,
  VLT_ERR_VESK_CONFIG = -26,
  VLT_ERR_RECURSION = -27,
  VLT_ERR_SHORT_WRITE = -28,
  VLT_ERR_NO_PASSWORD = -29,
  VLT_ERR_VESK_SIZE = -30,
  VLT_ERR_VESK_BACKUP = -31,
  VLT_ERR_VESK_CHECK = -32,
  VLT_ERR_VESK_RESTORE = -33,
  VLT_ERR_VERIFY = -755
};

// Directory of the server's security files, with its trailing separator.
// Filled from outside the engine; the engine only reads it.
extern char BkrVeskDir[256];

// engineModule: the libpmx handle under which the caller loaded the engine
// (may be null). Counts every call; 0 or the libpmx start-up code.
int VLTInit(void* engineModule);
void VLTExit(void);
void VLTCancel(void);
// Stops the running backup or restore only when it was started with
// `callback`, so that a loader cancels its own jobs and not another's (a
// console job beside a plug-in's): 1 when such a job runs and is told to
// stop, 0 when none runs (nothing changes then).
int VLTCancelJob(VLTStatusCallback callback);

int VLTperformBackup(uint32_t apiVersion, uint32_t flags, uint64_t maxFileSizeMB,
                     int* elapsedSeconds, const char* backupFile, const char* logFile,
                     const char* includeFile, const char* keystorePassword,
                     VLTStatusCallback callback, const char* language, void* userData);

// incrementalFileList: ','-separated names, read when apiVersion > 1; the
// engine writes NULs into it as it takes names off.
int VLTperformRestore(uint32_t apiVersion, uint32_t flags, int* elapsedSeconds,
                      const char* backupFile, const char* logFile, const char* rflDirectory,
                      const char* tempDirectory, const char* keystorePassword,
                      VLTStatusCallback callback, const char* language, void* userData,
                      char* incrementalFileList);

int VLTsetConfig(uint32_t flags, const char* rflDirectory, uint32_t minimumRflSize,
                 uint32_t maximumRflSize);
int VLTgetConfig(int* flags, char* rflDirectory, uint32_t directorySize,
                 uint32_t* minimumRflSize, uint32_t* maximumRflSize, uint32_t* lastRflNotUsed,
                 uint32_t* currentRfl);

// length: in, the buffer size; out, the text length. Always 0.
int VLTgetErrorMessage(char* buffer, uint32_t* length, int code, const char* language);

#ifdef __cplusplus
}
#endif
