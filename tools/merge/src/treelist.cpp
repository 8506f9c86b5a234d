/*
 * Lists the advertised trees through a short-lived agent context and passes each name, converted
 * to the local code page, to an enumerator's doAction. The list class is such an enumerator: build
 * sets its filter and starts the listing, and doAction appends each name in the order it arrives.
 * The list owns its names, so a pointer from first or next is good only until that item is removed
 * or the list is destroyed.
 */
#include "treelist.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>

#include "agentaccess/helpers.h"
#include "console.h"
#include "resources.h"
#include "tree/codes.h"
#include "tree/unitext.h"

namespace graftkit {

namespace {

constexpr unsigned kTreeListFile = 27;
constexpr uint32_t kListBytes = 4096;
constexpr uint32_t kAgentFlags = 1;
constexpr uint32_t kAgentOptions = 132;
constexpr size_t kTreeListNameBytes = TKC_TREE_NAME_BYTES;

int TreeEnumeratorCallBack(int32_t, const TKCListItem* item, void* user) {
  char name[kTreeListNameBytes] = {0};
  // A name that cannot be converted is skipped with 0, so the listing goes on. A null name reaches
  // doAction as an empty string.
  if (item->name != nullptr && CUnicodeToLocal(0, item->name, sizeof name, name) != 0) return 0;
  return static_cast<TREE_ENUMERATOR_CLS*>(user)->doAction(name);
}

}  // namespace

int ListAdvertisedTrees(TKCListCallback callback, void* user) {
  int32_t context = TKC_NO_CONTEXT;
  int st = LocalCreateAgentContext(&context, GRF_TAG(kTreeListFile));
  if (st != 0) return st;
  if ((st = TKCSetContextFlags(context, kAgentFlags, kAgentOptions)) == 0 &&
      (st = TKCSetContextBaseDN(context, nullptr, DotDelims)) == 0 &&
      (st = TKCNameToID(context, TKC_NAMETOID_PLAIN,
                        reinterpret_cast<const uint16_t*>(TKC_NAME_TREES))) == 0) {
    st = TKCListToCB(context, nullptr, kListBytes, callback, user);
  }
  LocalDCFreeContext(context, GRF_TAG(kTreeListFile));
  // A missing entry, in the name look-up or in the listing, counts as no trees and not as a
  // failure.
  return st == DS_ERR_NO_SUCH_ENTRY ? 0 : st;
}

int TREE_ENUMERATOR_CLS::start() { return ListAdvertisedTrees(TreeEnumeratorCallBack, this); }

TREELIST_CLS::~TREELIST_CLS() {
  while (head_ != nullptr) {
    TREELIST_ITEM* item = head_;
    head_ = item->next;
    std::free(item->name);
    std::free(item);
  }
}

int TREELIST_CLS::build(publishMsg*, uint32_t options) {
  // The local name must be in place before start, because doAction compares against it during the
  // listing. Items from an earlier build stay, and new ones are added after them.
  if ((options & kWithLocalTree) != 0) {
    CUnicodeToLocal(0, GetAgentTree(), sizeof localTree_, localTree_);
    flags_ |= kSkipLocalTree;
  }
  return start();
}

int TREELIST_CLS::doAction(char* name) {
  if (name == nullptr || name[0] == '\0') return 0;
  if ((flags_ & kSkipLocalTree) != 0 && std::strcmp(name, localTree_) == 0) return 0;
  auto* item = static_cast<TREELIST_ITEM*>(std::calloc(1, sizeof(TREELIST_ITEM)));
  char* copy = strdup(name);
  // Both blocks are obtained before anything is linked, so running out of memory leaves the list
  // as it was.
  if (item == nullptr || copy == nullptr) {
    std::free(item);
    std::free(copy);
    return DS_ERR_NO_MEMORY;
  }
  item->name = copy;
  if (tail_ != nullptr) {
    tail_->next = item;
  } else {
    head_ = item;
  }
  tail_ = item;
  ++count_;
  return 0;
}

const char* TREELIST_CLS::first() {
  cursor_ = head_;
  return cursor_ != nullptr ? cursor_->name : nullptr;
}

// Answers null before first has been called and keeps answering null past the end.
const char* TREELIST_CLS::next() {
  if (cursor_ != nullptr) cursor_ = cursor_->next;
  return cursor_ != nullptr ? cursor_->name : nullptr;
}

size_t TREELIST_CLS::maxNameLength() const {
  size_t longest = 0;
  for (const TREELIST_ITEM* item = head_; item != nullptr; item = item->next) {
    longest = std::max(longest, std::strlen(item->name));
  }
  return longest;
}

int TREELIST_CLS::remove(const char* name) {
  TREELIST_ITEM* before = nullptr;
  for (TREELIST_ITEM* item = head_; item != nullptr; before = item, item = item->next) {
    if (std::strcmp(item->name, name) != 0) continue;
    (before != nullptr ? before->next : head_) = item->next;
    // Removing the last item moves the tail back to the one before it, or to null when it was the
    // only one, which doAction takes as an empty list. Removing the item under the cursor ends the
    // walk until first is called again.
    if (tail_ == item) tail_ = before;
    if (cursor_ == item) cursor_ = nullptr;
    std::free(item->name);
    std::free(item);
    --count_;
    return 0;
  }
  return 1;
}

void AddToListWithLength(const char* text, size_t* maxLength, publishMsg*) {
  *maxLength = std::max(*maxLength, mblen(text));
  VIZAppendToList(text);
}

}  // namespace graftkit
