/*
 * Writes the job log and offers the positioned write that other engine code shares. Log text
 * passes through append, which escapes markup and writes at the offset kept since openLog.
 * Numbered messages are formatted by the job's LangHandle and reported to the status callback
 * before they reach the file, while raw lines go to the file alone.
 */
#include "log_file.h"

#include <algorithm>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <string>

#include "backup_header.h"
#include "engine_state.h"
#include "lang_handle.h"

namespace vault {

// Advances *offset by what was really written, even on failure: 4 of 10 bytes at offset 100 leave
// 104 and give VLT_ERR_SHORT_WRITE. The file layer's own code is returned only when the count
// matches.
int fileWrite(Pmx_FileHandle_t* file, uint64_t* offset, const void* data, size_t length) {
  if (length > 0xffffffffu) return VLT_ERR_PARAMETER;
  uint32_t written = 0;
  int rc = Pmx_FileWrite(file, *offset, data, static_cast<uint32_t>(length), &written);
  *offset += written;
  if (written != length) {
    std::printf("Received err: %d\n", rc);
    return VLT_ERR_SHORT_WRITE;
  }
  return rc;
}

int LogFile::openLog(const char* name) {
  closeLog();
  std::snprintf(name_, sizeof name_, "%s", name ? name : "");
  // The seek fills offset_, where append's first write goes. If it fails the file is already open
  // and has to be closed below.
  if (Pmx_FileOpen(name_, PMX_FILE_CREATE | PMX_FILE_WRITE_THROUGH | PMX_FILE_WRITE, 0, 0,
                   &file_) != 0 ||
      Pmx_FileSeek(file_, 0, 2, &offset_) != 0) {
    if (file_) Pmx_FileClose(&file_);
    file_ = nullptr;
    return VLT_ERR_LOG_OPEN;
  }
  return 0;
}

int LogFile::closeLog() {
  if (file_) Pmx_FileClose(&file_);
  file_ = nullptr;
  return 0;
}

int LogFile::append(const char* data, size_t length) {
  if (!file_) return VLT_ERR_LOG_WRITE;
  // Names in a line come from clients: their markup is escaped, so no log
  // holds an element they wrote.
  if (std::find_if(data, data + length, [](char c) { return c == '<' || c == '>' || c == '&'; }) ==
      data + length) {
    return fileWrite(file_, &offset_, data, length);
  }
  // Escaping lengthens the text, "a<b" becoming "a&lt;b", so the escaped size is what gets written
  // and moves the offset.
  std::string escaped = XmlEscape(std::string(data, length), false);
  return fileWrite(file_, &offset_, escaped.data(), escaped.size());
}

int LogFile::writeToLog(const char* text) {
  int rc = append(text, std::strlen(text));
  if (file_) Pmx_FileCommit(file_);
  return rc;
}

int LogFile::writeToLog(const char* text, size_t length) {
  // The line and its end in one write: every write-through write waits for
  // the disk. Formatted lines always fit; a longer raw line takes two.
  if (!file_) return VLT_ERR_LOG_WRITE;
  // One byte more than kLineSize, for the newline after a line of full length.
  char line[kLineSize + 1];
  int rc;
  if (length <= kLineSize) {
    std::memcpy(line, text, length);
    line[length] = '\n';
    rc = append(line, length + 1);
  } else {
    rc = append(text, length);
    if (rc == 0) rc = append("\n", 1);
  }
  Pmx_FileCommit(file_);
  return rc;
}

int LogFile::writeToLogAndCB(int number, ...) {
  char line[kLineSize];
  uint32_t length = 0;
  va_list args;
  va_start(args, number);
  int rc = language_->vformatMessage(line, sizeof line, &length, number, args);
  va_end(args);
  // A message that could not be formatted is neither reported nor logged.
  if (rc != 0) return rc;
  return writeToLogAndCB(line, length);
}

int LogFile::writeToLogAndCB(const char* text, size_t length) {
  // The report points at the caller's buffer, which for numbered messages is a local array, so the
  // text is valid only during the callback.
  VLTLogLine report{static_cast<uint32_t>(length), text};
  VLTStatus(VLT_STATUS_LOG_LINE, &report);
  return writeToLog(text, length);
}

// Text past 1023 characters is cut. No newline is added, so the format has to bring its own, and a
// cut line loses it.
int LogFile::writeRaw(const char* format, ...) {
  char line[kLineSize];
  va_list args;
  va_start(args, format);
  std::vsnprintf(line, sizeof line, format, args);
  va_end(args);
  return writeToLog(line);
}

}  // namespace vault
