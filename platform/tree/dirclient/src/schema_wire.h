// The flag words of schema definitions as verbs 12 and 15 carry them: the
// protocol numbers the flags its own way, not as the store keeps them.
#pragma once
#include <cstdint>

namespace dirclient {

// Attribute definition flags, store bits to wire bits (others not sent).
uint32_t AttributeFlagsToWire(uint32_t stored);
// Class definition flags; the auxiliary bit only at API level 2 (level 0
// tells an auxiliary class by its optional attribute instead).
uint32_t ClassFlagsToWire(uint32_t stored, bool apiLevel2);

}  // namespace dirclient
