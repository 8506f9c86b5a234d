// Changing the resolved entry.
#include "client.h"
#include "registry.h"
#include "tree/codes.h"
#include "tree/tkc.h"
#include "verbs.h"

namespace {
using dirclient::Bytes;
using dirclient::Context;
using dirclient::FindContext;
using dirclient::kModify;
using dirclient::TextOf;
using dirclient::Writer;
}  // namespace

// All changes travel in one request. A bad record at any position returns before the send, so the
// server then sees none of them.
extern "C" int TKCModifyEntry(int32_t context, uint32_t count, const TKCValueRecord* changes) {
  std::shared_ptr<Context> c = FindContext(context);
  if (!c || count == 0 || !changes) return DS_ERR_BAD_ARGUMENT;
  if (c->server < 0 || !c->hasResolved) return DS_ERR_INVALID;
  Writer w;
  w.u32(c->connection).u32(c->resolved).u32(count);
  for (uint32_t i = 0; i < count; ++i) {
    const TKCValueRecord& change = changes[i];
    // A null value is accepted only with length 0.
    if (!change.attribute || (change.length && !change.value)) return DS_ERR_BAD_ARGUMENT;
    std::u16string attribute;
    if (int rc = TextOf(change.attribute, TKC_NAME_BYTES / 2 - 1, &attribute)) return rc;
    w.u32(change.operation).u32(change.syntax).text(attribute).data(change.value, change.length);
  }
  Bytes reply;
  int rc = Send(c->server, kModify, w.take(), &reply);
  // A successful modify carries no reply data. The server has already answered OK here, so this
  // error does not mean that the entry is unchanged.
  if (rc == DS_OK && !reply.empty()) rc = DS_ERR_BAD_REPLY;
  return rc;
}
