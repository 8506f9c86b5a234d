// Between the object library's values and plain UTF-8 text: strings, stream
// bytes, XML parsing and writing, escaping for the texts the service writes
// itself, and reading numbers out of the texts it receives.
//
// Thread-safety: reentrant; each value is used by one thread at a time.
#pragma once

#include <string>
#include <string_view>

#include "kel/kel.h"

namespace envelix {

std::string Utf8Of(const KelString& text);
// The bytes of an element read as a stream (a binary's bytes, else its text).
std::string BytesOf(KelDOMElement element);
// A new binary stream named `name` holding `bytes`, rewound; empty when none
// could be made.
KelBinary NewBinary(const char* name, std::string_view bytes);
// The XML text of a node; false when it cannot be written.
bool WriteXml(KelDOMNode node, std::string* out);
// The document of an XML text; empty when it is not well-formed.
KelDOMDocument ParseXml(std::string_view text);
// Text escaped for element content or a double-quoted attribute value.
std::string Escape(std::string_view text);
// `s` without blanks (space, tab, CR, LF) at either end.
std::string Trim(const std::string& s);
// A decimal number in [lo, hi], blanks around it allowed; false for anything
// else (at most 18 digits, so that reading it cannot overflow).
bool ReadNumber(const std::string& text, long long lo, long long hi, long long* out);

}  // namespace envelix
