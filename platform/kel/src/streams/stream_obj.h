// Byte streams. A stream is an element whose own value is a byte sequence:
// writes append, close() rewinds the read position to the first byte, and
// length() is the exact number of bytes held (-1 for a plain KelIOStream,
// which does not tell its length).
#pragma once

#include <string>

#include "dom/node.h"

namespace kel {

class StreamObj : public Element {
 public:
  explicit StreamObj(int class_id = kIdBinary) : Element(class_id) {}
  ~StreamObj() override;
  StreamObj* AsStream() noexcept override { return this; }
  std::unique_ptr<Node> Clone(bool deep) const override;
  std::u16string Text() const override;
  void SetText(std::u16string text) override;

  // Bytes for reading; a file loads them from its path first.
  virtual std::string* Bytes() { return &bytes_; }
  virtual int Length();
  void Write(const char* data, size_t n);
  int Read(char* out, size_t n);
  void Close() { pos_ = 0; }
  size_t pos() const { return pos_; }

  // The element whose XML text was just written into this empty stream: the
  // stream keeps a share of it, so that a reader can take the tree instead
  // of parsing the text again. Kept only for a tree of plain elements and
  // text, and only as long as neither the stream's bytes nor the tree
  // change.
  void KeepWritten(Element* tree);
  // The kept tree with the share the stream held, once; null when there is
  // none or the stream or the tree changed since it was written.
  Element* TakeWritten();

 protected:
  // Every change of the bytes: a kept tree no longer matches them.
  void DropWritten();

  std::string bytes_;
  size_t pos_ = 0;
  Element* written_ = nullptr;
  uint64_t written_stamp_ = 0;
};

// A file named by its path; read in full on first use (bounded in size).
class FileObj : public StreamObj {
 public:
  FileObj() : StreamObj(kIdFile) {}
  void SetPath(std::string path);
  const std::string& path() const { return path_; }
  std::string* Bytes() override;
  int Length() override;
  // False when the file could not be read (missing, not a file, too large).
  bool Load();

 private:
  std::string path_;
  bool loaded_ = false;
  bool readable_ = false;
};

// The bytes that an element gives when read as a stream: a stream's bytes,
// else the UTF-8 of its text. Null when `e` is null.
std::string StreamBytes(Element* e);

}  // namespace kel
