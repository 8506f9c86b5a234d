// Name forms of the access check. A typed name carries attribute types
// (CN=admin.O=org), an untyped one only the values (admin.org); components
// are separated by "." and a "." after an odd number of backslashes belongs
// to the value. The full untyped form, used for every comparison, is ".",
// the untyped components, a closing "." and, where asked for, the tree name
// and another "." (.admin.org.TREE.).
//
// Every form is bounded: a result longer than kMaxNameUnits is refused
// (false), never cut into a different name. Pure functions, thread-safe.
#pragma once

#include <cstddef>
#include <string>

namespace tvrbs {

// The longest full untyped name, in UTF-16 units without the terminator.
constexpr size_t kMaxNameUnits = 512;

// True when the unit at `pos` is a "." that no odd run of backslashes escapes.
bool IsSeparator(const std::u16string& name, size_t pos);

// Drops the type of each component ("CN=admin.O=org" gives "admin.org");
// separators, a leading one included, and backslashes are kept.
std::u16string untypeDN(const std::u16string& typed);

// The full untyped form; with `withTree` and a non-empty tree the tree name
// and "." are appended. False when the result would be too long.
bool getFullUntypedDN(const std::u16string& name, bool withTree, const std::u16string& tree,
                      std::u16string& full);

// The value of the first component: from after its first "=" (or from its
// start) to the next separator or the end.
std::u16string FirstComponentValue(const std::u16string& name);

// The parent's full name: the text from the first separator after the first
// unit (.admin.ou.org.T. gives .ou.org.T.); false when there is none.
bool ContainerOf(const std::u16string& fullName, std::u16string& container);

// Equal ignoring case as the directory folds it.
bool SameName(const std::u16string& a, const std::u16string& b);

}  // namespace tvrbs
