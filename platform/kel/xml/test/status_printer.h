// Lets test failures show a status by name.
#pragma once

#include <ostream>

#include "kelxml/tree.h"

namespace kelxml {
inline void PrintTo(Status s, std::ostream* os) { *os << StatusName(s); }
}  // namespace kelxml
