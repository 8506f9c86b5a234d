// Small conversions between object-layer values and plain C++ values, used
// by every method family of the manager. Stateless; any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "kel/kel.h"

// The text of a KelString as UTF-8 ("" for an empty value).
std::string Utf8(KelString const& text);
// A KelString of UTF-8 text.
KelString Str(std::string_view utf8);
// The text of the named child of parent; nullopt when the child is absent.
std::optional<std::string> ChildText(KelDOMElement& parent, const char* name);
// The named attribute of element; nullopt when absent.
std::optional<std::string> AttrText(KelDOMElement& element, const char* name);
// A decimal int32 in text (blanks around it allowed); nullopt otherwise.
std::optional<int32_t> ParseInt32(std::string_view text);
// Whole-name comparison with ASCII letters compared without regard to case.
bool SameNameIgnoreCase(std::string_view a, std::string_view b);
// True when `name` begins with `query`, ASCII case ignored.
bool BeginsWithIgnoreCase(std::string_view name, std::string_view query);
