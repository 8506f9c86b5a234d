// kelxml::Writer and the tree writers: UTF-8 XML text that kelxml::Parse
// reads back as the same tree.
//
// Escaping. Attribute values are written in double quotes with & < > " '
// escaped and tab, newline and carriage return as character references (so
// the parser's attribute normalisation gives them back). Text has & < >
// escaped and carriage return as a character reference. No indentation is
// added: whitespace in the output is exactly the whitespace in the tree.
//
// What XML cannot carry. XML 1.0 text can hold neither invalid UTF-8 nor NUL
// and most other control characters (U+0001-U+0008, U+000B, U+000C,
// U+000E-U+001F, U+FFFE, U+FFFF, surrogates), not even as references. Such
// bytes are never emitted:
//  - element content given to `Binary`, and text given to `Text` that cannot
//    be carried when it is the element's first content (nothing else may then
//    follow before its end), are written as a binary element: the marker
//    attribute kBinaryMarker="base64" after the other attributes and the bytes
//    in base64 (RFC 4648 alphabet, padded, no line breaks). The parser gives
//    such an element back as a binary node with the very bytes. So a tree
//    element whose one child is such a text reads back as a binary node;
//    text that XML can carry is written as text and reads back as text.
//    Instruction data may not open with whitespace (the parser drops it).
//  - anywhere else (attribute values, names, comments, text next to other
//    content) it is refused with kUnwritable.
// Names must be XML names (colons allowed, no namespace checks); comments may
// not hold "--" nor end in "-"; instruction targets may not be "xml" and data
// may not hold "?>". The marker name is reserved: an attribute of that name
// is refused.
//
// Errors are sticky and leave `out` as it was before the writer started:
// after any error a writer only repeats it, and the text it appended so far is
// removed again.
//
// Thread-safety: a Writer is used by one thread at a time; the free functions
// are reentrant.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "kelxml/parser.h"
#include "kelxml/tree.h"

namespace kelxml {

// The attribute that marks a binary element.
inline constexpr std::string_view kBinaryMarker = "kel.encoding";

struct WriteOptions {
  std::size_t max_depth = kDefaultMaxDepth;  // deeper elements: kTooDeep
};

// Appends to `out` as calls arrive. A start tag stays open until the first
// content or end, so an element without content is written "<a/>".
class Writer {
 public:
  explicit Writer(std::string& out, WriteOptions options = {}) noexcept;
  Writer(const Writer&) = delete;
  Writer& operator=(const Writer&) = delete;

  // <?xml version="1.0" encoding="UTF-8"?>; only before anything else.
  Status Declaration() noexcept;
  Status StartElement(std::string_view name) noexcept;
  // Only between StartElement and the element's first content.
  Status Attribute(std::string_view name, std::string_view value) noexcept;
  // Any bytes; see above for bytes that XML cannot carry.
  Status Text(std::string_view bytes) noexcept;
  // The element's whole content as raw bytes, always written in base64. Only
  // as the first content of an element; nothing may follow before its end.
  Status Binary(std::string_view bytes) noexcept;
  Status Comment(std::string_view text) noexcept;
  Status ProcessingInstruction(std::string_view target, std::string_view data) noexcept;
  Status EndElement() noexcept;
  // kMisuse while elements are still open; otherwise the sticky status.
  Status Finish() noexcept;

  Status status() const noexcept { return status_; }
  std::size_t depth() const noexcept { return open_.size(); }
  // How many times an attribute name was compared with an earlier one of its
  // tag, so far. Duplicates are found through a hash set, so this stays near
  // the number of attributes written; tests use it to show that.
  std::size_t name_comparisons() const noexcept { return name_comparisons_; }

 private:
  struct Open {
    std::size_t name_offset;  // the element's name, as written in out_
    std::size_t name_size;
    bool binary;              // written as a binary element: nothing may follow
  };
  // An attribute name of the open start tag, as written in out_ (which may
  // move as it grows, so the set keeps offsets, not pointers).
  struct NameRef {
    std::size_t offset;
    std::size_t size;
  };
  struct NameHash {
    const std::string* out;
    std::size_t operator()(const NameRef& n) const noexcept;
  };
  struct NameEqual {
    const std::string* out;
    std::size_t* comparisons;
    bool operator()(const NameRef& a, const NameRef& b) const noexcept;
  };
  using NameSet = std::unordered_set<NameRef, NameHash, NameEqual>;

  Status Fail(Status status) noexcept;
  Status BeginContent() noexcept;
  void ForgetTagAttributes();

  std::string& out_;
  std::size_t start_size_;
  WriteOptions options_;
  Status status_ = Status::kOk;
  std::vector<Open> open_;
  std::size_t name_comparisons_ = 0;
  // Names of the attributes of the open start tag, to refuse duplicates
  // (which the parser would refuse) in constant time per attribute.
  NameSet tag_attributes_;
  bool start_tag_open_ = false;
  bool anything_written_ = false;
  bool root_done_ = false;
};

// Appends the XML declaration and the document. The document must have
// exactly one element child and no text children.
Status WriteDocument(const Document& doc, std::string& out,
                     const WriteOptions& options = {}) noexcept;

// Appends one node and its descendants, without a declaration (the text of a
// subtree, such as a reply element, for a stream).
Status WriteNode(const Node& node, std::string& out, const WriteOptions& options = {}) noexcept;

}  // namespace kelxml
