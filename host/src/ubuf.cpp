/*
 * Keeps a terminated text in the inline array while it is small and in a heap block once it grows.
 * text points at the storage in use. A failed growth sets it to null, and addstr and usedlen then
 * change nothing until a resize succeeds.
 */
#include "ubuf.h"

#include <algorithm>
#include <cstring>

#include "tvunistr.h"

ubuf_s::ubuf_s() : capacity(kInlineUnits), used(0), text(inlineText), heap(nullptr) {
  inlineText[0] = 0;
}

ubuf_s::~ubuf_s() { Pmx_free(heap); }

void ubuf_s::usedlen(uint64_t n) {
  if (text == nullptr || n >= capacity) return;
  used = n;
  text[n] = 0;
}

int ubuf_s::resize(uint64_t n) {
  if (n <= kInlineUnits) {
    if (text != nullptr && text != inlineText) {
      std::memcpy(inlineText, text, kInlineUnits * sizeof(uint16_t));
    }
    text = inlineText;
    capacity = kInlineUnits;
    if (used >= capacity) used = capacity - 1;
    inlineText[used] = 0;
    return 0;
  }
  auto* grown = static_cast<uint16_t*>(Pmx_malloc(n * sizeof(uint16_t), resHandle));
  if (grown == nullptr) {
    text = nullptr;
    return UBUF_ERR_NO_MEMORY;
  }
  // Without storage (a failed growth) there is no text to keep.
  const uint64_t keep = text != nullptr ? std::min(capacity, n) : 0;
  if (keep > 0) std::memcpy(grown, text, keep * sizeof(uint16_t));
  if (text == nullptr) {
    used = 0;
    grown[0] = 0;
  }
  // Freed only after the copy, since text may still point into the old block.
  Pmx_free(heap);
  heap = grown;
  text = grown;
  capacity = n;
  return 0;
}

int ubuf_s::addstr(const uint16_t* add) {
  if (text == nullptr) return UBUF_ERR_NO_MEMORY;
  const uint64_t k = my_DSunilen(add);
  // The 1 is for the terminator: with capacity 256, used 250 and k 10, 261 units are needed and
  // the buffer grows to 512.
  if (capacity < used + k + 1) {
    if (int rc = growby(k <= kInlineUnits ? kInlineUnits : k + kInlineUnits + 1)) return rc;
  }
  std::memcpy(text + used, add, (k + 1) * sizeof(uint16_t));
  used += k;
  return 0;
}
