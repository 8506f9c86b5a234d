#include "request.h"

#include <stdio.h>
#include <string.h>

#include "kel/process.h"
#include "pmx/pmx.h"
#include "tulvanemsg/messages.h"

namespace tvmsg {

KelEvent MakeEvent() {
  int owner = KelProcess::nameToTag(KelString("tulvanemsg"));
  return KelEvent(KelGetObject(kClassEvent, owner));
}

int Request::Begin(const char* method) {
  event = MakeEvent();
  if (Empty(event)) return TVMSG_E_NO_RESOURCES;
  char name[96];
  snprintf(name, sizeof name, "kastrin.glossar.%s", method);
  event.setAction(KelString(name));
  params = KelDOMElement(event.getObject(kClassElement));
  if (Empty(params)) return TVMSG_E_NO_RESOURCES;
  return TVMSG_OK;
}

int Request::Send() {
  event.setParameters(params);
  event.publish();
  answer = event.getParameters();
  return msgAPIGetLangMgrError(answer);
}

void Request::TakeBinary(const char* name, KelBinary* out) {
  if (Empty(answer)) return;
  KelDOMElement el = answer.get(KelString(name));
  if (Empty(el)) return;
  if (out != nullptr) *out = KelBinary(el);
  answer.removeChild(el);
}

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
  out->data = block.release();
  return TVMSG_OK;
}

char* Utf8Of(KelString const& s, size_t* size, bool* failed) {
  *failed = false;
  *size = 0;
  if (Empty(s)) return nullptr;
  int units = s.length();
  if (units < 0) units = 0;
  Block wide(static_cast<size_t>(units) * 2);
  // Up to 3 bytes per unit (a surrogate pair takes 4 bytes for 2 units).
  Block utf8(static_cast<size_t>(units) * 3 + 1);
  if (wide.get() == nullptr || utf8.get() == nullptr) {
    *failed = true;
    return nullptr;
  }
  unsigned short* w = reinterpret_cast<unsigned short*>(wide.get());
  if (units > 0) s.getChars(0, units, w, 0);
  unsigned char* o = reinterpret_cast<unsigned char*>(utf8.get());
  size_t n = 0;
  for (int i = 0; i < units; ++i) {
    uint32_t c = w[i];
    if (c >= 0xD800 && c <= 0xDBFF && i + 1 < units && w[i + 1] >= 0xDC00 && w[i + 1] <= 0xDFFF) {
      c = 0x10000 + ((c - 0xD800) << 10) + (w[i + 1] - 0xDC00);
      ++i;
    } else if (c >= 0xD800 && c <= 0xDFFF) {
      c = 0xFFFD;
    }
    if (c < 0x80) {
      o[n++] = static_cast<unsigned char>(c);
    } else if (c < 0x800) {
      o[n++] = static_cast<unsigned char>(0xC0 | (c >> 6));
      o[n++] = static_cast<unsigned char>(0x80 | (c & 0x3F));
    } else if (c < 0x10000) {
      o[n++] = static_cast<unsigned char>(0xE0 | (c >> 12));
      o[n++] = static_cast<unsigned char>(0x80 | ((c >> 6) & 0x3F));
      o[n++] = static_cast<unsigned char>(0x80 | (c & 0x3F));
    } else {
      o[n++] = static_cast<unsigned char>(0xF0 | (c >> 18));
      o[n++] = static_cast<unsigned char>(0x80 | ((c >> 12) & 0x3F));
      o[n++] = static_cast<unsigned char>(0x80 | ((c >> 6) & 0x3F));
      o[n++] = static_cast<unsigned char>(0x80 | (c & 0x3F));
    }
  }
  o[n] = 0;
  *size = n;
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
  int n = snprintf(text, sizeof text, "No error message available for code %d", code);
  return NewBinary(text, n > 0 ? static_cast<size_t>(n) : 0);
}

}  // namespace tvmsg
