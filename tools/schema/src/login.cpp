// The client's login for the calling worker: a duplicate of the directory
// context that the toolbox manager keeps for the connection, and its name.
#include <cstring>

#include "tool.h"
#include "tree/tkc.h"

namespace schemakit {

namespace {

void ClearThreadErrors() {
  KelThread* thread = KelProcess::getCurrThread();
  if (thread != nullptr && thread->errorOK() == 0) thread->clearErrors();
}

}  // namespace

int getLoginInfo(int32_t* context, uint16_t* userName) {
  KelEvent event(KelGetObject(0x400e4, KelProcess::nameToTag(KelString(kModuleName))));
  if (event == nullptr) return kErrLoginQuery;
  KelDOMElement params(event.getObject(0x40010));
  if (params == nullptr) return kErrLoginQuery;
  THLSData* block = WorkerBlock();
  if (block == nullptr) return PMX_ERR_BAD_HANDLE;
  event.setAction(KelString("kastrin.tulvane.connmgr.getlogininfo"));
  params.setNodeName(KelString("params"));
  params.set(KelString("Connection"), static_cast<int>(block->connection));
  params.set(KelString("CM:Type"), KelString("treelink"));
  event.setParameters(params);
  event.publish();
  ClearThreadErrors();
  KelDOMElement reply = event.getParameters();
  if (reply == nullptr) return kErrLoginQuery;
  if (context != nullptr) {
    *context = TKC_NO_CONTEXT;
    KelDOMElement info = reply.get(KelString("CML:LoginInfo"));
    if (info == nullptr) return kErrLoginQuery;
    int32_t duplicate = TKC_NO_CONTEXT;
    int st = TKCDuplicateContext(static_cast<int32_t>(info.getInteger()), &duplicate);
    if (st != 0) return st;
    *context = duplicate;
  }
  if (userName != nullptr) {
    userName[0] = 0;
    KelIOStream stream(reply.get(KelString("CM:UserName")));
    int bytes = stream == nullptr ? 0 : stream.length();
    if (bytes > 0) {
      // At most 256 units; the field's last unit stays 0.
      const int limit = (kUserUnits - 1) * 2;
      signed char copy[(kUserUnits - 1) * 2] = {0};
      int got = stream.read(copy, 0, bytes < limit ? bytes : limit);
      int units = got > 0 ? got / 2 : 0;
      std::memcpy(userName, copy, static_cast<size_t>(units) * 2);
      userName[units] = 0;
    }
    if (stream != nullptr) stream.close();
  }
  return 0;
}

}  // namespace schemakit
