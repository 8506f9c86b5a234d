// Client calls of the partition operations: remove a replica, split a
// partition, abort the operation under way. Each goes to the server the
// context is connected to, about the entry it resolved.
#include "client.h"
#include "registry.h"
#include "tree/codes.h"
#include "tree/tkc.h"
#include "verbs.h"

namespace {
using dirclient::Bytes;
using dirclient::Context;
using dirclient::FindContext;
using dirclient::kAbortOperation;
using dirclient::kRemoveReplica;
using dirclient::kSplitPartition;
using dirclient::Send;
using dirclient::TextOf;
using dirclient::Writer;

int SendOperation(int32_t context, uint32_t request, bool needsEntry, Writer&& fields) {
  std::shared_ptr<Context> c = FindContext(context);
  if (!c) return DS_ERR_BAD_ARGUMENT;
  if (c->server < 0 || (needsEntry && !c->hasResolved)) return DS_ERR_INVALID;
  Writer w;
  w.u32(c->connection);
  if (needsEntry) w.u32(c->resolved);
  Bytes body = fields.take();
  w.raw(body.data(), body.size());
  Bytes reply;
  int rc = Send(c->server, request, w.take(), &reply);
  if (rc == DS_OK && !reply.empty()) return DS_ERR_BAD_REPLY;
  return rc;
}

}  // namespace

extern "C" int TKCRemoveReplica(int32_t context, uint32_t flags, const uint16_t* server) {
  if (!server) return DS_ERR_BAD_ARGUMENT;
  std::u16string name;
  if (int rc = TextOf(server, 256, &name)) return rc;
  Writer w;
  w.u32(flags).text(name);
  return SendOperation(context, kRemoveReplica, true, std::move(w));
}

extern "C" int TKCSplitPartition(int32_t context, uint32_t entry) {
  Writer w;
  w.u32(entry);
  return SendOperation(context, kSplitPartition, false, std::move(w));
}

extern "C" int TKCAbortPartitionOperation(int32_t context, uint32_t flags) {
  Writer w;
  w.u32(flags);
  return SendOperation(context, kAbortOperation, true, std::move(w));
}
