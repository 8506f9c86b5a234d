/*
 * Writes XML into a caller's string as the calls arrive, checking call order, names and
 * characters. A start tag stays open after StartElement so that Attribute or Binary can still
 * extend it; the next content or EndElement closes it. The first failure cuts the string back to
 * its length at construction and sticks, so later calls return the same status. WriteDocument and
 * WriteNode drive the writer recursively over a tree and end with Finish, which refuses elements
 * left open.
 */
#include "kelxml/writer.h"

#include "base64.h"
#include "escape.h"
#include "text_rules.h"

namespace kelxml {

using detail::IsXmlName;
using detail::IsXmlText;

namespace {

// A set that once held a large tag keeps its buckets, and clearing them costs
// their number: beyond this many it is dropped instead, so that every later
// tag does not pay for the large one again.
constexpr std::size_t kSmallTagBuckets = 64;

}  // namespace

std::size_t Writer::NameHash::operator()(const NameRef& n) const noexcept {
  // Names are kept as offsets because appending may move the string's buffer; the view is rebuilt
  // for each call.
  return std::hash<std::string_view>()(std::string_view(*out).substr(n.offset, n.size));
}

bool Writer::NameEqual::operator()(const NameRef& a, const NameRef& b) const noexcept {
  // Counted through a pointer, since the set holds its own copy of this functor and the operator
  // is const.
  ++*comparisons;
  const std::string_view text(*out);
  return text.substr(a.offset, a.size) == text.substr(b.offset, b.size);
}

// The set refers to this writer's own members: a Writer is neither copied
// nor moved.
Writer::Writer(std::string& out, WriteOptions options) noexcept
    : out_(out),
      start_size_(out.size()),
      options_(options),
      tag_attributes_(0, NameHash{&out_}, NameEqual{&out_, &name_comparisons_}) {}

// Runs at each start tag, because attribute names must be unique only within one tag.
void Writer::ForgetTagAttributes() {
  if (tag_attributes_.bucket_count() > kSmallTagBuckets) {
    tag_attributes_ = NameSet(0, NameHash{&out_}, NameEqual{&out_, &name_comparisons_});
  } else if (!tag_attributes_.empty()) {
    tag_attributes_.clear();
  }
}

Status Writer::Fail(Status status) noexcept {
  // Only the first failure is recorded. What this writer appended goes, while text the caller
  // already had in the string stays.
  if (status_ == Status::kOk) {
    status_ = status;
    out_.resize(start_size_);  // shrinking never allocates
  }
  return status_;
}

// Makes room for content in the innermost element: closes its start tag.
Status Writer::BeginContent() noexcept {
  if (open_.empty()) return Fail(Status::kMisuse);  // no text outside the root
  // A binary element's whole content is its base64 text, so nothing may be added to it.
  if (open_.back().binary) return Fail(Status::kUnwritable);
  if (start_tag_open_) {
    out_.push_back('>');
    start_tag_open_ = false;
  }
  return Status::kOk;
}

Status Writer::Declaration() noexcept {
  if (status_ != Status::kOk) return status_;
  // A comment or instruction written earlier also rules the declaration out, as XML allows it only
  // at the very start.
  if (anything_written_) return Fail(Status::kMisuse);
  try {
    out_.append("<?xml version=\"1.0\" encoding=\"UTF-8\"?>");
  } catch (...) {
    return Fail(Status::kNoMemory);
  }
  anything_written_ = true;
  return Status::kOk;
}

Status Writer::StartElement(std::string_view name) noexcept {
  if (status_ != Status::kOk) return status_;
  if (open_.empty() && root_done_) return Fail(Status::kMisuse);  // one root only
  if (!IsXmlName(name)) return Fail(Status::kUnwritable);
  // Checked before the push: with max_depth 2, two elements may be open and a third is refused.
  if (open_.size() >= options_.max_depth) return Fail(Status::kTooDeep);
  try {
    if (!open_.empty() && BeginContent() != Status::kOk) return status_;
    out_.push_back('<');
    // Records where the name is about to land, so EndElement can copy it from there; in an empty
    // string "<a" puts it at offset 1.
    open_.push_back({out_.size(), name.size(), false});
    out_.append(name);
    ForgetTagAttributes();
  } catch (...) {
    return Fail(Status::kNoMemory);
  }
  start_tag_open_ = true;
  anything_written_ = true;
  return Status::kOk;
}

Status Writer::Attribute(std::string_view name, std::string_view value) noexcept {
  if (status_ != Status::kOk) return status_;
  // An open start tag implies a non-empty open_, so back() is valid here. The binary test matters
  // after Binary with no bytes, which leaves the tag open.
  if (!start_tag_open_ || open_.back().binary) return Fail(Status::kMisuse);
  if (!IsXmlName(name) || name == kBinaryMarker || !IsXmlText(value)) {
    return Fail(Status::kUnwritable);
  }
  try {
    out_.push_back(' ');
    // The name must be in the output before the insert, because the set hashes and compares it
    // there.
    const NameRef written{out_.size(), name.size()};
    out_.append(name);
    // A duplicate fails the writer, which takes back what it wrote.
    if (!tag_attributes_.insert(written).second) return Fail(Status::kUnwritable);
    out_.append("=\"");
    detail::AppendEscapedAttribute(value, out_);
    out_.push_back('"');
  } catch (...) {
    return Fail(Status::kNoMemory);
  }
  return Status::kOk;
}

Status Writer::Text(std::string_view bytes) noexcept {
  if (status_ != Status::kOk) return status_;
  if (open_.empty()) return Fail(Status::kMisuse);
  // Empty text leaves the start tag open, so attributes may still follow and the element can end
  // as "/>".
  if (bytes.empty()) return Status::kOk;
  if (!IsXmlText(bytes)) {
    // Bytes XML cannot carry survive only as an element's whole content.
    if (start_tag_open_ && !open_.back().binary) return Binary(bytes);
    return Fail(Status::kUnwritable);
  }
  try {
    if (BeginContent() != Status::kOk) return status_;
    detail::AppendEscapedText(bytes, out_);
  } catch (...) {
    return Fail(Status::kNoMemory);
  }
  return Status::kOk;
}

Status Writer::Binary(std::string_view bytes) noexcept {
  if (status_ != Status::kOk) return status_;
  // The marker is written as an attribute, so the start tag must still be open.
  if (open_.empty() || !start_tag_open_) return Fail(Status::kMisuse);
  try {
    out_.push_back(' ');
    out_.append(kBinaryMarker);
    out_.append("=\"base64\"");
    // Without bytes the tag stays open and EndElement writes "/>". A single byte 0x01 closes it
    // and adds "AQ==".
    if (!bytes.empty()) {
      out_.push_back('>');
      start_tag_open_ = false;
      detail::AppendBase64(bytes, out_);
    }
  } catch (...) {
    return Fail(Status::kNoMemory);
  }
  open_.back().binary = true;
  return Status::kOk;
}

Status Writer::Comment(std::string_view text) noexcept {
  if (status_ != Status::kOk) return status_;
  // XML forbids "--" inside a comment, and a final '-' would run into the closing "-->".
  if (!IsXmlText(text) || text.find("--") != std::string_view::npos ||
      (!text.empty() && text.back() == '-')) {
    return Fail(Status::kUnwritable);
  }
  try {
    // Outside the root there is no start tag to close, and BeginContent would refuse the call.
    if (!open_.empty() && BeginContent() != Status::kOk) return status_;
    out_.append("<!--");
    out_.append(text);
    out_.append("-->");
  } catch (...) {
    return Fail(Status::kNoMemory);
  }
  anything_written_ = true;
  return Status::kOk;
}

namespace {

bool IsReservedTarget(std::string_view target) {
  // Setting bit 0x20 folds ASCII capitals, so "XML" and "Xml" match too; a longer target such as
  // "xml-stylesheet" does not.
  return target.size() == 3 && (target[0] | 0x20) == 'x' && (target[1] | 0x20) == 'm' &&
         (target[2] | 0x20) == 'l';
}

bool IsSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

}  // namespace

Status Writer::ProcessingInstruction(std::string_view target, std::string_view data) noexcept {
  if (status_ != Status::kOk) return status_;
  // The parser drops the whitespace that opens the data, so such data would
  // not read back as written.
  if (!IsXmlName(target) || IsReservedTarget(target) || !IsXmlText(data) ||
      data.find("?>") != std::string_view::npos || (!data.empty() && IsSpace(data.front()))) {
    return Fail(Status::kUnwritable);
  }
  try {
    if (!open_.empty() && BeginContent() != Status::kOk) return status_;
    out_.append("<?");
    out_.append(target);
    if (!data.empty()) {
      out_.push_back(' ');
      out_.append(data);
    }
    out_.append("?>");
  } catch (...) {
    return Fail(Status::kNoMemory);
  }
  anything_written_ = true;
  return Status::kOk;
}

Status Writer::EndElement() noexcept {
  if (status_ != Status::kOk) return status_;
  if (open_.empty()) return Fail(Status::kMisuse);
  const Open top = open_.back();
  try {
    if (start_tag_open_) {
      // A tag still open here means the element got no content, so "<a" becomes "<a/>".
      out_.append("/>");
      start_tag_open_ = false;
    } else {
      // Reserve first: the name is copied from out_ itself.
      out_.reserve(out_.size() + top.name_size + 3);
      out_.append("</");
      // The 3 reserved beyond the name cover "</" and ">", so this append cannot reallocate the
      // buffer it reads from.
      out_.append(out_.data() + top.name_offset, top.name_size);
      out_.push_back('>');
    }
  } catch (...) {
    return Fail(Status::kNoMemory);
  }
  open_.pop_back();
  // From here StartElement refuses a second root, while comments and instructions are still
  // accepted.
  if (open_.empty()) root_done_ = true;
  return Status::kOk;
}

Status Writer::Finish() noexcept {
  if (status_ != Status::kOk) return status_;
  // No root is demanded, which lets WriteNode finish after a lone comment; WriteDocument counts
  // the elements itself.
  if (!open_.empty()) return Fail(Status::kMisuse);
  return Status::kOk;
}

namespace {

// Writes a node in the order the writer requires: start tag, attributes, then either bytes or
// children, then the end tag.
Status WriteTree(Writer& w, const Node& node) {
  switch (node.kind) {
    case NodeKind::kText:
      return w.Text(node.value);
    case NodeKind::kComment:
      return w.Comment(node.value);
    case NodeKind::kProcessingInstruction:
      return w.ProcessingInstruction(node.name, node.value);
    case NodeKind::kElement:
      break;
  }
  if (w.StartElement(node.name) != Status::kOk) return w.status();
  for (const Attribute& a : node.attributes) {
    if (w.Attribute(a.name, a.value) != Status::kOk) return w.status();
  }
  if (node.binary) {
    if (!node.children.empty()) return Status::kMisuse;
    // Called even for an empty value, so that the marker is written and the element reads back as
    // binary.
    if (w.Binary(node.value) != Status::kOk) return w.status();
  } else {
    // Depth is bounded by the writer's own limit, checked in StartElement.
    for (const Node& child : node.children) {
      if (WriteTree(w, child) != Status::kOk) return w.status();
    }
  }
  return w.EndElement();
}

}  // namespace

Status WriteDocument(const Document& doc, std::string& out, const WriteOptions& options) noexcept {
  std::size_t elements = 0;
  for (const Node& n : doc.children) {
    // These checks come before the writer exists, so a refused document leaves out untouched.
    if (n.kind == NodeKind::kText) return Status::kMisuse;
    if (n.kind == NodeKind::kElement) ++elements;
  }
  if (elements != 1) return Status::kMisuse;
  const std::size_t start = out.size();
  Writer w(out, options);
  Status status = w.Declaration();
  for (const Node& n : doc.children) {
    if (status == Status::kOk) status = WriteTree(w, n);
  }
  if (status == Status::kOk) status = w.Finish();
  // The writer cuts back only on its own failures; this also covers a status that WriteTree
  // returned by itself.
  if (status != Status::kOk) out.resize(start);
  return status;
}

Status WriteNode(const Node& node, std::string& out, const WriteOptions& options) noexcept {
  const std::size_t start = out.size();
  Status status;
  // Text bypasses the writer, which refuses it outside an element.
  if (node.kind == NodeKind::kText) {
    // A bare text node: no element to carry it as a binary.
    status = IsXmlText(node.value) ? Status::kOk : Status::kUnwritable;
    try {
      if (status == Status::kOk) detail::AppendEscapedText(node.value, out);
    } catch (...) {
      status = Status::kNoMemory;
    }
  } else {
    Writer w(out, options);
    // No declaration is written, so the result can be placed inside a larger document.
    status = WriteTree(w, node);
    if (status == Status::kOk) status = w.Finish();
  }
  if (status != Status::kOk) out.resize(start);
  return status;
}

}  // namespace kelxml
