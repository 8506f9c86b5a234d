// The handlers of the partition operations' requests (verbs.h): each checks
// every field against the bytes received, refuses anything after the last
// one, and only then hands the operation to the registry (partition_ops.h),
// so a refused request changes nothing.
#include "dirclient/treeops.h"
#include "partition_ops.h"
#include "server.h"
#include "tree/codes.h"
#include "tree/tkc.h"
#include "treestore/entries.h"
#include "treestore/types.h"
#include "verbs.h"

namespace dirclient {

namespace {

constexpr size_t kMaxNameUnits = 256;  // a full name, as the wire carries names

// The server's name field: present, terminated, of a full name's length.
int ServerName(Reader& in, std::u16string* name) {
  if (in.text(name) || name->empty() || name->size() > kMaxNameUnits) return DS_ERR_INVALID;
  return DS_OK;
}

}  // namespace

int DirServer::replicaVerb(uint32_t code, VerbCall& call, Reader& in) {
  uint32_t version, flags, root, type;
  std::u16string server;
  if (in.u32(&version) || in.u32(&flags) || in.u32(&root) || in.u32(&type) ||
      ServerName(in, &server) || !in.atEnd() || version != 0 || flags != 0)
    return DS_ERR_INVALID;
  if (int rc = mayChange(*call.conn, root)) return rc;
  OperationRequest r;
  r.kind = code == kAddReplica ? kOpAddReplica : kOpChangeType;
  r.master = handle_;
  r.root = root;
  r.server = std::move(server);
  r.type = type;
  return StartOperation(r, *store_, self_, tree_);
}

int DirServer::removeReplica(Reader& in) {
  Connection* conn = nullptr;
  uint32_t root, flags;
  std::u16string server;
  if (int rc = authenticated(in, true, &conn)) return rc;
  if (in.u32(&root) || in.u32(&flags) || ServerName(in, &server) || !in.atEnd() || flags != 0)
    return DS_ERR_INVALID;
  if (int rc = mayChange(*conn, root)) return rc;
  OperationRequest r;
  r.kind = kOpRemoveReplica;
  r.master = handle_;
  r.root = root;
  r.server = std::move(server);
  return StartOperation(r, *store_, self_, tree_);
}

int DirServer::splitPartition(Reader& in) {
  Connection* conn = nullptr;
  uint32_t entry;
  if (int rc = authenticated(in, true, &conn)) return rc;
  if (in.u32(&entry) || !in.atEnd()) return DS_ERR_INVALID;
  if (int rc = mayChange(*conn, partitionRootOf(entry))) return rc;
  OperationRequest r;
  r.kind = kOpSplit;
  r.master = handle_;
  r.entry = entry;
  return StartOperation(r, *store_, self_, tree_);
}

int DirServer::abortOperation(Reader& in, std::u16string* key, uint32_t* treePartition) {
  Connection* conn = nullptr;
  uint32_t root, flags;
  if (int rc = authenticated(in, true, &conn)) return rc;
  if (in.u32(&root) || in.u32(&flags) || !in.atEnd() || (flags & ~TKC_ABORT_TREE_OPERATION) != 0)
    return DS_ERR_INVALID;
  if (int rc = mayChange(*conn, root)) return rc;
  treestore::EntryRecord e;
  if (int st = treestore::Entries(*store_).get(root, &e)) return st;
  if (!(e.flags & treestore::kEntryPartitionRoot)) return TREE_ERR_NOT_PARTITION_ROOT;
  *key = OperationKey(*store_, tree_, root);
  if (key->empty()) return DS_ERR_NO_SUCH_ENTRY;
  // The source of a join or graft takes back its own pending half only:
  // another administrator's operation of the partition goes on.
  if (!(flags & TKC_ABORT_TREE_OPERATION) && OperationUnderWay(*key)) return DS_OK;
  // A graft or join pending on this server's partition ends after the lock
  // too (a graft's undo writes the store).
  key->clear();
  *treePartition = e.partition;
  return DS_OK;
}

}  // namespace dirclient
