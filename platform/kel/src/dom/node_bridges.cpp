// Bridge functions of KelDOMNode and KelDOMParentNode.
#include "dom/node.h"
#include "kelobj/bridge.h"
#include "text/string_obj.h"

namespace {
using kel::As;
using kel::Element;
using kel::Node;
using kel::Wrap;

// Null when the object is not a node, so the result is tested before use. `self` is cast as it
// stands, while the other overload first looks behind a wrapper.
Node* N(KelObject* self) { return As<Node>(self); }
Node* N(KelObject const& o) { return kel::NodeOf(o); }

KelDOMNode WrapNode(Node* n) { return Wrap<KelDOMNode>(n); }

// The selector of getFirstChild/getNextSibling: 7 visits child elements; any
// other value visits every child node.
bool Selected(const Node* n, int selector) { return selector != 7 || n->is_element(); }

// `step` is 1 or -1 in the calls here. Among the children text, a, text, b, going forward from a
// (position 1) with selector 7 passes over position 2 and returns b at 3; with selector 0 it
// returns the text at 2. Null when no sibling is left or `n` has no parent.
Node* Sibling(Node* n, int step, int selector) {
  if (n == nullptr || n->parent() == nullptr) return nullptr;
  const auto& kids = n->parent()->children();
  // Signed, so that stepping back from position 0 gives -1 and ends the loop; an unsigned position
  // would wrap round.
  long i = static_cast<long>(n->parent()->IndexOf(n));
  for (i += step; i >= 0 && i < static_cast<long>(kids.size()); i += step) {
    if (Selected(kids[i], selector)) return kids[i];
  }
  return nullptr;
}

Node* FirstChild(Node* n, int selector) {
  if (n == nullptr) return nullptr;
  for (Node* c : n->children()) {
    if (Selected(c, selector)) return c;
  }
  return nullptr;
}

}  // namespace

// A child that already hangs elsewhere is moved, since attaching detaches it first. The result is
// the child itself, or an empty node when it is refused.
KelDOMNode bridgeKelRDOMNode_appendChild(KelObject* self, KelDOMNode const& child) {
  Node* p = N(self);
  Node* c = N(child);
  if (p == nullptr || c == nullptr || !p->Append(c)) return KelDOMNode();
  return WrapNode(c);
}

KelDOMNode bridgeKelRDOMNode_insertBefore(KelObject* self, KelDOMNode& child, KelDOMNode& ref) {
  Node* p = N(self);
  Node* c = N(child);
  if (p == nullptr || c == nullptr) return KelDOMNode();
  Node* r = N(ref);
  // A null `ref` means append, and so does a `ref` that is not a child of `self`: IndexOf then
  // answers the child count, the same position.
  size_t at = r == nullptr ? p->children().size() : p->IndexOf(r);
  if (!p->Insert(c, at)) return KelDOMNode();
  return WrapNode(c);
}

KelDOMNode bridgeKelRDOMNode_removeChild(KelObject* self, KelDOMNode& child) {
  Node* p = N(self);
  Node* c = N(child);
  if (p == nullptr || c == nullptr || c->parent() != p) return KelDOMNode();
  KelDOMNode kept = WrapNode(c);  // the caller's share keeps it alive
  p->Remove(c);
  return kept;
}

KelDOMNode bridgeKelRDOMNode_replaceChild(KelObject* self, KelDOMNode const& fresh,
                                          KelDOMNode const& old) {
  Node* p = N(self);
  Node* f = N(fresh);
  Node* o = N(old);
  if (p == nullptr || f == nullptr || o == nullptr || o->parent() != p) return KelDOMNode();
  // Taken while the parent still holds its share, so that the old node survives Remove and can be
  // returned.
  KelDOMNode kept = WrapNode(o);
  // The new node goes in before the old one leaves, so a refused Insert leaves the old node in
  // place. With children a, old, b, `at` is 1: Insert gives a, new, old, b and Remove then gives
  // a, new, b.
  size_t at = p->IndexOf(o);
  if (!p->Insert(f, at)) return KelDOMNode();
  p->Remove(o);
  return kept;
}

KelDOMNode bridgeKelRDOMNode_cloneNode(KelObject* self, unsigned long deep) {
  Node* n = N(self);
  return n == nullptr ? KelDOMNode() : Wrap<KelDOMNode>(n->Clone(deep != 0));
}

KelDOMNode bridgeKelRDOMNode_getFirstChild(KelObject* self) { return WrapNode(FirstChild(N(self), 0)); }
KelDOMNode bridgeKelRDOMNode_getFirstChild(KelObject* self, int selector) {
  return WrapNode(FirstChild(N(self), selector));
}
KelDOMNode bridgeKelRDOMNode_getLastChild(KelObject* self) {
  Node* n = N(self);
  return WrapNode((n == nullptr || n->children().empty()) ? nullptr : n->children().back());
}
KelDOMNode bridgeKelRDOMNode_getNextSibling(KelObject* self) { return WrapNode(Sibling(N(self), 1, 0)); }
KelDOMNode bridgeKelRDOMNode_getNextSibling(KelObject* self, int selector) {
  return WrapNode(Sibling(N(self), 1, selector));
}
KelDOMNode bridgeKelRDOMNode_getPreviousSibling(KelObject* self) {
  return WrapNode(Sibling(N(self), -1, 0));
}
KelDOMNode bridgeKelRDOMNode_getParentNode(KelObject* self) {
  Node* n = N(self);
  return WrapNode(n == nullptr ? nullptr : n->parent());
}

KelDOMNodeList bridgeKelRDOMNode_getChildNodes(KelObject* self) {
  Node* n = N(self);
  if (n == nullptr) return KelDOMNodeList();
  // A snapshot: the list holds its own share of each child, so later changes to the tree neither
  // alter the list nor end a node in it.
  auto list = std::make_unique<kel::NodeList>();
  for (Node* c : n->children()) list->Add(c);
  return Wrap<KelDOMNodeList>(std::move(list));
}

unsigned long bridgeKelRDOMNode_hasChildNodes(KelObject* self) {
  Node* n = N(self);
  return (n != nullptr && !n->children().empty()) ? 1 : 0;
}

unsigned long bridgeKelRDOMNode_hasAttributes(KelObject* self) {
  Node* n = N(self);
  return (n != nullptr && !n->attrs().empty()) ? 1 : 0;
}

KelString bridgeKelRDOMNode_getNodeName(KelObject* self) {
  Node* n = N(self);
  if (n == nullptr) return KelString();
  switch (n->node_type()) {
    case kel::kTextNode:
      return kel::MakeString(u"#text");
    case kel::kCDATANode:
      return kel::MakeString(u"#cdata-section");
    case kel::kCommentNode:
      return kel::MakeString(u"#comment");
    // Elements answer their full name, prefix included; processing instructions answer their
    // target, which is stored as the name.
    default:
      return kel::MakeString(n->name());
  }
}

KelString bridgeKelRDOMNode_getLocalName(KelObject* self) {
  Node* n = N(self);
  if (n == nullptr || !n->is_element()) return KelString();
  // The first colon divides: "a:b:c" has the local name "b:c" and, in getPrefix, the prefix "a".
  // Without a colon the whole name is local and getPrefix returns a default KelString.
  size_t colon = n->name().find(u':');
  return kel::MakeString(colon == std::u16string::npos ? n->name() : n->name().substr(colon + 1));
}

KelString bridgeKelRDOMNode_getPrefix(KelObject* self) {
  Node* n = N(self);
  if (n == nullptr || !n->is_element()) return KelString();
  size_t colon = n->name().find(u':');
  return colon == std::u16string::npos ? KelString() : kel::MakeString(n->name().substr(0, colon));
}

void bridgeKelRDOMNode_setNodeName(KelObject* self, KelString const& name) {
  Node* n = N(self);
  const std::u16string* text = kel::TextOf(name);
  if (n != nullptr && text != nullptr && n->node_type() != kel::kDocumentNode) n->set_name(*text);
}

int bridgeKelRDOMNode_getNodeType(KelObject* self) {
  Node* n = N(self);
  return n == nullptr ? 0 : n->node_type();
}

KelString bridgeKelRDOMNode_getNodeValue(KelObject* self) {
  Node* n = N(self);
  if (n == nullptr || n->is_element() || n->node_type() == kel::kDocumentNode) return KelString();
  return kel::MakeString(n->value());
}

void bridgeKelRDOMNode_setNodeValue(KelObject* self, KelString const& value) {
  Node* n = N(self);
  const std::u16string* text = kel::TextOf(value);
  // Elements are passed over, as their text lives in text children rather than in the node's own
  // value.
  if (n != nullptr && text != nullptr && !n->is_element()) n->set_value(*text);
}

KelDOMDocument bridgeKelRDOMNode_getOwnerDocument(KelObject* self) {
  Node* n = N(self);
  if (n == nullptr || n->node_type() == kel::kDocumentNode) return KelDOMDocument();
  kel::Document* doc = n->OwnerDocument();
  if (doc == nullptr) {
    // A node made on its own gets a document on request. The document is a
    // maker of elements: the tree does not keep it alive, and once it has
    // ended the next request makes another.
    doc = new kel::Document;
    // Wrapped before Adopt runs, so that a share holds the new document until the caller has it.
    KelDOMDocument held = Wrap<KelDOMDocument>(doc);
    Node* top = n;
    while (top->parent() != nullptr) top = top->parent();
    doc->Adopt(top);
    return held;
  }
  return Wrap<KelDOMDocument>(doc);
}

unsigned long bridgeKelRDOMNode_isOfType(KelObject* self, int classID) {
  Node* n = N(self);
  // Compares the exact class ID, so the ID of a base class does not match an object of a derived
  // one.
  return (n != nullptr && n->class_id() == classID) ? 1 : 0;
}

// KelDOMParentNode

KelDOMNode bridgeKelRDOMParentNode_item(KelObject* self, int index) {
  Node* n = N(self);
  if (n == nullptr || index < 0 || static_cast<size_t>(index) >= n->children().size()) {
    return KelDOMNode();
  }
  return WrapNode(n->children()[index]);
}

int bridgeKelRDOMParentNode_getLength(KelObject* self) {
  Node* n = N(self);
  return n == nullptr ? 0 : static_cast<int>(n->children().size());
}

KelDOMNode bridgeKelRDOMParentNode_insert(KelObject* self, KelDOMNode& child, int at) {
  Node* p = N(self);
  Node* c = N(child);
  // A negative `at` is refused before the cast, which would turn -1 into a huge position, and
  // Insert attaches last when the position is past the end.
  if (p == nullptr || c == nullptr || at < 0 || !p->Insert(c, static_cast<size_t>(at))) {
    return KelDOMNode();
  }
  return WrapNode(c);
}
