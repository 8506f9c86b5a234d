// Canonical spelling of request header names. HTTP header names are
// case-insensitive, but the modules above the stack compare them exactly, so
// the names the stack knows are handed on in one fixed spelling. Stateless.
#pragma once
#include <string_view>

namespace webspine {

// The canonical spelling of a known header name (ASCII case ignored), or
// `name` itself when the stack does not know it.
std::string_view CanonicalHeaderName(std::string_view name);

// ASCII case-insensitive equality.
bool EqualsIgnoreCase(std::string_view a, std::string_view b);

}  // namespace webspine
