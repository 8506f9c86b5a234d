// Internal: names as the store's reports write them, for its own sources.
#pragma once
#include <string>
#include <string_view>

namespace treestore::detail {

// S with every character beyond ASCII written as '?'.
inline std::string Narrow(std::u16string_view s) {
  std::string out;
  for (char16_t c : s) out += c < 128 ? char(c) : '?';
  return out;
}

}  // namespace treestore::detail
