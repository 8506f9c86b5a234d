// A walk over the stored schema definitions shared by the check and the repair.
#pragma once

#include <cstdint>
#include <functional>

namespace treestore {

class Store;

namespace detail {

// Reads every attribute, then every class definition, and calls `damaged`
// with the id of each one whose packed value cannot be decoded. Stops at the
// first nonzero answer of `damaged` or the first other read failure and
// returns it; kOk when the walk ends.
int ForEachUndecodableDefinition(Store& store, const std::function<int(uint32_t id)>& damaged);

}  // namespace detail
}  // namespace treestore
