// Bridge functions of KelIOStream, KelBinary and KelFile. Any element can be
// read as a stream (its text as UTF-8); writing needs a stream object.
#include <sys/stat.h>

#include <algorithm>
#include <cstring>

#include "kelobj/bridge.h"
#include "streams/stream_obj.h"
#include "text/string_obj.h"
#include "text/utf.h"

namespace {
using kel::As;
using kel::Element;
using kel::FileObj;
using kel::StreamObj;

// Null for an element that is not a stream object. Writes then do nothing, while length and the
// buffer read fall back to the element's text.
StreamObj* S(KelObject* self) { return As<StreamObj>(self); }

}  // namespace

void bridgeKelRIOStream_write(KelObject* self, signed char* buffer, int offset, int count) {
  StreamObj* s = S(self);
  // The offset counts into the caller's buffer, not into the stream; the buffer must hold at least
  // offset + count bytes, which cannot be checked here.
  if (s == nullptr || buffer == nullptr || offset < 0 || count <= 0) return;
  s->Write(reinterpret_cast<const char*>(buffer) + offset, static_cast<size_t>(count));
}

void bridgeKelRIOStream_write(KelObject* self, KelString const& text) {
  StreamObj* s = S(self);
  if (s == nullptr) return;
  std::string bytes = kel::Utf8Of(text);
  // The size is passed along, so zero bytes inside the text are written too.
  s->Write(bytes.data(), bytes.size());
}

void bridgeKelRIOStream_writeLine(KelObject* self, KelString const& text) {
  StreamObj* s = S(self);
  if (s == nullptr) return;
  // The newline is appended first so that the line and its end go out in a single Write.
  std::string bytes = kel::Utf8Of(text) + "\n";
  s->Write(bytes.data(), bytes.size());
}

void bridgeKelRIOStream_write(KelObject* self, signed char byte) {
  if (StreamObj* s = S(self)) s->Write(reinterpret_cast<const char*>(&byte), 1);
}

void bridgeKelRIOStream_close(KelObject* self) {
  if (StreamObj* s = S(self)) s->Close();
}

void bridgeKelRIOStream_reset(KelObject* self) {
  // The same operation as close; `into` below also relies on Close to make a stream readable from
  // its first byte again.
  if (StreamObj* s = S(self)) s->Close();
}

void bridgeKelRIOStream_flush(KelObject*) {}

int bridgeKelRIOStream_length(KelObject* self) {
  if (StreamObj* s = S(self)) return s->Length();
  Element* e = As<Element>(self);
  // Counts UTF-8 bytes, not characters, so a text of one "é" gives 2. An object that is no element
  // gives -1, which keeps it apart from an empty one.
  return e == nullptr ? -1 : static_cast<int>(kel::StreamBytes(e).size());
}

int bridgeKelRIOStream_read(KelObject* self, signed char* buffer, int offset, int count) {
  // Negative counts have to stop here: cast to size_t below, they would become huge.
  if (buffer == nullptr || offset < 0 || count <= 0) return 0;
  char* out = reinterpret_cast<char*>(buffer) + offset;
  if (StreamObj* s = S(self)) return s->Read(out, static_cast<size_t>(count));
  // A plain element read as a stream gives its text from the first byte.
  Element* e = As<Element>(self);
  if (e == nullptr) return 0;
  // No position is kept for a plain element, so a second call gives the same bytes again. To get
  // the whole text, pass a buffer of at least length() bytes.
  std::string bytes = kel::StreamBytes(e);
  // With 10 bytes of text, a count of 4 copies and answers 4, and a count of 20 copies and answers
  // 10. No terminating zero is added.
  size_t take = std::min(bytes.size(), static_cast<size_t>(count));
  std::memcpy(out, bytes.data(), take);
  return static_cast<int>(take);
}

int bridgeKelRIOStream_readByte(KelObject* self) {
  char c;
  StreamObj* s = S(self);
  // The unsigned cast keeps the byte 0xFF as 255, apart from the -1 that means no byte was read.
  return (s != nullptr && s->Read(&c, 1) == 1) ? static_cast<unsigned char>(c) : -1;
}

KelString bridgeKelRIOStream_readLine(KelObject* self) {
  StreamObj* s = S(self);
  if (s == nullptr) return KelString();
  std::string line;
  char c;
  // Tells an empty line from the end of the stream. The bytes "a\r\n\nb" give "a", then an empty
  // line, then "b" although no newline follows it, and after that a default KelString.
  bool any = false;
  while (s->Read(&c, 1) == 1) {
    any = true;
    if (c == '\n') break;
    if (c != '\r') line.push_back(c);
  }
  return any ? kel::MakeStringUtf8(line) : KelString();
}

KelString bridgeKelRBinary_readLine(KelObject* self) { return bridgeKelRIOStream_readLine(self); }

// Copies every byte of `source`, from its first byte, into this stream and
// answers the count; the source stays readable from its first byte.
int bridgeKelRIOStream_into(KelObject* self, KelIOStream& source) {
  StreamObj* s = S(self);
  Element* from = As<Element>(kel::ImplOf(source));
  if (s == nullptr || from == nullptr) return 0;
  // All bytes are taken into memory before the first write, so a large source needs that much room
  // for the copy.
  std::string bytes = kel::StreamBytes(from);
  s->Write(bytes.data(), bytes.size());
  // Close rewinds a source that is a stream object; a plain element has no position, so the cast
  // gives null and nothing is done.
  if (auto* fs = dynamic_cast<StreamObj*>(from)) fs->Close();
  return static_cast<int>(bytes.size());
}

int bridgeKelRIOStream_into(KelObject* self, KelIOStream& source, int) {
  // The extra argument has no effect on the copy: the whole source is written, as in the
  // two-argument form.
  return bridgeKelRIOStream_into(self, source);
}

int bridgeKelRIOStream_into(KelObject* self, KelIOStream& source, int, unsigned long) {
  return bridgeKelRIOStream_into(self, source);
}

// Files.

void bridgeKelRFile_setPath(KelObject* self, KelString const& path) {
  if (auto* f = As<FileObj>(self)) f->SetPath(kel::Utf8Of(path));
}

unsigned long bridgeKelRFile_exists(KelObject* self) {
  auto* f = As<FileObj>(self);
  struct stat st;
  // An empty path answers 0 without asking the system. stat follows symbolic links, so a link
  // whose target is gone does not exist here.
  return (f != nullptr && !f->path().empty() && stat(f->path().c_str(), &st) == 0) ? 1 : 0;
}

unsigned long bridgeKelRFile_isFile(KelObject* self) {
  auto* f = As<FileObj>(self);
  struct stat st;
  // The order of the tests matters, since `st` is filled only when stat succeeds. A symbolic link
  // to a regular file counts as a file.
  return (f != nullptr && stat(f->path().c_str(), &st) == 0 && S_ISREG(st.st_mode)) ? 1 : 0;
}

unsigned long bridgeKelRFile_isDirectory(KelObject* self) {
  auto* f = As<FileObj>(self);
  struct stat st;
  return (f != nullptr && stat(f->path().c_str(), &st) == 0 && S_ISDIR(st.st_mode)) ? 1 : 0;
}

KelString bridgeKelRFile_getPath(KelObject* self) {
  auto* f = As<FileObj>(self);
  return f == nullptr ? KelString() : kel::MakeStringUtf8(f->path());
}

int bridgeKelRFile_length(KelObject* self) {
  auto* f = As<FileObj>(self);
  // Answers -1 for anything but a file object; unlike the stream's length, it has no fallback to
  // an element's text.
  return f == nullptr ? -1 : f->Length();
}

int bridgeKelRFile_read(KelObject* self, signed char* buffer, int offset, int count) {
  return bridgeKelRIOStream_read(self, buffer, offset, count);
}

void bridgeKelRFile_close(KelObject* self) { bridgeKelRIOStream_close(self); }
void bridgeKelRFile_reset(KelObject* self) { bridgeKelRIOStream_reset(self); }
int bridgeKelRFile_readByte(KelObject* self) { return bridgeKelRIOStream_readByte(self); }
KelString bridgeKelRFile_readLine(KelObject* self) { return bridgeKelRIOStream_readLine(self); }
