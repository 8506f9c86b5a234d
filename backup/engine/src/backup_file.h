// BackupFile: turns one backup job into a backup set. Creates the first
// file (asking before it replaces one), writes its header, appends each
// piece of the database stream, starts a numbered continuation file before
// a piece that would pass the size limit (a piece is never divided), and
// patches the file count into the first file at the end. Every file is
// written under its aside name and synced once finished; the set is put in
// place only when the job ends whole (set_files.h), so the set it replaces
// stays as it was until then. Belongs to one job and its thread.
#pragma once
#include <cstdint>
#include <memory>
#include <string>

#include "backup_header.h"
#include "pmx/pmx.h"

namespace vault {

class ErrorState;
class LangHandle;
class LogFile;

class BackupFile {
 public:
  BackupFile(const char* setName, LogFile* log, ErrorState* err, LangHandle* language);
  ~BackupFile();
  BackupFile(const BackupFile&) = delete;
  BackupFile& operator=(const BackupFile&) = delete;

  BackupHeader* header() { return header_.get(); }
  void setMaxFileSize(uint64_t maxFileSizeMB);
  int startBackup(uint32_t flags, uint64_t maxFileSizeMB, const char* includeFile);
  int writeToFile(uint32_t length, const void* data);
  int startNewFile();
  // Closes the set; puts it in place when the directory's backup ended with
  // backupResult 0, every piece was written and no cancel came, and else
  // removes it, leaving the set under its name as it was.
  int endBackup(int backupResult);

 private:
  void closeFile();
  int commitAndClose(const char* place);
  int createFile();

  std::unique_ptr<BackupHeader> header_;
  ErrorState* err_;
  LogFile* log_;
  LangHandle* language_;
  std::string setName_;
  std::string currentName_;
  Pmx_FileHandle_t* file_ = nullptr;
  uint64_t currentSize_ = 0;
  uint64_t sizeLimit_ = 0x7fff0000;
  uint32_t nextFileNumber_ = 1;
  uint64_t total_ = 0;
  uint32_t progressCounter_ = 0;
  bool asideWritten_ = false;  // the job made aside files
  bool broken_ = false;        // a piece failed or the job was stopped
  bool ended_ = false;         // endBackup tried to put the set in place
};

}  // namespace vault
