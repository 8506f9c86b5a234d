// Parses the attributes of one start tag ("<name a="v" b="w" ...") by whole
// name, undoing the five XML entities. A value holding "<" or an unknown
// entity, or broken syntax, makes the tag malformed.
#pragma once
#include <map>
#include <string>

namespace vault {

// false when malformed; the first of two equal names wins.
bool ParseTagAttributes(const std::string& tag, std::map<std::string, std::string>* out);

}  // namespace vault
