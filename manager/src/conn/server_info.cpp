// "kastrin.tulvane.connmgr.serverinfo": the server's and the tree's names, as
// the event security checker needs them for a role check.
#include "server_info.h"

#include <cstring>
#include <string>

#include "../core/methods.h"
#include "../core/module.h"
#include "conn_codes.h"
#include "guarded.h"
#include "kelobj/library.h"
#include "param_text.h"
#include "tree/tkc.h"
#include "tulvanemsg/convert.h"
#include "tulvanemsg/messages.h"

namespace tvconn {
namespace {

// Converts a UTF-16 name into the session's code page within `size` bytes.
uint32_t ToClient(void* session, const uint16_t* name, char* buffer, uint32_t* length) {
  // `length` carries the buffer's size in and the name's length out, so the size is saved before
  // anything overwrites it.
  uint32_t size = *length;
  if (size == 0) return kTooSmall;
  buffer[0] = 0;  // an empty name leaves the buffer alone
  if (name[0] == 0) {
    *length = 0;
    return kOk;
  }
  int room = static_cast<int>(size);
  int rc = unicodeToLocalString(session, 0, 0, name, &room, buffer);
  if (rc != 0) return FromSigned(rc);
  size_t n = strnlen(buffer, size);
  // strnlen gives `size` when no NUL lies within the buffer. A 32-byte buffer therefore takes a
  // name of at most 31 bytes.
  if (n >= size) return kTooSmall;  // never hand out an unterminated name
  *length = static_cast<uint32_t>(n);
  return kOk;
}

class Context {
 public:
  ~Context() {
    if (id_ != TKC_NO_CONTEXT) TKCFreeContext(id_);
  }
  // This start value lets the destructor skip the free when no context was created.
  int32_t id_ = TKC_NO_CONTEXT;
};

class Session {
 public:
  ~Session() {
    if (handle_ != nullptr) closeSession(handle_);
  }
  void* handle_ = nullptr;
};

// Fetches both names before adding either, so a failed lookup leaves the parameters as they were.
uint32_t ServerInfo(MgrRequest& req) {
  char server[256];
  char tree[32];
  uint32_t serverLength = sizeof server;
  uint32_t treeLength = sizeof tree;
  uint32_t rc = getLocalAgentInfo(req.connection, server, &serverLength, tree, &treeLength);
  if (rc != kOk) return rc;
  // The reported length leaves out the NUL and the child includes it: a name of 5 bytes is written
  // as 6. An empty name adds no child.
  if (serverLength != 0 && !WriteBinary(req.params, "ServerDN", server, serverLength + 1)) {
    return kNoMemory;
  }
  if (treeLength != 0 && !WriteBinary(req.params, "TreeName", tree, treeLength + 1)) {
    return kNoMemory;
  }
  return kOk;
}

}  // namespace

// A non-null buffer needs a non-null length pointer, since ToClient reads and writes through it.
// The server name is finished before the tree name is asked for, so an error from the second half
// can leave the first buffer already filled.
uint32_t getLocalAgentInfo(int32_t connection, char* serverName, uint32_t* serverNameLength,
                           char* treeName, uint32_t* treeNameLength) {
  if (serverName == nullptr && treeName == nullptr) return kTooSmall;
  Context context;
  int drc = TKCCreateContext(MgrModuleHandle(), &context.id_);
  // Each step runs only if the one before it returned 0, so `drc` ends up holding the first
  // failure.
  if (drc == 0) drc = TKCSetContextFlags(context.id_, TKC_FLAGS_TOOLBOX, 0);
  if (drc == 0) drc = TKCSetContextBaseDN(context.id_, nullptr, nullptr);
  if (drc == 0) drc = TKCConnectToReferral(context.id_, 0, nullptr);
  if (drc == 0) drc = TKCLoginAsPublic(context.id_);
  if (drc != 0) return FromSigned(drc);

  // The session supplies the client's code page for both conversions. Being declared after the
  // context, it is closed before the context is freed, on every return from here on.
  Session session;
  int mrc = openSession(connection, "DummyModuleName", &session.handle_);
  if (mrc != 0) return FromSigned(mrc);

  if (serverName != nullptr) {
    uint16_t name[TKC_NAME_BYTES / 2] = {};
    drc = TKCGetServerName(context.id_, name, sizeof name, nullptr, 0);
    if (drc != 0) return FromSigned(drc);
    // Forces an end on a name that fills the whole array, since ToClient passes it on without a
    // length.
    name[TKC_NAME_BYTES / 2 - 1] = 0;
    uint32_t rc = ToClient(session.handle_, name, serverName, serverNameLength);
    if (rc != kOk) return rc;
  }
  if (treeName != nullptr) {
    uint16_t name[TKC_TREE_NAME_BYTES / 2] = {};
    drc = TKCPing(context.id_, nullptr, nullptr, 0, 0, name);
    if (drc != 0) return FromSigned(drc);
    name[TKC_TREE_NAME_BYTES / 2 - 1] = 0;
    uint32_t rc = ToClient(session.handle_, name, treeName, treeNameLength);
    if (rc != kOk) return rc;
  }
  return kOk;
}

}  // namespace tvconn

uint32_t CM_serverinfo(MgrRequest& req) { return tvconn::Guarded<tvconn::ServerInfo>(req); }
