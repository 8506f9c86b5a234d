// Which action names a client may have published: dotted method names only,
// so that a request can never raise one of the object library's numeric
// actions (the checks, the information list, "_<number>" tags or class
// names) nor "HttpResponse" itself.
#pragma once

#include <string_view>

namespace envelix {

// Longest method name accepted.
inline constexpr size_t kMaxMethodName = 255;

// True for two or more '.'-separated segments, each a letter followed by
// letters, digits, '_' or '-'.
bool IsClientMethodName(std::string_view name);

// True for names in the service's own namespace ("envelix.").
bool IsReservedName(std::string_view name);

}  // namespace envelix
