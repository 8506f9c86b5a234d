#include "dispatcher.h"

#include "handlers.h"
#include "operations.h"

void mendkitRDispatcher::handle(const std::string& action, KelEvent& request) {
  const mendkit::Operation* op = mendkit::OperationByMethod(action.c_str());
  if (op == nullptr) return;
  if (op->bit == mendkit::kBitCancel) {
    mendkit::HandleCancel(request);
  } else {
    mendkit::HandleRequest(*op, request);
  }
}
