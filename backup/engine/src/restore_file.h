// RestoreFile: serves the directory's restore. Restores the set's embedded
// files, hands over the database stream of the set (across its continuation
// files, each checked against the set ID), of incremental sets (also split
// ones, read whole) and of roll-forward logs, finds incremental sets through
// the caller's list or by asking, relays progress and error questions, and
// writes the verification report into the job log. Belongs to one job; the
// directory calls it on the job's thread.
#pragma once
#include <cstdint>
#include <memory>
#include <string>

#include "backup_header.h"
#include "pmx/pmx.h"
#include "tree/dsbackup.h"

namespace vault {

class ErrorState;
class LangHandle;
class LogFile;

class RestoreFile {
 public:
  RestoreFile(LogFile* log, ErrorState* err, LangHandle* language);  // no set file
  RestoreFile(const char* setName, LogFile* log, ErrorState* err, LangHandle* language);
  ~RestoreFile();
  RestoreFile(const RestoreFile&) = delete;
  RestoreFile& operator=(const RestoreFile&) = delete;

  void setIncFileList(char* list) { incList_ = list; }
  int setRflDirName(const char* directory);
  int startRestore(uint32_t flags, const char* tempDirectory);

  int read(BkrRestoreRequest* request);
  int openIncFile(BkrRestoreRequest* request);
  int openRFLfile(BkrRestoreRequest* request);
  int openBackupSet();
  int close();
  int status(BkrRestoreRequest* request);
  int verifyStatus(const DDSBkrVerifyStatus* record);
  // The code of the first incremental refused (0: none), counted already.
  int refusedIncremental() const { return refusedIncremental_; }

 private:
  enum Phase { kHeaderRead = 1, kSetOpen = 2, kIncrementalOpen = 3, kLogOpen = 4 };

  int endFullRestore();
  int readNewFile();
  bool getNextIncFileName(std::string* out);
  int openFile(const std::string& name);
  void closeFile();

  std::unique_ptr<BackupHeader> header_;
  std::string setName_;      // the set whose stream is being read
  std::string currentName_;
  std::string rflDirectory_;
  ErrorState* err_;
  LogFile* log_;
  LangHandle* language_;
  Pmx_FileHandle_t* file_ = nullptr;
  uint64_t position_ = 0;
  uint32_t currentIndex_ = 1;
  uint32_t numberOfFiles_ = 1;
  int phase_ = 0;
  uint32_t readCount_ = 0;
  char* incList_ = nullptr;
  // The first incremental refused (corrupt header, not the next one): the
  // chain ends in that error, so the directory replaces nothing with it.
  int refusedIncremental_ = 0;
  uint32_t flags_ = 0;
  int mode_ = 2;
  std::string fullSetName_;
};

}  // namespace vault
