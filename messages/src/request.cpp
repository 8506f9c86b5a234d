/*
 * Carries requests to the language manager and brings their results back in the forms callers use.
 * Begin makes an event and its parameters element, the caller fills in the parameters, and Send
 * publishes them and reads the answer from the same event. TakeBinary then moves a result out of
 * that answer, and ToString or ToBuffer copies it into the caller's memory. Block holds raw memory
 * on the way, so an exception or early return frees it until release hands it over.
 */
#include "request.h"

#include <stdio.h>
#include <string.h>

#include <new>
#include <string>

#include "kel/process.h"
#include "kelobj/utf8.h"
#include "pmx/pmx.h"
#include "tulvanemsg/messages.h"

namespace tvmsg {

// The tag is looked up on the first call and kept in a local static, whose initialisation C++
// makes safe between threads.
KelEvent MakeEvent() {
  // A name's tag never changes once made.
  static const int owner = KelProcess::nameToTag(KelString("tulvanemsg"));
  return KelEvent(KelGetObject(kClassEvent, owner));
}

int Request::Begin(const char* method) {
  // The prefix takes 16 characters, which leaves 79 for the method; a longer name would be cut.
  char name[96];
  snprintf(name, sizeof name, "kastrin.glossar.%s", method);
  return Begin(KelString(name));
}

int Request::Begin(const KelString& action) {
  event = MakeEvent();
  if (Empty(event)) return TVMSG_E_NO_RESOURCES;
  event.setAction(action);
  params = KelDOMElement(event.getObject(kClassElement));
  if (Empty(params)) return TVMSG_E_NO_RESOURCES;
  return TVMSG_OK;
}

int Request::Send() {
  event.setParameters(params);
  event.publish();
  // The answer comes back as the event's parameters, so it can be read only after publish.
  answer = event.getParameters();
  return msgAPIGetLangMgrError(answer);
}

void Request::TakeBinary(const char* name, KelBinary* out) { TakeBinary(KelString(name), out); }

void Request::TakeBinary(const KelString& name, KelBinary* out) {
  if (Empty(answer)) return;
  KelDOMElement el = answer.get(name);
  if (Empty(el)) return;
  if (out != nullptr) *out = KelBinary(el);
  // The child is removed even when the caller passed no place for it.
  answer.removeChild(el);
}

// Zero is raised to one byte, so a null block means that the allocation failed.
Block::Block(size_t size)
    : data_(static_cast<char*>(Pmx_malloc(size == 0 ? 1 : size, resHandle))) {}

Block::~Block() { Pmx_free(data_); }

int BinaryLength(KelBinary& bin) {
  if (Empty(bin)) return 0;
  int n = bin.length();
  return n > 0 ? n : 0;
}

int ToString(KelBinary& bin, int count, int term, int32_t* length, void* buffer) {
  int64_t capacity = (length != nullptr && buffer != nullptr) ? *length : 0;
  char* out = static_cast<char*>(buffer);
  // Added in 64 bits so that a large count cannot wrap. With count 9, term 1 and capacity 9 the
  // call fails, reports 9 without the terminator, and zeroes one byte of the buffer.
  if (static_cast<int64_t>(count) + term > capacity) {
    if (length != nullptr) *length = count;
    if (out != nullptr && capacity > 0) memset(out, 0, capacity < term ? capacity : term);
    return TVMSG_E_BUFFER_TOO_SMALL;
  }
  int got = count > 0 ? bin.read(reinterpret_cast<signed char*>(out), 0, count) : 0;
  if (got < 0) got = 0;
  // A stream that gives fewer bytes than it announced must not leave stale
  // bytes in front of the terminator.
  if (got < count) count = got;
  memset(out + count, 0, term);
  *length = count;
  return TVMSG_OK;
}

int ToBuffer(KelBinary& bin, int count, tVBBuffer* out) {
  if (out == nullptr) return TVMSG_OK;
  out->length = count;
  Block block(static_cast<size_t>(count));
  if (block.get() == nullptr) {
    out->data = nullptr;
    return TVMSG_E_NO_RESOURCES;
  }
  int got = count > 0 ? bin.read(reinterpret_cast<signed char*>(block.get()), 0, count) : 0;
  if (got >= 0 && got < count) out->length = got;
  // From here the caller owns the block and has to free it with Pmx_free.
  out->data = block.release();
  return TVMSG_OK;
}

char* Utf8Of(KelString const& s, size_t* size, bool* failed) {
  *failed = false;
  *size = 0;
  // Null with *failed still false means there was no string; null with *failed true means that
  // memory ran out.
  if (Empty(s)) return nullptr;
  std::string text;
  try {
    text = KelUtf8(s);
  } catch (const std::bad_alloc&) {  // out of memory is reported, not thrown
    *failed = true;
    return nullptr;
  }
  Block utf8(text.size() + 1);
  if (utf8.get() == nullptr) {
    *failed = true;
    return nullptr;
  }
  memcpy(utf8.get(), text.c_str(), text.size() + 1);
  *size = text.size();
  return utf8.release();
}

KelBinary NewBinary(const char* bytes, size_t size) {
  KelBinary bin(KelGetObject(kClassBinary, 0));
  if (Empty(bin)) return bin;
  if (size > 0) bin.write(const_cast<signed char*>(reinterpret_cast<const signed char*>(bytes)), 0,
                          static_cast<int>(size));
  bin.close();
  return bin;
}

KelBinary GenericErrorText(int code) {
  char text[64];
  // The fixed words take 36 characters and an int at most 11, so the text fits its 64 bytes.
  int n = snprintf(text, sizeof text, "No error message available for code %d", code);
  return NewBinary(text, n > 0 ? static_cast<size_t>(n) : 0);
}

}  // namespace tvmsg
