// The "Reference" values (nickname 148) that an agent of interface version
// 104 and below kept on each entry for the entries that refer to it, where
// a later one reads the store's back references instead: a fixture for the
// tests of that path.
//
// Thread-safety: as Store.
#pragma once
#include <cstdint>

#include "treestore/store.h"

namespace treestore {

// Value flags of a "Reference" value: present, and kept per replica.
inline constexpr uint32_t kReferenceValueFlags = 0x40008;

// Gives every entry one "Reference" value (kReferenceValueFlags, the 4-byte
// ID of the referring entry) for each other entry whose values refer to it
// (the back references, Entries::referencesTo), and none that it has
// already. The tree root (HeldTreeRoot), reserved entries and the
// Supervisor entry get none, as the version-104 reference check keeps none
// there. kNoSuchAttribute when the schema has no "Reference". One atomic
// write.
int AddReferenceValues(Store& store);

}  // namespace treestore
