// ID lists: terminated arrays of entry IDs in blocks of 32 entries.
#include "tree/dsutil.h"
#include "tree/codes.h"

#include <cstring>

namespace {
constexpr size_t kBlock = 32;

size_t lengthOf(const uint32_t* list) {
  size_t n = 0;
  if (list)
    while (list[n] != DS_ID_LIST_END) ++n;
  return n;
}
}  // namespace

extern "C" int AddIDToList(uint32_t id, uint32_t** list) {
  if (!list || id == DS_ID_LIST_END) return DS_ERR_BAD_ARGUMENT;
  size_t n = lengthOf(*list);
  // Entries in use with the new one and the terminator; the array holds a
  // multiple of kBlock, so it is full exactly when n + 1 is such a multiple.
  if (!*list || (n + 1) % kBlock == 0) {
    size_t room = ((n + 2 + kBlock - 1) / kBlock) * kBlock;
    auto* grown = static_cast<uint32_t*>(DMAlloc(room * sizeof(uint32_t)));
    if (!grown) return DS_ERR_NO_MEMORY;
    if (*list) std::memcpy(grown, *list, n * sizeof(uint32_t));
    DMFree(*list);
    *list = grown;
  }
  (*list)[n] = id;
  (*list)[n + 1] = DS_ID_LIST_END;
  return DS_OK;
}

extern "C" int IDListLength(const uint32_t* list) { return static_cast<int>(lengthOf(list)); }

extern "C" int IsInIDList(uint32_t id, const uint32_t* list) {
  if (!list || id == DS_ID_LIST_END) return 0;
  for (size_t i = 0; list[i] != DS_ID_LIST_END; ++i)
    if (list[i] == id) return 1;
  return 0;
}

extern "C" int RemoveIDFromList(uint32_t id, uint32_t* list) {
  if (!list || id == DS_ID_LIST_END) return DS_ERR_NO_SUCH_ENTRY;
  for (size_t i = 0; list[i] != DS_ID_LIST_END; ++i) {
    if (list[i] == id) {
      size_t n = lengthOf(list);
      std::memmove(list + i, list + i + 1, (n - i) * sizeof(uint32_t));  // terminator included
      return DS_OK;
    }
  }
  return DS_ERR_NO_SUCH_ENTRY;
}

extern "C" uint32_t FindID(uint32_t id, const uint32_t* list, uint32_t count) {
  if (!list) return 0;
  for (uint32_t i = 0; i < count; ++i)
    if (list[i] == id) return i + 1;
  return 0;
}
