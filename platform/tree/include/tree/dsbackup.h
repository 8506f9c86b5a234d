// The directory server's database backup interface: the calls through which
// the backup engine streams the local database out (backup), feeds it back
// in (restore), and manages the roll-forward logs.
//
// Backup: DDSBkrHBackup writes the database stream through the caller's write
// callback, in pieces, on the caller's thread; a non-zero callback result
// ends the backup with an error. Restore: DDSBkrHRestore pulls the stream
// through the caller's restore callback (open the set, read, close, open the
// next incremental set or roll-forward log, status and verification reports)
// into a restored set kept apart from the live one. Only a verified set that
// the caller activates (DDSBKR_R_ACTIVATE, or the advanced restore of a set
// kept from before) replaces the live database: the running directory is
// closed for the swap (its modules may refuse, and that refusal is the
// result) and opened again unless DDSBKR_R_LEAVE_CLOSED is set. A set that
// is not activated stays kept for a later activation. Every restore call that
// ends 0 leaves the directory open, or closed with DDSBKR_R_LEAVE_CLOSED,
// whatever closed it before: also one that asks for no restore of the
// directory (none of 0x2, 0x40, 0x80, 0x100, 0x200, 0x400), which does only that.
//
// Thread-safety: one backup or restore at a time per server; the flag and
// log calls may come from any thread. Results are 0 or a negative directory
// code.
#pragma once
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

// Write callback of a backup: one piece of the stream. context is the value
// given to DDSBkrHBackup.
typedef int (*DDSBkrWriteFunc)(uint64_t context, uint32_t length, const void* data);

// Call types of the restore callback.
enum {
  DDSBKR_RESTORE_READ = 1,          // fill data with up to parameter bytes
  DDSBKR_RESTORE_OPEN_INC = 2,      // open the incremental set with ID parameter
  DDSBKR_RESTORE_OPEN_RFL = 3,      // open the roll-forward log number parameter
  DDSBKR_RESTORE_OPEN_SET = 4,      // open the backup set at its stream
  DDSBKR_RESTORE_CLOSE = 5,         // close what is open
  DDSBKR_RESTORE_STATUS = 6,        // status of kind parameter (below)
  DDSBKR_RESTORE_VERIFY = 256       // per-replica verification report
};

// Status kinds of DDSBKR_RESTORE_STATUS.
enum {
  DDSBKR_STATUS_PROGRESS = 4,       // data points to a DDSBkrProgress
  DDSBKR_STATUS_ERROR = 6           // the restore met an error; *resultLength is the answer
};

// Codes the restore callback returns to the directory.
enum {
  DDSBKR_END_OF_DATA = -736,        // no more bytes in this stream
  DDSBKR_NO_MORE_FILES = -765       // no further incremental set or log
};

// Codes that end a restore at a break in its roll-forward log chain. A
// restore reads the logs of one chain, the one its set was taken from, in
// order: a log of another chain (one written after a swap of the live set,
// whose marks do not continue this chain's) ends it with
// DDSBKR_LOG_OTHER_CHAIN at that log; a log missing while a later one lies
// in the log directory ends it with DDSBKR_LOG_MISSING, which the restore
// callback answers for that log's number.
enum {
  DDSBKR_LOG_OTHER_CHAIN = -6040,
  DDSBKR_LOG_MISSING = -6041
};

// Record of every restore call but DDSBKR_RESTORE_VERIFY.
typedef struct BkrRestoreRequest {
  void* data;                       // read buffer, or the progress record
  uint64_t reserved1;
  uint64_t reserved2;
  uint64_t* resultLength;           // bytes read, or the answer of a status call
  uint64_t parameter;               // bytes wanted, incremental ID, log number or status kind
  void* context;                    // the value given to DDSBkrHRestore
} BkrRestoreRequest;

// Progress record of DDSBKR_STATUS_PROGRESS.
typedef struct DDSBkrProgress {
  uint64_t done;
  uint64_t total;
} DDSBkrProgress;

// Record of DDSBKR_RESTORE_VERIFY; context sits where BkrRestoreRequest has it.
// A time vector is a 32-bit count followed by that many 8-byte time stamps
// (32-bit seconds, 16-bit replica number, 16-bit event number).
typedef struct DDSBkrVerifyStatus {
  const uint16_t* replicaName;      // UTF-16, NUL-terminated
  const uint16_t* serverName;
  const uint32_t* localVector;
  const uint32_t* remoteVector;
  int32_t status;
  int32_t reserved;
  void* context;
} DDSBkrVerifyStatus;

typedef int (*DDSBkrRestoreFunc)(uint32_t type, void* request);

// Roll-forward log information of DDSBkrGetInfo(1, ...). The caller fills
// logDirectory and logDirectorySize before the call.
typedef struct DDSBkrRflInfo {
  uint64_t currentLog;
  uint64_t lastLogNotUsed;
  uint64_t minimumSize;
  uint64_t maximumSize;
  uint64_t logDirectory;            // address of a caller buffer
  uint64_t logDirectorySize;
  uint64_t incrementalId;           // identifier the next incremental backup carries
} DDSBkrRflInfo;

// Backup flags (the engine's translated job flags).
enum {
  DDSBKR_COLD = 0x1,
  DDSBKR_LEAVE_CLOSED_AFTER_COLD = 0x2,
  DDSBKR_DISABLE_AFTER_COLD = 0x4,
  DDSBKR_INCREMENTAL = 0x8,
  DDSBKR_DELETE_OLD_LOGS = 0x2400
};

// Restore flags (translated). Removing the lockout also sets 0x2000.
enum {
  DDSBKR_R_VERIFY_FAILED = 0x2,
  DDSBKR_R_LEAVE_CLOSED = 0x10,
  DDSBKR_R_VERIFY = 0x20,
  DDSBKR_R_OVERRIDE = 0x40,
  DDSBKR_R_RESTORE_DATABASE = 0x80,
  DDSBKR_R_ACTIVATE = 0x100,
  DDSBKR_R_REMOVE_RESTORED = 0x200,
  DDSBKR_R_REMOVE_LOCKOUT = 0x400,
  DDSBKR_R_KEEP_RFL = 0x800
};

// Flags of DDSBkrGetFlags / DDSBkrSetFlags (version 1). Switching the logs
// off also switches stream logging off. DDSBkrGetFlags reports
// DDSBKR_FLAG_RFL_STOPPED when logging went off by itself because a log
// could not be written (a full or read-only log directory), with the
// system's error number of that failure in the bits from
// DDSBKR_FLAG_STOP_ERRNO_SHIFT on (16 bits; 0 when none was given), until
// logging is switched on again.
enum {
  DDSBKR_FLAG_RFL_ON = 0x1,
  DDSBKR_FLAG_RFL_OFF = 0x2,
  DDSBKR_FLAG_STREAMS_ON = 0x4,
  DDSBKR_FLAG_STREAMS_OFF = 0x8,
  DDSBKR_FLAG_RFL_STOPPED = 0x10
};
#define DDSBKR_FLAG_STOP_ERRNO_SHIFT 32

// Backup modes of DDSBkrHBackup.
enum { DDSBKR_MODE_WITH_STREAMS = 2, DDSBKR_MODE_DATABASE = 3 };

int DDSBkrHBackup(uint32_t version, uint32_t mode, uint32_t flags, DDSBkrWriteFunc write,
                  uint64_t context, void* area16);
int DDSBkrHRestore(uint32_t version, uint32_t flags, DDSBkrRestoreFunc restore, void* context);
int DDSBkrGetInfo(uint32_t version, DDSBkrRflInfo* info);
int DDSBkrGetFlags(uint64_t* flags);
int DDSBkrSetFlags(uint64_t flags, uint32_t version);
int DDSBkrSetRflDir(const char* directory);
int DDSBkrSetRflFileLimits(uint32_t minimum, uint32_t maximum, uint32_t version);
int DDSBkrRflRollToNextFile(void);

#ifdef __cplusplus
}
#endif
