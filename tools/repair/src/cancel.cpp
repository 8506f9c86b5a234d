// cancelCurrentThread: the connection that started the running operation
// may stop it. The abort flag is raised and that connection's waiting
// question is answered "No"; anyone else, or a request while nothing runs,
// gets a refusal, logged with who asked, and changes nothing.
#include "handlers.h"
#include "kel/kel.h"
#include "operations.h"
#include "tvregistration/caller.h"

namespace mendkit {

int HandleCancel(KelEvent& request) {
  KelDOMElement params = request.getParameters();
  KelDOMElement connection = params == nullptr ? KelDOMElement() : params.get(KelString("Connection"));
  if (connection == nullptr) {
    kelSetTVXError(DS_ERR_BAD_ARGUMENT, request);
    return DS_ERR_BAD_ARGUMENT;
  }
  uint32_t caller = static_cast<uint32_t>(connection.getInteger());
  const char* progress = nullptr;
  int st = CancelRunningOperation(caller, &progress);
  if (st == 0) EndWaitingQuestions(progress, static_cast<int>(caller));
  else tvreg::LogRefusal("Mendrel cancelCurrentThread", static_cast<int>(caller), st);
  kelSetTVXError(st, request, {}, static_cast<int>(caller));
  return st;
}

}  // namespace mendkit
