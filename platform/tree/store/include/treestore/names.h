// Directory names as the store reads them.
//
// A distinguished name is dotted and leaf first: "CN=admin.O=org.T=TREE"
// (typed) or "admin.org.TREE" (untyped); a backslash escapes the next unit, so
// "\." is a dot inside a component. A leading and a trailing "." are allowed
// (".admin.org.TREE."). Names compare without regard to case (ASCII and
// Latin-1 letters). Pure functions; thread-safe.
#pragma once
#include <string>
#include <string_view>
#include <vector>

namespace treestore {

// Splits a dotted name into its components, leaf first. Returns 0, or
// kIllegalName for an empty component or a dangling escape.
int SplitName(std::u16string_view dn, std::vector<std::u16string>* components);

// Joins components (leaf first) into a dotted name, escaping dots inside them.
std::u16string JoinName(const std::vector<std::u16string>& components);

// The comparison key of a relative name: case folded, escapes kept.
std::u16string FoldName(std::u16string_view rdn);

// The value part of a typed relative name ("CN=admin" -> "admin"); the whole
// text when it has no unescaped "=".
std::u16string_view RdnValue(std::u16string_view rdn);

// True when the relative name carries a type ("CN=...").
bool IsTypedRdn(std::u16string_view rdn);

// One part of a relative name: "type=value" (typed) or a bare "value".
// Escapes ('\\' before a unit) are removed from both.
struct RdnPart {
  bool typed = false;
  std::u16string type;
  std::u16string value;
};

// Splits a relative name at unescaped '+'. kIllegalName for an empty name
// or value, a dangling escape, a second unescaped '=' in a part, an
// unescaped '.' or an empty type.
int SplitRelativeName(std::u16string_view rdn, std::vector<RdnPart>* parts);

// UTF-8 <-> UTF-16 for callers that hold names as bytes. Invalid input gives
// kIllegalName.
int Utf8ToUtf16(std::string_view in, std::u16string* out);
int Utf16ToUtf8(std::u16string_view in, std::string* out);

}  // namespace treestore
