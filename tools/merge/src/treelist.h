// The trees the network advertises, listed through an agent context: each
// name handed to an enumerator, or kept in a list of names in the local code
// page (the local tree's own left out on request). Nothing in the merge
// reaches the list any more; the rename's uniqueness test lists the same way.
//
// Thread-safety: the operation's worker only.
#pragma once

#include <cstddef>
#include <cstdint>

#include "tool.h"
#include "tree/tkc.h"

namespace graftkit {

// Every advertised tree's name handed to `callback` (an agent context, a
// 4096-byte portion); 0 when done (no tree at all counts as done).
int ListAdvertisedTrees(TKCListCallback callback, void* user);

class TREE_ENUMERATOR_CLS {
 public:
  TREE_ENUMERATOR_CLS() = default;
  virtual ~TREE_ENUMERATOR_CLS() = default;
  TREE_ENUMERATOR_CLS(const TREE_ENUMERATOR_CLS&) = delete;
  TREE_ENUMERATOR_CLS& operator=(const TREE_ENUMERATOR_CLS&) = delete;
  // Each name in the local code page; a non-zero answer stops the listing.
  virtual int doAction(char* name) = 0;
  int start();
};

struct TREELIST_ITEM {
  char* name;
  TREELIST_ITEM* next;
};

class TREELIST_CLS : public TREE_ENUMERATOR_CLS {
 public:
  static constexpr uint32_t kWithLocalTree = 0x1;   // build option: the local tree's name kept
  static constexpr uint32_t kSkipLocalTree = 0x2;   // flag: leave it out of the list
  TREELIST_CLS() = default;
  ~TREELIST_CLS() override;

  int build(publishMsg* channel, uint32_t options);
  int doAction(char* name) override;
  const char* first();
  const char* next();
  uint32_t count() const { return count_; }
  size_t maxNameLength() const;
  // 0 removed, 1 not found.
  int remove(const char* name);

 private:
  TREELIST_ITEM* head_ = nullptr;
  TREELIST_ITEM* tail_ = nullptr;
  TREELIST_ITEM* cursor_ = nullptr;
  uint32_t count_ = 0;
  uint32_t flags_ = 0;
  char localTree_[TKC_TREE_NAME_BYTES / 2] = {0};
};

// Raises *maxLength to the text's length and adds it to the console list.
void AddToListWithLength(const char* text, size_t* maxLength, publishMsg* channel);

}  // namespace graftkit
