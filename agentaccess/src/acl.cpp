// Lists of default ACL templates, grown in blocks of 32 entries.
#include <cstring>

#include "agentaccess/attach.h"
#include "agentaccess/helpers.h"
#include "tree/dsutil.h"

namespace {
// Reserved: a template with this trustee cannot be stored as an entry, since each walk would stop
// at it.
constexpr uint32_t kEnd = 0xFFFFFFFFu;
// A list's capacity is stored nowhere; AddToList derives it from the entry count, so all lists
// must grow by this same step.
constexpr int kBlock = 32;

using AllocFn = void* (*)(unsigned int);
void* PlainAlloc(unsigned int size) { return DMAlloc(size); }

// merge: 0 keep, 1 replace, 2 OR the privileges into an existing entry.
int AddToList(const DSACL* acl, int mode, DSACL** list, AllocFn alloc) {
  if (!*list) {
    auto* l = static_cast<DSACL*>(alloc(kBlock * sizeof(DSACL)));
    if (!l) return ACCESS_ERR_NO_MEMORY;
    std::memset(l, 0, kBlock * sizeof(DSACL));
    l[0] = *acl;
    l[1].trustee = kEnd;
    *list = l;
    return 0;
  }
  DSACL* l = *list;
  int i = 0;
  for (; l[i].trustee != kEnd; ++i) {
    // Trustee and attribute together form the key. In mode 0 a match changes nothing and still
    // returns 0.
    if (l[i].trustee == acl->trustee && l[i].attrID == acl->attrID) {
      if (mode == 1) l[i].privileges = acl->privileges;
      if (mode == 2) l[i].privileges |= acl->privileges;
      return 0;
    }
  }
  int c = i + 1;  // entries with the terminator
  // With 31 entries i is 31 and c is 32: the block is full, so room for 64 is allocated.
  if (c % kBlock == 0) {
    auto* grown = static_cast<DSACL*>(alloc((c + kBlock) * sizeof(DSACL)));
    if (!grown) {
      // Failure costs the caller the whole list, not just the new entry.
      DMFree(l);
      *list = nullptr;
      return ACCESS_ERR_NO_MEMORY;
    }
    std::memcpy(grown, l, c * sizeof(DSACL));
    DMFree(l);
    *list = l = grown;
  }
  // Overwrites the old terminator; the growth step guarantees the slot after it.
  l[i] = *acl;
  l[i + 1] = DSACL{kEnd, 0, 0};
  return 0;
}
}  // namespace

int AddACLToList(const DSACL* acl, int replace, DSACL** list) {
  return AddToList(acl, replace ? 1 : 0, list, PlainAlloc);
}

int MergeAddACLToList(const DSACL* acl, int merge, DSACL** list) {
  return AddToList(acl, merge ? 2 : 0, list, FAlloc);
}

int ACLListLength(const DSACL* list) {
  int n = 0;
  if (list)
    while (list[n].trustee != kEnd) ++n;
  return n;
}

// The first matching pair decides; AddToList keeps pairs unique.
int IsACLInList(const DSACL* acl, int samePrivileges, const DSACL* list) {
  if (!list) return 0;
  for (int i = 0; list[i].trustee != kEnd; ++i) {
    if (list[i].trustee == acl->trustee && list[i].attrID == acl->attrID)
      return !samePrivileges || list[i].privileges == acl->privileges ? 1 : 0;
  }
  return 0;
}
