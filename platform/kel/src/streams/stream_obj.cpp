/*
 * Keeps a byte sequence in memory with one read position; a file fills it from disk on first use,
 * since reads and writes go through the virtual Bytes(). Beside the bytes a stream may hold a
 * share of the tree they were written from. SetText, Write and SetPath drop that share, and
 * TakeWritten hands it out once.
 */
#include "streams/stream_obj.h"

#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstring>

#include "text/utf.h"

namespace kel {
namespace {
// Files read through the library are configuration and document files; a
// bound keeps a wrong path from pulling a huge file into memory.
constexpr long kMaxFileBytes = 64L << 20;

// Bytes of a text without the NUL terminators that writers often add.
std::string_view WithoutTrailingNuls(const std::string& b) {
  // Only the end is cut: the five bytes a, 0, b, 0, 0 give a view of three. The view points into
  // b, which must outlive it.
  size_t n = b.size();
  while (n > 0 && b[n - 1] == '\0') --n;
  return std::string_view(b.data(), n);
}
}  // namespace

StreamObj::~StreamObj() { DropWritten(); }

void StreamObj::DropWritten() {
  if (written_ == nullptr) return;
  Element* kept = written_;
  written_ = nullptr;
  Release(kept);
}

// Comes after the Write that stored the text, because Write drops a kept tree. The share is taken
// only once Watch accepts the stamp, so a refusal leaves nothing to release.
void StreamObj::KeepWritten(Element* tree) {
  DropWritten();
  uint64_t stamp = NextWatchStamp();
  if (tree == nullptr || !tree->Watch(stamp)) return;
  AddRef(tree);
  written_ = tree;
  written_stamp_ = stamp;
}

Element* StreamObj::TakeWritten() {
  if (written_ == nullptr) return nullptr;
  if (!written_->UnchangedSince(written_stamp_)) {
    DropWritten();
    return nullptr;
  }
  // The share moves to the caller without a count change; the caller must Release it.
  Element* tree = written_;
  written_ = nullptr;
  return tree;
}

std::unique_ptr<Node> StreamObj::Clone(bool deep) const {
  auto copy = std::make_unique<StreamObj>(class_id());
  CopyInto(copy.get(), deep);
  copy->bytes_ = bytes_;
  return copy;
}

std::u16string StreamObj::Text() const { return Utf8ToUtf16(WithoutTrailingNuls(bytes_)); }

void StreamObj::SetText(std::u16string text) {
  DropWritten();
  bytes_ = Utf16ToUtf8(text);
  pos_ = 0;
}

int StreamObj::Length() {
  if (class_id() == kIdIOStream) return -1;  // a plain stream does not tell
  std::string* b = Bytes();
  return b == nullptr ? -1 : static_cast<int>(b->size());
}

void StreamObj::Write(const char* data, size_t n) {
  if (n > 0) DropWritten();
  std::string* b = Bytes();
  if (b != nullptr && data != nullptr && n > 0) b->append(data, n);
}

int StreamObj::Read(char* out, size_t n) {
  std::string* b = Bytes();
  // Also keeps the subtraction below from wrapping. With 10 bytes, position 8 and n = 4, two bytes
  // are copied.
  if (b == nullptr || out == nullptr || pos_ >= b->size()) return 0;
  size_t take = std::min(n, b->size() - pos_);
  std::memcpy(out, b->data() + pos_, take);
  pos_ += take;
  return static_cast<int>(take);
}

void FileObj::SetPath(std::string path) {
  DropWritten();
  path_ = std::move(path);
  loaded_ = readable_ = false;
  bytes_.clear();
  pos_ = 0;
}

bool FileObj::Load() {
  if (loaded_) return readable_;
  // Set before the attempt, so a failure is remembered too and not tried again until SetPath.
  loaded_ = true;
  struct stat st;
  if (path_.empty() || stat(path_.c_str(), &st) != 0 || !S_ISREG(st.st_mode) ||
      st.st_size > kMaxFileBytes) {
    return false;
  }
  std::FILE* f = std::fopen(path_.c_str(), "rb");
  if (f == nullptr) return false;
  std::string data(static_cast<size_t>(st.st_size), '\0');
  size_t got = std::fread(data.data(), 1, data.size(), f);
  std::fclose(f);
  // A file that shrank after stat gives fewer bytes; the zero padding is cut off.
  data.resize(got);
  bytes_ = std::move(data);
  readable_ = true;
  return true;
}

std::string* FileObj::Bytes() { return Load() ? &bytes_ : nullptr; }

int FileObj::Length() { return Load() ? static_cast<int>(bytes_.size()) : -1; }

std::string StreamBytes(Element* e) {
  if (e == nullptr) return std::string();
  if (auto* s = e->AsStream()) {
    std::string* b = s->Bytes();
    return b == nullptr ? std::string() : *b;
  }
  return Utf16ToUtf8(e->Text());
}

}  // namespace kel
