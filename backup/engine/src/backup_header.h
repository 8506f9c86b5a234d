// BackupHeader: writes and reads the XML header at the start of every file
// of a backup set, with the replica list and, in the first file, the
// embedded files. Values are escaped when written; a header is read in the
// order it was written, from the prologue at byte 0 on, each file element
// passed over by its size, and attributes are taken by whole name, so no
// value can move the stream start or forge an element.
// Belongs to one job and its thread.
#pragma once
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "pmx/pmx.h"

namespace vault {

class ErrorState;
class LogFile;

// Header write flags.
enum {
  kHdrIncludeFiles = 0x1,
  kHdrSecurityFiles = 0x2,
  kHdrFirstFile = 0x4,
  kHdrIncremental = 0x200,
  kHdrKeystore = 0x400
};
// Header read flags.
enum {
  kReadUserFiles = 0x8,
  kReadSecurityFiles = 0x10,
  kReadFirst = 0x40,
  kReadStartTag = 0x80,
  kReadFiles = 0x100,
  kReadIncrementalId = 0x200,
  kReadKeystore = 0x800,
  kReadVerifyFiles = 0x1000,  // decode and check the elements not restored
  kReadConfined = 0x2000      // user and security files only where a client may have them
};

// One file element of a header: its tag (without ">"), where its base64
// content starts and how long it is.
struct HeaderElement {
  std::string tag;
  uint64_t content = 0;
  uint64_t size = 0;
};

// A header as read in order: the start tag, the file elements, and where the
// end tag stands.
struct HeaderLayout {
  std::string startTag;
  std::vector<HeaderElement> files;
  uint64_t end = 0;
};

class BackupHeader {
 public:
  BackupHeader(LogFile* log, ErrorState* err) : log_(log), err_(err) {}

  void setStartTime(time_t seconds);
  void setVersion(uint32_t version) { version_ = version; }
  void setID(uint64_t id) { id_ = id; }
  void setBackupType(const char* text);
  void setCompressionTag(const char* text);
  int setIncludeFile(const char* path);
  int setBackFile(const char* name);

  int initializeHeader();
  int writeHeader(int flags, Pmx_FileHandle_t* file, uint64_t* offset);
  int setNumberOfFiles(Pmx_FileHandle_t* file, uint32_t count);

  int readHeader(int flags, Pmx_FileHandle_t* file, uint64_t* offset);
  int verifyIncremental(uint64_t id) const;
  uint32_t getNumOfFiles() const { return numberOfFiles_; }
  uint64_t expectedId() const { return expectedId_; }

  // One embedded file element (type 1 "user", 2 "vesk").
  int insertFile(const char* path, int type, Pmx_FileHandle_t* file, uint64_t* offset);
  int partitionListCB(uint32_t seconds, uint16_t replica, uint16_t event, const char* name,
                      uint32_t typeAndState);

 private:
  int writeText(Pmx_FileHandle_t* file, uint64_t* offset, const std::string& text);
  int backupSecurityFiles(Pmx_FileHandle_t* file, uint64_t* offset);
  int backupDirectory(const std::string& directory, int type, Pmx_FileHandle_t* file,
                      uint64_t* offset);
  int backupIncludeFiles(Pmx_FileHandle_t* file, uint64_t* offset);
  int VESKBackup(Pmx_FileHandle_t* file, uint64_t* offset);
  int writeReplicaList();

  int vaultineTagHandler(int flags, const std::string& tag);
  int fileTagHandler(int flags, const HeaderElement& element, Pmx_FileHandle_t* file,
                     bool* keystoreSeen);
  bool confineTarget(bool security, std::string* target) const;
  int restoreFileContent(const std::string& target, const HeaderElement& element,
                         Pmx_FileHandle_t* file);

  LogFile* log_;
  ErrorState* err_;
  uint32_t version_ = 0;
  std::string backupType_;
  uint64_t id_ = 0;
  uint64_t expectedId_ = 0;
  std::string startTime_;
  std::string serverName_;
  uint32_t dsVersion_ = 0;
  std::string compression_;
  std::string os_ = "linux";
  std::string currentLog_;
  std::string backFile_;
  std::string includeFile_;
  uint64_t incrementalId_ = 0;
  std::string incrementalIdRead_;
  uint32_t numberOfFiles_ = 0;
  uint32_t directoryVisits_ = 0;
  Pmx_FileHandle_t* replicaFile_ = nullptr;
  uint64_t* replicaOffset_ = nullptr;
  int replicaResult_ = 0;
  uint64_t fileCountOffset_ = 0;
  int stopCode_ = 0;  // -20 or -21 once an embedded file saw the job stopped
};

// The header's fixed prologue (27 lines, 1049 bytes); the start tag follows
// at byte kPrologueSize.
extern const char kPrologue[];
inline constexpr size_t kPrologueSize = 1049;
// "&", "<", ">" (and with `quote` the double quote) as entities.
std::string XmlEscape(const std::string& value, bool quote = true);

}  // namespace vault
