// Bridge functions of KelList: a list is an element whose child elements are
// its items, in positions counted from 0.
#include "dom/node.h"
#include "kelobj/bridge.h"

namespace {
using kel::As;
using kel::Element;
using kel::Node;
using kel::NodeOf;
using kel::Wrap;

// Presents an element as a list by skipping children that are not elements, such as text, so list
// positions and child indexes can differ. The items are gathered afresh from the children for each
// read, so no second list has to be kept in step, but a read by position costs a pass over the
// children. Changes go through Insert, Append and Remove of the element.
Element* L(KelObject* self) { return As<Element>(self); }

std::vector<Element*> Items(Element* list) {
  std::vector<Element*> items;
  for (Node* c : list->children()) {
    if (c->is_element()) items.push_back(static_cast<Element*>(c));
  }
  return items;
}

// The child index of item `pos`, or the end for pos == size.
size_t ChildIndexOf(Element* list, size_t pos) {
  // For the children text, A, text, B, position 1 gives child index 3 and position 2 gives 4, the
  // end.
  size_t seen = 0;
  for (size_t i = 0; i < list->children().size(); ++i) {
    if (!list->children()[i]->is_element()) continue;
    if (seen++ == pos) return i;
  }
  return list->children().size();
}

}  // namespace

unsigned long bridgeKelRList_add(KelObject* self, int pos, KelDOMElement const& item) {
  Element* l = L(self);
  Node* n = NodeOf(item);
  if (l == nullptr || n == nullptr || pos < 0) return 0;
  size_t size = Items(l).size();
  // A position past the last item appends. Insert counts the index before it takes the item from
  // its old place, so moving A to position 2 in A, B, C gives B, A, C.
  size_t at = static_cast<size_t>(pos) >= size ? l->children().size() : ChildIndexOf(l, pos);
  return l->Insert(n, at) ? 1 : 0;
}

unsigned long bridgeKelRList_add(KelObject* self, KelDOMElement const& item) {
  Element* l = L(self);
  Node* n = NodeOf(item);
  return (l != nullptr && n != nullptr && l->Append(n)) ? 1 : 0;
}

void bridgeKelRList_addElement(KelObject* self, KelDOMElement const& item) {
  bridgeKelRList_add(self, item);
}

void bridgeKelRList_insertElementAt(KelObject* self, KelDOMElement const& item, int pos) {
  bridgeKelRList_add(self, pos, item);
}

int bridgeKelRList_size(KelObject* self) {
  Element* l = L(self);
  return l == nullptr ? 0 : static_cast<int>(Items(l).size());
}

unsigned long bridgeKelRList_isEmpty(KelObject* self) { return bridgeKelRList_size(self) == 0; }

KelDOMElement bridgeKelRList_elementAt(KelObject* self, int pos) {
  Element* l = L(self);
  if (l == nullptr || pos < 0) return KelDOMElement();
  auto items = Items(l);
  return static_cast<size_t>(pos) < items.size() ? Wrap<KelDOMElement>(items[pos]) : KelDOMElement();
}

KelDOMElement bridgeKelRList_firstElement(KelObject* self) { return bridgeKelRList_elementAt(self, 0); }

KelDOMElement bridgeKelRList_lastElement(KelObject* self) {
  // An empty list asks for position -1 here, which elementAt answers with null.
  return bridgeKelRList_elementAt(self, bridgeKelRList_size(self) - 1);
}

KelDOMElement bridgeKelRList_remove(KelObject* self, int pos) {
  KelDOMElement item = bridgeKelRList_elementAt(self, pos);
  // The wrapper keeps the element alive through its removal, so it can be returned. L(self) is not
  // null here, since elementAt found an item in it.
  if (Node* n = NodeOf(item)) L(self)->Remove(n);
  return item;
}

void bridgeKelRList_removeElementAt(KelObject* self, int pos) { bridgeKelRList_remove(self, pos); }

void bridgeKelRList_removeAll(KelObject* self) {
  Element* l = L(self);
  if (l == nullptr) return;
  // Loops over a separate vector because Remove changes the children; text children stay.
  for (Element* e : Items(l)) l->Remove(e);
}

void bridgeKelRList_clear(KelObject* self) { bridgeKelRList_removeAll(self); }

int bridgeKelRList_indexOf(KelObject* self, KelDOMElement const& item) {
  Element* l = L(self);
  Node* n = NodeOf(item);
  if (l == nullptr || n == nullptr) return -1;
  auto items = Items(l);
  for (size_t i = 0; i < items.size(); ++i) {
    // Compares identity, so a copy with equal content is not found.
    if (items[i] == n) return static_cast<int>(i);
  }
  return -1;
}

unsigned long bridgeKelRList_contains(KelObject* self, KelDOMElement const& item) {
  return bridgeKelRList_indexOf(self, item) >= 0 ? 1 : 0;
}

KelList bridgeKelRCollection_getList(KelObject* self) { return Wrap<KelList>(L(self)); }
