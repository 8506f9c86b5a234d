// The source tree login of an operation: the client's own login (a
// duplicate of the context the toolbox manager keeps for the connection),
// or a login under the name the request gave.
#include <cstring>

#include "agentaccess/helpers.h"
#include "names.h"
#include "tool.h"
#include "treeconnect.h"
#include "tree/tkc.h"
#include "tulvanemsg/tulvanemsg.h"
#include "tvregistration/plugin.h"

namespace graftkit {


// Gets an operation its source tree context in one of two ways. When the request names no user,
// getSourceTreeContext takes the connection's login through getLoginInfo; otherwise it converts
// the name, checks the password's length and connects to the agent's tree. Both ways fill *context
// and the UTF-16 user name, and the name is shown on the channel.
int getLoginInfo(int32_t* context, uint16_t* userName, uint32_t connID) {
  *context = TKC_NO_CONTEXT;
  int32_t login = TKC_NO_CONTEXT;
  int st = tvreg::QueryLogin(kModuleName, connID, &login, userName, kUserUnits);
  if (st != 0) return st;
  return TKCDuplicateContext(login, context);
}

int getSourceTreeContext(publishMsg& channel, int32_t* context, const char* userName,
                         const char* password, uint16_t* userNameUnicode, uint32_t connID) {
  if (userName[0] == '\0') {
    int st = getLoginInfo(context, userNameUnicode, connID);
    if (st != 0) {
      xmitTool2(channel, kMsgNoLoginInfo, "d", st);
    } else {
      xmitTool2(channel, kMsgUser, "U", userNameUnicode);
    }
    return st;
  }
  int length = kNameBytes;
  if (utf8ToUnicodeSourceUserName(&channel, userName, &length, userNameUnicode) != 0) return -1;
  xmitTool2(channel, kMsgUser, "U", userNameUnicode);
  // The length is counted in bytes of the UTF-8 text and tested before a connection is tried. A
  // password of exactly kMaxPasswordChars bytes still passes.
  if (std::strlen(password) > static_cast<size_t>(kMaxPasswordChars)) {
    xmitTool2(channel, kMsgAdminPasswordTooLong, "d", kMaxPasswordChars);
    PublishFinal(channel);
    return -1;
  }
  const int st = ConnectToLocalTree(&channel, GetAgentTree(), context, userName, password);
  // A -1 passes without a message here, every other failure gets exactly one, and the code goes
  // back to the caller unchanged.
  switch (st) {
    case 0:
    case -1: break;
    case TKC_ERR_NO_ACCESS: xmitTool2(channel, kMsgNoRights, "m", errToMsgID(st)); break;
    case TKC_ERR_FAILED_AUTHENTICATION: xmitTool2(channel, kMsgLoginFailedAgain, ""); break;
    default: xmitTool2(channel, kMsgLoginFailed, "d", st); break;
  }
  return st;
}

}  // namespace graftkit
