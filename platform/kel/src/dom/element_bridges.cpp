// Bridge functions of KelDOMElement: attributes, typed child values by name,
// tag and index, child getters and own-value getters.
#include <cstdio>
#include <cstdlib>
#include <string>

#include "core/tags.h"
#include "dom/node.h"
#include "dom/values.h"
#include "kelobj/bridge.h"
#include "text/string_obj.h"
#include "text/utf.h"

namespace {
using kel::As;
using kel::Element;
using kel::Node;
using kel::NodeOf;
using kel::Wrap;

// Reads and changes the attributes, text and child elements of an element given as a raw KelObject
// pointer. A child is described by an Address, a name or tag plus an index; getters pass it to
// Find, and setters to FindOrMake, which appends a child when none is there. Typed values are
// stored as text, so a setter formats its value and an own-value getter parses the element's
// direct text. A null element or an invalid address gives a null wrapper, zero or no effect.
Element* E(KelObject* self) { return As<Element>(self); }

// How a child is addressed: by name or by tag, with an index among the
// children so addressed.
struct Address {
  // Borrowed from the caller's string, so an Address must not outlive that string. Null means that
  // the tag decides.
  const std::u16string* name = nullptr;
  int tag = 0;
  int index = 0;
};

Address ByName(KelString const& name, int index = 0) {
  return Address{kel::TextOf(name), 0, index};
}
Address ByTag(int tag, int index = 0) { return Address{nullptr, tag, index}; }

// Tag 0 stands for no tag. A negative index has to stop here, because Child and ChildByTag take a
// size_t, in which -1 would be a huge number.
bool Valid(const Address& a) { return (a.name != nullptr || a.tag != 0) && a.index >= 0; }

Element* Find(Element* parent, const Address& a) {
  if (parent == nullptr || !Valid(a)) return nullptr;
  // The lookup by tag compares tags that names already have and adds nothing to the tag table.
  return a.name != nullptr ? parent->Child(*a.name, a.index) : parent->ChildByTag(a.tag, a.index);
}

// The addressed child, made (appended last) when there is none at the index.
Element* FindOrMake(Element* parent, const Address& a) {
  if (parent == nullptr || !Valid(a)) return nullptr;
  if (Element* c = Find(parent, a)) return c;
  // With two children "a", index 1 finds the second, while index 5 finds none and appends a third,
  // which then sits at index 2. A tag without a name, say 7, gives a child "_7", which a later
  // lookup by tag 7 finds again.
  auto fresh = std::make_unique<Element>();
  fresh->set_name(a.name != nullptr ? *a.name : kel::Utf8ToUtf16(kel::NameForTag(a.tag)));
  Element* c = fresh.get();
  // The parent's share is the new child's only one.
  return parent->Append(std::move(fresh)) ? c : nullptr;
}

// A new child element named `name`, appended last.
KelDOMNode AppendNew(Element* parent, std::u16string name) {
  auto fresh = std::make_unique<Element>();
  fresh->set_name(std::move(name));
  Element* c = fresh.get();
  // The wrapper takes ownership before the append, so the result holds the node whatever Append
  // returns. The callers have already checked that parent is not null.
  KelDOMNode result = Wrap<KelDOMNode>(std::move(fresh));
  parent->Append(c);
  return result;
}

KelDOMNode SetValue(KelObject* self, const Address& a, std::u16string text) {
  Element* c = FindOrMake(E(self), a);
  if (c == nullptr) return KelDOMNode();
  // Replaces the text of the addressed child; its child elements stay.
  c->SetText(std::move(text));
  return Wrap<KelDOMNode>(c);
}

// Moves the given node itself, not a copy, into the addressed child, where it replaces the former
// content.
KelDOMNode SetNode(KelObject* self, const Address& a, KelDOMNode const& node) {
  Element* parent = E(self);
  Node* content = NodeOf(node);
  if (parent == nullptr || content == nullptr) return KelDOMNode();
  Element* c = FindOrMake(parent, a);
  if (c == nullptr) return KelDOMNode();
  // When the node is already a child of c, nothing changes and its siblings stay.
  if (content->parent() == c) return Wrap<KelDOMNode>(c);
  // The node may sit deeper below c, where the tree can hold its last share. Without this wrapper,
  // RemoveAllChildren could free it before the append.
  KelDOMNode keep = Wrap<KelDOMNode>(content);
  c->RemoveAllChildren();
  if (!c->Append(content)) return KelDOMNode();
  return Wrap<KelDOMNode>(c);
}

// A date is held as an element with the date as its text; a null date is stored as empty text.
std::u16string TextOfDate(KelDate const& d) {
  auto* e = As<Element>(kel::ImplOf(d));
  return e == nullptr ? std::u16string() : e->Text();
}

std::u16string U(const std::string& s) { return kel::Utf8ToUtf16(s); }

}  // namespace

// Attributes.

KelString bridgeKelRDOMElement_getAttribute(KelObject* self, KelString const& name) {
  Element* e = E(self);
  const std::u16string* n = kel::TextOf(name);
  if (e == nullptr || n == nullptr) return KelString();
  const kel::Attr* a = e->FindAttr(*n);
  return a == nullptr ? KelString() : kel::MakeString(a->value);
}

void bridgeKelRDOMElement_setAttribute(KelObject* self, KelString const& name,
                                       KelString const& value) {
  Element* e = E(self);
  const std::u16string* n = kel::TextOf(name);
  const std::u16string* v = kel::TextOf(value);
  // A null value is stored as empty text, and hasAttribute then still answers 1. A null or empty
  // name changes nothing.
  if (e != nullptr && n != nullptr && !n->empty()) e->SetAttr(*n, v == nullptr ? u"" : *v);
}

void bridgeKelRDOMElement_removeAttribute(KelObject* self, KelString const& name) {
  Element* e = E(self);
  const std::u16string* n = kel::TextOf(name);
  if (e != nullptr && n != nullptr) e->RemoveAttr(*n);
}

unsigned long bridgeKelRDOMElement_hasAttribute(KelObject* self, KelString const& name) {
  Element* e = E(self);
  const std::u16string* n = kel::TextOf(name);
  return (e != nullptr && n != nullptr && e->FindAttr(*n) != nullptr) ? 1 : 0;
}

KelString bridgeKelRDOMElement_getTagName(KelObject* self) {
  Element* e = E(self);
  return e == nullptr ? KelString() : kel::MakeString(e->name());
}

KelDOMNodeList bridgeKelRDOMElement_getElementsByTagName(KelObject* self, KelString const& name) {
  Element* e = E(self);
  const std::u16string* n = kel::TextOf(name);
  if (e == nullptr || n == nullptr) return KelDOMNodeList();
  auto list = std::make_unique<kel::NodeList>();
  kel::CollectByName(e, *n, list.get());
  return Wrap<KelDOMNodeList>(std::move(list));
}

KelDOMNodeList bridgeKelRDOMElement_getElementsByTagName(KelObject* self, KelString const& name,
                                                         int) {
  return bridgeKelRDOMElement_getElementsByTagName(self, name);
}

// Works on the direct children. A CDATA section is not merged, since its node type differs.
void bridgeKelRDOMElement_normalize(KelObject* self) {
  Element* e = E(self);
  if (e == nullptr) return;
  // Adjacent text nodes become one.
  for (size_t i = 1; i < e->children().size();) {
    Node* prev = e->children()[i - 1];
    Node* cur = e->children()[i];
    if (prev->node_type() == kel::kTextNode && cur->node_type() == kel::kTextNode) {
      // The left node keeps the joined text, and i stays put after the removal so that the next
      // sibling is tried against it: "a", "b", "c" becomes "ab", "c" and then "abc".
      prev->set_value(prev->value() + cur->value());
      e->Remove(cur);
    } else {
      ++i;
    }
  }
}

// Child creation and own value.

KelDOMNode bridgeKelRDOMElement_set(KelObject* self, KelString const& name) {
  Element* e = E(self);
  const std::u16string* n = kel::TextOf(name);
  if (e == nullptr || n == nullptr) return KelDOMNode();
  // Adds a child even if one of that name exists, unlike the setters that take a value, which
  // reuse it.
  return AppendNew(e, *n);
}

KelDOMNode bridgeKelRDOMElement_set(KelObject* self, int tag) {
  Element* e = E(self);
  if (e == nullptr || tag == 0) return KelDOMNode();
  return AppendNew(e, U(kel::NameForTag(tag)));
}

KelDOMNode bridgeKelRDOMElement_set(KelObject* self, KelDOMElement const& child) {
  Element* e = E(self);
  Node* c = NodeOf(child);
  // Append moves the element away from a former parent. It refuses one that contains self, and the
  // result is then null.
  if (e == nullptr || c == nullptr || !e->Append(c)) return KelDOMNode();
  return Wrap<KelDOMNode>(c);
}

void bridgeKelRDOMElement_setString(KelObject* self, KelString const& text) {
  Element* e = E(self);
  const std::u16string* t = kel::TextOf(text);
  // Null text clears the element's own text; child elements stay.
  if (e != nullptr) e->SetText(t == nullptr ? u"" : *t);
}

// Typed setters: the eight value types in their four addressing forms.

#define KEL_SETTERS(Fn, Type, Expr)                                                         \
  KelDOMNode Fn(KelObject* self, KelString const& name, Type v) {                           \
    return SetValue(self, ByName(name), Expr);                                              \
  }                                                                                         \
  KelDOMNode Fn(KelObject* self, int tag, Type v) { return SetValue(self, ByTag(tag), Expr); } \
  KelDOMNode Fn(KelObject* self, KelString const& name, Type v, int i) {                    \
    return SetValue(self, ByName(name, i), Expr);                                           \
  }                                                                                         \
  KelDOMNode Fn(KelObject* self, int tag, Type v, int i) {                                  \
    return SetValue(self, ByTag(tag, i), Expr);                                             \
  }

// Each use makes four functions: by name or by tag, with or without an index. For name "n", value
// 42 and index 1, this one calls SetValue with the address of the second child "n" and the text
// "42".
KEL_SETTERS(bridgeKelRDOMElement_set, int, U(std::to_string(v)))
KEL_SETTERS(bridgeKelRDOMElement_setBool, unsigned long, kel::BoolText(v != 0))
KEL_SETTERS(bridgeKelRDOMElement_set, long, U(std::to_string(v)))
KEL_SETTERS(bridgeKelRDOMElement_set, float, U(kel::FloatText(v)))
KEL_SETTERS(bridgeKelRDOMElement_set, long double, U(kel::LongDoubleText(v)))
KEL_SETTERS(bridgeKelRDOMElement_set, KelString const&,
            kel::TextOf(v) == nullptr ? std::u16string() : *kel::TextOf(v))
KEL_SETTERS(bridgeKelRDOMElement_set, KelDate const&, TextOfDate(v))
#undef KEL_SETTERS

KelDOMNode bridgeKelRDOMElement_set(KelObject* self, KelString const& name, KelDOMNode const& n) {
  return SetNode(self, ByName(name), n);
}
KelDOMNode bridgeKelRDOMElement_set(KelObject* self, int tag, KelDOMNode const& n) {
  return SetNode(self, ByTag(tag), n);
}
KelDOMNode bridgeKelRDOMElement_set(KelObject* self, KelString const& name, KelDOMNode const& n,
                                    int i) {
  return SetNode(self, ByName(name, i), n);
}
KelDOMNode bridgeKelRDOMElement_set(KelObject* self, int tag, KelDOMNode const& n, int i) {
  return SetNode(self, ByTag(tag, i), n);
}

// Child getters.

KelDOMElement bridgeKelRDOMElement_get(KelObject* self, KelString const& name) {
  // Looks among the direct children and makes nothing; without an index the first match is meant.
  return Wrap<KelDOMElement>(Find(E(self), ByName(name)));
}
KelDOMElement bridgeKelRDOMElement_get(KelObject* self, int tag) {
  return Wrap<KelDOMElement>(Find(E(self), ByTag(tag)));
}
KelDOMElement bridgeKelRDOMElement_get(KelObject* self, KelString const& name, int i) {
  return Wrap<KelDOMElement>(Find(E(self), ByName(name, i)));
}
KelDOMElement bridgeKelRDOMElement_get(KelObject* self, int tag, int i) {
  return Wrap<KelDOMElement>(Find(E(self), ByTag(tag, i)));
}
KelDOMElement bridgeKelRDOMElement_getNext(KelObject* self) {
  Element* e = E(self);
  return Wrap<KelDOMElement>(e == nullptr ? nullptr : e->NextSameName());
}

// Own-value getters.

KelString bridgeKelRDOMElement_getString(KelObject* self) {
  Element* e = E(self);
  return e == nullptr ? KelString() : kel::MakeString(e->Text());
}
KelString bridgeKelRDOMElement_getString(KelObject* self, KelString const& name) {
  Element* c = Find(E(self), ByName(name));
  return c == nullptr ? KelString() : kel::MakeString(c->Text());
}
KelString bridgeKelRDOMElement_getString(KelObject* self, int tag) {
  Element* c = Find(E(self), ByTag(tag));
  return c == nullptr ? KelString() : kel::MakeString(c->Text());
}

long bridgeKelRDOMElement_getInteger(KelObject* self) {
  Element* e = E(self);
  return e == nullptr ? 0 : kel::ParseLong(kel::Utf16ToUtf8(e->Text()));
}
long bridgeKelRDOMElement_getLong(KelObject* self) { return bridgeKelRDOMElement_getInteger(self); }
unsigned long bridgeKelRDOMElement_getBool(KelObject* self) {
  Element* e = E(self);
  return (e != nullptr && kel::ParseBool(kel::Utf16ToUtf8(e->Text()))) ? 1 : 0;
}
float bridgeKelRDOMElement_getFloat(KelObject* self) {
  Element* e = E(self);
  // strtof reads the leading number and ignores the rest, so "12.5kg" gives 12.5 and text without
  // a number gives 0. The decimal point it expects follows the C locale.
  return e == nullptr ? 0.0f : std::strtof(kel::Utf16ToUtf8(e->Text()).c_str(), nullptr);
}
long double bridgeKelRDOMElement_getDouble(KelObject* self) {
  Element* e = E(self);
  return e == nullptr ? 0.0L : std::strtold(kel::Utf16ToUtf8(e->Text()).c_str(), nullptr);
}

KelObject bridgeKelRDOMElement_getKelObject(KelObject* self) { return Wrap<KelObject>(E(self)); }
KelObject bridgeKelRDOMElement_toKelObject(KelObject* self) { return Wrap<KelObject>(E(self)); }

unsigned long bridgeKelRDOMElement_isOfType(KelObject* self, int classID) {
  Element* e = E(self);
  // Compares the class ID exactly, so the ID of a base class does not match.
  return (e != nullptr && e->class_id() == classID) ? 1 : 0;
}
