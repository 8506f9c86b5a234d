#include "restore_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "engine_state.h"
#include "error_state.h"
#include "helpers.h"
#include "lang_handle.h"
#include "log_file.h"
#include "osa.h"
#include "set_files.h"

namespace vault {
namespace {

// The header flags of the embedded files a job restores.
// Failed names in a row after which a restore stops asking for the next
// incremental set.
constexpr int kIncrementalAttempts = 3;

int EmbeddedFileFlags(uint32_t flags) {
  int out = 0;
  if (flags & VLT_RESTORE_USER_FILES) out |= kReadUserFiles;
  if (flags & VLT_RESTORE_SECURITY_FILES) out |= kReadSecurityFiles;
  if (flags & VLT_RESTORE_CONFINED) out |= kReadConfined;
  return out;
}

}  // namespace

RestoreFile::RestoreFile(LogFile* log, ErrorState* err, LangHandle* language)
    : header_(std::make_unique<BackupHeader>(log, err)), err_(err), log_(log), language_(language) {
  char text[256];
  VLTgetTimeString(text, sizeof text, static_cast<time_t>(NowSeconds()));
  log_->writeToLogAndCB(18, text);
}

RestoreFile::RestoreFile(const char* setName, LogFile* log, ErrorState* err, LangHandle* language)
    : err_(err), log_(log), language_(language), mode_(1) {
  if (!setName || !log || std::strlen(setName) >= 256) {
    err_->setErr(VLT_ERR_PARAMETER, kError, "RestoreFile::RestoreFile");
    return;
  }
  header_ = std::make_unique<BackupHeader>(log, err);
  fullSetName_ = setName_ = currentName_ = setName;
  char text[256];
  VLTgetTimeString(text, sizeof text, static_cast<time_t>(NowSeconds()));
  log_->writeToLogAndCB(18, text);
  // A set whose backup ended between the renames that put it in place is
  // put in place now, before any of it is read; one that cannot be is not
  // read at all (what stands under its name is not the set). Left-over
  // aside files are the next backup's to remove.
  if (int rc = SettleSet(setName_, false)) {
    err_->setErr(rc == VLT_ERR_WRONG_FILE ? rc : VLT_ERR_RESTORE_OPEN, kError,
                 "RestoreFile::RestoreFile");
  } else if (int opened = openFile(setName_); opened == 0) {
    closeFile();
    log_->writeToLogAndCB(19, setName_.c_str());
  } else {
    err_->setErr(opened == VLT_ERR_WRONG_FILE ? opened : VLT_ERR_RESTORE_OPEN, kError,
                 "RestoreFile::RestoreFile");
  }
}

RestoreFile::~RestoreFile() { closeFile(); }

int RestoreFile::openFile(const std::string& name) {
  closeFile();
  position_ = 0;
  // Only a regular file is read, and its open never waits (a FIFO's would
  // wait for a writer for good): what stands under the name is opened
  // without waiting and kept only when it is a plain file; the reader then
  // opens that same file through its descriptor, whatever comes to stand
  // under the name meanwhile.
  int fd = OsaOpenRegular(name.c_str(), O_RDONLY, 0);
  if (fd < 0) {
    struct stat st;
    if (::stat(name.c_str(), &st) != 0)
      return errno == ENOENT ? PMX_ERR_NOT_FOUND : errno == EACCES ? PMX_ERR_ACCESS : PMX_ERR_IO;
    return S_ISREG(st.st_mode) ? PMX_ERR_ACCESS : VLT_ERR_WRONG_FILE;
  }
  char same[48];
  std::snprintf(same, sizeof same, "/proc/self/fd/%d", fd);
  int rc = Pmx_FileOpen(same, PMX_FILE_READ, PMX_FILE_HINT_SEQUENTIAL, 0, &file_);
  ::close(fd);
  if (rc != 0) file_ = nullptr;
  return rc;
}

void RestoreFile::closeFile() {
  if (file_) Pmx_FileClose(&file_);
  file_ = nullptr;
}

int RestoreFile::setRflDirName(const char* directory) {
  if (!directory || !*directory) return 0;
  size_t length = std::strlen(directory);
  bool separated = directory[length - 1] == '/' || directory[length - 1] == '\\';
  if ((!separated && length >= 255) || (separated && length >= 256)) {
    rflDirectory_.clear();
    return err_->setErr(VLT_ERR_BUFFER, kError, "RestoreFile::setRflDirName");
  }
  rflDirectory_ = directory;
  if (!separated) rflDirectory_ += "/";
  Pmx_DirHandle_t* dir = nullptr;
  Pmx_DirEntry_t entry;
  bool any = Pmx_DirOpen(rflDirectory_.c_str(), "*.log", &dir) == 0 && Pmx_DirRead(dir, &entry) == 0;
  if (dir) Pmx_DirClose(&dir);
  if (!any) return err_->setErr(VLT_ERR_NO_LOGS, kError, "RestoreFile::setRflDirName");
  return 0;
}

int RestoreFile::startRestore(uint32_t flags, const char*) {
  flags_ = flags;  // also without a set: incremental sets may carry the key store
  if (mode_ == 2) return 0;
  phase_ = kHeaderRead;
  // Every embedded file is checked here, before the directory is touched;
  // the ones restored after the stream too.
  int headerFlags = kReadFirst | kReadStartTag | kReadFiles | kReadVerifyFiles;
  if (!(flags & VLT_RESTORE_DATABASE)) headerFlags |= EmbeddedFileFlags(flags);
  if (flags & VLT_RESTORE_KEYSTORE) headerFlags |= kReadKeystore;
  int rc = openFile(setName_);
  if (rc != 0) {
    err_->setErr(rc == VLT_ERR_WRONG_FILE ? rc : VLT_ERR_RESTORE_OPEN, kError,
                 "RestoreFile::startRestore");
    return rc;
  }
  uint32_t errorsBefore = err_->getErrorCount();
  rc = header_->readHeader(headerFlags, file_, &position_);
  numberOfFiles_ = header_->getNumOfFiles();
  currentIndex_ = 1;
  closeFile();
  // A damaged set (or a key store that did not come back) stops the job
  // before the database is restored.
  if (rc == 0 && err_->getErrorCount() != errorsBefore)
    rc = err_->firstCountedError() ? err_->firstCountedError() : VLT_ERR_CORRUPT_HEADER;
  return rc;
}

int RestoreFile::openBackupSet() {
  phase_ = kSetOpen;
  setName_ = fullSetName_;
  currentIndex_ = 1;
  int rc = openFile(setName_);
  if (rc != 0) {
    err_->setErr(rc, kError, "RestoreFile::openBackupSet");
    return rc;
  }
  log_->writeToLogAndCB(30, setName_.c_str());
  // The start tag is read again so a set swapped since startRestore is refused.
  rc = header_->readHeader(kReadStartTag, file_, &position_);
  if (rc != 0) {
    closeFile();
    if (rc == VLT_ERR_WRONG_FILE) return rc;
    return err_->setErr(VLT_ERR_CORRUPT_HEADER, kError, "RestoreFile::openBackupSet");
  }
  return 0;
}

int RestoreFile::readNewFile() {
  closeFile();
  char name[300];
  std::snprintf(name, sizeof name, "%s.%05x", setName_.c_str(), currentIndex_);
  ++currentIndex_;
  currentName_ = name;
  int rc = openFile(currentName_);
  // A continuation file must carry the set's ID: one from another set (or
  // another run of the same set) is refused.
  if (rc == 0) rc = header_->readHeader(kReadStartTag, file_, &position_);
  if (rc != 0) {
    closeFile();
    err_->setErr(rc, kError, "RestoreFile::readNewFile");
  }
  return rc;
}

int RestoreFile::read(BkrRestoreRequest* request) {
  *request->resultLength = request->parameter;
  ++readCount_;
  if (!file_) return VLT_ERR_RESTORE_OPEN;
  uint64_t wanted = request->parameter;
  if (wanted > 0xffffffffu) wanted = 0xffffffffu;
  int rc = 0;
  if (phase_ == kIncrementalOpen && readCount_ == 1 && wanted != 16) {
    char scratch[16];
    uint32_t got = 0;
    rc = Pmx_FileRead(file_, position_, scratch, 16, &got);
    position_ += got;
    if (rc != 0) return rc;
  }
  uint32_t got = 0;
  rc = Pmx_FileRead(file_, position_, request->data, static_cast<uint32_t>(wanted), &got);
  position_ += got;
  *request->resultLength = got;
  // A read that ends one file of a split set goes on in the next one.
  if (rc == PMX_ERR_EOF && got == 0 && currentIndex_ < numberOfFiles_ &&
      (phase_ == kSetOpen || phase_ == kIncrementalOpen)) {
    rc = readNewFile();
    if (rc == 0) {
      rc = Pmx_FileRead(file_, position_, request->data, static_cast<uint32_t>(wanted), &got);
      position_ += got;
      *request->resultLength = got;
    }
  } else if (rc == PMX_ERR_EOF && got > 0) {
    rc = 0;  // the short piece now, the end on the next read
  }
  if (int stop = err_->recordStop("RestoreFile::read")) rc = stop;
  if (rc == PMX_ERR_EOF) rc = DDSBKR_END_OF_DATA;
  return rc;
}

int RestoreFile::close() {
  readCount_ = 0;
  closeFile();
  return phase_ == kSetOpen ? endFullRestore() : 0;
}

int RestoreFile::endFullRestore() {
  int headerFlags = kReadStartTag | kReadFiles | EmbeddedFileFlags(flags_);
  int rc = openFile(fullSetName_);
  if (rc != 0) {
    err_->setErr(VLT_ERR_RESTORE_OPEN, kError, "RestoreFile::endFullRestore");
    return rc;
  }
  rc = header_->readHeader(headerFlags, file_, &position_);
  closeFile();
  return rc;
}

bool RestoreFile::getNextIncFileName(std::string* out) {
  if (!incList_) return false;
  char* comma = std::strchr(incList_, ',');
  if (comma) {
    *comma = '\0';
    *out = incList_;
    incList_ = comma + 1;
  } else {
    *out = incList_;
    incList_ = nullptr;
  }
  return true;
}

int RestoreFile::openIncFile(BkrRestoreRequest* request) {
  char id[64];
  printUint64toString(id, sizeof id, request->parameter);
  int headerFlags =
      kReadFirst | kReadStartTag | kReadFiles | kReadIncrementalId | EmbeddedFileFlags(flags_);
  if (flags_ & VLT_RESTORE_KEYSTORE) headerFlags |= kReadKeystore;
  phase_ = kIncrementalOpen;
  readCount_ = 0;
  closeFile();
  char prompt[1024];
  uint32_t promptLength = 0;
  language_->formatMessage(prompt, sizeof prompt, &promptLength, 22, id);
  // A caller that keeps answering with names that fail is not asked
  // forever: the third failure in a row ends the job with its code.
  int failures = 0;
  int lastFailure = 0;
  while (!file_) {
    if (failures == kIncrementalAttempts) return lastFailure;
    std::string name;
    if (!getNextIncFileName(&name)) {
      char answer[1024];
      const int unanswered =
          askQuestion(VLT_QUESTION_TEXT, prompt, promptLength, answer, sizeof answer);
      // A cancel that ended the question ends the restore here: it goes no
      // further on a set the client stopped.
      if (int stop = err_->recordStop("RestoreFile::openIncFile")) return stop;
      // No answer is not "no more names": the restore stops before it
      // changes anything, rather than go on without sets the client has.
      if (unanswered != 0) return unanswered;
      name = answer;
    }
    if (name.empty()) return refusedIncremental_ ? refusedIncremental_ : DDSBKR_NO_MORE_FILES;
    ++failures;
    currentName_ = name.substr(0, 255);
    if (openFile(currentName_) != 0) {
      lastFailure = VLT_ERR_RESTORE_OPEN;
      language_->formatMessage(prompt, sizeof prompt, &promptLength, 29, currentName_.c_str(), id);
      continue;
    }
    log_->writeToLogAndCB(30, currentName_.c_str());
    if (header_->readHeader(headerFlags, file_, &position_) != 0) {
      err_->setErr(VLT_ERR_CORRUPT_HEADER, kCountedError, "RestoreFile::openIncFile");
      lastFailure = VLT_ERR_CORRUPT_HEADER;
      if (!refusedIncremental_) refusedIncremental_ = lastFailure;
      language_->formatMessage(prompt, sizeof prompt, &promptLength, 32, currentName_.c_str(), id);
      closeFile();
      continue;
    }
    if (header_->verifyIncremental(request->parameter) != 0) {
      err_->setErr(VLT_ERR_WRONG_INCREMENTAL, kCountedError, "RestoreFile::openIncFile");
      lastFailure = VLT_ERR_WRONG_INCREMENTAL;
      if (!refusedIncremental_) refusedIncremental_ = lastFailure;
      language_->formatMessage(prompt, sizeof prompt, &promptLength, 33, currentName_.c_str(), id);
      closeFile();
      continue;
    }
  }
  // Its continuation files follow its own first file.
  setName_ = currentName_;
  numberOfFiles_ = header_->getNumOfFiles();
  currentIndex_ = 1;
  return 0;
}

namespace {

// Whether the log directory holds a log ("%08x.log") numbered after `number`.
bool LaterLogLies(const std::string& directory, uint64_t number) {
  Pmx_DirHandle_t* dir = nullptr;
  if (Pmx_DirOpen(directory.c_str(), "*.log", &dir) != 0) return false;
  bool later = false;
  Pmx_DirEntry_t entry;
  while (!later && Pmx_DirRead(dir, &entry) == 0) {
    const char* name = entry.name;
    if (std::strlen(name) != 12 || std::strspn(name, "0123456789abcdefABCDEF") != 8) continue;
    later = std::strtoull(std::string(name, 8).c_str(), nullptr, 16) > number;
  }
  Pmx_DirClose(&dir);
  return later;
}

}  // namespace

int RestoreFile::openRFLfile(BkrRestoreRequest* request) {
  phase_ = kLogOpen;
  readCount_ = 0;
  closeFile();
  numberOfFiles_ = 1;
  if (rflDirectory_.empty()) {
    log_->writeToLogAndCB(23);
    return DDSBKR_NO_MORE_FILES;
  }
  char name[300];
  std::snprintf(name, sizeof name, "%s%08x.log", rflDirectory_.c_str(),
                static_cast<unsigned>(request->parameter));
  currentName_ = std::string(name).substr(0, 255);
  log_->writeToLogAndCB(24, currentName_.c_str());
  int rc = openFile(currentName_);
  if (rc == PMX_ERR_NOT_FOUND && !LaterLogLies(rflDirectory_, request->parameter))
    return DDSBKR_NO_MORE_FILES;
  if (rc == PMX_ERR_NOT_FOUND) {
    // A gap: the chain goes on after a log that is not there, and rolling
    // forward past it would drop what it held.
    log_->writeToLogAndCB(37, currentName_.c_str());
    return DDSBKR_LOG_MISSING;
  }
  if (rc != 0) {
    log_->writeToLogAndCB(37, currentName_.c_str());
    return rc;
  }
  log_->writeToLogAndCB(30, currentName_.c_str());
  return 0;
}

int RestoreFile::status(BkrRestoreRequest* request) {
  *request->resultLength = 0;
  if (request->parameter == DDSBKR_STATUS_PROGRESS) {
    VLTStatus(VLT_STATUS_RESTORE_PROGRESS, request->data);
  } else if (request->parameter == DDSBKR_STATUS_ERROR) {
    if (phase_ == kIncrementalOpen) {
      log_->writeToLog("Error restore Incremental\n");
      char question[1024];
      uint32_t length = 0;
      language_->formatMessage(question, sizeof question, &length, 31, currentName_.c_str());
      char answer[1024];
      askQuestion(VLT_QUESTION_YES_NO, question, length, answer, sizeof answer);
      if (std::strncmp(answer, "Yes", 3) == 0) *request->resultLength = 2;
    } else if (phase_ == kLogOpen) {
      // The directory's restore ends at this log (damage, another chain):
      // the log names it.
      log_->writeToLog(("Error restore roll forward log " + currentName_ + "\n").c_str());
    } else {
      *request->resultLength = 1;
    }
  }
  return 0;
}

int RestoreFile::verifyStatus(const DDSBkrVerifyStatus* record) {
  char server[256];
  char replica[256];
  VLTunicodeToLocal(server, sizeof server, record->serverName);
  VLTunicodeToLocal(replica, sizeof replica, record->replicaName);
  char line[600];
  std::snprintf(line, sizeof line, "Server: %s\n", server);
  log_->writeToLog(line);
  std::snprintf(line, sizeof line, "   Replica: %s\n", replica);
  log_->writeToLog(line);
  if (record->status == 0) {
    log_->writeToLog("      Status: OK\n");
  } else {
    std::snprintf(line, sizeof line, "      Status: ERROR = %d\n", record->status);
    log_->writeToLog(line);
  }
  if (record->status == -6034 && record->localVector && record->remoteVector) {
    log_->writeToLog("         Local TV             Remote TV\n");
    uint32_t count = record->localVector[0] < record->remoteVector[0] ? record->localVector[0]
                                                                      : record->remoteVector[0];
    for (uint32_t i = 0; i < count; ++i) {
      const uint32_t* l = record->localVector + 1 + 2 * i;
      const uint32_t* r = record->remoteVector + 1 + 2 * i;
      std::snprintf(line, sizeof line, "         s%x r%02d e%03d   s%x r%02d e%03d\n", l[0],
                    l[1] & 0xffff, l[1] >> 16, r[0], r[1] & 0xffff, r[1] >> 16);
      log_->writeToLog(line);
    }
  }
  return 0;
}

}  // namespace vault
