#include "backup_file.h"

#include <cstdio>
#include <cstring>

#include "engine_state.h"
#include "error_state.h"
#include "helpers.h"
#include "lang_handle.h"
#include "log_file.h"

namespace vault {
namespace {

constexpr unsigned kCreate = PMX_FILE_CREATE | PMX_FILE_TRUNCATE | PMX_FILE_WRITE;

}  // namespace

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

BackupFile::~BackupFile() { closeFile(); }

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

  if (!(flags & VLT_BACKUP_OVERWRITE)) {
    Pmx_FileHandle_t* existing = nullptr;
    if (Pmx_FileOpen(currentName_.c_str(), PMX_FILE_READ, 0, 0, &existing) == 0) {
      Pmx_FileClose(&existing);
      char question[1024];
      uint32_t length = 0;
      language_->formatMessage(question, sizeof question, &length, 36, currentName_.c_str());
      char answer[1024];
      askQuestion(VLT_QUESTION_YES_NO, question, length, answer, sizeof answer);
      if (std::strncmp(answer, "Yes", 3) != 0)
        return err_->setErr(VLT_ERR_SET_EXISTS, kError, "BackupFile::startBackup");
    }
  }
  rc = Pmx_FileOpen(currentName_.c_str(), kCreate, 0, 0, &file_);
  if (rc != 0) {
    file_ = nullptr;
    err_->setErr(VLT_ERR_SET_OPEN, kError, "BackupFile::startBackup");
    return rc;
  }
  rc = header_->writeHeader(headerFlags, file_, &currentSize_);
  if (rc != 0) {
    err_->setErr(rc, kError, "BackupFile::startBackup");
    return VLT_ERR_SET_WRITE;
  }
  return 0;
}

int BackupFile::writeToFile(uint32_t length, const void* data) {
  if (!file_) return VLT_ERR_SET_WRITE;
  if (currentSize_ + length > sizeLimit_) {
    int rc = startNewFile();
    if (rc != 0) return rc;
  }
  int rc = fileWrite(file_, &currentSize_, data, length);
  if (rc != 0) {
    err_->setErr(rc, kError, "BackupFile::writeToFile");
    return VLT_ERR_SET_WRITE;
  }
  total_ += length;
  if (progressCounter_ < 5 && ++progressCounter_ == 5) {
    progressCounter_ = 0;
    uint64_t total = total_;
    VLTStatus(VLT_STATUS_BACKUP_PROGRESS, &total);
  }
  int result = 0;
  if (Unloading()) result = err_->setErr(VLT_ERR_UNLOADING, kError, "BackupFile::writeToFile");
  if (Canceling()) result = err_->setErr(VLT_ERR_CANCELED, kError, "BackupFile::writeToFile");
  return result;
}

int BackupFile::startNewFile() {
  if (commitAndClose("BackupFile::startNewFile") != 0) return VLT_ERR_SET_WRITE;
  char name[300];
  std::snprintf(name, sizeof name, "%s.%05x", setName_.c_str(), nextFileNumber_);
  ++nextFileNumber_;
  currentName_ = name;
  currentSize_ = 0;
  if (Pmx_FileOpen(currentName_.c_str(), kCreate, 0, 0, &file_) != 0) {
    file_ = nullptr;
    return VLT_ERR_SET_OPEN;
  }
  log_->writeToLogAndCB(8, currentName_.c_str());
  int rc = header_->setBackFile(currentName_.c_str());
  if (rc != 0) return rc;
  return header_->writeHeader(0, file_, &currentSize_);
}

int BackupFile::endBackup() {
  // A failed commit is recorded, so the job does not end in success.
  commitAndClose("BackupFile::endBackup");
  uint64_t total = total_;
  VLTStatus(VLT_STATUS_BACKUP_PROGRESS, &total);
  if (nextFileNumber_ < 2) return 0;
  int rc = Pmx_FileOpen(setName_.c_str(), PMX_FILE_WRITE, 0, 0, &file_);
  if (rc != 0) {
    file_ = nullptr;
    err_->setErr(rc, kError, "BackupFile::endBackup");
    return err_->getErr();
  }
  rc = header_->setNumberOfFiles(file_, nextFileNumber_);
  if (rc == 0 && (rc = Pmx_FileCommit(file_)) != 0)
    err_->setErr(rc, kError, "BackupFile::endBackup");
  return rc;
}

}  // namespace vault
