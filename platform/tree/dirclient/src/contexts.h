// The directory client's contexts: records in a table, known to callers
// only by a 32-bit handle that is never handed out twice.
//
// A record says which server the context is connected to (by server handle)
// and on which connection, the base name and delimiter table for names, the
// identity it logs in with (with the server's credential for it, never a
// password) and the entry it resolved last. The table is thread-safe; a
// record is used by one thread at a time (the caller's contract), and a
// record freed while in use stays valid until that use ends.
#pragma once
#include <cstdint>
#include <memory>
#include <string>

namespace dirclient {

struct Context {
  const void* module = nullptr;
  uint32_t flags = 0;
  uint32_t options = 0;
  bool hasBase = false;
  std::u16string base;
  uint16_t delims[9] = {};

  int32_t server = -1;       // server handle; -1: not connected
  uint32_t connection = 0;
  bool authenticated = false;  // the connection carries the identity

  bool hasIdentity = false;
  bool isPublic = false;
  bool loginTried = false;
  std::u16string identity;  // typed full name; the same on every server of the tree
  std::string credential;

  bool hasResolved = false;
  uint32_t resolved = 0;
  // The full name and tree it was resolved by (empty when set by ID): a
  // login that meets an external reference resolves it again at a holder.
  std::u16string resolvedName, resolvedTree;

  bool localOnly = false;  // TKCSetContextLocal: resolves never move the context
  bool onTreeList = false; // TKCNameToID of the tree list: listing gives tree names

  ~Context();
};

int AddContext(std::shared_ptr<Context> context, int32_t* handle);
std::shared_ptr<Context> FindContext(int32_t handle);
std::shared_ptr<Context> TakeContext(int32_t handle);

}  // namespace dirclient
