// Reading a set file's header, strictly in the writer's layout.
#include <cstdlib>
#include <cstring>
#include <map>
#include <string>

#include "backup_header.h"
#include "base64.h"
#include "engine_state.h"
#include "error_state.h"
#include "helpers.h"
#include "keystore.h"
#include "log_file.h"
#include "tag_attributes.h"
#include "tree/clientpaths.h"
#include "tvpaths.h"

namespace vault {
namespace {

constexpr uint32_t kWindow = 64 * 1024;
// Room for a tag whose escaped values are at their longest (255 characters,
// each escaped to 6).
constexpr uint32_t kTagRead = 4096;

// True when `text` stands at `at`.
bool Follows(Pmx_FileHandle_t* file, uint64_t at, const char* text) {
  char buffer[16] = {0};
  uint32_t length = static_cast<uint32_t>(std::strlen(text));
  uint32_t got = 0;
  int rc = Pmx_FileRead(file, at, buffer, length, &got);
  return (rc == 0 || rc == PMX_ERR_EOF) && got == length && std::memcmp(buffer, text, length) == 0;
}

// Reads the tag at `at` up to its ">" (exclusive); false when there is none
// within kTagRead bytes before limit.
bool ReadTag(Pmx_FileHandle_t* file, uint64_t at, uint64_t limit, std::string* tag) {
  char buffer[kTagRead + 1] = {0};
  uint32_t got = 0;
  int rc = Pmx_FileRead(file, at, buffer, kTagRead, &got);
  if (rc != 0 && rc != PMX_ERR_EOF) return false;
  if (at + got > limit) got = static_cast<uint32_t>(limit - at);
  const char* close = static_cast<const char*>(std::memchr(buffer, '>', got));
  if (!close) return false;
  tag->assign(buffer, static_cast<size_t>(close - buffer));
  return true;
}

bool ParseDecimal(const std::string& text, uint64_t* out) {
  if (text.empty() || text.size() > 19) return false;
  uint64_t v = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return false;
    v = v * 10 + static_cast<uint64_t>(c - '0');
  }
  *out = v;
  return true;
}

bool ParseHex(const std::string& text, uint64_t* out) {
  size_t i = text.find_first_not_of(' ');
  if (i == std::string::npos || text.size() - i > 16) return false;
  uint64_t v = 0;
  for (; i < text.size(); ++i) {
    char c = text[i];
    int d = (c >= '0' && c <= '9') ? c - '0'
            : (c >= 'a' && c <= 'f') ? c - 'a' + 10
            : (c >= 'A' && c <= 'F') ? c - 'A' + 10
                                     : -1;
    if (d < 0) return false;
    v = (v << 4) | static_cast<uint64_t>(d);
  }
  *out = v;
  return true;
}

std::string BaseName(const std::string& path) {
  size_t slash = path.find_last_of("/\\");
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

// The header as the writer lays it out, read in order from byte 0: the
// prologue, the start tag at byte 1049, then replica and file elements each
// on its own line, a file element passed over by its size, then the end
// tag. Nothing is searched for, so bytes that only hold something like a
// header (a job log that names one) are no set. False for anything else.
bool ReadLayout(Pmx_FileHandle_t* file, HeaderLayout* layout) {
  uint64_t fileSize = 0;
  if (Pmx_FileSize(file, &fileSize) != 0 || fileSize < kPrologueSize) return false;
  char prologue[kPrologueSize] = {0};
  uint32_t got = 0;
  if (Pmx_FileRead(file, 0, prologue, kPrologueSize, &got) != 0 || got != kPrologueSize ||
      std::memcmp(prologue, kPrologue, kPrologueSize) != 0) {
    return false;
  }
  uint64_t at = kPrologueSize;
  std::string tag;
  if (!ReadTag(file, at, fileSize, &tag) || tag.compare(0, 8, "<backup ") != 0 ||
      !Follows(file, at + tag.size() + 1, "\r\n")) {
    return false;
  }
  layout->startTag = tag;
  at += tag.size() + 3;
  for (;;) {
    if (Follows(file, at, "</backup>")) {
      layout->end = at;
      return true;
    }
    if (!ReadTag(file, at, fileSize, &tag)) return false;
    uint64_t next = at + tag.size() + 1;
    if (tag.compare(0, 6, "<file ") == 0) {
      std::map<std::string, std::string> attributes;
      HeaderElement element;
      if (!ParseTagAttributes(tag, &attributes) || !attributes.count("size") ||
          !ParseHex(attributes["size"], &element.size)) {
        return false;
      }
      if (element.size > fileSize - next) return false;
      element.tag = tag;
      element.content = next;
      next += element.size;
      if (!Follows(file, next, "</file>")) return false;
      next += 7;
      layout->files.push_back(std::move(element));
    } else if (tag.compare(0, 9, "<replica ") != 0 || tag.back() != '/') {
      return false;
    }
    if (!Follows(file, next, "\r\n")) return false;
    at = next + 2;
  }
}

}  // namespace

int BackupHeader::readHeader(int flags, Pmx_FileHandle_t* file, uint64_t* offset) {
  // The whole layout is read before anything is restored: a file that is
  // not a set (or a damaged one) leaves nothing behind.
  HeaderLayout layout;
  *offset = 0;
  if (!ReadLayout(file, &layout))
    return err_->setErr(VLT_ERR_CORRUPT_HEADER, kError, "BackupHeader::readHeader");
  if (flags & kReadStartTag) {
    int rc = vaultineTagHandler(flags, layout.startTag);
    if (rc != 0) return rc;
  }
  if (flags & (kReadFiles | kReadKeystore)) {
    bool keystoreSeen = false;
    for (const HeaderElement& element : layout.files)
      fileTagHandler(flags, element, file, &keystoreSeen);
    if ((flags & kReadKeystore) && !keystoreSeen)
      log_->writeToLogAndCB(74, "VESK Files are not backed up properly So Can't restore VESK Files");
  }
  *offset = layout.end + 9;
  return 0;
}

int BackupHeader::vaultineTagHandler(int flags, const std::string& tag) {
  std::map<std::string, std::string> attributes;
  if (!ParseTagAttributes(tag, &attributes))
    return err_->setErr(VLT_ERR_CORRUPT_HEADER, kError, "BackupHeader::vaultineTagHandler");
  // Missing or over-long: logged and recorded at the attribute's severity;
  // true when the value is there.
  auto get = [&](const char* name, int severity, std::string* value) {
    auto it = attributes.find(name);
    if (it == attributes.end()) {
      log_->writeToLogAndCB(28, name);
      err_->setErr(VLT_ERR_NO_ATTRIBUTE, severity, "BackupHeader::vaultineTagHandler");
      return false;
    }
    if (it->second.size() > 255) {
      value->clear();
      err_->setErr(VLT_ERR_BUFFER, severity, "BackupHeader::vaultineTagHandler");
      return false;
    }
    *value = it->second;
    return true;
  };
  std::string value;
  uint64_t number = 0;
  if (!get("version", kError, &value)) return err_->getErr();
  if (!ParseDecimal(value, &number))
    return err_->setErr(VLT_ERR_CORRUPT_HEADER, kError, "BackupHeader::vaultineTagHandler");
  if (number > 2) {
    err_->setErr(VLT_ERR_API_VERSION, kError, "BackupHeader::vaultineTagHandler");
    return err_->setErr(VLT_ERR_CORRUPT_HEADER, kError, "BackupHeader::vaultineTagHandler");
  }
  version_ = static_cast<uint32_t>(number);
  if (!get("backup_type", kError, &value)) return err_->getErr();
  backupType_ = value;
  if (get("idtag", kWarning, &value)) {
    if (!ParseHex(value, &number))
      return err_->setErr(VLT_ERR_CORRUPT_HEADER, kError, "BackupHeader::vaultineTagHandler");
    id_ = number;
    if (flags & kReadFirst) expectedId_ = id_;
    else if (id_ != expectedId_)
      return err_->setErr(VLT_ERR_WRONG_FILE, kError, "BackupHeader::vaultineTagHandler");
  }
  if (get("time", kWarning, &value)) startTime_ = value;
  if (get("srvname", kWarning, &value)) serverName_ = value;
  if (get("dsversion", kWarning, &value) && ParseDecimal(value, &number))
    dsVersion_ = static_cast<uint32_t>(number);
  if (get("compression", kWarning, &value)) compression_ = value;
  if (get("os", kWarning, &value)) os_ = value;
  if (flags & kReadFirst) {
    if (!get("number_of_files", kError, &value)) return err_->getErr();
    if (!ParseDecimal(value, &number) || number == 0 || number > 0xfffff)
      return err_->setErr(VLT_ERR_CORRUPT_HEADER, kError, "BackupHeader::vaultineTagHandler");
    numberOfFiles_ = static_cast<uint32_t>(number);
  }
  if (get("backup_file", kWarning, &value)) backFile_ = value;
  if (flags & kReadIncrementalId) {
    incrementalIdRead_.clear();
    if (get("incremental_file_ID", kWarning, &value)) incrementalIdRead_ = value;
  }
  return 0;
}

int BackupHeader::verifyIncremental(uint64_t id) const {
  char text[64];
  printUint64toString(text, sizeof text, id);
  return incrementalIdRead_ == text ? 0 : VLT_ERR_WRONG_INCREMENTAL;
}

// A restore a remote client asked for writes only where the backup tool
// could have read the file: a user file inside the backup directory, a
// security file below the security files' directory. *target becomes the
// path as checked, so no link met later can lead the write elsewhere.
bool BackupHeader::confineTarget(bool security, std::string* target) const {
  char resolved[1024];
  if (TreeClientPathResolve(target->c_str(), resolved, sizeof resolved) != 0) return false;
  uint32_t answer = 0;
  if (security) {
    std::string directory(BkrVeskDir, strnlen(BkrVeskDir, sizeof BkrVeskDir));
    if (directory.empty() || TreeClientPathBelow(resolved, directory.c_str(), &answer) != 0 ||
        answer != 1) {
      return false;
    }
  } else if (TreeClientPathArea(resolved, &answer) != 0 || answer != TREE_PATH_BACKUP_DIR) {
    return false;
  }
  *target = resolved;
  return true;
}

int BackupHeader::fileTagHandler(int flags, const HeaderElement& element, Pmx_FileHandle_t* file,
                                 bool* keystoreSeen) {
  std::map<std::string, std::string> attributes;
  int rc = 0;
  if (!ParseTagAttributes(element.tag, &attributes)) {
    rc = VLT_ERR_CORRUPT_HEADER;
  } else if (!attributes.count("name") || !attributes.count("type") ||
             attributes["name"].empty()) {
    rc = VLT_ERR_NO_ATTRIBUTE;
  }
  if (rc != 0) {
    err_->setErr(rc, kCountedError, "BackupHeader::fileTagHandler");
    return rc;
  }
  const std::string& name = attributes["name"];
  const std::string& type = attributes["type"];
  // The key store is the transfer file's element, known by its name; other
  // elements of type "vesk" are security files.
  bool keystore = type == "vesk" && BaseName(name) == kKeystoreTransferName;
  bool restore = (type == "vesk" && keystore && (flags & kReadKeystore)) ||
                 (type == "vesk" && !keystore && (flags & kReadSecurityFiles)) ||
                 (type == "user" && (flags & kReadUserFiles));
  if (!restore) {
    if (!(flags & kReadVerifyFiles)) return 0;
    rc = restoreFileContent("", element, file);
    if (rc != 0) err_->setErr(rc, kCountedError, "BackupHeader::fileTagHandler");
    return rc;
  }

  std::string target = name;
  if (keystore) {
    *keystoreSeen = true;
    char dib[1024] = {0};
    if (GetTulvaneDIBPath(dib) != 0 || dib[0] == '\0') rc = VLT_ERR_PARAMETER;
    target = std::string(dib) + "/" + kKeystoreTransferName;
  } else if ((flags & kReadConfined) && !confineTarget(type == "vesk", &target)) {
    // Counted and passed over like a file that cannot be written.
    log_->writeToLogAndCB(30, target.c_str());
    err_->setErr(PMX_ERR_ACCESS, kCountedError, "BackupHeader::fileTagHandler");
    return PMX_ERR_ACCESS;
  }
  if (rc == 0) {
    log_->writeToLogAndCB(30, target.c_str());
    rc = restoreFileContent(target, element, file);
  }
  if (rc == 0 && keystore) {
    rc = KeystoreRestoreStep(log_, err_, target.c_str());
    return rc;  // the step records and counts its own failures
  }
  if (rc != 0) err_->setErr(rc, kCountedError, "BackupHeader::fileTagHandler");
  return rc;
}

int BackupHeader::restoreFileContent(const std::string& target, const HeaderElement& element,
                                     Pmx_FileHandle_t* file) {
  // An empty target only checks the content. A restored file is written
  // beside its target and renamed over it once whole, so a damaged element
  // leaves the old file as it was.
  bool verifyOnly = target.empty();
  std::string partial = target + ".vltpart";
  Pmx_FileHandle_t* out = nullptr;
  int rc = 0;
  if (!verifyOnly) {
    // A stale partial file (or whatever was planted under its name) goes
    // first, and the new one is created afresh without following a link,
    // so the restore never writes through a link to another file.
    rc = Pmx_FileDelete(partial.c_str());
    if (rc == PMX_ERR_NOT_FOUND) rc = 0;
    if (rc == 0)
      rc = Pmx_FileOpen(partial.c_str(), PMX_FILE_CREATE_NEW | PMX_FILE_WRITE, 0, 0600, &out);
  }
  if (rc != 0) return rc;
  char* text = static_cast<char*>(Pmx_malloc(kWindow, g_memTag));
  uint8_t* bytes = static_cast<uint8_t*>(Pmx_malloc(kWindow, g_memTag));
  if (!text || !bytes) rc = VLT_ERR_NO_MEMORY;
  Base64Decoder decoder;
  uint64_t written = 0;
  uint64_t at = element.content;
  for (uint64_t remaining = element.size; rc == 0 && remaining > 0;) {
    uint32_t want = remaining < kWindow ? static_cast<uint32_t>(remaining) : kWindow;
    uint32_t got = 0;
    rc = Pmx_FileRead(file, at, text, want, &got);
    if (rc == PMX_ERR_EOF || (rc == 0 && got != want)) rc = VLT_ERR_CORRUPT_HEADER;
    if (rc != 0) break;
    at += got;
    remaining -= got;
    size_t n = decoder.feed(text, got, bytes);
    if (decoder.bad()) rc = VLT_ERR_CORRUPT_HEADER;
    else if (!verifyOnly && fileWrite(out, &written, bytes, n) != 0) rc = VLT_ERR_SET_WRITE;
  }
  if (rc == 0 && !decoder.complete()) rc = VLT_ERR_CORRUPT_HEADER;
  Pmx_free(text);
  Pmx_free(bytes);
  if (verifyOnly) return rc;
  if (rc == 0) rc = Pmx_FileCommit(out);
  Pmx_FileClose(&out);
  if (rc == 0) rc = Pmx_FileRename(partial.c_str(), target.c_str());
  if (rc != 0) Pmx_FileDelete(partial.c_str());
  return rc;
}

}  // namespace vault
