// Making, copying and setting up directory client contexts.
#include <cstring>

#include "client.h"
#include "contexts.h"
#include "tree/codes.h"
#include "tree/tkc.h"
#include "tree/unitext.h"

namespace {
using dirclient::Context;
using dirclient::FindContext;
using dirclient::TakeContext;
using dirclient::TextOf;
}  // namespace

// The module pointer is stored as given and matters later: TKCAuthenticateConnection lets a
// context act as the local server only if its module is not null.
extern "C" int TKCCreateContext(const void* module, int32_t* context) {
  if (!context) return DS_ERR_BAD_ARGUMENT;
  auto c = std::make_shared<Context>();
  c->module = module;
  std::memcpy(c->delims, DotDelims, sizeof c->delims);
  return AddContext(std::move(c), context);
}

extern "C" int TKCFreeContext(int32_t context) {
  std::shared_ptr<Context> c = TakeContext(context);
  if (!c) return DS_ERR_BAD_ARGUMENT;
  DisconnectContext(*c);
  return DS_OK;
}

extern "C" int TKCDuplicateContext(int32_t context, int32_t* newContext) {
  std::shared_ptr<Context> c = FindContext(context);
  if (!c || !newContext) return DS_ERR_BAD_ARGUMENT;
  // The struct copy brings along flags, base, delimiters, identity and the resolved entry's ID.
  // The server and the authenticated mark are reset, since those belong to the original's
  // connection.
  auto copy = std::make_shared<Context>(*c);
  // The copy gets a connection of its own, as usable as the original's.
  copy->server = -1;
  copy->authenticated = false;
  if (c->server >= 0) {
    if (int rc = ConnectContext(*copy, c->server)) return rc;
    // Set after the connect, so the copy ends with the original's value. The copied entry ID still
    // fits because both contexts use the same server.
    copy->hasResolved = c->hasResolved;
    if (c->authenticated) {
      if (int rc = AuthenticateContext(*copy)) {
        // The copy has no handle yet, so no later TKCFreeContext could end its connection.
        DisconnectContext(*copy);
        return rc;
      }
    }
  }
  // Passed without a move, because the copy is still needed for the disconnect if adding it fails.
  int rc = AddContext(copy, newContext);
  if (rc) DisconnectContext(*copy);
  return rc;
}

extern "C" int TKCSetContextFlags(int32_t context, uint32_t flags, uint32_t options) {
  std::shared_ptr<Context> c = FindContext(context);
  if (!c) return DS_ERR_BAD_ARGUMENT;
  c->flags = flags;
  c->options = options;
  return DS_OK;
}

extern "C" int TKCGetContextFlags(int32_t context, uint32_t* flags) {
  std::shared_ptr<Context> c = FindContext(context);
  if (!c || !flags) return DS_ERR_BAD_ARGUMENT;
  *flags = c->flags;
  return DS_OK;
}

extern "C" int TKCSetContextBaseDN(int32_t context, const uint16_t* baseName,
                                   const uint16_t* delims) {
  std::shared_ptr<Context> c = FindContext(context);
  if (!c) return DS_ERR_BAD_ARGUMENT;
  std::u16string base;
  if (baseName) {
    // Converted into a local first, so a name that is refused leaves the old base and delimiters
    // untouched.
    if (int rc = TextOf(baseName, TKC_NAME_BYTES / 2 - 1, &base)) return rc;
  }
  // Null delimiters bring back the defaults. Otherwise the caller's array must hold at least
  // sizeof c->delims bytes.
  std::memcpy(c->delims, delims ? delims : DotDelims, sizeof c->delims);
  c->hasBase = baseName != nullptr;
  c->base = std::move(base);
  return DS_OK;
}

extern "C" int TKCContextEntryID(int32_t context, uint32_t* entryId) {
  std::shared_ptr<Context> c = FindContext(context);
  if (!c || !entryId) return DS_ERR_BAD_ARGUMENT;
  if (!c->hasResolved) return DS_ERR_INVALID;
  *entryId = c->resolved;
  return DS_OK;
}
