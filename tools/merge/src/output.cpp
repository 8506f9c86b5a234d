// Replies on the running operation's progress method: messages, progress,
// yes/no questions, error lines and the final replies. Every text is a
// "GRAFTOR:Message" reply to the operation's client.
#include "output.h"

#include <algorithm>
#include <cstdarg>
#include <cstdio>
#include <cstring>

#include "globals.h"
#include "resources.h"
#include "tool.h"
#include "tulvanemsg/tulvanemsg.h"
#include "tvregistration/question.h"

namespace graftkit {

namespace {

constexpr unsigned kMsgUnknownError = 15;
constexpr unsigned kMsgCancelTooLate = 765;
constexpr unsigned kMsgStoppedByModuleEnd = 769;
constexpr unsigned kMsgError = 2;
constexpr unsigned kMsgUnknownErrorName = 24;
constexpr int kTextBytes = 1024;
// W32GetMsg's latest text stays here until its next call overwrites it, so a caller that needs two
// texts at once must copy the first before asking for the second.
char messageString[kTextBytes];

int Connection(const publishMsg& channel) { return static_cast<int>(channel.connID); }

int PublishText(publishMsg& channel, tVBBuffer* text, bool end = false) {
  return publishMessageBuffer(channel.progressName, Connection(channel), text, kMessageTag, end);
}

// Formats first and publishes second, so a formatting failure returns its own code and sends
// nothing. Null types become an empty text here, not the by-number route of VDisplay. va_start and
// va_end stay with the caller.
int VPublish(publishMsg& channel, unsigned messageID, const char* types, va_list args,
             bool end = false) {
  tVBBuffer text{0, nullptr};
  int st = vFormatMessageBufferWithID(channel.toolSession, &text, false,
                                      types != nullptr ? types : "", messageID, args);
  if (st != 0) return st;
  return PublishText(channel, &text, end);
}

// A message by number, or formatted when the types text is given.
int VDisplay(publishMsg& channel, unsigned messageID, const char* types, va_list args) {
  if (types == nullptr) {
    return publishMessageWithID(channel.progressName, Connection(channel), channel.toolSession,
                                messageID, kMessageTag, false);
  }
  return VPublish(channel, messageID, types, args);
}

// The text is handed over as an argument of the fixed format "%s[1]", not as the format itself, so
// a name such as "50%s" goes out as written.
int PublishPlain(publishMsg& channel, const char* text, bool end = false) {
  tVBBuffer buffer{0, nullptr};
  int st = formatMessageBuffer(channel.toolSession, &buffer, false, "s", "%s[1]", text);
  if (st != 0) return st;
  return PublishText(channel, &buffer, end);
}

// The bounds are inclusive: -601 and -813 are inside, -600 and -814 outside. PublishFinal uses the
// answer to choose where the description comes from, TellError to decide whether the code is shown
// twice.
bool InDirectoryRanges(int code) {
  return (code >= -256 && code <= -119) || (code >= -362 && code <= -301) ||
         (code >= -505 && code <= -489) || (code >= -813 && code <= -601);
}

}  // namespace

int xmitTool2(publishMsg& channel, unsigned messageID, const char* types, ...) {
  va_list args;
  va_start(args, types);
  int st = VPublish(channel, messageID, types, args);
  va_end(args);
  return st;
}

int xmitTool(THLSData& block, unsigned messageID, const char* types, ...) {
  publishMsg channel{block.progressName, block.connID, block.toolSession, block.commonSession};
  va_list args;
  va_start(args, types);
  int st = VPublish(channel, messageID, types, args);
  va_end(args);
  return st;
}

// Sends two replies, the numbered end message and then the error reply with the code and the end
// mark. The second goes out even if the first fails, and the earlier failure is the one returned.
// A remembered question end replaces -1 only while no cancel is in force; a cancelled operation
// keeps -1.
int PublishFinal(publishMsg& channel, int code) {
  // An operation that stopped at its question ends saying how it ended.
  if (code == -1 && channel.questionEnd != 0 && AbortOperation() == 0) code = channel.questionEnd;
  LetConnectionGo(channel.connID);
  int st = publishMessageWithID(channel.progressName, Connection(channel), channel.toolSession,
                                kMsgEnd, kMessageTag, false);
  // A failure's status carries its description, as a client reads every
  // other tool's: the directory's text for a directory code, the catalogue's
  // for a question's end, else the tool's failure line with the code. -1 is
  // told by the messages before it.
  tVBBuffer text{0, nullptr};
  bool described = false;
  if (code != 0 && code != -1) {
    if (channel.commonSession != nullptr) {
      // A lookup that fails leaves `described` false, so the tool's own line below is used
      // instead; without a common session neither lookup is tried.
      described = tvreg::IsQuestionEnd(code)
                      ? tvreg::GetQuestionEndText(channel.commonSession, code, &text) == 0
                      : InDirectoryRanges(code) &&
                            getErrMessageBuffer(channel.commonSession, code, &text) == 0;
    }
    if (!described) {
      text = tVBBuffer{0, nullptr};
      described = formatMessageBufferWithID(channel.toolSession, &text, false, "d",
                                            kMsgOperationFailed, code) == 0;
    }
  }
  int end = publishXErrorBuffer(channel.progressName, Connection(channel), code,
                                described ? &text : nullptr, true);
  return st != 0 ? st : end;
}

int FNWSDisplayErrorText(unsigned messageID, publishMsg& channel, const char* types, ...) {
  va_list args;
  va_start(args, types);
  int st = VDisplay(channel, messageID, types, args);
  va_end(args);
  return st;
}

int FormatSplitAndAppendToList(publishMsg& channel, const char* types, unsigned messageID, ...) {
  va_list args;
  va_start(args, messageID);
  int st = VPublish(channel, messageID, types, args);
  va_end(args);
  return st;
}

// The final replies follow even when the alert could not be shown, and their result is dropped:
// the return value is the alert's alone.
int LocalAlert(publishMsg& channel, unsigned messageID, bool final, const char* types, ...) {
  va_list args;
  va_start(args, types);
  int st = VDisplay(channel, messageID, types, args);
  va_end(args);
  if (final) PublishFinal(channel);
  return st;
}

int LocalDisplayInformation(unsigned messageID, const char* text, publishMsg& channel, bool end) {
  if (messageID != 0) {
    int st = publishMessageWithID(channel.progressName, Connection(channel), channel.toolSession,
                                  messageID, kMessageTag, false);
    if (st != 0) return st;
  }
  return PublishPlain(channel, text, end);
}

// For 5 the line reads "message: 5", for -625 "message: -625 -625". The early return comes before
// `final` is looked at, so for -1 or a cancelled operation no final replies go out from here.
int TellError(publishMsg& channel, int code, unsigned messageID, bool final) {
  if (code == -1 || AbortOperation() != 0) return -1;
  tVBBuffer text{0, nullptr};
  int st = InDirectoryRanges(code)
               ? formatMessageBuffer(channel.toolSession, &text, false, "mdd",
                                     "%s[1]: %d[2] %d[3]", messageID, code, code)
               : formatMessageBuffer(channel.toolSession, &text, false, "md", "%s[1]: %d[2]",
                                     messageID, code);
  if (st != 0) return st;
  PublishText(channel, &text);
  if (final) PublishFinal(channel);
  return -1;
}

void TellCancelTooLate(publishMsg& channel) {
  if (OperationCompleted == 0) return;
  const int32_t flag = CancelArrived();
  // The module's end stops what is left of the run, which a cancel does not.
  if (flag == kAbortAtModuleEnd) {
    FNWSDisplayErrorText(kMsgStoppedByModuleEnd, channel, nullptr);
  } else if (flag != 0) {
    FNWSDisplayErrorText(kMsgCancelTooLate, channel, nullptr);
  }
}

int CreateThrottle(publishMsg& channel, unsigned title) {
  return FNWSDisplayErrorText(title, channel, nullptr);
}

void DestroyThrottle() {}

int UpdateThrottlePrompt(publishMsg& channel, unsigned prompt) {
  return FNWSDisplayErrorText(prompt, channel, nullptr);
}

int UpdateThrottleAction(publishMsg& channel, unsigned messageID, const char* types, ...) {
  // Number 0: the types argument is the text itself.
  if (messageID == 0) return PublishPlain(channel, types);
  va_list args;
  va_start(args, types);
  int st = VDisplay(channel, messageID, types, args);
  va_end(args);
  return st;
}

// Sends the counts without a text. The publisher takes the total before the current value, the
// reverse of the order here; both are int, so a swap would compile unnoticed.
int UpdateThrottleCount(publishMsg& channel, int current, int total) {
  return publishProgressBuffer(channel.progressName, Connection(channel), nullptr, 0, total,
                               current, "Graftor", false);
}

// Joins the three messages into one progress text, "title: prompt action", sent together with the
// counts. When formatting fails, neither the progress nor the final replies are sent.
int DisplayThrottle(unsigned title, int current, int total, unsigned prompt, unsigned action,
                    publishMsg& channel, bool final) {
  tVBBuffer text{0, nullptr};
  int st = formatMessageBuffer(channel.toolSession, &text, false, "mmm", "%s[1]: %s[2] %s[3]",
                               title, prompt, action);
  if (st != 0) return st;
  st = publishProgressBuffer(channel.progressName, Connection(channel), &text, 0, total, current,
                             "graftkit", false);
  if (final) PublishFinal(channel);
  return st;
}

int LocalConfirm(unsigned messageID, unsigned question, publishMsg& channel) {
  // A cancelled operation asks nothing more: the answer is No.
  if (AbortOperation() != 0) return 0;
  // Tested after the cancel, so a cancelled operation answers 0 even under this flag.
  if (xcludeFlagGlobal != 0) return 1;
  if (messageID != 0) {
    publishMessageWithID(channel.progressName, Connection(channel), channel.toolSession,
                         messageID, kMessageTag, false);
  }
  const int end =
      tvreg::AskYesNoWithID(channel.progressName, Connection(channel), channel.toolSession,
                            question);
  // Cancelled while the question waited: as if declined, and ended as
  // cancelled.
  if (AbortOperation() != 0) return 0;
  // Kept on the channel for PublishFinal: the caller sees only a 0, as for a plain No, and when
  // the operation then ends with -1 the client gets this code instead.
  if (tvreg::IsQuestionEnd(end)) channel.questionEnd = end;
  return end == 0 ? 1 : 0;
}

// The first row of the code wins here, whereas BuildErrorString takes the last, so a code listed
// twice can give two different messages.
unsigned errToMsgID(int32_t code) {
  for (const DSErrorEntry& row : DSErrorTable()) {
    if (row.code == code) return row.message;
  }
  return kMsgUnknownError;
}

char* ErrorString(void* session, int code) {
  // Kept with the operation's resources: released at the worker's end.
  void* block = nullptr;
  // Null means only that the memory could not be had; a text lookup that fails gives an empty
  // string.
  if (LocalAlloc(&block, kTextBytes, GRF_TAG(3)) != 0) return nullptr;
  char* text = static_cast<char*>(block);
  int length = kTextBytes;
  for (const DSErrorEntry& row : DSErrorTable()) {
    if (row.code != code) continue;
    if (getErrMessageString(session, code, &length, text) != 0) text[0] = '\0';
    break;
  }
  return text;
}

// Returns 0 even when the text was cut to fit. If formatting fails the buffer is left untouched,
// so the caller must test the result before reading it.
int BuildErrorString(void* session, int code, char* buffer, size_t size) {
  unsigned name = kMsgUnknownErrorName;
  for (const DSErrorEntry& row : DSErrorTable()) {
    if (row.code == code) name = row.message;  // the last row of the code
  }
  tVBBuffer text{0, nullptr};
  int st = formatMessageBuffer(session, &text, false, "mdm", "%s[1] : %d[2] : %s[3]", kMsgError,
                               code, name);
  if (st != 0) return st;
  // One byte is kept for the end: with size 8 and a text of 20 bytes, n is 7 and the zero goes to
  // buffer[7]. With size 0 nothing is written, and testing it first keeps size - 1 from wrapping
  // round.
  const size_t n = size == 0 ? 0 : std::min(size - 1, static_cast<size_t>(text.length));
  if (size != 0) {
    std::memcpy(buffer, text.data, n);
    buffer[n] = '\0';
  }
  Pmx_free(text.data);
  return 0;
}

const char* W32GetMsg(void* session, unsigned messageID) {
  unsigned length = kTextBytes;
  if (getMessageString(session, messageID, &length, messageString) != 0) return nullptr;
  return messageString;
}

}  // namespace graftkit
