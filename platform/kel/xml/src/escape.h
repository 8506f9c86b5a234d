// Escaping of text and attribute values for the writer.
#pragma once

#include <string>
#include <string_view>

namespace kelxml::detail {

// & < > escaped, carriage return as a reference (the parser would turn a
// literal one into a newline).
void AppendEscapedText(std::string_view text, std::string& out);

// & < > " ' escaped, tab, newline and carriage return as references (the
// parser would turn literal ones into spaces).
void AppendEscapedAttribute(std::string_view value, std::string& out);

}  // namespace kelxml::detail
