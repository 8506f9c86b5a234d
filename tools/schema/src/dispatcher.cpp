#include "dispatcher.h"

#include "tool.h"

void schemakitRDispatcher::handle(const std::string& action, KelEvent& request) {
  const schemakit::Method* method = schemakit::MethodByAction(action.c_str());
  if (method != nullptr) schemakit::HandleRequest(*method, request);
}
