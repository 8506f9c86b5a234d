// The library's DOM: nodes with a name, a value, attributes and an ordered
// list of children. A parent holds one share of each child; a child knows its
// parent without holding it. Names are kept exactly as written, prefix and
// all, and compared as written.
//
// Thread-safety: one tree is changed by one thread at a time; a tree that no
// one changes may be read from several threads.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "core/class_ids.h"
#include "core/object.h"

namespace kel {

enum NodeType {
  kElementNode = 1,
  kAttributeNode = 2,
  kTextNode = 3,
  kCDATANode = 4,
  kProcessingInstructionNode = 7,
  kCommentNode = 8,
  kDocumentNode = 9,
  kFragmentNode = 11,
};

class Document;

// Lets a node made by a document find that document again without keeping it
// alive (the document may end first).
struct DocAnchor {
  std::atomic<Document*> doc{nullptr};
};

struct Attr {
  std::u16string name;
  std::u16string value;
};

class Node : public Obj {
 public:
  Node(int class_id, int node_type) : Obj(class_id), node_type_(node_type) {}
  ~Node() override;
  Node* AsNode() noexcept override { return this; }

  int node_type() const { return node_type_; }
  bool is_element() const { return node_type_ == kElementNode; }
  bool is_text() const { return node_type_ == kTextNode || node_type_ == kCDATANode; }

  const std::u16string& name() const { return name_; }
  void set_name(std::u16string name);
  // The name tag of the name (computed once).
  int tag() const;
  // The same, or 0 when the name has no tag yet; makes no tag, so looking
  // children up by tag does not give a tag to every name met on the way.
  int KnownTag() const;

  const std::u16string& value() const { return value_; }
  void set_value(std::u16string v) {
    Touch();
    value_ = std::move(v);
  }

  Node* parent() const { return parent_; }
  const std::vector<Node*>& children() const { return children_; }
  std::vector<Attr>& attrs() {
    Touch();
    return attrs_;
  }
  const std::vector<Attr>& attrs() const { return attrs_; }

  // Attaches `child` before position `at` (or last when at is out of range),
  // detaching it from its old parent first. Refuses (false) a node that is
  // this node or one of its ancestors, and a document.
  bool Insert(Node* child, size_t at);
  bool Append(Node* child) { return Insert(child, children_.size()); }
  // Attaches `fresh`, a new node that no share refers to yet; deleted when
  // refused or when attaching it fails.
  bool Append(std::unique_ptr<Node> fresh);
  // Detaches a child; false when it is not a child of this node. The caller
  // should hold a share of `child` if it wants it to live on.
  bool Remove(Node* child);
  void RemoveAllChildren();
  // The child's position, or children().size() when it is not a child of this
  // node. Constant time: each child keeps its position, so walking siblings
  // is linear in their number.
  size_t IndexOf(const Node* child) const;

  // The document this node belongs to: the top of its tree when that is a
  // document, else the document that made it, else null.
  Document* OwnerDocument() const;
  void set_anchor(std::shared_ptr<DocAnchor> a) { anchor_ = std::move(a); }

  // A copy of this node (and with `deep` of its descendants).
  virtual std::unique_ptr<Node> Clone(bool deep) const;

  // Change watch of a tree that a stream keeps with the text written from it
  // (see StreamObj::KeepWritten). Watch marks the subtree and gives its root
  // the stamp; any change of a node in it (name, value, attributes,
  // children) takes the mark off that node and its ancestors, so the root
  // keeps its mark only while nothing in the tree changed. Watch answers
  // false, marking nothing further, for a tree with other nodes than
  // elements and text.
  // Stamps come from NextWatchStamp, so that no two watches share one.
  bool Watch(uint64_t stamp);
  bool UnchangedSince(uint64_t stamp) const {
    return watched_.load(std::memory_order_relaxed) &&
           watch_stamp_.load(std::memory_order_relaxed) == stamp;
  }

 protected:
  void CopyInto(Node* copy, bool deep) const;
  // Called by every change of the node.
  void Touch() {
    if (watched_.load(std::memory_order_relaxed)) Unwatch();
  }

 private:
  // Gives the children from position `from` on their positions again.
  void Renumber(size_t from);
  void Unwatch();

  int node_type_;
  std::u16string name_;
  std::u16string value_;
  mutable std::atomic<int> tag_{0};
  Node* parent_ = nullptr;
  size_t index_ = 0;  // position among the parent's children while it has a parent
  std::vector<Node*> children_;
  std::vector<Attr> attrs_;
  std::shared_ptr<DocAnchor> anchor_;
  // Atomic only because two threads may write the same unchanged tree at
  // once; changes of a tree still come from one thread at a time.
  std::atomic<bool> watched_{false};
  std::atomic<uint64_t> watch_stamp_{0};
};

class Element : public Node {
 public:
  explicit Element(int class_id = kIdElement) : Node(class_id, kElementNode) {}
  Element* AsElement() noexcept override { return this; }
  std::unique_ptr<Node> Clone(bool deep) const override;

  // Own value: the text of the text children, or for a stream its bytes.
  virtual std::u16string Text() const;
  // Replaces the own value.
  virtual void SetText(std::u16string text);

  Element* Child(const std::u16string& name, size_t index = 0) const;
  Element* ChildByTag(int tag, size_t index = 0) const;
  size_t CountChildren(const std::u16string& name) const;
  size_t CountChildrenByTag(int tag) const;
  Element* NextSameName() const;

  const Attr* FindAttr(const std::u16string& name) const;
  void SetAttr(const std::u16string& name, const std::u16string& value);
  bool RemoveAttr(const std::u16string& name);
};

class TextNode : public Node {
 public:
  explicit TextNode(std::u16string text, int node_type = kTextNode)
      : Node(node_type == kCDATANode ? kIdCDATA : node_type == kCommentNode ? kIdComment : kIdText,
             node_type) {
    set_value(std::move(text));
  }
  std::unique_ptr<Node> Clone(bool deep) const override;
};

class ProcessingInstruction : public Node {
 public:
  ProcessingInstruction(std::u16string target, std::u16string data)
      : Node(kIdProcessingInstruction, kProcessingInstructionNode) {
    set_name(std::move(target));
    set_value(std::move(data));
  }
  std::unique_ptr<Node> Clone(bool deep) const override;
};

class Document : public Node {
 public:
  Document();
  ~Document() override;
  Element* DocumentElement() const;
  // A new element of this document, not attached anywhere.
  std::unique_ptr<Element> CreateElement(std::u16string name);
  void Adopt(Node* n) const { n->set_anchor(anchor_); }
  std::unique_ptr<Node> Clone(bool deep) const override;

 private:
  std::shared_ptr<DocAnchor> anchor_;
};

// An ordered list of nodes, each held by one share.
class NodeList : public Obj {
 public:
  NodeList() : Obj(kIdNodeList) {}
  ~NodeList() override;
  void Add(Node* n);
  const std::vector<Node*>& items() const { return items_; }

 private:
  std::vector<Node*> items_;
};

// Descendant elements of `root` named `name` (all when name is "*"), in
// document order, appended to `out`.
void CollectByName(const Node* root, const std::u16string& name, NodeList* out);

// A stamp for Node::Watch that no watch had before (never 0).
uint64_t NextWatchStamp();

// The default name of an object made by class ID: its class name.
std::u16string DefaultName(int class_id);

// The node behind a layer object (a wrapper or the node itself), or null.
inline Node* NodeOf(KelObject const& o) { return As<Node>(ImplOf(o)); }

}  // namespace kel
