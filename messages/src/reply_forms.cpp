// The Buffer, text and message-number forms of the replies, which prepare a
// binary and call the Binary forms; and tVBBufferCat.
#include <stdint.h>
#include <string.h>

#include "pmx/pmx.h"
#include "request.h"
#include "tulvanemsg/replies.h"

namespace {
using tvmsg::Empty;

// A new binary holding the buffer's bytes; the buffer's data is freed and
// nulled once written. Empty (buffer untouched) when none can be made.
KelBinary FromBuffer(tVBBuffer* buffer) {
  // The binary is made before the buffer is touched, so on failure the caller still owns its data.
  KelBinary bin(KelGetObject(tvmsg::kClassBinary, 0));
  if (Empty(bin)) return bin;
  if (buffer != nullptr && buffer->data != nullptr) {
    // A zero or negative length writes nothing, but the block is still freed below; the result is
    // then a closed binary without bytes, which is not the same as an empty wrapper.
    if (buffer->length > 0) {
      bin.write(reinterpret_cast<signed char*>(buffer->data), 0, buffer->length);
    }
    // The buffer gives up its block here, so the data must come from Pmx_malloc. Nulling the
    // pointer keeps the caller from freeing it a second time; length keeps its old value.
    Pmx_free(buffer->data);
    buffer->data = nullptr;
  }
  bin.close();
  return bin;
}

}  // namespace

// Once the binary exists the description has been consumed, even if publishing then fails, so a
// caller cannot retry with the same buffer. The other Buffer forms work the same way.
int publishXErrorBuffer(const char* action, int connection, int code, tVBBuffer* description,
                        bool end) try {
  KelBinary bin = FromBuffer(description);
  if (Empty(bin)) return TVMSG_E_NO_ELEMENT;
  return publishXErrorBinary(action, connection, code, &bin, end);
} catch (...) {
  return TVMSG_E_NO_RESOURCES;
}

int publishMessageBuffer(const char* action, int connection, tVBBuffer* message, const char* tag,
                         bool end) try {
  KelBinary bin = FromBuffer(message);
  if (Empty(bin)) return TVMSG_E_NO_ELEMENT;
  return publishMessageBinary(action, connection, &bin, tag, end);
} catch (...) {
  return TVMSG_E_NO_RESOURCES;
}

int publishProgressBuffer(const char* action, int connection, tVBBuffer* message, int start,
                          int endValue, int current, const char* name, bool end) try {
  KelBinary bin = FromBuffer(message);
  if (Empty(bin)) return TVMSG_E_NO_ELEMENT;
  return publishProgressBinary(action, connection, &bin, start, endValue, current, name, end);
} catch (...) {
  return TVMSG_E_NO_RESOURCES;
}

int publishYesNoQuestionBuffer(const char* action, int connection, tVBBuffer* question,
                               bool* yes, bool end) try {
  KelBinary bin = FromBuffer(question);
  if (Empty(bin)) return TVMSG_E_NO_ELEMENT;
  return publishYesNoQuestionBinary(action, connection, &bin, yes, end);
} catch (...) {
  return TVMSG_E_NO_RESOURCES;
}

int publishMessageString(const char* action, int connection, const char* text, const char* tag,
                         bool end) try {
  // Null text is given size 0 without calling strlen on it, and so is sent as a binary without
  // bytes.
  KelBinary bin = tvmsg::NewBinary(text, text != nullptr ? strlen(text) : 0);
  if (Empty(bin)) return TVMSG_E_NO_RESOURCES;
  return publishMessageBinary(action, connection, &bin, tag, end);
} catch (...) {
  return TVMSG_E_NO_RESOURCES;
}

int publishXErrorWithID(const char* action, int connection, int code, void* session,
                        unsigned int msgID, bool end) try {
  KelBinary text;
  // The length is looked at only after a successful lookup. A message that is found but has no
  // bytes is treated like a missing one: for code -601 the client then reads "No error message
  // available for code -601".
  if (getMessageBinary(session, msgID, &text) != TVMSG_OK || tvmsg::BinaryLength(text) == 0) {
    // The status must reach the client even when its text cannot be had.
    text = tvmsg::GenericErrorText(code);
  }
  return publishXErrorBinary(action, connection, code, &text, end);
} catch (...) {
  return TVMSG_E_NO_RESOURCES;
}

int publishMessageWithID(const char* action, int connection, void* session, unsigned int msgID,
                         const char* tag, bool end) try {
  KelBinary text;
  int rc = getMessageBinary(session, msgID, &text);
  // Unlike publishXErrorWithID, a failed lookup ends the call here: its code is returned, no
  // substitute text is made and nothing is published. The progress and question forms below follow
  // the same rule.
  if (rc != TVMSG_OK) return rc;
  return publishMessageBinary(action, connection, &text, tag, end);
} catch (...) {
  return TVMSG_E_NO_RESOURCES;
}

int publishProgressWithID(const char* action, int connection, void* session, unsigned int msgID,
                          int start, int endValue, int current, const char* name, bool end) try {
  KelBinary text;
  int rc = getMessageBinary(session, msgID, &text);
  if (rc != TVMSG_OK) return rc;
  return publishProgressBinary(action, connection, &text, start, endValue, current, name, end);
} catch (...) {
  return TVMSG_E_NO_RESOURCES;
}

int publishQuestionWithID(const char* action, int connection, int kind, int maxInput,
                          void* session, unsigned int msgID, KelDOMNodeList* choices,
                          KelDOMNodeList* answers, bool end) try {
  KelBinary text;
  int rc = getMessageBinary(session, msgID, &text);
  if (rc != TVMSG_OK) return rc;
  return publishQuestion(action, connection, kind, maxInput, &text, choices, answers, end);
} catch (...) {
  return TVMSG_E_NO_RESOURCES;
}

int publishYesNoQuestionWithID(const char* action, int connection, void* session,
                               unsigned int msgID, bool* yes, bool end) try {
  KelBinary text;
  int rc = getMessageBinary(session, msgID, &text);
  if (rc != TVMSG_OK) return rc;
  // *yes is first written inside this call, so a failed lookup above leaves the caller's value as
  // it was.
  return publishYesNoQuestionBinary(action, connection, &text, yes, end);
} catch (...) {
  return TVMSG_E_NO_RESOURCES;
}

// Appends second to first. The joined bytes go into a new block owned by first, and second is left
// empty. Every refusal comes before either buffer is changed, so after an error both still hold
// their data.
int tVBBufferCat(tVBBuffer* first, tVBBuffer* second) {
  if (first == nullptr || second == nullptr) return TVMSG_E_NO_ELEMENT;
  // Null data or a length that is not positive counts as zero bytes. The sizes are 64-bit because
  // two lengths near 2147483647 would overflow a 32-bit sum before the check below could see it.
  int64_t a = first->data != nullptr && first->length > 0 ? first->length : 0;
  int64_t b = second->data != nullptr && second->length > 0 ? second->length : 0;
  if (a + b > INT32_MAX) return TVMSG_E_NO_RESOURCES;
  // At least one byte is requested, so joining two empty buffers gives first a real block with
  // length 0, and a null result means that memory ran out.
  char* joined = static_cast<char*>(Pmx_malloc(static_cast<size_t>(a + b > 0 ? a + b : 1),
                                               resHandle));
  if (joined == nullptr) return TVMSG_E_NO_RESOURCES;
  // The copies are skipped for zero bytes, since memcpy must not be given a null source even then.
  if (a > 0) memcpy(joined, first->data, static_cast<size_t>(a));
  if (b > 0) memcpy(joined + a, second->data, static_cast<size_t>(b));
  // The old blocks may be freed only now that their bytes have been copied.
  Pmx_free(first->data);
  first->data = joined;
  first->length = static_cast<int32_t>(a + b);
  Pmx_free(second->data);
  second->data = nullptr;
  second->length = 0;
  return TVMSG_OK;
}
