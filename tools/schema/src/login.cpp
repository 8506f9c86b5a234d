// The client's login for the calling worker: a duplicate of the directory
// context that the toolbox manager keeps for the connection, and its name.
#include "tool.h"
#include "tree/tkc.h"
#include "tvregistration/plugin.h"

namespace schemakit {

int getLoginInfo(int32_t* context, uint16_t* userName) {
  if (context != nullptr) *context = TKC_NO_CONTEXT;
  THLSData* block = WorkerBlock();
  if (block == nullptr) return PMX_ERR_BAD_HANDLE;
  int32_t login = TKC_NO_CONTEXT;
  int st = tvreg::QueryLogin(kModuleName, block->connection, context != nullptr ? &login : nullptr,
                             userName, kUserUnits);
  if (st != 0 || context == nullptr) return st;
  return TKCDuplicateContext(login, context);
}

}  // namespace schemakit
