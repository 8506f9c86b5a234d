#include "web_login.h"

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "credentials.h"
#include "dirclient/servers.h"
#include "tree/agent.h"
#include "tree/codepage.h"
#include "tree/codes.h"
#include "tree/conntbl.h"
#include "tree/tkc.h"
#include "tree/unitext.h"
#include "webspine/webspine.h"

namespace arbolithd {

namespace {

bool ToUnits(const char* text, size_t maxUnits, std::vector<uint16_t>* out) {
  out->assign(maxUnits + 1, 0);
  return UniFromLocal(0, 0, 0, 0, text, out->size() * 2, out->data()) == 0;
}

// The server's administrator who logs in while the directory is closed is
// not a directory user for the toolbox: the connection gets the server
// administrator's identity, which allows offline work only.
bool IsOfflineAdministrator(const char* administrator, uint32_t agentState,
                            const std::vector<uint16_t>& base, uint32_t entry) {
  if (agentState == DDS_AGENT_STATE_OPEN) return false;
  std::vector<uint16_t> admin;
  if (!ToUnits(administrator, TKC_NAME_BYTES / 2 - 1, &admin)) return false;
  int32_t c = TKC_NO_CONTEXT;
  if (TKCCreateContext(nullptr, &c)) return false;
  uint32_t adminEntry = 0;
  bool same = TKCSetContextFlags(c, TKC_FLAGS_TOOLBOX, 0) == 0 &&
              TKCSetContextBaseDN(c, base.data(), DotDelims) == 0 &&
              TKCConnectToReferral(c, 0, nullptr) == 0 &&
              TKCResolveName(c, TKC_RESOLVE_READ, admin.data()) == 0 &&
              TKCContextEntryID(c, &adminEntry) == 0 && adminEntry == entry;
  TKCFreeContext(c);
  return same;
}

// A login as the toolbox's connection manager makes it: names relative to
// the tree, the context kept by the stack for the user's requests.
int Authenticate(void* administrator, const char* name, const char* password, int* context,
                 uint64_t* identity) {
  if (!name || !*name || !password) return DS_ERR_BAD_ARGUMENT;
  char tree[DDS_TREE_NAME_MAX + 12] = {0};
  uint32_t state = 0;
  if (int rc = DDSGetLocalAgentInfo(&state, tree)) return rc;
  std::vector<uint16_t> base, user;
  if (!ToUnits(("." + std::string(tree) + ".").c_str(), TKC_NAME_BYTES / 2, &base) ||
      !ToUnits(name, TKC_NAME_BYTES / 2 - 1, &user))
    return DS_ERR_INVALID;
  int32_t c = TKC_NO_CONTEXT;
  uint32_t entry = 0;
  // No room for the password's check now: the stack tells the client to
  // try again shortly.
  if (int rc = TreeLoginContext(base.data(), user.data(), password, &c, &entry))
    return rc == DS_ERR_BUSY ? WS_AUTH_BUSY : rc;
  *context = c;
  *identity = IsOfflineAdministrator(static_cast<const char*>(administrator), state, base, entry)
                  ? CONNTBL_IDENTITY_SERVER_ADMIN
                  : entry;
  return 0;
}

void Release(void*, int context) { TKCFreeContext(context); }

void OnConnection(void*, int event, int32_t connection, int, uint64_t identity, const char* name) {
  if (connection < 0) return;
  if (event == WS_EVENT_USER_BOUND) {
    std::vector<uint16_t> units;
    if (!name || !ToUnits(name, CONNTBL_NAME_MAX - 1, &units)) units.assign(1, 0);
    ConnTblSetConnIdentity(connection, identity, units.data());
  } else if (event == WS_EVENT_USER_UNBOUND || event == WS_EVENT_SESSION_ENDED) {
    ConnTblClearConnIdentity(connection);
  }
}

}  // namespace

bool InstallWebLogin(const char* administrator) {
  if (WS_SetAuthenticator(Authenticate, Release, const_cast<char*>(administrator)) != HT_OK)
    return false;
  if (WS_AddConnectionHook(OnConnection, nullptr) != HT_OK) {
    WS_SetAuthenticator(nullptr, nullptr, nullptr);
    return false;
  }
  return true;
}

void RemoveWebLogin() {
  WS_RemoveConnectionHook(OnConnection, nullptr);
  WS_SetAuthenticator(nullptr, nullptr, nullptr);
}

}  // namespace arbolithd
