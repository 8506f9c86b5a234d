// Texts, numbers, tags and the debug log of the checker.
#include <cerrno>
#include <cstdlib>

#include "guard.h"
#include "kelobj/utf8.h"

namespace tvguard {

int OwnTag() {
  // The lookup runs on the first call, not during static initialization, and the static keeps the
  // tag for later calls.
  static const int tag = KelNameToTag("tulvaneguard");
  return tag;
}

int SecureTag() {
  static const int tag = KelNameToTag("secure");
  return tag;
}

int RemoteTag() {
  static const int tag = KelNameToTag("Envelix");
  return tag;
}

int ClassTag() {
  static const int tag = KelNameToTag("secureDispatcher");
  return tag;
}

std::string Utf8(KelString const& text) { return KelUtf8(text); }

bool SameIgnoringCase(const std::string& a, const char* b) {
  size_t i = 0;
  for (; i < a.size() && b[i] != '\0'; ++i) {
    char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  // The loop stops at the shorter text, so both must have ended here: "on" against "online" leaves
  // i at 2 with b[2] still 'l' and does not match.
  return i == a.size() && b[i] == '\0';
}

bool ParseInt32(const std::string& text, int32_t* value) {
  if (text.empty() || text.size() > 16) return false;
  const char* begin = text.c_str();
  // strtoll would skip leading blanks by itself; this test makes " 5" fail.
  if (!(*begin == '-' || *begin == '+' || (*begin >= '0' && *begin <= '9'))) return false;
  char* end = nullptr;
  // Range errors show only in errno, hence the reset before the call. The end pointer catches
  // trailing text: "12abc" stops at 'a' and is refused. A value such as 4294966695 passes and
  // becomes -601 through the unsigned cast.
  errno = 0;
  long long v = std::strtoll(begin, &end, 10);
  if (errno != 0 || end == begin || *end != '\0') return false;
  // Codes travel signed; an unsigned spelling of the same 32 bits is the same code.
  if (v < INT32_MIN || v > static_cast<long long>(UINT32_MAX)) return false;
  *value = static_cast<int32_t>(static_cast<uint32_t>(v));
  return true;
}

void LogTerminating(const char* why, const std::string& method) {
  std::string line = std::string(why) + " - Terminating event: " + method;
  KelProcess::logDebugString(line.c_str());
}

void LogRefusedRight(const std::string& method, int32_t code, int connection) {
  std::string line = "Refused " + method + " (" + std::to_string(code) + ") for " +
                     CallerText(connection);
  KelProcess::logDebugString(line.c_str());
}

void ClearThreadErrors() {
  KelThread* thread = KelProcess::getCurrThread();
  if (thread != nullptr && thread->errorOK() == 0) thread->clearErrors();
}

}  // namespace tvguard
