// The engine's own key-store steps: packing the key store into the set while
// the first header is written, and unpacking it from the restored transfer
// file.
#include <strings.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "backup_header.h"
#include "engine_state.h"
#include "error_state.h"
#include "keystore.h"
#include "log_file.h"
#include "tree/params.h"
#include "tvpaths.h"

namespace vault {

// Password text that both key-store steps hand to TVGetPassword. While it is null that call
// returns nullptr, and either step ends with VLT_ERR_NO_PASSWORD.
char* g_keystorePassword = nullptr;

// Writes through a volatile pointer, so the zeroing cannot be dropped as a dead store when the
// buffer is freed or goes out of scope right after.
void Wipe(void* data, size_t length) {
  volatile unsigned char* p = static_cast<volatile unsigned char*>(data);
  while (length--) *p++ = 0;
}

void KeystoreConfigPath(char* out, size_t size) {
  if (GetParam("q7r.vesk.cfgfile", out, size) != 0 || out[0] == '\0')
    std::snprintf(out, size, "%s", "/etc/opt/kastrin/vesk64.cfg");
}

// Joins the password to itself: "abc" gives "abcabc". Only the first 127 characters count, so the
// result needs at most 2 * 127 + 1 = 255 bytes and fits the 256-byte buffers of both callers.
// Backup and restore must derive it the same way, since the restore checks the blob with the
// passphrase it was made with.
void MakePassphrase(const char* password, char* out) {
  size_t n = strnlen(password, 127);
  std::memcpy(out, password, n);
  std::memcpy(out + n, password, n);
  out[2 * n] = '\0';
}

namespace {

// Leaves *path untouched on failure; VESKBackup starts with an empty one and reads that as "no
// file to delete".
bool TransferPath(std::string* path) {
  char dib[1024] = {0};
  if (GetTulvaneDIBPath(dib) != 0 || dib[0] == '\0') return false;
  *path = std::string(dib) + "/" + kKeystoreTransferName;
  return true;
}

int WriteTransferFile(const std::string& path, const uint8_t* blob, uint32_t length, LogFile* log) {
  Pmx_FileHandle_t* file = nullptr;
  // Made afresh and never through a link, as the restore's partial files are:
  // the blob holds the key store.
  int rc = Pmx_FileDelete(path.c_str());
  // Nothing to delete is no error; another failure of the delete ends the step before the file is
  // opened.
  if (rc == PMX_ERR_NOT_FOUND) rc = 0;
  if (rc == 0) rc = Pmx_FileOpen(path.c_str(), PMX_FILE_CREATE_NEW | PMX_FILE_WRITE, 0, 0600, &file);
  if (rc != 0) {
    log->writeRaw("Failed to open file : %d\n", rc);
    return VLT_ERR_INCLUDE_FILE;
  }
  uint64_t at = 0;
  rc = fileWrite(file, &at, blob, length);
  // Closed before the write's result is looked at, so the handle is released on failure too. A
  // partial file is left for VESKBackup to delete.
  Pmx_FileClose(&file);
  if (rc != 0) {
    log->writeRaw("Failed to write file : %d\n", rc);
    return VLT_ERR_SET_WRITE;
  }
  return 0;
}

}  // namespace

// Works as a chain on rc: size query, fetch, check, transfer file, insertFile, each run only while
// rc is 0. A failing call's own code goes to the log, while the caller gets a VLT_ERR_ code.
// Success and failure share the cleanup at the end.
int BackupHeader::VESKBackup(Pmx_FileHandle_t* file, uint64_t* offset) {
  std::string path;
  char* password = static_cast<char*>(Pmx_malloc(256, g_memTag));
  char passphrase[256] = {0};
  uint8_t* blob = nullptr;
  uint32_t size = 0;
  int rc = 0;
  // Set once the password is there, so an earlier failure does not send the "not been backed up"
  // message.
  bool stepStarted = false;
  if (!password) {
    rc = VLT_ERR_NO_MEMORY;
  } else if (!TransferPath(&path)) {
    rc = VLT_ERR_PARAMETER;
  } else if (!TVGetPassword(g_keystorePassword, password, 256)) {
    rc = VLT_ERR_NO_PASSWORD;
    log_->writeRaw("Failed to retrieve password : %d\n", rc);
  } else {
    stepStarted = true;
    MakePassphrase(password, passphrase);
    int code = VESKBACK_GetBufferSize("0", 1, &size);
    if (code != 0) {
      log_->writeRaw("Could not get the buffer Size : %d\n", code);
      rc = VLT_ERR_VESK_SIZE;
    }
    if (rc == 0) {
      // Asks for at least one byte, so a null result means lack of memory even when size is 0.
      blob = static_cast<uint8_t*>(Pmx_malloc(size ? size : 1, g_memTag));
      if (!blob) rc = VLT_ERR_NO_MEMORY;
    }
    // Goes in holding the buffer's size and is used afterwards as the blob's length; size itself
    // stays unchanged for the wipe of the whole buffer.
    uint32_t length = size;
    if (rc == 0 && (code = VESKBACK_GetBackupData(passphrase, "0", 1, blob, &length)) != 0) {
      log_->writeRaw("Could not backup Vesk Files : %d\n", code);
      rc = VLT_ERR_VESK_BACKUP;
    }
    // Checked with the same passphrase before anything is written, so a blob that fails never
    // reaches the set.
    if (rc == 0 && (code = VESKBACK_CheckBackupData(passphrase, blob, length)) != 0) {
      log_->writeRaw("Failed to check Backup Data  : %d\n", code);
      rc = VLT_ERR_VESK_CHECK;
    }
    if (rc == 0) rc = WriteTransferFile(path, blob, length, log_);
    if (rc == 0 && (code = insertFile(path.c_str(), 2, file, offset)) != 0) {
      log_->writeRaw("Failed to insert-file : %d\n", code);
      rc = VLT_ERR_SET_WRITE;
    }
    if (rc == 0) log_->writeToLogAndCB(73, "VESK Files have been backed up Successfully");
    if (blob) Wipe(blob, size);
  }
  if (stepStarted && rc != 0) log_->writeToLogAndCB(73, "VESK Files have not been backed up");
  // Must come after insertFile, which takes its data from this path. It runs on failure too, to
  // remove a partial file.
  if (!path.empty()) Pmx_FileDelete(path.c_str());
  Wipe(passphrase, sizeof passphrase);
  if (password) {
    Wipe(password, 256);
    Pmx_free(password);
  }
  Pmx_free(blob);
  return rc;
}

// The first failing step of the else-if chain sets rc and records the error, and the later ones
// are skipped. The file at path is used up: its deletion is requested on failure as well as
// success, so callers must not count on it afterwards.
int KeystoreRestoreStep(LogFile* log, ErrorState* err, const char* path) {
  char password[256] = {0};
  char passphrase[256] = {0};
  uint8_t* blob = nullptr;
  Pmx_FileHandle_t* file = nullptr;
  uint64_t size = 0;
  int rc = 0;
  const char* notRestored = "VESK Files have not been restored";
  if (!TVGetPassword(g_keystorePassword, password, sizeof password)) {
    rc = VLT_ERR_NO_PASSWORD;
    log->writeRaw("Failed to retrieve password : %d\n", rc);
    err->setErr(rc, kCountedError, "KeystoreRestoreStep");
  } else if (MakePassphrase(password, passphrase),
             (rc = Pmx_FileOpen(path, PMX_FILE_READ, 0, 0, &file)) != 0) {
    log->writeRaw("Failed to open file : %d\n", rc);
    err->setErr(rc, kError, "KeystoreRestoreStep");
    rc = VLT_ERR_INCLUDE_FILE;
    log->writeToLogAndCB(74, notRestored);
  } else if ((rc = Pmx_FileSize(file, &size)) != 0 || size > 0x7fffffff) {
    // rc is still 0 here when the size itself was refused, for example 0x80000000 bytes. The limit
    // keeps the cast to uint32_t below lossless.
    if (rc == 0) rc = VLT_ERR_BUFFER;
    log->writeRaw("Failed to get filesize : %d\n", rc);
    err->setErr(rc, kCountedError, "KeystoreRestoreStep");
  } else if (!(blob = static_cast<uint8_t*>(Pmx_malloc(size ? size : 1, g_memTag)))) {
    rc = VLT_ERR_NO_MEMORY;
    log->writeToLogAndCB(74, notRestored);
    err->setErr(rc, kCountedError, "KeystoreRestoreStep");
  } else {
    uint32_t got = 0;
    rc = Pmx_FileRead(file, 0, blob, static_cast<uint32_t>(size), &got);
    if (rc != 0 || got != size) {
      // A short read, say 900 of 1000 bytes, can come with rc 0 and then needs a code of its own.
      if (rc == 0) rc = VLT_ERR_BUFFER;
      log->writeRaw("Failed to read file : %d\n", rc);
      log->writeToLogAndCB(74, notRestored);
      err->setErr(rc, kCountedError, "KeystoreRestoreStep");
    } else if ((rc = VESKBACK_CheckBackupData(passphrase, blob, got)) != 0) {
      log->writeRaw("Failed to check VESK data : %d\n", rc);
      rc = VLT_ERR_VESK_CHECK;
      log->writeToLogAndCB(74, "VESK Files have not been restored(Check your parameters)");
      err->setErr(rc, kCountedError, "KeystoreRestoreStep");
    } else if ((rc = VESKBACK_RestoreBackupData(passphrase, "root", 4, blob, got)) != 0) {
      log->writeRaw("Could not restore VESK : %d\n", rc);
      rc = VLT_ERR_VESK_RESTORE;
      log->writeToLogAndCB(74, notRestored);
      // Counted as well: a key store that did not come back must not end
      // in a successful restore.
      err->setErr(rc, kCountedError, "KeystoreRestoreStep");
    } else {
      log->writeToLogAndCB(74, "VESK Files have been Restored Successfully");
    }
    Wipe(blob, size);
  }
  if (file) Pmx_FileClose(&file);
  Pmx_FileDelete(path);
  Pmx_free(blob);
  Wipe(passphrase, sizeof passphrase);
  Wipe(password, sizeof password);
  return rc;
}

}  // namespace vault

// Returns out on success and nullptr otherwise, so an empty password still counts as one. Text
// other than the two bare prefixes is copied whole.
extern "C" char* TVGetPassword(const char* text, char* out, size_t size) {
  if (!text || !out || size == 0) return nullptr;
  // The comparisons look one character past the prefix, so only the bare
  // prefix matches.
  if (strncasecmp(text, "pass:", 6) == 0) {
    out[0] = '\0';
    return out;
  }
  if (strncasecmp(text, "file:", 6) == 0) return nullptr;  // a file with an empty name
  size_t length = strnlen(text, 256);
  // Too long a text is refused, not cut: with a 256-byte buffer 255 characters pass and 256 do
  // not. The terminator therefore lies within the bytes copied next.
  if (length >= 256 || length >= size) return nullptr;
  std::memcpy(out, text, length + 1);
  return out;
}
