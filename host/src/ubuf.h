// ubuf_s: a growable UTF-16 text buffer whose heap storage comes from the
// host's memory tag (resHandle). It starts with 256 units inline; growing
// copies the text into a larger heap buffer. Not thread-safe: one owner.
#pragma once
#include <stddef.h>
#include <stdint.h>

#include "tulvane/host.h"

/* Out of memory while growing. */
#define UBUF_ERR_NO_MEMORY (-301)

struct TULVANE_API ubuf_s {
  static constexpr uint64_t kInlineUnits = 256;

  ubuf_s();
  ~ubuf_s();
  ubuf_s(const ubuf_s&) = delete;
  ubuf_s& operator=(const ubuf_s&) = delete;

  // Sets the used length to n (n < capacity) and terminates the text there.
  void usedlen(uint64_t n);
  // Sets the capacity to n units (at most 256: the inline array again, its
  // text cut to fit). 0, or UBUF_ERR_NO_MEMORY (data() is then null).
  int resize(uint64_t n);
  int growby(uint64_t n) { return resize(capacity + n); }
  // Appends a terminated text. 0, or UBUF_ERR_NO_MEMORY (nothing appended).
  int addstr(const uint16_t* text);

  uint16_t* data() const { return text; }
  uint64_t maxsize() const { return capacity * 2; }
  uint64_t usedsize() const { return used * 2; }
  uint64_t length() const { return used; }

  uint64_t capacity;
  uint64_t used;
  uint16_t* text;
  uint16_t inlineText[kInlineUnits];
  uint16_t* heap;
};
