/*
 * Finds a document's root: the first element among its top-level nodes, or null without one.
 */
#include "kelxml/tree.h"

namespace kelxml {

const Node* Document::Root() const noexcept {
  for (const Node& n : children) {
    if (n.kind == NodeKind::kElement) return &n;
  }
  return nullptr;
}

Node* Document::Root() noexcept {
  return const_cast<Node*>(static_cast<const Document*>(this)->Root());
}

}  // namespace kelxml
