/*
 * Maps each status to a fixed string that callers must not free. The switch has no default, so a
 * value outside the listed ones drops through to "unknown".
 */
#include "kelxml/tree.h"

namespace kelxml {

const char* StatusName(Status status) noexcept {
  switch (status) {
    case Status::kOk: return "ok";
    case Status::kMalformed: return "malformed";
    case Status::kDoctype: return "document type declaration refused";
    case Status::kTooDeep: return "nesting too deep";
    case Status::kTooLarge: return "too large";
    case Status::kBadBinary: return "bad binary element";
    case Status::kUnwritable: return "not writable as XML";
    case Status::kMisuse: return "writer call out of order";
    case Status::kNoMemory: return "out of memory";
  }
  return "unknown";
}

}  // namespace kelxml
