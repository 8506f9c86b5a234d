// The library's string and byte-array objects. A string never changes after
// it is made, so any number of threads may read it at once.
#pragma once

#include <string>
#include <string_view>

#include "core/class_ids.h"
#include "core/object.h"

namespace kel {

class StringObj : public Obj {
 public:
  explicit StringObj(std::u16string text, int class_id = kIdString)
      : Obj(class_id), text_(std::move(text)) {}
  const std::u16string& text() const { return text_; }

 private:
  const std::u16string text_;
};

class ByteArrayObj : public Obj {
 public:
  explicit ByteArrayObj(std::string bytes) : Obj(kIdByteArray), bytes_(std::move(bytes)) {}
  // NUL-terminated; valid while the object lives.
  char* data() { return bytes_.data(); }

 private:
  std::string bytes_;
};

// The text of a KelString wrapper; null when it is empty.
const std::u16string* TextOf(KelString const& s);
// The text as UTF-8, or an empty string for an empty wrapper.
std::string Utf8Of(KelString const& s);
// A new KelString holding the text.
KelString MakeString(std::u16string text);
KelString MakeStringUtf8(std::string_view utf8);

}  // namespace kel
