// Name tags: one thread-safe numbering for names, class IDs and numeric
// actions. A class name's tag is its class ID; any other name gets a new tag
// above every class ID and action number the first time it is asked for.
// A numeric tag without a name gets the name "_<decimal>" when one is needed.
#pragma once

#include <string>
#include <string_view>

namespace kel {

int TagOf(std::string_view utf8_name);
// The tag of a name that already has one (a class name, a name asked for
// before, or "_<decimal>"); 0 otherwise. Creates nothing, so names from
// outside the process can be looked up without growing the table.
int FindTag(std::string_view utf8_name);
// The name of a tag; empty when the tag has none.
std::string NameOfTag(int tag);
// The name of a tag, making one ("_<decimal>") when it has none.
std::string NameForTag(int tag);

}  // namespace kel
