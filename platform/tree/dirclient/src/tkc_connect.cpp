// Connecting contexts, asking servers who they are, resolving names and
// logging in.
#include <openssl/crypto.h>

#include <cstring>
#include <string>

#include "client.h"
#include "registry.h"
#include "tree/codes.h"
#include "treestore/names.h"
#include "tree/dslogin.h"
#include "tree/tkc.h"
#include "verbs.h"

namespace {
using dirclient::Bytes;
using dirclient::Context;
using dirclient::DirServer;
using dirclient::FindContext;
using dirclient::FindServer;
using dirclient::kLogin;
using dirclient::kPing;
using dirclient::kResolve;
using dirclient::LocalServer;
using dirclient::OnlineServers;
using dirclient::Reader;
using dirclient::ServerForReferral;
using dirclient::ServerInfo;
using dirclient::Writer;

struct PingReply {
  uint32_t version = 0;
  std::u16string server, tree;
};

int Ping(const Context& c, PingReply* out) {
  if (c.server < 0) return DS_ERR_INVALID;
  Bytes reply;
  if (int rc = Send(c.server, kPing, {}, &reply, c.connection)) return rc;
  Reader in(reply);
  if (in.u32(&out->version) || in.text(&out->server) || in.text(&out->tree) || !in.atEnd())
    return DS_ERR_BAD_REPLY;
  return DS_OK;
}

// Copies a text with its terminator into `size` bytes.
int CopyOut(const std::u16string& text, uint16_t* target, uint32_t size) {
  if ((text.size() + 1) * 2 > size) return DS_ERR_BUFFER_TOO_SMALL;
  for (size_t i = 0; i < text.size(); ++i) target[i] = text[i];
  target[text.size()] = 0;
  return DS_OK;
}

}  // namespace

extern "C" int TKCConnectToReferral(int32_t context, uint32_t flags, const void* referral) {
  std::shared_ptr<Context> c = FindContext(context);
  if (!c || flags != 0) return DS_ERR_BAD_ARGUMENT;
  int32_t server = referral ? ServerForReferral(referral) : LocalServer();
  if (server < 0) return TREE_ERR_UNREACHABLE;
  return ConnectContext(*c, server);
}

extern "C" int TKCLoginAsPublic(int32_t context) {
  std::shared_ptr<Context> c = FindContext(context);
  if (!c) return DS_ERR_BAD_ARGUMENT;
  if (c->server < 0) return DS_ERR_INVALID;
  c->loginTried = true;
  Context trial = *c;
  trial.hasIdentity = true;
  trial.isPublic = true;
  trial.identity.clear();
  trial.credential.clear();
  if (int rc = AuthenticateContext(trial)) return rc;
  *c = std::move(trial);
  return DS_OK;
}

extern "C" int TKCGetServerName(int32_t context, uint16_t* name, uint32_t size, uint32_t* length,
                                void* referral) {
  std::shared_ptr<Context> c = FindContext(context);
  if (!c || (!name && !referral)) return DS_ERR_BAD_ARGUMENT;
  if (c->server < 0) return DS_ERR_INVALID;
  if (!referral) {
    PingReply p;
    if (int rc = Ping(*c, &p)) return rc;
    if (int rc = CopyOut(p.server, name, size)) {
      // Too small: the caller learns the bytes it needs, terminator included.
      if (rc == DS_ERR_BUFFER_TOO_SMALL && length) {
        *length = uint32_t((p.server.size() + 1) * sizeof(uint16_t));
      }
      return rc;
    }
    if (length) *length = uint32_t(p.server.size());
    return DS_OK;
  }
  ServerInfo info;
  if (int rc = AskServerInfo(c->server, c->connection, &info)) return rc;
  // The referral's layout (tree/referral.h): a count, then each address at
  // the next 4-byte boundary.
  std::string bytes(4, '\0');
  for (const auto& [type, data] : info.addresses) {
    bytes.resize((bytes.size() + 3) & ~size_t(3), '\0');
    uint32_t head[2] = {type, uint32_t(data.size())};
    bytes.append(reinterpret_cast<const char*>(head), 8);
    bytes += data;
  }
  uint32_t count = uint32_t(info.addresses.size());
  std::memcpy(bytes.data(), &count, 4);
  if (length) *length = uint32_t(bytes.size());
  if (bytes.size() > size) return DS_ERR_BUFFER_TOO_SMALL;
  if (name) {
    if (int rc = CopyOut(info.name, name, TKC_NAME_BYTES)) return rc;
  }
  std::memcpy(referral, bytes.data(), bytes.size());
  return DS_OK;
}

extern "C" int TKCPing(int32_t context, uint32_t* serverVersion, uint16_t* serverName,
                       uint32_t serverNameSize, uint32_t reserved, uint16_t* treeName) {
  std::shared_ptr<Context> c = FindContext(context);
  if (!c || reserved != 0) return DS_ERR_BAD_ARGUMENT;
  PingReply p;
  if (int rc = Ping(*c, &p)) return rc;
  if (serverName) {
    if (int rc = CopyOut(p.server, serverName, serverNameSize)) return rc;
  }
  if (treeName) {
    if (int rc = CopyOut(p.tree, treeName, TKC_TREE_NAME_BYTES)) return rc;
  }
  if (serverVersion) *serverVersion = p.version;
  return DS_OK;
}

extern "C" int TKCResolveName(int32_t context, uint32_t flags, const uint16_t* name) {
  std::shared_ptr<Context> c = FindContext(context);
  if (!c || !name) return DS_ERR_BAD_ARGUMENT;
  if (c->server < 0) return DS_ERR_INVALID;
  std::u16string full, tree;
  if (int rc = FullName(*c, name, &full, &tree)) return rc;
  return ResolveFor(*c, flags, 0, full, tree);
}

extern "C" int TKCLogin(int32_t context, const char* password) {
  std::shared_ptr<Context> c = FindContext(context);
  if (!c || !password) return DS_ERR_BAD_ARGUMENT;
  if (c->server < 0 || !c->hasResolved) return DS_ERR_INVALID;
  c->loginTried = true;
  Bytes request = Writer().u32(c->resolved).data(password, std::strlen(password)).take();
  Bytes reply;
  int rc = Send(c->server, kLogin, request, &reply);
  OPENSSL_cleanse(request.data(), request.size());
  // The server knows the user only as an external reference: the context
  // moves to a server holding his entry, as a resolve by replica would.
  if (rc == TKC_ERR_ENTRY_NOT_LOCAL && !c->localOnly && !c->resolvedName.empty()) {
    const std::u16string full = c->resolvedName, tree = c->resolvedTree;
    if ((rc = ResolveFor(*c, TKC_RESOLVE_WALK, 0, full, tree))) return rc;
    request = Writer().u32(c->resolved).data(password, std::strlen(password)).take();
    rc = Send(c->server, kLogin, request, &reply);
    OPENSSL_cleanse(request.data(), request.size());
  }
  // Where it cannot move (a context kept on this server) a reference is no
  // one to log in as.
  if (rc == TKC_ERR_ENTRY_NOT_LOCAL) rc = TKC_ERR_FAILED_AUTHENTICATION;
  if (rc) return rc;
  Reader in(reply);
  Context trial = *c;
  if (in.data(&trial.credential) || in.text(&trial.identity) || !in.atEnd())
    return DS_ERR_BAD_REPLY;
  trial.hasIdentity = true;
  trial.isPublic = false;
  if ((rc = AuthenticateContext(trial))) return rc;
  *c = std::move(trial);
  return DS_OK;
}

namespace {

// Gives the context the local server's identity and authenticates it. The
// credential is the tree's: another server of the local tree takes it (when
// it holds the local server's object); another tree's would not.
int LoginAsLocalServer(Context& c) {
  int32_t local = LocalServer();
  if (c.server < 0 || local < 0) return DS_ERR_INVALID;
  std::shared_ptr<DirServer> server = FindServer(local);
  if (!server) return TREE_ERR_UNREACHABLE;
  if (c.server != local) {
    std::shared_ptr<DirServer> target = FindServer(c.server);
    if (!target) return TREE_ERR_UNREACHABLE;
    if (treestore::FoldName(target->treeName()) != treestore::FoldName(server->treeName()))
      return DS_ERR_INVALID;
  }
  Context trial = c;
  trial.hasIdentity = true;
  trial.isPublic = false;
  trial.identity = server->name();
  server->borrowKey();
  trial.credential = server->ownCredential();
  if (int rc = AuthenticateContext(trial)) return rc;
  c = std::move(trial);
  return DS_OK;
}

}  // namespace

extern "C" int TKCAuthenticateConnection(int32_t context) {
  std::shared_ptr<Context> c = FindContext(context);
  if (!c) return DS_ERR_BAD_ARGUMENT;
  // A module of the server's own process that never tried to log its context
  // in acts as the server. A remote client's context is made without a module
  // (the web login's), and a failed login never turns into the server's.
  if (!c->hasIdentity && !c->loginTried && c->module != nullptr && LocalServer() >= 0)
    return LoginAsLocalServer(*c);
  return AuthenticateContext(*c);
}

extern "C" int DDSLoginAsServer(int32_t context) {
  std::shared_ptr<Context> c = FindContext(context);
  if (!c) return DS_ERR_BAD_ARGUMENT;
  return LoginAsLocalServer(*c);
}
