#include "backup_file.h"

#include <cstring>

#include "engine_state.h"
#include "error_state.h"
#include "helpers.h"
#include "lang_handle.h"
#include "log_file.h"
#include "set_files.h"

namespace vault {

BackupFile::BackupFile(const char* setName, LogFile* log, ErrorState* err, LangHandle* language)
    : err_(err), log_(log), language_(language) {
  if (!setName || !log || std::strlen(setName) >= 256) {
    err_->setErr(VLT_ERR_PARAMETER, kError, "BackupFile::BackupFile");
    return;
  }
  header_ = std::make_unique<BackupHeader>(log, err);
  setName_ = currentName_ = setName;
  time_t now = static_cast<time_t>(NowSeconds());
  char text[256];
  VLTgetTimeString(text, sizeof text, now);
  log_->writeToLogAndCB(6, text);
  header_->setStartTime(now);
  log_->writeToLogAndCB(7, currentName_.c_str());
}

BackupFile::~BackupFile() {
  closeFile();
  // A job that ended before its set was whole leaves nothing of it behind.
  if (asideWritten_ && !ended_) DropAsideFiles(setName_);
}

void BackupFile::closeFile() {
  if (file_) Pmx_FileClose(&file_);
  file_ = nullptr;
}

// A finished file of the set goes to disk before it is closed, so the log's
// closing lines never speak of a set that a crash could still take back.
int BackupFile::commitAndClose(const char* place) {
  int rc = file_ ? Pmx_FileCommit(file_) : 0;
  closeFile();
  if (rc != 0) err_->setErr(rc, kError, place);
  return rc;
}

// Opens the current file's aside name afresh: a left-over one (or whatever
// was planted there) goes first, and no link is followed.
int BackupFile::createFile() {
  // A name that no directory entry can have would fail only when the set is
  // put in place, past its point of no return: refused here.
  size_t slash = currentName_.find_last_of('/');
  if (currentName_.size() - (slash == std::string::npos ? 0 : slash + 1) > 255)
    return PMX_ERR_BAD_PARAM;
  const std::string aside = AsideName(currentName_);
  asideWritten_ = true;
  int rc = Pmx_FileDelete(aside.c_str());
  if (rc == 0 || rc == PMX_ERR_NOT_FOUND)
    rc = Pmx_FileOpen(aside.c_str(), PMX_FILE_CREATE_NEW | PMX_FILE_WRITE, 0, 0, &file_);
  if (rc != 0) file_ = nullptr;
  return rc;
}

void BackupFile::setMaxFileSize(uint64_t maxFileSizeMB) {
  sizeLimit_ = maxFileSizeMB == 0 ? 0x7fff0000 : maxFileSizeMB * 1000000;
}

int BackupFile::startBackup(uint32_t flags, uint64_t maxFileSizeMB, const char* includeFile) {
  int headerFlags = kHdrFirstFile;
  if (flags & VLT_BACKUP_SECURITY_FILES) headerFlags |= kHdrSecurityFiles;
  if ((flags & VLT_BACKUP_USER_FILES) && includeFile) headerFlags |= kHdrIncludeFiles;
  if (flags & VLT_BACKUP_INCREMENTAL) headerFlags |= kHdrIncremental;
  if (flags & VLT_BACKUP_KEYSTORE) headerFlags |= kHdrKeystore;
  if (flags & VLT_BACKUP_NO_PROGRESS) progressCounter_ = 5;

  header_->setCompressionTag("none");
  header_->setBackupType((flags & VLT_BACKUP_INCREMENTAL) ? "incremental" : "full");
  if (header_->setIncludeFile(includeFile) != 0) header_->setIncludeFile(nullptr);
  setMaxFileSize(maxFileSizeMB);

  int rc = header_->initializeHeader();
  if (rc != 0) return rc;
  rc = header_->setBackFile(setName_.c_str());
  if (rc != 0) return rc;

  // A name that another set's run would take for its own file is refused
  // before anything is settled or written under it.
  if (IsReservedSetName(setName_))
    return err_->setErr(VLT_ERR_PARAMETER, kError, "BackupFile::startBackup");
  ArmBackupCrashPoint();
  // What an earlier run of this set left is finished or removed first, so
  // the question below is about the set that is really there.
  rc = SettleSet(setName_);
  // Only regular files are ever replaced: a device node, directory, FIFO or
  // link under the set's names is refused before the question is asked.
  if (rc == 0) rc = CheckSetNames(setName_, 0);
  if (rc == VLT_ERR_WRONG_FILE) return err_->setErr(rc, kError, "BackupFile::startBackup");
  if (rc != 0) {
    err_->setErr(VLT_ERR_SET_OPEN, kError, "BackupFile::startBackup");
    return rc;
  }
  if (!(flags & VLT_BACKUP_OVERWRITE)) {
    Pmx_FileHandle_t* existing = nullptr;
    if (Pmx_FileOpen(currentName_.c_str(), PMX_FILE_READ, 0, 0, &existing) == 0) {
      Pmx_FileClose(&existing);
      char question[1024];
      uint32_t length = 0;
      language_->formatMessage(question, sizeof question, &length, 36, currentName_.c_str());
      char answer[1024];
      askQuestion(VLT_QUESTION_YES_NO, question, length, answer, sizeof answer);
      if (std::strncmp(answer, "Yes", 3) != 0) {
        // A cancel that ended the question ends the job as cancelled.
        if (int stop = err_->recordStop("BackupFile::startBackup")) return stop;
        return err_->setErr(VLT_ERR_SET_EXISTS, kError, "BackupFile::startBackup");
      }
    }
  }
  rc = createFile();
  if (rc != 0) {
    err_->setErr(VLT_ERR_SET_OPEN, kError, "BackupFile::startBackup");
    return rc;
  }
  rc = header_->writeHeader(headerFlags, file_, &currentSize_);
  if (rc == VLT_ERR_CANCELED || rc == VLT_ERR_UNLOADING) return rc;  // recorded where seen
  if (rc != 0) {
    err_->setErr(rc, kError, "BackupFile::startBackup");
    return VLT_ERR_SET_WRITE;
  }
  return 0;
}

int BackupFile::writeToFile(uint32_t length, const void* data) {
  if (!file_) {
    broken_ = true;
    return VLT_ERR_SET_WRITE;
  }
  if (currentSize_ + length > sizeLimit_) {
    int rc = startNewFile();
    if (rc != 0) {
      broken_ = true;
      return rc;
    }
  }
  int rc = fileWrite(file_, &currentSize_, data, length);
  if (rc != 0) {
    broken_ = true;
    err_->setErr(rc, kError, "BackupFile::writeToFile");
    return VLT_ERR_SET_WRITE;
  }
  total_ += length;
  if (progressCounter_ < 5 && ++progressCounter_ == 5) {
    progressCounter_ = 0;
    uint64_t total = total_;
    VLTStatus(VLT_STATUS_BACKUP_PROGRESS, &total);
  }
  int result = err_->recordStop("BackupFile::writeToFile");
  if (result != 0) broken_ = true;
  return result;
}

int BackupFile::startNewFile() {
  if (commitAndClose("BackupFile::startNewFile") != 0) return VLT_ERR_SET_WRITE;
  currentName_ = SetFileName(setName_, nextFileNumber_);
  ++nextFileNumber_;
  currentSize_ = 0;
  if (createFile() != 0) return VLT_ERR_SET_OPEN;
  log_->writeToLogAndCB(8, currentName_.c_str());
  int rc = header_->setBackFile(currentName_.c_str());
  if (rc != 0) return rc;
  return header_->writeHeader(0, file_, &currentSize_);
}

int BackupFile::endBackup(int backupResult) {
  bool whole = backupResult == 0 && !broken_;
  // A failed commit is recorded, so the job does not end in success.
  int rc = whole ? commitAndClose("BackupFile::endBackup") : 0;
  closeFile();
  uint64_t total = total_;
  VLTStatus(VLT_STATUS_BACKUP_PROGRESS, &total);
  ended_ = true;
  whole = whole && rc == 0;
  if (whole && nextFileNumber_ >= 2) {
    // Each step records its own failure.
    rc = Pmx_FileOpen(AsideName(setName_).c_str(), PMX_FILE_WRITE, 0, 0, &file_);
    if (rc != 0) {
      file_ = nullptr;
      err_->setErr(rc, kError, "BackupFile::endBackup");
    }
    if (rc == 0) rc = header_->setNumberOfFiles(file_, nextFileNumber_);
    if (rc == 0) rc = commitAndClose("BackupFile::endBackup");
    closeFile();
    whole = rc == 0;
  }
  // A cancel that comes before the set is put in place still keeps the
  // set it would replace.
  if (whole && (rc = err_->recordStop("BackupFile::endBackup")) != 0) whole = false;
  if (!whole) {
    DropAsideFiles(setName_);
    return rc;
  }
  ReachBackupCrashPoint("backup set whole");
  rc = PutSetInPlace(setName_, nextFileNumber_);
  if (rc != 0) err_->setErr(rc, kError, "BackupFile::endBackup");
  return rc;
}

}  // namespace vault
