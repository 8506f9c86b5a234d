// The backup and restore jobs: parameter checks, the job log's frame, the
// call into the directory's backup or restore, and the summary.
#include <cstdio>
#include <cstring>
#include <memory>

#include "backup_file.h"
#include "engine_state.h"
#include "error_state.h"
#include "helpers.h"
#include "keystore.h"
#include "lang_handle.h"
#include "log_file.h"
#include "restore_file.h"
#include "tree/dsbackup.h"

namespace vault {
namespace {

// A restore with at least one of these flag bits set takes the full path in PerformRestore, with
// log messages 17 and 20 around the directory call. Without them the directory is called only to
// open what an earlier restore left closed.
constexpr uint32_t kDirectoryRestoreMask = 0x6c2;

// The low ten bits pass through unchanged, 0x400 also sets 0x2000, and 0x1000 moves to 0x800; an
// incoming 0x800 is dropped. For example, 0x1401 becomes 0x2c01.
uint32_t translateVLTflagsToHCBKR(uint32_t flags) {
  uint32_t out = flags & 0x3ff;
  if (flags & 0x400) out |= 0x400 | 0x2000;
  if (flags & 0x1000) out |= 0x800;
  return out;
}

int VLTwriteFunc(uint64_t context, uint32_t length, const void* data) {
  // The context is the address of the BackupFile that PerformBackup passed to DDSBkrHBackup as an
  // integer, so that object must outlive the directory call.
  if (context == 0) return VLT_ERR_PARAMETER;
  return reinterpret_cast<BackupFile*>(static_cast<uintptr_t>(context))->writeToFile(length, data);
}

int VLTrestoreFunc(uint32_t type, void* request) {
  if (!request) return VLT_ERR_PARAMETER;
  // A verify request has its own structure, so it must be told apart before the pointer is cast to
  // BkrRestoreRequest for the other types.
  if (type == DDSBKR_RESTORE_VERIFY) {
    auto* record = static_cast<DDSBkrVerifyStatus*>(request);
    if (!record->context) return VLT_ERR_PARAMETER;
    return static_cast<RestoreFile*>(record->context)->verifyStatus(record);
  }
  auto* r = static_cast<BkrRestoreRequest*>(request);
  if (!r->context) return VLT_ERR_PARAMETER;
  auto* file = static_cast<RestoreFile*>(r->context);
  switch (type) {
    case DDSBKR_RESTORE_READ: return r->data && r->resultLength ? file->read(r) : VLT_ERR_PARAMETER;
    case DDSBKR_RESTORE_OPEN_INC: return file->openIncFile(r);
    case DDSBKR_RESTORE_OPEN_RFL: return file->openRFLfile(r);
    case DDSBKR_RESTORE_OPEN_SET: return file->openBackupSet();
    case DDSBKR_RESTORE_CLOSE: return file->close();
    case DDSBKR_RESTORE_STATUS: return r->resultLength ? file->status(r) : VLT_ERR_PARAMETER;
    // A request type not listed here is answered with 0, the same as success.
    default: return 0;
  }
}

// Copies the key-store password into the job's buffer; false when it does
// not fit (longer passwords are refused rather than cut).
bool KeepPassword(const char* password) {
  // The scan stops at 512 bytes, so at most 511 characters are accepted and the zeroed buffer
  // always keeps a terminator.
  size_t length = strnlen(password, 512);
  if (length >= 512) return false;
  g_keystorePassword = static_cast<char*>(Pmx_malloc(512, g_memTag));
  if (g_keystorePassword) {
    std::memset(g_keystorePassword, 0, 512);
    std::memcpy(g_keystorePassword, password, length);
  }
  return true;
}

// Called by EndJob and again by JobMutexRelease; the pointer set to null makes the second call do
// nothing.
void DropPassword() {
  if (!g_keystorePassword) return;
  Wipe(g_keystorePassword, 512);
  Pmx_free(g_keystorePassword);
  g_keystorePassword = nullptr;
}

// What every job that got the job mutex does at its end. Counted errors
// never end in success.
int EndJob(int result, int64_t start, int* elapsedSeconds, LogFile* log, ErrorState* err,
           int successMessage, int fallbackError) {
  DropPassword();
  int64_t end = NowSeconds();
  if (elapsedSeconds) *elapsedSeconds = static_cast<int>(end - start);
  int h, m, s;
  VLTcalcTimeDelta(start, end, &h, &m, &s);
  log->writeToLogAndCB(3, h, m, s);
  uint32_t warnings = err->getWarningCount();
  if (warnings == 1) log->writeToLogAndCB(38, 1);
  else if (warnings > 1) log->writeToLogAndCB(26, static_cast<int>(warnings));
  uint32_t errors = err->getErrorCount();
  if (errors == 0) log->writeToLogAndCB(successMessage);
  else if (errors == 1) log->writeToLogAndCB(39, 1);
  else log->writeToLogAndCB(27, static_cast<int>(errors));
  if (result == 0 && errors > 0) {
    // The code held by getErr() wins, then the first error that was counted, and the job's
    // fallback code only when both are 0.
    result = err->getErr() ? err->getErr()
             : err->firstCountedError() ? err->firstCountedError()
                                        : fallbackError;
  }
  log->closeLog();
  return result;
}

// Releases the job mutex (and drops the password) however the job ends.
struct JobMutexRelease {
  // Runs on a return and on an exception alike. The password goes first because it is a global of
  // the running job, and once the job is released another one may set its own.
  ~JobMutexRelease() {
    DropPassword();
    ReleaseJob();
  }
};

}  // namespace

// One job's helpers, created in order and destroyed in reverse.
struct Job {
  // Declared before log and err because both are given its address, and so it is also destroyed
  // after them.
  LangHandle language;
  LogFile log{&language};
  ErrorState err{&language};
  explicit Job(const char* languageArg) {
    // The argument is one buffer with the language at its start and the country and code page at
    // fixed offsets, so it must reach past VLT_LANGUAGE_CODEPAGE.
    if (languageArg)
      language.setLanguage(languageArg, languageArg + VLT_LANGUAGE_COUNTRY,
                           languageArg + VLT_LANGUAGE_CODEPAGE);
  }
};

int PerformBackup(uint32_t apiVersion, uint32_t flags, uint64_t maxFileSizeMB,
                  int* elapsedSeconds, const char* backupFile, const char* logFile,
                  const char* includeFile, const char* keystorePassword,
                  VLTStatusCallback callback, const char* language, void* userData) {
  // The busy check comes first: a refused call must not touch the running
  // job's callback or cancel flag.
  if (!TryTakeJob()) return VLT_ERR_BUSY;
  // Created only after the job was taken, so the busy return above cannot release a job that
  // belongs to another call.
  JobMutexRelease releaseOnEveryPath;
  VLTcanceling = 0;
  // A job that ended by an exception skipped the reset at its end, so the callback is cleared here
  // too. It stays unset until the parameters have passed.
  SetJobCallback(nullptr, nullptr);
  int64_t start = NowSeconds();
  int result = 0;
  {
    // The inner block destroys the job's log and error state before releaseOnEveryPath lets the
    // next job in.
    Job job(language);
    std::unique_ptr<BackupFile> set;
    if (apiVersion > 2) result = VLT_ERR_API_VERSION;
    else if (!backupFile || !logFile) result = VLT_ERR_PARAMETER;
    else if ((flags & VLT_BACKUP_KEYSTORE) &&
             (!keystorePassword || !KeepPassword(keystorePassword)))
      result = VLT_ERR_PARAMETER;
    if (result == 0) {
      SetJobCallback(callback, userData);
      job.err.setLogFile(&job.log);
      if (job.log.openLog(logFile) != 0) {
        result = job.err.setErr(VLT_ERR_LOG_OPEN, kError, "LogFile::openLog()");
      } else {
        job.log.writeToLog("|==================Vaultine Log: Backup================|\n");
        job.log.writeToLogAndCB((flags & VLT_BACKUP_INCREMENTAL) ? 41 : 40);
        job.log.writeToLogAndCB(21, logFile);
        set = std::make_unique<BackupFile>(backupFile, &job.log, &job.err, &job.language);
        // A constructor has no return value, so a failure to set up the set is read from the
        // shared error state.
        if (job.err.getErr() != 0) result = job.err.getErr();
      }
    }
    if (result == 0) {
      // The set ID is the job's start time in seconds; both header fields are filled in before
      // startBackup runs.
      set->header()->setID(static_cast<uint64_t>(start));
      set->header()->setVersion(2);
      result = set->startBackup(flags, maxFileSizeMB, includeFile);
    }
    if (result == 0) {
      job.log.writeToLogAndCB(1);
      uint8_t area[16] = {0};
      uint32_t mode = (flags & VLT_BACKUP_STREAM_FILES) ? DDSBKR_MODE_WITH_STREAMS
                                                        : DDSBKR_MODE_DATABASE;
      int rc = DDSBkrHBackup(1, mode, translateVLTflagsToHCBKR(flags), VLTwriteFunc,
                             static_cast<uint64_t>(reinterpret_cast<uintptr_t>(set.get())), area);
      if (rc != 0) result = job.err.setErr(rc, kError, "VLTperformBackup");
      job.log.writeToLogAndCB(2);
      // The set is ended after a failed backup as well and is told the outcome. This comes before
      // EndJob, so errors counted here still reach the summary and the result.
      set->endBackup(rc);
    }
    result = EndJob(result, start, elapsedSeconds, &job.log, &job.err, 4, VLT_ERR_INCOMPLETE);
    // The set was given pointers to the job's log, error state and language, so it goes while they
    // and the callback are still in place.
    set.reset();
    SetJobCallback(nullptr, nullptr);
  }
  return result;
}

int PerformRestore(uint32_t apiVersion, uint32_t flags, int* elapsedSeconds,
                   const char* backupFile, const char* logFile, const char* rflDirectory,
                   const char* tempDirectory, const char* keystorePassword,
                   VLTStatusCallback callback, const char* language, void* userData,
                   char* incrementalFileList) {
  // The busy check comes first: a refused call must not touch the running
  // job's callback or cancel flag.
  if (!TryTakeJob()) return VLT_ERR_BUSY;
  JobMutexRelease releaseOnEveryPath;
  VLTcanceling = 0;
  SetJobCallback(nullptr, nullptr);
  int64_t start = NowSeconds();
  int result = 0;
  {
    Job job(language);
    std::unique_ptr<RestoreFile> reader;
    // Only these parts are read from a set. A restore that asks for none of them may pass no
    // backupFile and gets a reader built without one.
    const uint32_t needsSet = VLT_RESTORE_USER_FILES | VLT_RESTORE_DATABASE | VLT_RESTORE_SECURITY_FILES;
    if (apiVersion > 2) result = VLT_ERR_API_VERSION;
    else if ((!backupFile && (flags & needsSet)) || !logFile) result = VLT_ERR_PARAMETER;
    else if ((flags & VLT_RESTORE_KEYSTORE) &&
             (!keystorePassword || !KeepPassword(keystorePassword)))
      result = VLT_ERR_PARAMETER;
    if (result == 0) {
      // Added before flags is used for startRestore and the directory call, so both see
      // verification switched on.
      if (flags & VLT_RESTORE_VERIFY_FAILED) flags |= VLT_RESTORE_VERIFY;
      SetJobCallback(callback, userData);
      // Taken again so that the elapsed time leaves out the parameter checks; the earlier value
      // serves jobs that fail them.
      start = NowSeconds();
      job.err.setLogFile(&job.log);
      if (job.log.openLog(logFile) != 0) {
        result = job.err.setErr(VLT_ERR_LOG_OPEN, kError, "LogFile::openLog()");
      } else {
        job.log.writeToLog("|==================Vaultine Log: Restore================|\n");
        job.log.writeToLogAndCB(21, logFile);
        reader = backupFile
                     ? std::make_unique<RestoreFile>(backupFile, &job.log, &job.err, &job.language)
                     : std::make_unique<RestoreFile>(&job.log, &job.err, &job.language);
        if (job.err.getErr() != 0) result = job.err.getErr();
      }
    }
    if (result == 0) {
      // Callers of API version 1 have no such list, so their last argument is ignored.
      if (apiVersion > 1) reader->setIncFileList(incrementalFileList);
      result = reader->setRflDirName(rflDirectory);
    }
    if (result == 0) result = reader->startRestore(flags, tempDirectory);
    const bool restores = flags & kDirectoryRestoreMask;
    if (result == 0 && !restores && !(flags & VLT_RESTORE_LEAVE_CLOSED)) {
      // "Open when finished" holds on every path: the directory opens one
      // that an earlier restore left closed, also when nothing of it is
      // restored now.
      int rc = DDSBkrHRestore(1, translateVLTflagsToHCBKR(flags), VLTrestoreFunc, reader.get());
      if (rc != 0) result = job.err.setErr(rc, kError, "VLTperformRestore");
    }
    if (result == 0 && restores) {
      job.log.writeToLogAndCB(17);
      // The reader travels as the context and comes back in each request to VLTrestoreFunc, which
      // forwards it to the matching RestoreFile method.
      int rc = DDSBkrHRestore(1, translateVLTflagsToHCBKR(flags), VLTrestoreFunc, reader.get());
      // A refused incremental ends the chain with its code, counted when the
      // file was refused.
      if (rc != 0 && rc == reader->refusedIncremental()) result = rc;
      else if (rc != 0) result = job.err.setErr(rc, kError, "VLTperformRestore");
      // Only a set that took the live set's place turns the logs off: one
      // read now and activated, or a kept one activated or overridden. A
      // refused or kept set leaves them as they were.
      const uint32_t swaps = (flags & VLT_RESTORE_DATABASE)
                                 ? VLT_RESTORE_ACTIVATE
                                 : VLT_RESTORE_ACTIVATE | VLT_RESTORE_VERIFY_FAILED |
                                       VLT_RESTORE_OVERRIDE;
      // With VLT_RESTORE_DATABASE set, VLT_RESTORE_OVERRIDE alone does not bring message 72;
      // without it, the same flag does.
      if (rc == 0 && (flags & swaps) && !(flags & VLT_RESTORE_KEEP_LOGS))
        job.log.writeToLogAndCB(72);
      job.log.writeToLogAndCB(20);
    }
    result = EndJob(result, start, elapsedSeconds, &job.log, &job.err, 5, VLT_ERR_CORRUPT_HEADER);
    reader.reset();
    SetJobCallback(nullptr, nullptr);
  }
  return result;
}

}  // namespace vault

extern "C" {

int VLTperformBackup(uint32_t apiVersion, uint32_t flags, uint64_t maxFileSizeMB,
                     int* elapsedSeconds, const char* backupFile, const char* logFile,
                     const char* includeFile, const char* keystorePassword,
                     VLTStatusCallback callback, const char* language, void* userData) {
  try {
    return vault::PerformBackup(apiVersion, flags, maxFileSizeMB, elapsedSeconds, backupFile,
                                logFile, includeFile, keystorePassword, callback, language,
                                userData);
  } catch (...) {
    // No exception may cross the C interface. By the time it is caught here, unwinding has already
    // wiped the password and released the job.
    return VLT_ERR_NO_MEMORY;
  }
}

int VLTperformRestore(uint32_t apiVersion, uint32_t flags, int* elapsedSeconds,
                      const char* backupFile, const char* logFile, const char* rflDirectory,
                      const char* tempDirectory, const char* keystorePassword,
                      VLTStatusCallback callback, const char* language, void* userData,
                      char* incrementalFileList) {
  try {
    return vault::PerformRestore(apiVersion, flags, elapsedSeconds, backupFile, logFile,
                                 rflDirectory, tempDirectory, keystorePassword, callback,
                                 language, userData, incrementalFileList);
  } catch (...) {
    return VLT_ERR_NO_MEMORY;
  }
}

}  // extern "C"
