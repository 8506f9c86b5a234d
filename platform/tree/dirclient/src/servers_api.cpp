// The server process's (and the tests') control of the simulated servers.
#include <string>

#include "dirclient/servers.h"
#include "registry.h"
#include "server.h"
#include "tree/agent.h"
#include "tree/codes.h"
#include "treestore/names.h"

using namespace dirclient;

extern "C" int TreeServerOpen(const TreeServerConfig* config, int32_t* server, int* seeded) {
  if (!config || !server) return DS_ERR_BAD_ARGUMENT;
  std::shared_ptr<DirServer> s;
  if (int rc = DirServer::open(*config, &s, seeded)) return rc;
  *server = AddServer(std::move(s));
  return DS_OK;
}

extern "C" int TreeServerClose(int32_t server) {
  std::shared_ptr<DirServer> s = RemoveServer(server);
  if (!s) return DS_ERR_NO_SUCH_ENTRY;
  // The local directory's store closes now; the server's own connection
  // closes after the requests in flight, which hold their own reference.
  s->unbindLocal(false);
  s->setOnline(false);
  return DS_OK;
}

extern "C" int TreeServerSetLocal(int32_t server) {
  std::shared_ptr<DirServer> s = FindServer(server);
  if (!s) return DS_ERR_NO_SUCH_ENTRY;
  std::string tree;
  if (treestore::Utf16ToUtf8(s->treeName(), &tree)) return DS_ERR_INVALID;
  if (int rc = TreeAgentSetTreeName(tree.c_str())) return rc;
  int32_t before = LocalServer();
  if (before != server) {
    if (std::shared_ptr<DirServer> old = FindServer(before)) old->unbindLocal(true);
  }
  int rc = s->bindLocal();
  SetLocalServer(server);
  return rc;
}

extern "C" int32_t TreeServerGetLocal(void) { return LocalServer(); }

extern "C" int TreeServerAddAddress(int32_t server, uint32_t type, uint32_t length,
                                    const void* data) {
  if (!data || length == 0) return DS_ERR_BAD_ARGUMENT;
  return AddServerAddress(server, type, std::string(static_cast<const char*>(data), length));
}

extern "C" int TreeServerSetOnline(int32_t server, int online) {
  std::shared_ptr<DirServer> s = FindServer(server);
  if (!s) return DS_ERR_NO_SUCH_ENTRY;
  s->setOnline(online != 0);
  return DS_OK;
}

extern "C" int TreeServerSetRefuseLogins(int32_t server, int refuse) {
  std::shared_ptr<DirServer> s = FindServer(server);
  if (!s) return DS_ERR_NO_SUCH_ENTRY;
  s->setRefuseLogins(refuse != 0);
  return DS_OK;
}

extern "C" int TreeServerGetEntryID(int32_t server, uint32_t* entryId) {
  std::shared_ptr<DirServer> s = FindServer(server);
  if (!s || !entryId) return DS_ERR_NO_SUCH_ENTRY;
  *entryId = s->entryId();
  return DS_OK;
}
