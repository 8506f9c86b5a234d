// Reading one attribute of one directory object through a directory-client
// context, with the filters the access check needs. Values are copied out of
// the client's buffer before the next batch is read. Thread-safe as long as
// each context is used by one thread.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace tvrbs {

// A copied value: a plain name or text (numbers 0), or a typed name.
struct AttrValue {
  uint32_t level = 0;
  uint32_t interval = 0;
  std::u16string name;
};

constexpr uint32_t kAnyNumber = 0xFFFFFFFF;

// Which values to keep. An empty `name` keeps every name; kAnyNumber keeps
// every number.
struct ValueFilter {
  std::u16string name;
  uint32_t level = kAnyNumber;
  uint32_t interval = kAnyNumber;
  // Typed values: compare the name's first component instead of its full
  // untyped form with the tree.
  bool firstComponent = false;
};

// Appends the object's values of `attribute` that pass `filter` (null: all)
// to `values`. `typed` reads typed names; otherwise names or texts. The tree
// name completes the full untyped forms that a typed filter compares.
// Returns 0 or a toolbox code: 0xEB4ED051 (context -1, or the connection
// cannot be authenticated), 0xEB4ED062 (no such object), 0xEB4ED063 (no
// value of the attribute), 0xEB4ED05F (another read failure), 0xEB4ED001.
// On failure nothing is appended.
uint32_t getAttributeValues(int32_t context, const std::u16string& object,
                            const std::u16string& attribute, std::vector<AttrValue>& values,
                            bool typed, const ValueFilter* filter, const std::u16string& tree);

// Whether the object's "entryFlags" marks it a container (bit 0x4). `code`
// gets the read's code, or the number parse's (-1) for a first value that
// is not a decimal number; false whenever it is not 0, or when the object
// has no value.
bool isEntryContainer(int32_t context, const std::u16string& object, uint32_t* code);

}  // namespace tvrbs
