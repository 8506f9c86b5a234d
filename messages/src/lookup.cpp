// Message and error-message lookup in the three result forms.
#include <stdint.h>
#include <string.h>

#include "kelobj/kept_name.h"
#include "request.h"
#include "tulvanemsg/convert.h"
#include "tulvanemsg/messages.h"

namespace {
using tvmsg::BinaryLength;
using tvmsg::Empty;
using tvmsg::Request;

// Fetches message texts by ID and error texts by code from the language manager. _getMessageBinary
// and getErrMessageBinary each build one request and return a KelBinary; the String and Buffer
// forms build on them and copy the bytes out. The UCS-2 form takes a longer way: it gets the text
// as UTF-8 and has it converted by a second request. For an error code without a text of its own,
// a generic text takes the place of the missing one.
long HandleNumber(void* session) { return static_cast<long>(reinterpret_cast<intptr_t>(session)); }

// The language manager's answers for a code that has no text of its own: the
// code lies in no mapped range, the catalogue lacks the number, or the number
// is beyond the built-in table.
bool NoTextForCode(int rc) { return rc == -7891 || rc == -7888 || rc == -7994; }

// The names of the lookups, which replies ask for on every request: made once.
namespace names {
// KelKeptName takes its name as a template argument. A string literal cannot be one, so each name
// is an array with static storage.
constexpr char kRequestMessage[] = "kastrin.glossar.requestMessage";
constexpr char kRequestErrorMessage[] = "kastrin.glossar.requestErrorMessage";
constexpr char kSession[] = "GLSMGR:LMSessionH";
constexpr char kMessageID[] = "GLSMGR:MessageID";
constexpr char kErrorCode[] = "GLSMGR:ErrorCode";
constexpr char kOutputUTF8[] = "GLSMGR:OutputUTF8";
constexpr char kMessage[] = "GLSMGR:Message";
}  // namespace names

}  // namespace

int _getMessageBinary(void* session, unsigned int msgID, bool utf8, KelBinary* out) try {
  Request r;
  int rc = r.Begin(KelKeptName<names::kRequestMessage>());
  if (rc != TVMSG_OK) return rc;
  r.params.set(KelKeptName<names::kSession>(), HandleNumber(session));
  // The cast keeps the bits, so an ID from 0x80000000 up is sent as a negative number: 0x80000001
  // goes out as -2147483647.
  r.params.set(KelKeptName<names::kMessageID>(), static_cast<int>(msgID));
  if (utf8) r.params.set(KelKeptName<names::kOutputUTF8>());
  rc = r.Send();
  r.TakeBinary(KelKeptName<names::kMessage>(), out);
  return rc;
} catch (...) {
  return TVMSG_E_NO_RESOURCES;
}

int _getMessageString(void* session, unsigned int msgID, bool utf8, unsigned int* length,
                      void* buffer) try {
  KelBinary bin;
  int rc = _getMessageBinary(session, msgID, utf8, &bin);
  if (rc != TVMSG_OK) return rc;
  int count = BinaryLength(bin);
  // length must stay untouched here: getUCS2MessageString recognises an empty message by its size
  // coming back unchanged.
  if (count == 0) return TVMSG_OK;
  return tvmsg::ToString(bin, count, 2, reinterpret_cast<int32_t*>(length), buffer);
} catch (...) {
  return TVMSG_E_NO_RESOURCES;
}

int getMessageString(void* session, unsigned int msgID, unsigned int* length, char* buffer) try {
  return _getMessageString(session, msgID, false, length, buffer);
} catch (...) {
  return TVMSG_E_NO_RESOURCES;
}

int getUtf8MessageString(void* session, unsigned int msgID, unsigned int* length, char* buffer) try {
  return _getMessageString(session, msgID, true, length, buffer);
} catch (...) {
  return TVMSG_E_NO_RESOURCES;
}

int getMessageBinary(void* session, unsigned int msgID, KelBinary* out) try {
  return _getMessageBinary(session, msgID, false, out);
} catch (...) {
  return TVMSG_E_NO_RESOURCES;
}

int getMessageBuffer(void* session, unsigned int msgID, tVBBuffer* out) try {
  KelBinary bin;
  int rc = _getMessageBinary(session, msgID, false, &bin);
  if (rc != TVMSG_OK) return rc;
  return tvmsg::ToBuffer(bin, BinaryLength(bin), out);
} catch (...) {
  return TVMSG_E_NO_RESOURCES;
}

int getUCS2MessageString(void* session, unsigned int msgID, unsigned int* length,
                         unsigned short* buffer) try {
  if (length == nullptr) return TVMSG_E_BUFFER_TOO_SMALL;
  // A UCS-2 unit never needs more than three UTF-8 bytes.
  uint64_t room = static_cast<uint64_t>(*length) * 3;
  // _getMessageString treats the size as an int32_t, so it must fit one: 715827882 * 3 =
  // 2147483646 passes, a length one higher does not. The product is taken in 64 bits so that it
  // cannot wrap before this test.
  if (room > INT32_MAX) return TVMSG_E_NO_RESOURCES;
  tvmsg::Block scratch(room);
  if (scratch.get() == nullptr) return TVMSG_E_NO_RESOURCES;
  // A sentinel length tells an empty message (left untouched) from a text.
  unsigned int size = static_cast<unsigned int>(room);
  int rc = getUtf8MessageString(session, msgID, &size, scratch.get());
  if (rc != TVMSG_OK) return rc;
  if (size == static_cast<unsigned int>(room)) return TVMSG_OK;
  return tvmsg::Utf8ToUnicodeText(scratch.get(), reinterpret_cast<int*>(length), buffer);
} catch (...) {
  return TVMSG_E_NO_RESOURCES;
}

int getErrMessageBinary(void* session, int code, KelBinary* out) try {
  Request r;
  int rc = r.Begin(KelKeptName<names::kRequestErrorMessage>());
  if (rc != TVMSG_OK) return rc;
  r.params.set(KelKeptName<names::kSession>(), HandleNumber(session));
  r.params.set(KelKeptName<names::kErrorCode>(), code);
  rc = r.Send();
  // The answer goes into a local binary first, so *out is assigned just before a successful return
  // and keeps its value on an error.
  KelBinary text;
  r.TakeBinary(KelKeptName<names::kMessage>(), &text);
  if (rc == TVMSG_OK && BinaryLength(text) > 0) {
    if (out != nullptr) *out = text;
    return TVMSG_OK;
  }
  // Two cases go on from here: success with an empty text, and the three codes NoTextForCode
  // knows. So -7888 leads to the generic text, while -7890 is returned unchanged.
  if (rc != TVMSG_OK && !NoTextForCode(rc)) return rc;
  // A final status must reach the client even when its code has no text.
  KelBinary made = tvmsg::GenericErrorText(code);
  if (Empty(made)) return TVMSG_E_NO_RESOURCES;
  if (out != nullptr) *out = made;
  return TVMSG_OK;
} catch (...) {
  return TVMSG_E_NO_RESOURCES;
}

int getErrMessageString(void* session, int code, int* length, char* buffer) try {
  KelBinary bin;
  int rc = getErrMessageBinary(session, code, &bin);
  if (rc != TVMSG_OK) return rc;
  int count = BinaryLength(bin);
  if (count == 0) return TVMSG_OK;
  return tvmsg::ToString(bin, count, 2, reinterpret_cast<int32_t*>(length), buffer);
} catch (...) {
  return TVMSG_E_NO_RESOURCES;
}

int getErrMessageBuffer(void* session, int code, tVBBuffer* out) try {
  KelBinary bin;
  // Codes without a text have already been given the generic one in this call, so an error here
  // means that the lookup itself failed.
  int rc = getErrMessageBinary(session, code, &bin);
  if (rc != TVMSG_OK) return rc;
  int count = BinaryLength(bin);
  if (count == 0) return TVMSG_OK;
  return tvmsg::ToBuffer(bin, count, out);
} catch (...) {
  return TVMSG_E_NO_RESOURCES;
}
