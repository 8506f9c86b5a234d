/*
 * Carries a record between its three forms: an element of the object library, XML text, and a
 * kelxml tree. An element becomes a tree by way of text, which the library's writer puts into a
 * stream and kelxml parses; on the way back the library's own parser reads the text. Matches and
 * Merge see trees only: Matches follows the pattern down through all its levels, while Merge
 * replaces at the record's top level. Failures are told by false or an empty element, and the
 * caller turns them into an error.
 */
#include "record_xml.h"

#include <string_view>

#include "kelobj/utf8.h"
#include "kelxml/parser.h"
#include "kelxml/writer.h"

namespace kelbase {
namespace {

constexpr int kBinaryClass = 0x40001;
constexpr int kParserClass = 0x40035;
constexpr int kWriterClass = 0x4011F;
constexpr int kElementsOnly = 7;  // getFirstChild/getNextSibling selector

// Joins the direct text children only: for <a>x<b>y</b>z</a> the result is "xz".
std::string TextOf(const kelxml::Node& element) {
  std::string text;
  for (const kelxml::Node& c : element.children) {
    if (c.kind == kelxml::NodeKind::kText) text += c.value;
  }
  return text;
}

bool HasChildElements(const kelxml::Node& element) {
  for (const kelxml::Node& c : element.children) {
    if (c.kind == kelxml::NodeKind::kElement) return true;
  }
  return false;
}

// substr stops at the end of a short name, so no length check is needed. The colon is part of the
// test: "xmlnsfoo" is an ordinary attribute.
bool IsNamespaceDeclaration(std::string_view name) {
  return name == "xmlns" || name.substr(0, 6) == "xmlns:";
}

// The result points into the element and holds only until its attributes change.
const std::string* AttributeOf(const kelxml::Node& element, const std::string& name) {
  for (const kelxml::Attribute& a : element.attributes) {
    if (a.name == name) return &a.value;
  }
  return nullptr;
}

}  // namespace

std::string Utf8Of(const KelString& text) { return KelUtf8(text); }

bool ElementToTree(KelDOMElement& element, kelxml::Node* out) {
  if (element == nullptr) return false;
  KelDOMWriter writer(KelGetObject(kWriterClass, 0));
  KelIOStream stream = KelBinary(KelGetObject(kBinaryClass, 0));
  if (writer == nullptr || stream == nullptr) return false;
  if (writer.serializeAsXML(element, stream) != 0) return false;
  stream.close();
  int length = stream.length();
  if (length <= 0) return false;
  std::string text(static_cast<size_t>(length), '\0');
  // A short read is a failure, so a cut-off text is never parsed as if it were whole.
  if (stream.read(reinterpret_cast<signed char*>(text.data()), 0, length) != length) return false;
  return TextToTree(text, out);
}

bool TreeToText(const kelxml::Node& node, std::string* out) {
  out->clear();
  return kelxml::WriteNode(node, *out) == kelxml::Status::kOk;
}

// The root is moved out because `doc` ends with the call; on failure `out` is left as it was.
bool TextToTree(const std::string& text, kelxml::Node* out) {
  kelxml::Document doc;
  if (kelxml::Parse(text, doc) != kelxml::Status::kOk || doc.Root() == nullptr) return false;
  *out = std::move(*doc.Root());
  return true;
}

KelDOMElement TextToElement(const std::string& text) {
  KelBinary stream(KelGetObject(kBinaryClass, 0));
  KelXMLParser parser(KelGetObject(kParserClass, 0));
  if (stream == nullptr || parser == nullptr) return KelDOMElement();
  stream.write(reinterpret_cast<signed char*>(const_cast<char*>(text.data())), 0,
               static_cast<int>(text.size()));
  stream.close();
  KelDOMDocument doc = parser.buildObjects(stream);
  if (doc == nullptr) return KelDOMElement();
  KelDOMElement root = doc.getDocumentElement();
  if (root == nullptr) return KelDOMElement();
  // Taken out of the parsed document so that the caller can append it to another tree.
  doc.removeChild(root);
  return root;
}

// For example, <a><b>1</b></a> matches <a k="2"><b>0</b><b>1</b></a>: the first "b" fails on its
// text, the second is equal, and "k" is not asked about. Two children of the pattern may be met by
// the same child of the record.
bool Matches(const kelxml::Node& record, const kelxml::Node& pattern) {
  if (record.kind != kelxml::NodeKind::kElement || record.name != pattern.name) return false;
  for (const kelxml::Attribute& a : pattern.attributes) {
    if (IsNamespaceDeclaration(a.name)) continue;
    const std::string* v = AttributeOf(record, a.name);
    if (v == nullptr || *v != a.value) return false;
  }
  if (!HasChildElements(pattern)) {
    // A leaf of the pattern asks for equal text; the pattern's root alone
    // (no children at all) asks only for the name.
    return pattern.children.empty() || TextOf(record) == TextOf(pattern);
  }
  // Text standing beside child elements in the pattern is passed over.
  for (const kelxml::Node& want : pattern.children) {
    if (want.kind != kelxml::NodeKind::kElement) continue;
    bool found = false;
    for (const kelxml::Node& have : record.children) {
      if (have.kind == kelxml::NodeKind::kElement && Matches(have, want)) {
        found = true;
        break;
      }
    }
    if (!found) return false;
  }
  return true;
}

// Merging <r k="2"><b>5</b><c/></r> into <r k="1"><a/><b/></r> gives <r
// k="2"><a/><b>5</b><c/></r>. The names are compared before anything is touched.
bool Merge(kelxml::Node* record, const kelxml::Node& replacement) {
  if (record->name != replacement.name) return false;
  for (const kelxml::Attribute& a : replacement.attributes) {
    bool replaced = false;
    for (kelxml::Attribute& have : record->attributes) {
      if (have.name == a.name) {
        have.value = a.value;
        replaced = true;
        break;
      }
    }
    if (!replaced) record->attributes.push_back(a);
  }
  for (const kelxml::Node& child : replacement.children) {
    if (child.kind != kelxml::NodeKind::kElement) continue;
    bool replaced = false;
    for (kelxml::Node& have : record->children) {
      if (have.kind == kelxml::NodeKind::kElement && have.name == child.name) {
        // The child is swapped whole; what the old one held is not merged any deeper.
        have = child;
        replaced = true;
        break;
      }
    }
    // Appending waits until the inner loop is over, because growing the vector would invalidate
    // its iterators.
    if (!replaced) record->children.push_back(child);
  }
  return true;
}

KelDOMElement FirstChildElement(KelDOMElement& element) {
  if (element == nullptr) return KelDOMElement();
  KelDOMNode first = element.getFirstChild(kElementsOnly);
  return first == nullptr ? KelDOMElement() : KelDOMElement(first);
}

}  // namespace kelbase
