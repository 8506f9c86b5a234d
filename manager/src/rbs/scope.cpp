/*
 * Decides coverage by comparing the whole names first, then by testing whether the target ends
 * with the scope.
 */
#include "scope.h"

#include "dn_forms.h"
#include "tvunistr.h"

namespace tvrbs {

bool isWithinScope(const std::u16string& scope, bool scopeInherits, const std::u16string& target,
                   bool requestInherits) {
  if (!scopeInherits) return requestInherits && SameName(scope, target);
  if (scope.empty() || SameName(scope, target)) return true;
  const unsigned short* t = reinterpret_cast<const unsigned short*>(target.c_str());
  const unsigned short* s = reinterpret_cast<const unsigned short*>(scope.c_str());
  const unsigned short* last = my_wcsistr(t, s);
  // For .org.T. in .admin.org.T. the offset 6 plus the length 7 equals 13, the target's size.
  return last != nullptr && static_cast<size_t>(last - t) + scope.size() == target.size();
}

}  // namespace tvrbs
