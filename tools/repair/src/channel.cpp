// The progress channel: what a worker tells its client, found through the
// worker's block under the thread-local key.
#include <cstdio>
#include <cstring>

#include <cstdarg>

#include "agentaccess/attach.h"
#include "kel/kel.h"
#include "operations.h"
#include "tool.h"
#include "tree/codes.h"
#include "tulvanemsg/tulvanemsg.h"
#include "tvregistration/question.h"

namespace mendkit {

namespace {

constexpr const char* kMessageTag = "MENDREL:Message";

// The block of a thread that may publish: a worker with both sessions.
THLSData* PublishingBlock() {
  THLSData* block = WorkerBlock();
  return block != nullptr && block->sessionFailure == 0 ? block : nullptr;
}

// Whether a worker may close its stream (the status and the end mark): its
// own session opened. Without the "common" session its progress stays
// unsent, yet the client still learns how the run ended, in the tool's texts.
bool MayClose(const THLSData& block) {
  return block.sessionFailure == 0 || block.toolSession != nullptr;
}

bool InDirectoryRange(int code) {
  return (code >= -255 && code <= -1) || (code >= -362 && code <= -301) ||
         (code >= -799 && code <= -601) || (code >= -6043 && code <= -6001);
}

// The messages that say the run as a whole was aborted or failed, and the
// code each ends the run with: 0 takes the code the message itself carries
// (its first "d" argument); kFromQuestion how the run's question ended (a
// run that stopped without one was cancelled). A run whose own messages say
// so never ends with the status 0, whatever path published them.
struct EndingMessage {
  unsigned message;
  int code;
};

constexpr int kFromQuestion = 1;

constexpr EndingMessage kEndingMessages[] = {
    {kMsgCancelled, kFromQuestion},  // the run stopped before its work
    {22, 0},      // transaction aborted
    {117, 0},     // the local replica ring cannot be read
    {125, DS_ERR_NO_SUCH_ENTRY},  // this server has no value in the ring
    {245, 0},     // the operation could not be scheduled
    {254, 0},     // operation not successful
    {317, 0},     // the server could not be removed from the ring
    {396, 0},  {397, 0},  {398, 0},  {399, 0},  {400, 0},  {401, 0},
    {402, 0},  {403, 0},  {404, 0},  {405, 0},  {424, 0},  // a database set step
    {498, 0},     // tree structure check aborted
    {1108, ACCESS_ERR_DB_NOT_OPEN},  // the unattended repair cannot go on
    {1314, 0},  {1571, 0},  // a database set rename or selection
    {1421, 0},    // operation or update failed
    {1557, 0},  {1560, 0},  {1561, 0},  {1562, 0},  {1564, 0},  // the reference check
};

void NoteEnding(THLSData* block, unsigned messageID, const char* types, va_list args) {
  if (block->endingCode != 0) return;
  for (const EndingMessage& m : kEndingMessages) {
    if (m.message != messageID) continue;
    int code = m.code;
    if (code == kFromQuestion) {
      // A cancel ends the question it interrupts: the run was cancelled.
      code = block->questionEnd != 0 && !xcheckQuit() ? block->questionEnd : kErrCancelled;
    }
    if (code == 0 && types != nullptr && types[0] == 'd') {
      va_list copy;
      va_copy(copy, args);
      code = va_arg(copy, int);
      va_end(copy);
    }
    // A message with the code 0 still ended the run.
    block->endingCode = code != 0 ? code : DS_ERR_INVALID;
    return;
  }
}

int Publish(THLSData* block, unsigned messageID, const char* types, va_list args) {
  NoteEnding(block, messageID, types, args);
  tVBBuffer text{0, nullptr};
  int st = vFormatMessageBufferWithID(block->toolSession, &text, false, types != nullptr ? types : "",
                                      messageID, args);
  if (st != 0) return st;
  return publishMessageBuffer(block->progressMethod, static_cast<int>(block->connection), &text,
                              kMessageTag, false);
}

}  // namespace

int vKelPublish(unsigned messageID, const char* types, va_list args) {
  if (xcheckQuit()) return 1;
  THLSData* block = PublishingBlock();
  if (block == nullptr) return 1;
  return Publish(block, messageID, types, args);
}

void NoteServerUndone(int code) {
  THLSData* block = WorkerBlock();
  if (block == nullptr || code == 0 || block->endingCode != 0) return;
  block->endingCode = code;
}

int kelPublish(unsigned messageID, const char* types, ...) {
  va_list args;
  va_start(args, types);
  int st = vKelPublish(messageID, types, args);
  va_end(args);
  return st;
}

int kelPublishAlways(unsigned messageID, const char* types, ...) {
  THLSData* block = PublishingBlock();
  if (block == nullptr) return 1;
  va_list args;
  va_start(args, types);
  int st = Publish(block, messageID, types, args);
  va_end(args);
  return st;
}

void kelPublishYNQ(unsigned messageID, bool* answer) {
  THLSData* block = PublishingBlock();
  if (block == nullptr) return;
  // The tool is ending: the waiting questions were let go already, and a
  // new one would wait for its time-out with no one to answer it.
  if (ShutdownMarked()) {
    *answer = false;
    block->questionEnd = tvreg::kErrQuestionUnanswered;
    return;
  }
  const int end = tvreg::AskYesNoWithID(block->progressMethod,
                                        static_cast<int>(block->connection), block->toolSession,
                                        messageID);
  // A question that could not be asked leaves the caller's answer as it was.
  if (end != 0 && !tvreg::IsQuestionEnd(end)) return;
  *answer = end == 0;
  block->questionEnd = end;
}

int kelGetString(unsigned messageID, char* buffer) {
  std::memset(buffer, 0, 8);
  THLSData* block = WorkerBlock();
  if (block == nullptr) return kErrNoBlock;
  unsigned length = 1024;
  int st = getMessageString(block->toolSession, messageID, &length, buffer);
  // A text longer than the buffer comes back cut at the buffer's end.
  if (st == TVMSG_E_BUFFER_TOO_SMALL) {
    char* whole = new (std::nothrow) char[length];
    if (whole == nullptr) return DS_ERR_NO_MEMORY;
    st = getMessageString(block->toolSession, messageID, &length, whole);
    if (st == 0) {
      std::memcpy(buffer, whole, 1023);
      buffer[1023] = '\0';
    }
    delete[] whole;
  }
  return st;
}

int kelSkipQuestion() {
  THLSData* block = WorkerBlock();
  if (block == nullptr) return kErrNoBlock;
  return (block->requestFlags & kFlagNoQuestions) != 0 &&
                 (block->advancedOptions & kAdvKiller2) == 0
             ? 1
             : 0;
}

int kelCheckThreadFlag(unsigned bits) {
  THLSData* block = WorkerBlock();
  return block != nullptr && (block->advancedOptions & bits) != 0 ? 1 : 0;
}

int kelPublishTVXError(int code, bool endMark) {
  THLSData* block = WorkerBlock();
  if (block == nullptr) return kErrNoBlock;
  if (!MayClose(*block)) return block->sessionFailure;
  const int connection = static_cast<int>(block->connection);
  if (code == 0) {
    return publishXErrorWithID(block->progressMethod, connection, 0, block->toolSession, 1652,
                               endMark);
  }
  if (tvreg::IsQuestionEnd(code) && block->commonSession != nullptr) {
    tVBBuffer text{0, nullptr};
    if (tvreg::GetQuestionEndText(block->commonSession, code, &text) == 0) {
      return publishXErrorBuffer(block->progressMethod, connection, code, &text, endMark);
    }
  }
  if (InDirectoryRange(code) && block->commonSession != nullptr) {
    tVBBuffer text{0, nullptr};
    if (getErrMessageBuffer(block->commonSession, code, &text) == 0) {
      return publishXErrorBuffer(block->progressMethod, connection, code, &text, endMark);
    }
    // No text in the client's language: the status still goes out.
  }
  return publishXErrorWithID(block->progressMethod, connection, code, block->toolSession, 1651,
                             endMark);
}

int kelEndSession() {
  THLSData* block = WorkerBlock();
  if (block == nullptr || !MayClose(*block)) return 1;
  const int connection = static_cast<int>(block->connection);
  if (publishMessageWithID(block->progressMethod, connection, block->toolSession, 4, kMessageTag,
                           true) != 0) {
    publishMessageString(block->progressMethod, connection, "End operation: Unable to get messages",
                         kMessageTag, true);
  }
  int st = closeSession(block->toolSession);
  block->toolSession = nullptr;
  if (block->commonSession != nullptr) closeSession(block->commonSession);
  block->commonSession = nullptr;
  return st;
}

const char* kelSetEvent(const THLSData* block) {
  const Operation* op = block != nullptr ? OperationByBit(block->operationBit) : nullptr;
  return op != nullptr ? op->method : nullptr;
}

const char* kelGetReply(const THLSData* block) {
  const Operation* op = block != nullptr ? OperationByBit(block->operationBit) : nullptr;
  return op != nullptr ? op->progress : nullptr;
}

}  // namespace mendkit
