// Names as the reports show them: a UTF-16 name cut to a column's width with
// "..." (never inside a surrogate pair), and UTF-16 text converted to the
// local code page for a "%s" placeholder, whole whatever its length.
//
// Pure functions; thread-safe.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace mendkit {

// The name itself when it has at most `longest` units, else its first
// `kept` units followed by "...".
std::u16string CutName(const uint16_t* name, size_t longest, size_t kept);

// The text in the local code page; empty when it cannot be converted.
std::string LocalText(const uint16_t* text);
std::string LocalText(const char16_t* text);

// The local-code-page text cut to `longest` bytes as `kept` bytes and "..."
// (never inside a character).
std::string CutLocalText(const std::string& text, size_t longest, size_t kept);

}  // namespace mendkit
