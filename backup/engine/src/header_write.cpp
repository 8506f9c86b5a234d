// Writing a set file's header: prologue, start tag, replica list, embedded
// files, end tag.
#include <cstdio>
#include <cstring>
#include <string>

#include "backup_header.h"
#include "base64.h"
#include "engine_state.h"
#include "error_state.h"
#include "helpers.h"
#include "log_file.h"
#include "set_files.h"
#include "tree/dsbackup.h"
#include "tree/dslogin.h"
#include "tree/tkc.h"

namespace vault {

// ReadLayout compares these bytes one for one, so changing a single character, even a line end,
// makes it refuse the sets written before.
const char kPrologue[] =
    "<?xml version=\"1.0\" encoding=\"UTF-8\" standalone=\"yes\" ?>\r\n"
    "<!DOCTYPE backup [\r\n"
    "<!ELEMENT backup (file|replica)*>\r\n"
    "<!ELEMENT file (#PCDATA)>\r\n"
    "<!ELEMENT replica EMPTY>\r\n"
    "<!ATTLIST backup version CDATA #REQUIRED\r\n"
    "\tbackup_type (full|incremental) #REQUIRED\r\n"
    "\tidtag CDATA #REQUIRED\r\n"
    "\ttime CDATA #REQUIRED\r\n"
    "\tsrvname CDATA #REQUIRED\r\n"
    "\tdsversion CDATA #REQUIRED\r\n"
    "\tcompression CDATA \"none\"\r\n"
    "\tos CDATA #REQUIRED\r\n"
    "\tcurrent_log CDATA #REQUIRED\r\n"
    "\tnumber_of_files CDATA #IMPLIED\r\n"
    "\tbackup_file CDATA #REQUIRED\r\n"
    "\tincremental_file_ID CDATA #IMPLIED\r\n"
    "\tnext_inc_file_ID CDATA #IMPLIED>\r\n"
    "<!ATTLIST file size CDATA #REQUIRED\r\n"
    "\tname CDATA #REQUIRED\r\n"
    "\tencoding CDATA \"base64\"\r\n"
    "\ttype (user|vesk) #REQUIRED>\r\n"
    "<!ATTLIST replica partition_DN CDATA #REQUIRED\r\n"
    "\tmodification_time CDATA #REQUIRED\r\n"
    "\treplica_type (MASTER|SECONDARY|READONLY|SUBREF|SPARSE_WRITE|SPARSE_READ|Unknown) "
    "#REQUIRED\r\n"
    "\treplica_state (ON|NEW_REPLICA|DYING_REPLICA|LOCKED|CRT_0|CRT_1|TRANSITION_ON|DEAD_REPLICA|"
    "BEGIN_ADD|MASTER_START|MASTER_DONE|FEDERATED|SS_0|SS_1|JS_0|JS_1|MS_0|MS_1|Unknown) "
    "#REQUIRED>\r\n"
    "]>\r\n";
// The reader expects the start tag at exactly kPrologueSize; the 1 taken off is the string's
// closing NUL, which is not written.
static_assert(sizeof kPrologue - 1 == kPrologueSize);

namespace {

// Buffer of the embedding rounds: a multiple of 3 bytes, so the rounds join
// into one unbroken base64 text.
constexpr uint32_t kEmbedRound = 1023 * 64;

const char* ReplicaType(uint32_t type) {
  static const char* const names[] = {"MASTER", "SECONDARY", "READONLY",
                                      "SUBREF", "SPARSE_WRITE", "SPARSE_READ"};
  return type < 6 ? names[type] : "Unknown";
}

// The values have gaps, so they are looked up instead of used as an index; 9, for instance, gives
// "Unknown".
const char* ReplicaState(uint32_t state) {
  struct Name { uint32_t value; const char* name; };
  static const Name names[] = {{0, "ON"},          {1, "NEW_REPLICA"},   {2, "DYING_REPLICA"},
                               {3, "LOCKED"},      {4, "CRT_0"},         {5, "CRT_1"},
                               {6, "TRANSITION_ON"}, {7, "DEAD_REPLICA"}, {8, "BEGIN_ADD"},
                               {11, "MASTER_START"}, {12, "MASTER_DONE"}, {13, "FEDERATED"},
                               {48, "SS_0"},       {49, "SS_1"},         {64, "JS_0"},
                               {65, "JS_1"},       {66, "JS_2"},         {80, "MS_0"},
                               {81, "MS_1"}};
  for (const auto& n : names)
    if (n.value == state) return n.name;
  return "Unknown";
}

// Bridges the client's plain callback to the object: user must be the BackupHeader that
// writeReplicaList passed as this. A null name is written as an empty one.
int PartitionCallback(int32_t, uint32_t, const TKCPartitionInfo* p, void* user) {
  if (!p || !user) return VLT_ERR_PARAMETER;
  return static_cast<BackupHeader*>(user)->partitionListCB(p->seconds, p->replicaNumber,
                                                          p->eventNumber, p->name ? p->name : "",
                                                          p->typeAndState);
}

// The reader drops attribute values above 255 characters, so longer ones are cut before they are
// escaped. Null gives an empty string.
std::string Cut255(const char* text) { return std::string(text ? text : "").substr(0, 255); }

// The client's UTF-16 name as UTF-8 (the header's encoding).
std::string Utf8(const uint16_t* text) {
  std::string out;
  for (; text && *text; ++text) {
    uint32_t c = *text;
    // A surrogate pair takes two units and makes one character: D83D DE00 gives 10000 + (3D
    // shifted left by 10) + 200 = 1F600 hex, written below as F0 9F 98 80. Looking at text[1]
    // stays inside the string, as the current unit is not the terminator.
    if (c >= 0xD800 && c < 0xDC00 && text[1] >= 0xDC00 && text[1] < 0xE000) {
      c = 0x10000 + ((c - 0xD800) << 10) + (text[1] - 0xDC00);
      ++text;
    }
    if (c < 0x80) {
      out.push_back(static_cast<char>(c));
    } else if (c < 0x800) {
      // Two bytes carry 5 + 6 bits: E9 hex becomes C3 A9.
      out.push_back(static_cast<char>(0xC0 | (c >> 6)));
      out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
    } else if (c < 0x10000) {
      // Three bytes carry 4 + 6 + 6 bits: 20AC hex becomes E2 82 AC.
      out.push_back(static_cast<char>(0xE0 | (c >> 12)));
      out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
      out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
    } else {
      out.push_back(static_cast<char>(0xF0 | (c >> 18)));
      out.push_back(static_cast<char>(0x80 | ((c >> 12) & 0x3F)));
      out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
      out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
    }
  }
  return out;
}

}  // namespace

// Values sit between double quotes and a tag ends at its first ">": "&",
// "<", ">" and the double quote are escaped; the apostrophe of the time
// format stays as it is.
std::string XmlEscape(const std::string& value, bool quote) {
  // One pass over the input, so the ampersands that the replacements bring in are not escaped
  // again.
  std::string out;
  out.reserve(value.size());
  for (char c : value) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"':
        // Without quote the character stays as it is, which does only for text that stands outside
        // an attribute value.
        if (quote) out += "&quot;";
        else out.push_back(c);
        break;
      default: out.push_back(c);
    }
  }
  return out;
}

void BackupHeader::setStartTime(time_t seconds) {
  char text[256];
  VLTgetTimeString(text, sizeof text, seconds);
  startTime_ = text;
}

void BackupHeader::setBackupType(const char* text) { backupType_ = Cut255(text); }
void BackupHeader::setCompressionTag(const char* text) { compression_ = Cut255(text); }

// Null clears the path, and backupIncludeFiles then embeds nothing. A path of 256 characters or
// more is recorded as an error and leaves the earlier path in place.
int BackupHeader::setIncludeFile(const char* path) {
  if (!path) {
    includeFile_.clear();
    return 0;
  }
  if (std::strlen(path) >= 256) {
    err_->setErr(VLT_ERR_PARAMETER, kError, "BackupHeader::setIncludeFile");
    return err_->getErr();
  }
  includeFile_ = path;
  return 0;
}

// Refuses a name that is too long instead of cutting it as Cut255 does, since a cut name would
// point to another file.
int BackupHeader::setBackFile(const char* name) {
  if (!name || std::strlen(name) >= 256)
    return err_->setErr(VLT_ERR_PARAMETER, kError, "BackupHeader::setBackFile");
  backFile_ = name;
  return 0;
}

// Collects the start tag's values in two steps: server name and version from a public client
// login, then the log position and incremental id from the backup interface. The second step runs
// only after the first succeeds; after a failure the remaining fields keep the values they had.
int BackupHeader::initializeHeader() {
  int32_t context = TKC_NO_CONTEXT;
  int rc = TKCCreateContext(g_engineModule, &context);
  if (rc == 0) {
    uint16_t name[257] = {0};
    uint32_t length = 0;
    rc = TKCSetContextFlags(context, 0x80, 4);
    // Connected first: the client logs in on a connection.
    if (rc == 0) rc = TKCConnectToReferral(context, 0, nullptr);
    if (rc == 0) rc = TKCLoginAsPublic(context);
    // The size is given in bytes: 514 less 2 leaves the last unit of the zeroed array as a
    // terminator.
    if (rc == 0) rc = TKCGetServerName(context, name, sizeof name - 2, &length, 0);
    if (rc == 0) serverName_ = Utf8(name).substr(0, 255);
    if (rc == 0) rc = TKCPing(context, &dsVersion_, nullptr, 0, 0, nullptr);
    TKCFreeContext(context);
  }
  if (rc == 0) {
    char directory[256] = {0};
    DDSBkrRflInfo info{};
    info.logDirectory = reinterpret_cast<uintptr_t>(directory);
    info.logDirectorySize = sizeof directory;
    rc = DDSBkrGetInfo(1, &info);
    if (rc == 0) {
      incrementalId_ = info.incrementalId;
      char text[64];
      log_->writeToLogAndCB(9, serverName_.c_str());
      // Eight hex digits, padded with zeros: log 26 becomes 0000001a.log.
      std::snprintf(text, sizeof text, "%08x.log", static_cast<unsigned>(info.currentLog));
      currentLog_ = text;
      log_->writeToLogAndCB(10, text);
      log_->writeToLogAndCB(11, static_cast<int>(dsVersion_));
      printUint64toString(text, sizeof text, id_);
      log_->writeToLogAndCB(12, text);
    }
  }
  if (rc != 0) {
    err_->setErr(rc, kWarning, "BackupHeader::initializeHeader");
    log_->writeToLogAndCB(13);
  }
  // Its own failures are warnings: the header is written with what is known.
  // An error recorded before (an include list path too long) must not stop
  // the backup here either.
  return 0;
}

int BackupHeader::writeText(Pmx_FileHandle_t* file, uint64_t* offset, const std::string& text) {
  return fileWrite(file, offset, text.data(), text.size());
}

// Writes one replica line straight into the set file, at the position writeHeader lent through
// replicaOffset_. The time attribute joins three numbers: seconds 1A2B hex, replica 1 and event 7
// give s1A2B_r1_e7.
int BackupHeader::partitionListCB(uint32_t seconds, uint16_t replica, uint16_t event,
                                  const char* name, uint32_t typeAndState) {
  char time[64];
  std::snprintf(time, sizeof time, "s%X_r%d_e%d", seconds, replica, event);
  // The low 16 bits hold the type and the high 16 the state: 00060001 hex gives SECONDARY and
  // TRANSITION_ON. The reader insists on the slash before the closing bracket and on the line end
  // after it.
  std::string line = "<replica partition_DN=\"" + XmlEscape(name) + "\" modification_time=\"" +
                     time + "\" replica_type=\"" + ReplicaType(typeAndState & 0xffff) +
                     "\" replica_state=\"" + ReplicaState(typeAndState >> 16) + "\" />\r\n";
  int rc = writeText(replicaFile_, replicaOffset_, line);
  if (rc != 0) {
    err_->setErr(rc, kError, "BackupHeader::partitionListCB");
    // Kept so that writeHeader can tell a failed write, which ends the header, from a failed
    // listing, which is only a warning.
    replicaResult_ = rc;
    return VLT_ERR_SET_WRITE;
  }
  return 0;
}

// Logs in as the server here, not as public as in initializeHeader. Lines reach the file as the
// callback gets them, so a listing that fails midway leaves its earlier lines in the header, each
// one complete.
int BackupHeader::writeReplicaList() {
  int32_t context = TKC_NO_CONTEXT;
  int rc = TKCCreateContext(g_engineModule, &context);
  if (rc == 0) {
    rc = TKCSetContextFlags(context, 0x180, 4);
    if (rc == 0) rc = TKCConnectToReferral(context, 0, nullptr);
    if (rc == 0) rc = DDSLoginAsServer(context);
    if (rc == 0) rc = TKCAuthenticateConnection(context);
    if (rc == 0) rc = TKCListPartitionsToCB(context, 1, 200, PartitionCallback, this);
    TKCFreeContext(context);
  }
  return rc;
}

// Writes the parts in the order ReadLayout demands: prologue, start tag, replica lines, file
// elements, end tag. *offset moves on with each write and ends just behind the header. A stop
// gives its own code, and failures that end the header give VLT_ERR_SET_WRITE with the cause
// recorded in err_.
int BackupHeader::writeHeader(int flags, Pmx_FileHandle_t* file, uint64_t* offset) {
  char id[64];
  char inc[64];
  printUint64toString(id, sizeof id, id_);
  printUint64toString(inc, sizeof inc, incrementalId_);
  std::string start = "<backup version=\"" + std::to_string(version_) + "\" backup_type=\"" +
                      XmlEscape(backupType_) + "\" idtag=\"" + id + "\" time=\"" +
                      XmlEscape(startTime_) + "\" srvname=\"" + XmlEscape(serverName_) +
                      "\" dsversion=\"" + std::to_string(dsVersion_) + "\" compression=\"" +
                      XmlEscape(compression_) + "\" os=\"" + XmlEscape(os_) +
                      "\" current_log=\"" + XmlEscape(currentLog_) + "\"";
  // The same id goes out under one of two names: an incremental backup states it as its own, any
  // other as that of the next incremental. verifyIncremental compares the first form as text.
  std::string incPiece = (flags & kHdrIncremental) ? std::string(" incremental_file_ID=\"") + inc + "\""
                                                   : std::string(" next_inc_file_ID=\"") + inc + "\"";
  std::string closing = " backup_file=\"" + XmlEscape(backFile_) + "\">\r\n";

  int rc = fileWrite(file, offset, kPrologue, sizeof kPrologue - 1);
  if (rc == 0) rc = writeText(file, offset, start);
  if (rc == 0) rc = writeText(file, offset, incPiece);
  if (rc == 0 && (flags & kHdrFirstFile)) {
    // The 18 characters from the leading space to the opening quote are skipped, so this points at
    // the first of the seven digits. setNumberOfFiles overwrites them later and therefore needs a
    // header written with kHdrFirstFile.
    fileCountOffset_ = *offset + 18;
    rc = writeText(file, offset, " number_of_files=\"0000001\"");
  }
  if (rc == 0) rc = writeText(file, offset, closing);
  if (rc != 0) {
    err_->setErr(rc, kError, "BackupHeader::writeHeader");
    return VLT_ERR_SET_WRITE;
  }

  // Borrowed for the callback during writeReplicaList; both belong to the caller and must not be
  // used after this call returns.
  replicaFile_ = file;
  replicaOffset_ = offset;
  replicaResult_ = 0;
  int list = writeReplicaList();
  if (replicaResult_ != 0) return VLT_ERR_SET_WRITE;  // a failed write, already recorded
  if (list != 0) {
    err_->setErr(list, kWarning, "BackupHeader::writeHeader");
    log_->writeToLogAndCB(13);
  }

  int embedded = 0;
  // Reset for each header. Once an embedding step sets it, the later steps are skipped and no end
  // tag is written.
  stopCode_ = 0;
  if (flags & kHdrSecurityFiles) embedded = backupSecurityFiles(file, offset);
  if ((flags & kHdrIncludeFiles) && !stopCode_) embedded = backupIncludeFiles(file, offset);
  if ((flags & kHdrKeystore) && !stopCode_) embedded = VESKBackup(file, offset);
  if (stopCode_) return stopCode_;  // recorded where it was seen
  int result = 0;
  // The end tag is still written after a failed embedding, while the caller gets
  // VLT_ERR_SET_WRITE.
  if (embedded != 0) {
    err_->setErr(embedded, kError, "BackupHeader::writeHeader");
    result = VLT_ERR_SET_WRITE;
  }
  // No line end follows: readHeader puts the end of the header exactly 9 bytes after the start of
  // this tag.
  rc = writeText(file, offset, "</backup>");
  if (rc != 0) {
    err_->setErr(rc, kError, "BackupHeader::writeHeader");
    return VLT_ERR_SET_WRITE;
  }
  return result;
}

// Overwrites the seven digits in place, through a copy of the offset, so the writing position at
// the end of the file is not disturbed. A count of 12 becomes 0000012; the remainder keeps the
// text from growing into the closing quote.
int BackupHeader::setNumberOfFiles(Pmx_FileHandle_t* file, uint32_t count) {
  char digits[16];
  std::snprintf(digits, sizeof digits, "%07u", count % 10000000u);
  uint64_t at = fileCountOffset_;
  int rc = fileWrite(file, &at, digits, 7);
  if (rc != 0) {
    err_->setErr(rc, kError, "BackupHeader::setNumberOfFiles");
    return VLT_ERR_SET_WRITE;
  }
  return 0;
}

// Embeds one file as a base64 element. The encoded size stands before the content but is known
// only after it, so zeros are written first and replaced at the end. A source that cannot be
// opened writes nothing and is left to the caller to record.
int BackupHeader::insertFile(const char* path, int type, Pmx_FileHandle_t* file,
                             uint64_t* offset) {
  uint8_t* raw = static_cast<uint8_t*>(Pmx_malloc(kEmbedRound, g_memTag));
  // Base64 turns 3 bytes into 4 characters: a full round of 65472 bytes needs 87296, with 4 to
  // spare.
  char* text = static_cast<char*>(Pmx_malloc(kEmbedRound / 3 * 4 + 4, g_memTag));
  Pmx_FileHandle_t* source = nullptr;
  int rc = (raw && text) ? 0 : VLT_ERR_NO_MEMORY;
  if (rc == 0) rc = Pmx_FileOpen(path, PMX_FILE_READ, PMX_FILE_HINT_SEQUENTIAL, 0, &source);
  if (rc == 0) {
    // The element's opening up to the first size digit is 12 characters long.
    uint64_t sizeAt = *offset + 12;
    std::string open = "<file size=\"0000000000000000\" name=\"" + XmlEscape(path) +
                       "\" encoding=\"base64\"" + (type == 1 ? " type=\"user\">" : " type=\"vesk\">");
    rc = writeText(file, offset, open);
    uint64_t contentStart = *offset;
    uint64_t readAt = 0;
    int readResult = 0;
    // A short read marks the end. A source of exactly one full round takes a second pass that
    // reads 0 bytes and ends the loop.
    for (bool last = false; rc == 0 && !last;) {
      uint32_t got = 0;
      readResult = Pmx_FileRead(source, readAt, raw, kEmbedRound, &got);
      if (readResult != 0 && readResult != PMX_ERR_EOF) break;  // counted by the caller
      last = got != kEmbedRound;
      readAt += got;
      size_t n = Base64Encode(raw, got, text);
      rc = fileWrite(file, offset, text, n);
      if (rc == 0 && !last) ReachBackupCrashPoint("backup file");
      // A cancel is seen after each piece, not only once a large file is in.
      if (rc == 0) rc = stopCode_ = err_->recordStop("BackupHeader::insertFile");
    }
    if (rc == 0) {
      char size[20];
      // Padded with spaces to the 16 characters of the placeholder: 87296 becomes 11 spaces and
      // 15500. ParseHex skips leading spaces.
      std::snprintf(size, sizeof size, "%16llx",
                    static_cast<unsigned long long>(*offset - contentStart));
      uint64_t at = sizeAt;
      rc = fileWrite(file, &at, size, 16);
    }
    if (rc == 0) rc = writeText(file, offset, "</file>\r\n");
    // Stops are left out here because they would be recorded and counted twice.
    if (rc != 0 && !stopCode_) err_->setErr(rc, kError, "BackupHeader::insertFile");
    // A failed read leaves a well-formed but short element: report it.
    else if (readResult != 0 && readResult != PMX_ERR_EOF) rc = readResult;
    Pmx_FileClose(&source);
  }
  Pmx_free(raw);
  Pmx_free(text);
  return rc;
}

int BackupHeader::backupSecurityFiles(Pmx_FileHandle_t* file, uint64_t* offset) {
  directoryVisits_ = 0;
  return backupDirectory(std::string(BkrVeskDir, strnlen(BkrVeskDir, sizeof BkrVeskDir)), 2,
                         file, offset);
}

int BackupHeader::backupDirectory(const std::string& directory, int type, Pmx_FileHandle_t* file,
                                  uint64_t* offset) {
  // Counts directories over the whole walk, not the depth: the first ten are read, and each
  // further one is passed over with a counted error.
  if (++directoryVisits_ >= 11) {
    err_->setErr(VLT_ERR_RECURSION, kCountedError, "BackupHeader::backupDirectory");
    return 0;
  }
  Pmx_DirHandle_t* dir = nullptr;
  if (Pmx_DirOpen(directory.c_str(), "*", &dir) != 0) {
    err_->setErr(VLT_ERR_VESK_DIRECTORY, kCountedError, "BackupHeader::backupDirectory");
    return err_->getErr();
  }
  int result = 0;
  Pmx_DirEntry_t entry;
  while (!stopCode_ && Pmx_DirRead(dir, &entry) == 0) {
    std::string path = directory + entry.name;
    if (path.size() >= 1024) {
      err_->setErr(VLT_ERR_BUFFER, kCountedError, "BackupHeader::backupDirectory");
      continue;
    }
    if (entry.attributes & PMX_ATTR_DIRECTORY) {
      // Skipping names that begin with a dot keeps the walk out of "." and "..", which would lead
      // back into directories already visited; other dot directories are left out as well. The
      // added slash lets the next level join its names directly.
      if (entry.name[0] != '.') backupDirectory(path + "/", type, file, offset);
      continue;
    }
    log_->writeToLogAndCB(14, path.c_str());
    int rc = insertFile(path.c_str(), type, file, offset);
    if (rc != 0 && !stopCode_) {
      log_->writeToLogAndCB(15, path.c_str(), rc);
      err_->setErr(VLT_ERR_INCOMPLETE, kCountedError, "BackupHeader::backupDirectory");
      // getErr gives the last kError code, which a counted error does not change. A source that
      // cannot be read thus leaves 0 here if no such error stands, while a failed write, recorded
      // by insertFile, is passed up to writeHeader.
      result = err_->getErr();
    }
  }
  Pmx_DirClose(&dir);
  return result;
}

// Reads a list of absolute paths, each closed by a semicolon, the last one too. Each round reads
// up to 256 bytes and takes only the first path: with "/a;/b;" the first round embeds /a and moves
// to 3, the second embeds /b and moves to 6, and the third reads nothing and ends.
int BackupHeader::backupIncludeFiles(Pmx_FileHandle_t* file, uint64_t* offset) {
  if (includeFile_.empty()) return 0;
  // Names are never taken in the server's working directory.
  Pmx_FileHandle_t* list = nullptr;
  if (includeFile_[0] != '/' ||
      Pmx_FileOpen(includeFile_.c_str(), PMX_FILE_READ, 0, 0, &list) != 0) {
    err_->setErr(VLT_ERR_INCLUDE_FILE, kCountedError, "BackupHeader::backupIncludeFiles");
    return err_->getErr();
  }
  int result = 0;
  uint64_t at = 0;
  char window[257];
  while (!stopCode_) {
    uint32_t got = 0;
    int rc = Pmx_FileRead(list, at, window, 256, &got);
    if (rc != 0 && rc != PMX_ERR_EOF) break;
    if (got == 0) break;
    char* semicolon = static_cast<char*>(std::memchr(window, ';', got));
    if (semicolon) {
      *semicolon = '\0';
      at += static_cast<uint64_t>(semicolon - window) + 1;
      // A NUL inside the path ends it, as the list is text.
      log_->writeToLogAndCB(16, window);
      // A relative path is not opened: it is logged and counted like a file that could not be
      // embedded, and the list goes on.
      int inserted = window[0] == '/' ? insertFile(window, 1, file, offset) : VLT_ERR_PARAMETER;
      if (inserted != 0 && !stopCode_) {
        log_->writeToLogAndCB(15, window, inserted);
        err_->setErr(VLT_ERR_INCOMPLETE, kCountedError, "BackupHeader::backupIncludeFiles");
        result = err_->getErr();
      }
    } else {
      at += got;  // a window without ";" is passed over whole
    }
    // The end of the list ends the loop only when the window held no semicolon; otherwise more
    // paths may follow the one just taken, and they are read again from the new position.
    if (rc == PMX_ERR_EOF && !semicolon) break;
  }
  Pmx_FileClose(&list);
  return result;
}

}  // namespace vault
