#include "stack.h"

namespace webspine {

Stack& GetStack() {
  static Stack stack;
  return stack;
}

}  // namespace webspine
