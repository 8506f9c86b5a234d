// What XML 1.0 text and names may hold, checked on UTF-8 bytes.
#pragma once

#include <string_view>

namespace kelxml::detail {

// Valid UTF-8 made only of XML 1.0 characters (no NUL, no C0 control other
// than tab, newline and carriage return, no surrogates, no U+FFFE/U+FFFF).
bool IsXmlText(std::string_view bytes) noexcept;

// A non-empty XML 1.0 Name (colons allowed anywhere, as no namespace rules apply).
bool IsXmlName(std::string_view bytes) noexcept;

// A Name that a namespace-aware reader also takes: a local name, or a prefix
// and a local name around one colon, neither of them empty.
bool IsQualifiedName(std::string_view bytes) noexcept;

}  // namespace kelxml::detail
