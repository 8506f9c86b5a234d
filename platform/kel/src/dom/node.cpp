// Tree operations of the DOM.
#include "dom/node.h"

#include <algorithm>
#include <atomic>
#include <unordered_map>

#include "core/tags.h"
#include "text/utf.h"

namespace kel {

// Keeps a tree in which a parent holds a share of each child, and the child a plain pointer back
// and its own index. Insert, Remove and RemoveAllChildren keep these in step, and appending,
// cloning and text changes build on them. Tags are looked up from names on demand and stored.
// Watch marks a whole subtree, and Unwatch clears marks from a node upwards. A node finds its
// document at the root, or else through a shared anchor that outlives the document.
Node::~Node() {
  for (Node* c : children_) {
    // Cleared before the release: a child that is also held elsewhere lives on and must not point
    // to a dead parent.
    c->parent_ = nullptr;
    Release(c);
  }
}

void Node::set_name(std::u16string name) {
  Touch();
  name_ = std::move(name);
  tag_.store(0, std::memory_order_relaxed);
}

int Node::tag() const {
  int t = tag_.load(std::memory_order_relaxed);
  if (t == 0) {
    // Threads may race here, but TagOf gives one name the same tag for both, so they store the
    // same value.
    t = TagOf(Utf16ToUtf8(name_));
    tag_.store(t, std::memory_order_relaxed);
  }
  return t;
}

int Node::KnownTag() const {
  int t = tag_.load(std::memory_order_relaxed);
  if (t == 0) {
    t = FindTag(Utf16ToUtf8(name_));
    // A miss is not stored: once a caller has given the name a tag, the next call finds it.
    if (t != 0) tag_.store(t, std::memory_order_relaxed);
  }
  return t;
}

// The index counts positions as they are before the move. False means that nothing was changed:
// child is null, a document, this node or one of its ancestors.
bool Node::Insert(Node* child, size_t at) {
  if (child == nullptr || child->node_type_ == kDocumentNode) return false;
  if (child == this) return false;
  if (!child->children_.empty()) {  // only a node with children can be an ancestor
    for (const Node* a = parent_; a != nullptr; a = a->parent_) {
      if (a == child) return false;  // would make a cycle
    }
  }
  // Room first, the one step that can fail, before any change; doubled, so
  // that appending stays linear.
  if (children_.size() == children_.capacity()) {
    children_.reserve(std::max<size_t>(4, 2 * children_.size()));
  }
  AddRef(child);  // keep it alive while it moves
  Touch();
  if (child->parent_ != nullptr) {
    Node* old = child->parent_;
    old->Touch();
    size_t i = old->IndexOf(child);
    if (i < old->children_.size()) {
      old->children_.erase(old->children_.begin() + i);
      old->Renumber(i);
      // Drops the old parent's share; the one taken above goes to this node.
      Release(child);
      // The erase moved later children down: putting A at 2 in A, B, C leaves B, C, and at becomes
      // 1, so A still lands before C.
      if (old == this && i < at) --at;
    }
    child->parent_ = nullptr;
  }
  at = std::min(at, children_.size());
  children_.insert(children_.begin() + at, child);  // the share taken above
  child->parent_ = this;
  Renumber(at);
  return true;
}

bool Node::Append(std::unique_ptr<Node> fresh) {
  if (!Append(fresh.get())) return false;
  fresh.release();  // the share is the parent's now
  return true;
}

bool Node::Remove(Node* child) {
  size_t i = IndexOf(child);
  if (i >= children_.size()) return false;
  Touch();
  children_.erase(children_.begin() + i);
  Renumber(i);
  child->parent_ = nullptr;
  Release(child);
  return true;
}

void Node::RemoveAllChildren() {
  Touch();
  std::vector<Node*> old;
  // The node is emptied before the releases run, so code they trigger sees it without children.
  old.swap(children_);
  for (Node* c : old) {
    c->parent_ = nullptr;
    Release(c);
  }
}

void Node::Unwatch() {
  // The first change after a Watch goes up to the root; later ones stop at
  // the first node already unmarked, so building a tree costs nothing extra.
  for (Node* n = this; n != nullptr && n->watched_.load(std::memory_order_relaxed);
       n = n->parent_) {
    n->watched_.store(false, std::memory_order_relaxed);
  }
}

uint64_t NextWatchStamp() {
  // Each thread takes its stamps from a block of its own, so that threads
  // watching trees at once do not all write one counter.
  constexpr uint64_t kBlock = uint64_t{1} << 16;
  static std::atomic<uint64_t> next_block{1};  // 0 is never a stamp
  thread_local uint64_t next = 0;
  thread_local uint64_t end = 0;
  // Both start at 0, so a thread's first call fetches a block. The first block gives 1 to 65536
  // and the next starts at 65537, so stamps are unique across threads but not in order of time.
  if (next == end) {
    next = next_block.fetch_add(kBlock, std::memory_order_relaxed);
    end = next + kBlock;
  }
  return next++;
}

bool Node::Watch(uint64_t stamp) {
  // Iterative: a deep tree must not exhaust the stack.
  std::vector<Node*> todo{this};
  while (!todo.empty()) {
    Node* n = todo.back();
    todo.pop_back();
    bool plain = (n->node_type_ == kElementNode && n->class_id() == kIdElement) ||
                 (n->node_type_ == kTextNode && n->class_id() == kIdText);
    if (!plain) return false;
    n->watched_.store(true, std::memory_order_relaxed);
    for (Node* c : n->children_) todo.push_back(c);
  }
  watch_stamp_.store(stamp, std::memory_order_relaxed);
  return true;
}

size_t Node::IndexOf(const Node* child) const {
  // Takes constant time thanks to the stored index, which is why Renumber has to follow an
  // insertion or erasure. The child count means not found.
  return child != nullptr && child->parent_ == this ? child->index_ : children_.size();
}

void Node::Renumber(size_t from) {
  for (size_t i = from; i < children_.size(); ++i) children_[i]->index_ = i;
}

Document* Node::OwnerDocument() const {
  const Node* top = this;
  while (top->parent_ != nullptr) top = top->parent_;
  if (top->node_type_ == kDocumentNode) return static_cast<Document*>(const_cast<Node*>(top));
  for (const Node* n = this; n != nullptr; n = n->parent_) {
    // The nearest anchor decides. It yields null once its document is destroyed, so a node that
    // lives on gets null and not a dead pointer.
    if (n->anchor_) return n->anchor_->doc.load();
  }
  return nullptr;
}

void Node::CopyInto(Node* copy, bool deep) const {
  copy->name_ = name_;
  copy->value_ = value_;
  copy->attrs_ = attrs_;
  copy->anchor_ = anchor_;
  if (!deep) return;
  for (const Node* c : children_) copy->Append(c->Clone(true));
}

std::unique_ptr<Node> Node::Clone(bool deep) const {
  auto copy = std::make_unique<Node>(class_id(), node_type_);
  CopyInto(copy.get(), deep);
  return copy;
}

std::unique_ptr<Node> Element::Clone(bool deep) const {
  auto copy = std::make_unique<Element>(class_id());
  CopyInto(copy.get(), deep);
  return copy;
}

std::u16string Element::Text() const {
  std::u16string text;
  for (const Node* c : children()) {
    if (c->is_text()) text += c->value();
  }
  return text;
}

void Element::SetText(std::u16string text) {
  // Text children give way to the new text; child elements stay.
  std::vector<Node*> texts;
  for (Node* c : children()) {
    if (c->is_text()) texts.push_back(c);
  }
  // Done in a second loop, since Remove changes the children being walked. New text goes last:
  // "old", B becomes B, "new".
  for (Node* c : texts) Remove(c);
  if (!text.empty()) Append(std::make_unique<TextNode>(std::move(text)));
}

Element* Element::Child(const std::u16string& name, size_t index) const {
  for (Node* c : children()) {
    // The index counts down on a match alone: for a, b, a and index 1, the first a lowers it to 0
    // and the second is returned.
    if (c->is_element() && c->name() == name && index-- == 0) return static_cast<Element*>(c);
  }
  return nullptr;
}

// The tag must not be 0, because KnownTag gives 0 for a name without a tag, which would then
// match. Using KnownTag also keeps the tag table from growing during searches.
Element* Element::ChildByTag(int tag, size_t index) const {
  for (Node* c : children()) {
    if (c->is_element() && c->KnownTag() == tag && index-- == 0) return static_cast<Element*>(c);
  }
  return nullptr;
}

size_t Element::CountChildren(const std::u16string& name) const {
  size_t n = 0;
  for (Node* c : children()) n += (c->is_element() && c->name() == name) ? 1 : 0;
  return n;
}

size_t Element::CountChildrenByTag(int tag) const {
  size_t n = 0;
  for (Node* c : children()) n += (c->is_element() && c->KnownTag() == tag) ? 1 : 0;
  return n;
}

Element* Element::NextSameName() const {
  Node* p = parent();
  if (p == nullptr) return nullptr;
  const auto& kids = p->children();
  for (size_t i = p->IndexOf(this) + 1; i < kids.size(); ++i) {
    if (kids[i]->is_element() && kids[i]->name() == name()) return static_cast<Element*>(kids[i]);
  }
  return nullptr;
}

// The result points into the attribute vector, so it must not be kept across an added or removed
// attribute.
const Attr* Element::FindAttr(const std::u16string& name) const {
  for (const Attr& a : attrs()) {
    if (a.name == name) return &a;
  }
  return nullptr;
}

void Element::SetAttr(const std::u16string& name, const std::u16string& value) {
  for (Attr& a : attrs()) {
    if (a.name == name) {
      a.value = value;
      return;
    }
  }
  attrs().push_back(Attr{name, value});
}

bool Element::RemoveAttr(const std::u16string& name) {
  auto& v = attrs();
  auto it = std::find_if(v.begin(), v.end(), [&](const Attr& a) { return a.name == name; });
  if (it == v.end()) return false;
  v.erase(it);
  return true;
}

std::unique_ptr<Node> TextNode::Clone(bool) const {
  return std::make_unique<TextNode>(value(), node_type());
}

std::unique_ptr<Node> ProcessingInstruction::Clone(bool) const {
  return std::make_unique<ProcessingInstruction>(name(), value());
}

Document::Document() : Node(kIdDocument, kDocumentNode), anchor_(std::make_shared<DocAnchor>()) {
  set_name(u"#document");
  anchor_->doc.store(this);
}

// Runs before the base destructor releases the children, so nodes that live on already see null
// through their anchor.
Document::~Document() { anchor_->doc.store(nullptr); }

Element* Document::DocumentElement() const {
  for (Node* c : children()) {
    if (c->is_element()) return static_cast<Element*>(c);
  }
  return nullptr;
}

std::unique_ptr<Element> Document::CreateElement(std::u16string name) {
  auto e = std::make_unique<Element>();
  e->set_name(std::move(name));
  Adopt(e.get());
  return e;
}

std::unique_ptr<Node> Document::Clone(bool deep) const {
  auto copy = std::make_unique<Document>();
  if (deep) {
    for (const Node* c : children()) copy->Append(c->Clone(true));
  }
  return copy;
}

NodeList::~NodeList() {
  for (Node* n : items_) Release(n);
}

void NodeList::Add(Node* n) {
  items_.push_back(n);  // listed first: a failed allocation leaves no share taken
  AddRef(n);
}

void CollectByName(const Node* root, const std::u16string& name, NodeList* out) {
  bool all = name == u"*";
  for (Node* c : root->children()) {
    if (!c->is_element()) continue;
    if (all || c->name() == name) out->Add(c);
    // Goes below a match too, so nested matches are found. The order is that of the document,
    // parent before child, and root itself is not tested.
    CollectByName(c, name, out);
  }
}

std::u16string DefaultName(int class_id) {
  // Objects are made often and their class names never change.
  thread_local std::unordered_map<int, std::u16string> cache;
  auto it = cache.find(class_id);
  if (it != cache.end()) return it->second;
  std::string name = NameOfTag(class_id);
  // An ID without a name gives "KelObject". The cache belongs to the thread, so a repeated lookup
  // takes no lock.
  std::u16string result = name.empty() ? u"KelObject" : Utf8ToUtf16(name);
  cache.emplace(class_id, result);
  return result;
}

}  // namespace kel
