// Bridge functions of documents, node lists and character data.
#include <cstring>

#include "dom/node.h"
#include "kelobj/bridge.h"
#include "text/string_obj.h"
#include "text/utf.h"

namespace {
using kel::As;
using kel::Document;
using kel::Node;
using kel::NodeList;
using kel::TextNode;
using kel::Wrap;

// Turns calls on a raw KelObject pointer into work on documents, node lists and character data.
// The helpers cast self to the internal type, and when that cast gives null the call ends in a
// null wrapper, 0 or no effect. The create functions build a node, let the document adopt it and
// return it wrapped; putting it into the tree is a separate call. A search fills its list first
// and wraps it last.
Document* D(KelObject* self) { return As<Document>(self); }

const std::u16string* T(KelString const& s) { return kel::TextOf(s); }

// Shared by text, comments and CDATA sections, which differ here in node type and wrapper type
// alone. A null string becomes empty text, so a node is still made.
template <class W>
W MakeText(KelObject* self, KelString const& text, int type) {
  Document* d = D(self);
  if (d == nullptr) return W();
  auto* n = new TextNode(T(text) == nullptr ? u"" : *T(text), type);
  d->Adopt(n);
  return Wrap<W>(n);
}

}  // namespace

KelDOMElement bridgeKelRDOMDocument_createElement(KelObject* self, KelString const& name) {
  Document* d = D(self);
  if (d == nullptr || T(name) == nullptr) return KelDOMElement();
  return Wrap<KelDOMElement>(d->CreateElement(*T(name)));
}

// The name registered for the tag becomes the element name. A tag without one gives an element
// named "KelObject", whereas the setters by tag of KelDOMElement would name it "_7" for tag 7.
KelDOMElement bridgeKelRDOMDocument_createElement(KelObject* self, int tag) {
  Document* d = D(self);
  if (d == nullptr || tag == 0) return KelDOMElement();
  return Wrap<KelDOMElement>(d->CreateElement(kel::DefaultName(tag)));
}

KelDOMText bridgeKelRDOMDocument_createTextNode(KelObject* self, KelString const& text) {
  return MakeText<KelDOMText>(self, text, kel::kTextNode);
}

KelDOMText bridgeKelRDOMDocument_createTextNode(KelObject* self, signed char* bytes, int offset,
                                                int count) {
  Document* d = D(self);
  // The slice is UTF-8: offset 2 and count 3 take bytes 2 to 4. Its length is passed along, so no
  // terminating zero is needed, but the buffer must hold offset + count bytes.
  if (d == nullptr || bytes == nullptr || offset < 0 || count < 0) return KelDOMText();
  auto* n = new TextNode(kel::Utf8ToUtf16(std::string_view(
      reinterpret_cast<const char*>(bytes) + offset, static_cast<size_t>(count))));
  d->Adopt(n);
  return Wrap<KelDOMText>(n);
}

KelDOMComment bridgeKelRDOMDocument_createComment(KelObject* self, KelString const& text) {
  return MakeText<KelDOMComment>(self, text, kel::kCommentNode);
}

KelDOMCDATASection bridgeKelRDOMDocument_createCDATASection(KelObject* self,
                                                            KelString const& text) {
  return MakeText<KelDOMCDATASection>(self, text, kel::kCDATANode);
}

KelDOMProcessingInstruction bridgeKelRDOMDocument_createProcessingInstruction(
    KelObject* self, KelString const& target, KelString const& data) {
  Document* d = D(self);
  if (d == nullptr || T(target) == nullptr) return KelDOMProcessingInstruction();
  auto* n = new kel::ProcessingInstruction(*T(target), T(data) == nullptr ? u"" : *T(data));
  d->Adopt(n);
  return Wrap<KelDOMProcessingInstruction>(n);
}

KelDOMElement bridgeKelRDOMDocument_getDocumentElement(KelObject* self) {
  Document* d = D(self);
  return Wrap<KelDOMElement>(d == nullptr ? nullptr : d->DocumentElement());
}

KelDOMNodeList bridgeKelRDOMDocument_getElementsByTagName(KelObject* self, KelString const& name) {
  Document* d = D(self);
  if (d == nullptr || T(name) == nullptr) return KelDOMNodeList();
  // The unique_ptr owns the list until it is wrapped, so the list is freed if collecting throws.
  auto list = std::make_unique<NodeList>();
  kel::CollectByName(d, *T(name), list.get());
  return Wrap<KelDOMNodeList>(std::move(list));
}

// Node lists.

int bridgeKelRDOMNodeList_getLength(KelObject* self) {
  auto* l = As<NodeList>(self);
  return l == nullptr ? 0 : static_cast<int>(l->items().size());
}

KelDOMNode bridgeKelRDOMNodeList_item(KelObject* self, int index) {
  auto* l = As<NodeList>(self);
  if (l == nullptr || index < 0 || static_cast<size_t>(index) >= l->items().size()) {
    return KelDOMNode();
  }
  return Wrap<KelDOMNode>(l->items()[index]);
}

// Character data.

namespace {
// Accepts text nodes and comments; for other nodes the character data calls behave as for null.
Node* CD(KelObject* self) {
  Node* n = As<Node>(self);
  return (n != nullptr && (n->is_text() || n->node_type() == kel::kCommentNode)) ? n : nullptr;
}
}  // namespace

KelString bridgeKelRDOMCharacterData_getData(KelObject* self) {
  Node* n = CD(self);
  return n == nullptr ? KelString() : kel::MakeString(n->value());
}

void bridgeKelRDOMCharacterData_setData(KelObject* self, KelString const& text) {
  Node* n = CD(self);
  if (n != nullptr) n->set_value(T(text) == nullptr ? u"" : *T(text));
}

void bridgeKelRDOMCharacterData_appendData(KelObject* self, KelString const& text) {
  Node* n = CD(self);
  if (n != nullptr && T(text) != nullptr) n->set_value(n->value() + *T(text));
}

// Counts UTF-16 units, so a character outside the basic plane counts as 2.
int bridgeKelRDOMCharacterData_getLength(KelObject* self) {
  Node* n = CD(self);
  return n == nullptr ? 0 : static_cast<int>(n->value().size());
}

KelString bridgeKelRDOMCharacterData_substringData(KelObject* self, int offset, int count) {
  Node* n = CD(self);
  // An offset equal to the length is allowed and gives empty text; a larger one would make substr
  // throw. The count is cut at the end: "hello" with offset 3 and count 10 gives "lo".
  if (n == nullptr || offset < 0 || count < 0 || static_cast<size_t>(offset) > n->value().size()) {
    return KelString();
  }
  return kel::MakeString(n->value().substr(offset, count));
}

unsigned long bridgeKelRDOMCharacterData_isOfType(KelObject* self, int classID) {
  Node* n = As<Node>(self);
  return (n != nullptr && n->class_id() == classID) ? 1 : 0;
}
