// The job workers and the relay of the engine's status callbacks to the
// client: progress, log lines, questions, then the final status and
// "*** END ***" on "kastrin.tulvane.vaultine.Status".
#include <strings.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <mutex>

#include "glossar/glossar.h"
#include "kelobj/utf8.h"
#include "tool.h"
#include "tulvanemsg/convert.h"
#include "tulvanemsg/messages.h"
#include "tulvanemsg/replies.h"
#include "tvregistration/question.h"
#include "tvregistration/workers.h"

namespace vaultkit {

namespace {

std::mutex g_workers_mu;
std::condition_variable g_workers_cv;
int g_workers = 0;

// The engine's own code among the directory's (its message 71).
constexpr int kEngineDirectoryRangeCode = -755;

KelBinary MakeBinary(const char* text, size_t length) {
  KelBinary binary(KelGetObject(0x40001, 0));
  if (binary == nullptr) return binary;
  binary.write(reinterpret_cast<signed char*>(const_cast<char*>(text)), 0,
               static_cast<int>(length));
  binary.close();
  return binary;
}

// The client's language, country and code page, as the language manager
// keeps them for a session of the connection; false when they cannot be
// had (the engine then speaks the server's language).
bool ClientLanguage(int connection, char* language) {
  using LangFn = int (*)(TVBLMSession, LanguageID*);
  using CharSetFn = int (*)(TVBLMSession, char*, size_t);
  Pmx_ModHandle_t* manager = nullptr;
  if (Pmx_ModGetHandle("glossar", &manager) != 0) return false;
  void* langSymbol = nullptr;
  void* charSetSymbol = nullptr;
  bool ok = Pmx_ModResolveSym(manager, "TVBLMGetSessionLangID", &langSymbol) == 0;
  if (ok && Pmx_ModResolveSym(manager, "TVBLMGetSessionCharSet", &charSetSymbol) != 0) {
    charSetSymbol = nullptr;
    ok = false;
  }
  void* session = nullptr;
  if (ok && openSession(connection, kModuleName, &session) == 0) {
    const auto handle = static_cast<TVBLMSession>(reinterpret_cast<uintptr_t>(session));
    LanguageID id{};
    char charSet[64] = {0};
    // A character set name cut to the field would name another set: refuse it.
    ok = reinterpret_cast<LangFn>(langSymbol)(handle, &id) == 0 &&
         reinterpret_cast<CharSetFn>(charSetSymbol)(handle, charSet, sizeof charSet) == 0 &&
         std::strlen(charSet) < VLT_LANGUAGE_SIZE - VLT_LANGUAGE_CODEPAGE;
    if (ok) {
      std::memset(language, 0, VLT_LANGUAGE_SIZE);
      std::memcpy(language, id.language, 2);
      std::memcpy(language + VLT_LANGUAGE_COUNTRY, id.country, 2);
      std::memcpy(language + VLT_LANGUAGE_CODEPAGE, charSet, std::strlen(charSet));
    }
    closeSession(session);
  } else {
    ok = false;
  }
  if (langSymbol != nullptr) Pmx_ModUnResolveSym(manager, "TVBLMGetSessionLangID");
  if (charSetSymbol != nullptr) Pmx_ModUnResolveSym(manager, "TVBLMGetSessionCharSet");
  return ok;
}

// The directory's codes that end a job (a verification with no failed
// restore to verify: -734) carry the "common" catalogue's text in the
// client's language, which the engine does not hold; the engine's own codes
// in that range (-755) keep the engine's. False when the code is not such a
// directory code, or no text could be had.
bool PublishDirectoryStatus(int32_t connection, int code) {
  if (code > -601 || code < -813 || code == kEngineDirectoryRangeCode) return false;
  void* common = nullptr;
  if (openSession(connection, "common", &common) != 0) return false;
  tVBBuffer text{0, nullptr};
  const bool got = getErrMessageBuffer(common, code, &text) == 0;
  closeSession(common);
  return got && publishXErrorBuffer(kStatusMethod, connection, code, &text, false) == 0;
}

int RunJob(BackupJobRequest* block, bool restore) {
  const char* name = restore ? "performRestore" : "performBackup";
  const Engine& engine = BoundEngine();
  char language[VLT_LANGUAGE_SIZE] = {0};
  const char* languageArg = ClientLanguage(block->connection, language) ? language : nullptr;
  int elapsed = 0;
  // An empty set name is none (an advanced restore of a set kept from before).
  const char* set = block->backupFile[0] != '\0' ? block->backupFile : nullptr;
  int result =
      restore ? engine.performRestore(1, block->flags, &elapsed, set, block->logFile,
                                      block->rflDirectory, block->tempDirectory, block->password,
                                      CBFunction, languageArg, block, nullptr)
              : engine.performBackup(1, block->flags, block->sizeMB, &elapsed, block->backupFile,
                                     block->logFile, block->includeFile, block->password,
                                     CBFunction, languageArg, block);
  Debug("Vaultine %s returned: %d", name, result);
  // A job that stopped at its question ends saying how the question ended,
  // a cancelled one as cancelled.
  if (result != 0 && result != VLT_ERR_CANCELED && block->questionEnd != 0) {
    result = block->questionEnd;
  }
  // Before the end goes out: a client that has read it may start its next
  // job at once.
  ReleaseConnection(block->connection);
  void* session = nullptr;
  int rc = openSession(block->connection, kModuleName, &session);
  if (rc != 0) {
    if (!restore) Debug("Vaultine OpenSession Failed %d", rc);
  } else {
    if (result != 0) {
      if (tvreg::IsQuestionEnd(result)) {
        tvreg::PublishQuestionEnd(kStatusMethod, block->connection, result, false);
      } else if (!PublishDirectoryStatus(block->connection, result)) {
        char text[1024] = {0};
        uint32_t length = sizeof text;
        engine.getErrorMessage(text, &length, result, nullptr);
        KelBinary binary = MakeBinary(text, strnlen(text, sizeof text));
        publishXErrorBinary(kStatusMethod, block->connection, result, &binary, false);
      }
    }
    publishMessageWithID(kStatusMethod, block->connection, session, 52, kMessageTag, true);
    closeSession(session);
  }
  FreeRequest(block);
  WorkerEnded();
  return result;
}

int AskYesNo(BackupJobRequest* block, VLTQuestion* question) {
  KelBinary text = MakeBinary(question->text, question->textLength);
  const int end = tvreg::AskYesNo(kStatusMethod, block->connection, &text);
  block->questionEnd = tvreg::IsQuestionEnd(end) ? end : 0;
  if (question->answer != nullptr && question->answerSize > 0) {
    std::snprintf(question->answer, question->answerSize, "%s", end == 0 ? "Yes" : "No");
  }
  return tvreg::IsQuestionEnd(end) ? 0 : end;
}

// The engine asks for the next file of a set: the name is a path the
// client sends, confined as every other.
int AskText(BackupJobRequest* block, VLTQuestion* question) {
  KelBinary text = MakeBinary(question->text, question->textLength);
  KelDOMNodeList answers;
  int rc = publishQuestion(kStatusMethod, block->connection, 2, 1, &text, nullptr, &answers, false);
  if (rc != 0) return rc;
  // No answer at all (time-out, the session's or the server's end), not even
  // an empty one: the job stops there and ends saying so.
  if (answers == nullptr) {
    block->questionEnd = tvreg::kErrQuestionUnanswered;
    return tvreg::kErrQuestionUnanswered;
  }
  if (answers.getLength() < 1) return 0;
  KelDOMElement first(answers.item(0));
  if (first == nullptr) return rc;
  KelString value = first.getString();
  if (value.length() == 0) return rc;
  if (static_cast<uint32_t>(value.length()) > question->answerSize) return kErrTooSmall;
  char local[kFieldBytes] = {0};
  rc = ToLocal(KelUtf8(value), local, std::min<size_t>(kFieldBytes, question->answerSize));
  if (rc != 0) return rc;
  std::string path;
  if (!ConfinePath(local, PathUse::kFile, &path) || path.size() >= question->answerSize) {
    Debug("Vaultine: answer refused, not under the backup directory");
    return kErrBadRequest;
  }
  std::memcpy(question->answer, path.c_str(), path.size() + 1);
  return 0;
}

}  // namespace

void WorkerStarted() {
  std::lock_guard<std::mutex> lock(g_workers_mu);
  ++g_workers;
}

void WorkerEnded() {
  std::lock_guard<std::mutex> lock(g_workers_mu);
  --g_workers;
  g_workers_cv.notify_all();
}

bool WaitForWorkers(uint32_t timeoutMs) {
  std::unique_lock<std::mutex> lock(g_workers_mu);
  return g_workers_cv.wait_for(lock, std::chrono::milliseconds(timeoutMs),
                               [] { return g_workers == 0; });
}

void FreeRequest(BackupJobRequest* block) {
  if (block == nullptr) return;
  if (block->includeCopy >= 0) ::close(block->includeCopy);
  explicit_bzero(block, sizeof *block);
  Pmx_free(block);
}

namespace {

tvreg::ConnectionClaims g_connections;

}  // namespace

bool ClaimConnection(int32_t connection) {
  return g_connections.Claim(static_cast<uint32_t>(connection));
}

void ReleaseConnection(int32_t connection) {
  g_connections.Release(static_cast<uint32_t>(connection));
}

int performBackup(void* request) { return RunJob(static_cast<BackupJobRequest*>(request), false); }
int performRestore(void* request) { return RunJob(static_cast<BackupJobRequest*>(request), true); }

int CBFunction(uint32_t type, void* data, void* userData) {
  auto* block = static_cast<BackupJobRequest*>(userData);
  if (block == nullptr || data == nullptr) return 0;
  try {
    switch (type) {
      case VLT_STATUS_BACKUP_PROGRESS:
      case VLT_STATUS_RESTORE_PROGRESS: {
        const bool backup = type == VLT_STATUS_BACKUP_PROGRESS;
        const auto* counts = static_cast<const uint64_t*>(data);
        int end = 0;
        int current = 0;
        if (backup) {
          Debug("Vaultine: Data Written: %llu", static_cast<unsigned long long>(counts[0]));
          current = static_cast<int>(counts[0] / 1000000);
        } else {
          end = static_cast<int>((counts[0] + counts[1]) / 1000000);
          current = static_cast<int>(counts[1] / 1000000);
        }
        void* session = nullptr;
        int rc = openSession(block->connection, kModuleName, &session);
        if (rc != 0) return rc;
        rc = publishProgressWithID(kStatusMethod, block->connection, session, backup ? 50 : 51, 0,
                                   end, current, backup ? "backup" : "restore", false);
        closeSession(session);
        return rc;
      }
      case VLT_STATUS_QUESTION: {
        Debug("Received a question");
        auto* question = static_cast<VLTQuestion*>(data);
        if (question->kind == VLT_QUESTION_YES_NO) return AskYesNo(block, question);
        if (question->kind == VLT_QUESTION_TEXT) return AskText(block, question);
        return 0;
      }
      case VLT_STATUS_LOG_LINE: {
        const auto* line = static_cast<const VLTLogLine*>(data);
        KelBinary text = MakeBinary(line->text, line->length);
        Debug("%.*s", static_cast<int>(line->length), line->text);
        return publishMessageBinary(kStatusMethod, block->connection, &text, kMessageTag, false);
      }
      case VLT_STATUS_DEBUG_TEXT:
        Debug("%s", static_cast<const char*>(data));
        return 0;
      default:
        return 0;
    }
  } catch (...) {
    // Out of memory in the object library: this one reply is lost.
    return kErrNoMemory;
  }
}

int ToLocal(const std::string& utf8, char* out, size_t capacity) {
  char charSet[TVMSG_SYSNAME_MAX] = {0};
  char locale[TVMSG_SYSNAME_MAX] = {0};
  int rc = getSysCharSet(charSet);
  if (rc == 0) rc = getSysLocale(locale);
  void* session = nullptr;
  if (rc == 0) rc = openSessionWithLangID(locale, charSet, kModuleName, &session);
  if (rc != 0) return rc;
  int length = static_cast<int>(capacity);
  rc = utf8ToLocalString(session, 0, 0, utf8.c_str(), &length, out);
  closeSession(session);
  return rc;
}

void ui64ToString(char* out, unsigned long long value) {
  std::snprintf(out, kUi64TextSize, "%llu", value);
}

void Debug(const char* format, ...) {
  char line[1024];
  va_list args;
  va_start(args, format);
  std::vsnprintf(line, sizeof line, format, args);
  va_end(args);
  KelProcess::logDebugString(line);
}

}  // namespace vaultkit
