// Whether a role's scope covers the object a task is asked for. Both names
// are full untyped forms (they begin and end with "."), so a match of the
// scope at the target's end is aligned on whole components. Pure, thread-safe.
#pragma once

#include <string>

namespace tvrbs {

// An inheriting scope covers itself and every object below it (the empty
// scope covers everything); a scope without inheritance covers only itself,
// and only for a request that asks for inheritance.
bool isWithinScope(const std::u16string& scope, bool scopeInherits, const std::u16string& target,
                   bool requestInherits);

}  // namespace tvrbs
