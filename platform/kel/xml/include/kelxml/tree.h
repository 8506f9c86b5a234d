// kelxml: the XML text core of the object library.
//
// A parsed or to-be-written document is a plain tree of `Node` values that own
// their UTF-8 names and texts. The parser (kelxml/parser.h) turns bytes into a
// `Document`; the writer (kelxml/writer.h) turns a `Document`, a `Node` or a
// stream of calls back into UTF-8 XML text that the parser reads back equal.
//
// What the tree keeps:
//  - names exactly as written ("SOAP-ENV:Envelope", "xmlns:TVX"): there is no
//    namespace processing, and "xmlns..." attributes are ordinary attributes;
//  - attributes in document order;
//  - character data and CDATA sections merged into one `kText` node per run,
//    whitespace included (nothing is trimmed);
//  - comments and processing instructions, in place;
//  - binary elements: an element whose content is raw bytes (`binary` true)
//    holds them in `value` and has no children. See writer.h for the text form.
//
// Results are `Status` codes; no function of this library throws.
// Thread-safety: plain values with no shared state; distinct trees may be used
// from distinct threads at the same time, one tree from one thread at a time.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

namespace kelxml {

enum class Status : int {
  kOk = 0,
  kMalformed = 1,    // not well-formed, bad encoding (invalid UTF-8, NUL), truncated, empty
  kDoctype = 2,      // a document type declaration: DTDs and entities are refused
  kTooDeep = 3,      // element nesting beyond the depth limit
  kTooLarge = 4,     // document, attribute value or node count beyond its limit
  kBadBinary = 5,    // binary marker with an unknown encoding, bad base64, or element content
  kUnwritable = 6,   // writer: a name or text that XML 1.0 cannot carry there
  kMisuse = 7,       // writer: call out of order (attribute after content, unbalanced end)
  kNoMemory = 8,
};

// A short English name for a status ("ok", "malformed", ...), for logs.
const char* StatusName(Status status) noexcept;

enum class NodeKind : unsigned char {
  kElement,
  kText,
  kComment,
  kProcessingInstruction,
};

struct Attribute {
  std::string name;
  std::string value;
  bool operator==(const Attribute&) const = default;
};

struct Node {
  NodeKind kind = NodeKind::kElement;
  // kElement: the element name; kProcessingInstruction: the target.
  std::string name;
  // kText and kComment: the text; kProcessingInstruction: the data;
  // kElement with `binary`: the raw bytes (any bytes, NUL included).
  std::string value;
  // kElement only.
  bool binary = false;
  std::vector<Attribute> attributes;
  std::vector<Node> children;

  bool operator==(const Node&) const = default;

  static Node Element(std::string name) {
    Node n;
    n.name = std::move(name);
    return n;
  }
  static Node Text(std::string text) {
    Node n;
    n.kind = NodeKind::kText;
    n.value = std::move(text);
    return n;
  }
};

// A whole document: exactly one element among `children` (the root), with the
// comments and processing instructions that stand before and after it. The
// XML declaration is not kept; the writer always emits its own.
struct Document {
  std::vector<Node> children;

  // The root element, or null when there is none (an empty document).
  const Node* Root() const noexcept;
  Node* Root() noexcept;

  bool operator==(const Document&) const = default;
};

}  // namespace kelxml
