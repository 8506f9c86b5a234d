/*
 * Turns result codes into log lines, counts and a remembered last error, so a job can go on after
 * counted errors and warnings and still report them; the stop flags go through the same path.
 */
#include "error_state.h"

#include "engine_state.h"
#include "lang_handle.h"
#include "log_file.h"
#include "messages.h"

namespace vault {

int ErrorState::setErr(int code, int severity, const char* place) {
  (void)place;  // the debug channel discards it
  if (code == 0) return 0;
  if (severity == kError || severity == kCountedError) {
    if (log_) log_->writeToLogAndCB(34, code);
    if (severity == kError) lastError_ = code;
    else if (firstCounted_ == 0) firstCounted_ = code;
    ++errorCount_;
  } else if (severity == kWarning) {
    if (log_) log_->writeToLogAndCB(35, code);
    ++warningCount_;
  } else {
    return lastError_;
  }
  // The number is logged above; a second line with the text follows only for codes -29 to -1 and
  // those DirectoryCodeText knows.
  if (((code >= -29 && code <= -1) || DirectoryCodeText(code)) && log_) {
    char text[1024];
    uint32_t length = 0;
    if (language_->getErrorMessage(text, sizeof text, &length, code) == 0)
      log_->writeToLogAndCB(text, length);
  }
  return lastError_;
}

int ErrorState::recordStop(const char* place) {
  int result = 0;
  if (Unloading()) result = setErr(VLT_ERR_UNLOADING, kError, place);
  if (Canceling()) result = setErr(VLT_ERR_CANCELED, kError, place);
  return result;
}

}  // namespace vault
